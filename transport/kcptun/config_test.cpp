/*
 * Checks how a kcptun configuration record is completed and judged before a session is built from
 * it. The cases set a few fields of a Config, run FillDefaults and then look at the resulting
 * fields, at Check, at the block from NewBlock or at the settings from MuxSettingsOf. FillDefaults
 * has to come before the others, because they work on the completed record. The last case also
 * breaks one multiplexer setting at a time to pin the message of each refusal.
 */
#include "transport/kcptun/config.h"

#include <gtest/gtest.h>

#include "log/testing.h"

namespace tarvok::transport::kcptun {
namespace {

TEST(KcptunConfig, EmptyRecordGetsTheDefaults) {
  Config c;
  c.FillDefaults();
  EXPECT_EQ(c.Key, "my-plain-phras");
  EXPECT_EQ(c.Crypt, "aes");
  EXPECT_EQ(c.Mode, "fast");
  EXPECT_EQ(c.Conn, 1);
  EXPECT_EQ(c.ScavengeTTL, 600);
  EXPECT_EQ(c.MTU, 1350);
  EXPECT_EQ(c.SndWnd, 128);
  EXPECT_EQ(c.RcvWnd, 512);
  EXPECT_EQ(c.DataShard, 10);
  EXPECT_EQ(c.ParityShard, 3);
  EXPECT_EQ(c.SockBuf, 4194304);
  EXPECT_EQ(c.SmuxVer, 1);
  EXPECT_EQ(c.SmuxBuf, 4194304);
  EXPECT_EQ(c.StreamBuf, 2097152);
  EXPECT_EQ(c.KeepAlive, 10);
  // These four come from the "fast" preset that the empty mode falls back to. A mode without a
  // preset would leave 50, 0 and 0 in the last three places.
  EXPECT_EQ((std::array<int64_t, 4>{c.NoDelay, c.Interval, c.Resend, c.NoCongestion}),
            (std::array<int64_t, 4>{0, 30, 2, 1}));
  EXPECT_TRUE(c.Check());
  auto block = NewBlock(c);
  ASSERT_TRUE(block);
  EXPECT_TRUE(block->cipher);
}

TEST(KcptunConfig, ModePresetsOverrideAndOtherModesKeep) {
  struct Case {
    const char* mode;
    int64_t nodelay, interval;
    // Expected NoDelay, Interval, Resend and NoCongestion, in that order.
    std::array<int64_t, 4> want;
  } cases[] = {
      {"fast3", 0, 40, {1, 10, 2, 1}},
      {"fast2", 0, 0, {1, 20, 2, 1}},
      {"normal", 1, 5, {0, 40, 2, 1}},
      {"manual", 1, 0, {1, 50, 0, 0}},
      {"manual", 0, 40, {0, 40, 0, 0}},
      {"Fast3", 0, 0, {0, 50, 0, 0}},  // exact, case-sensitive comparison
  };
  // Resend and NoCongestion are never set here, so the rows without a preset end with 0 for both.
  // In those rows an interval of 0 becomes 50 while 40 is kept; "fast3" replaces the same 40 with
  // 10.
  for (const auto& k : cases) {
    Config c;
    c.Mode = k.mode;
    c.NoDelay = k.nodelay;
    c.Interval = k.interval;
    c.FillDefaults();
    EXPECT_EQ((std::array<int64_t, 4>{c.NoDelay, c.Interval, c.Resend, c.NoCongestion}), k.want) << k.mode;
  }
}

TEST(KcptunConfig, WarningsForSmuxVersionAndExpiry) {
  log::testing::LogCapture capture;
  Config c;
  c.SmuxVer = 3;
  c.AutoExpire = 60;
  c.ScavengeTTL = 600;
  c.FillDefaults();
  // An unknown version is reported with its old number and then lowered to 2, so the record stays
  // usable.
  EXPECT_EQ(c.SmuxVer, 2);
  EXPECT_TRUE(capture.HasLine("unsupported smux version: 3"));
  auto lines = capture.Lines();
  auto first = std::find(lines.begin(), lines.end(),
                         "WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
  ASSERT_NE(first, lines.end());
  // The hint must be the very next log line, so its presence is asserted before it is read.
  ASSERT_NE(first + 1, lines.end());
  EXPECT_EQ(*(first + 1), "Try limiting scavengettl to a smaller value.");
  // The expiry warning changes nothing: 600 stays above 60.
  EXPECT_EQ(c.AutoExpire, 60);
  EXPECT_EQ(c.ScavengeTTL, 600);
}

TEST(KcptunConfig, CheckRefusesWhatNoSessionRunsWith) {
  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer, so each row can edit a
    // fresh Config.
    void (*set)(Config&);
    bool ok;
  } cases[] = {
      {"conn 65535", [](Config& c) { c.Conn = 65535; }, true},
      {"conn 65536", [](Config& c) { c.Conn = 65536; }, false},
      {"conn -1", [](Config& c) { c.Conn = -1; }, false},
      {"keepalive -1", [](Config& c) { c.KeepAlive = -1; }, false},
      {"mtu -5", [](Config& c) { c.MTU = -5; }, false},
      {"sndwnd -1", [](Config& c) { c.SndWnd = -1; }, false},
      {"rcvwnd -1", [](Config& c) { c.RcvWnd = -1; }, false},
      {"sockbuf -1", [](Config& c) { c.SockBuf = -1; }, false},
      {"smuxbuf -1", [](Config& c) { c.SmuxBuf = -1; }, false},
      {"streambuf -1", [](Config& c) { c.StreamBuf = -1; }, false},
      {"shards 200+100", [](Config& c) { c.DataShard = 200; c.ParityShard = 100; }, false},
  };
  for (const auto& k : cases) {
    Config c;
    k.set(c);
    // The bad values must survive the defaults: a -1 that was silently replaced would make Check
    // pass. The limit on Conn matters to the client, which keeps the count in 16 bits, where 65536
    // would turn into 0 slots.
    c.FillDefaults();
    EXPECT_EQ(c.Check().has_value(), k.ok) << k.name;
  }
}

TEST(KcptunConfig, CipherNames) {
  struct Case {
    const char* crypt;
    bool has_cipher;
    // The name left in the record: "aes-256" and unknown names end as "aes", the others stay as
    // they were.
    const char* after;
  } cases[] = {
      {"aes-256", true, "aes"}, {"whatever", true, "aes"}, {"aes-128", true, "aes-128"},
      {"aes-192", true, "aes-192"}, {"blowfish", true, "blowfish"}, {"cast5", true, "cast5"},
      {"3des", true, "3des"}, {"tea", true, "tea"}, {"xtea", true, "xtea"},
      {"salsa20", true, "salsa20"}, {"xor", true, "xor"}, {"none", true, "none"},
      {"twofish", true, "twofish"}, {"null", false, "null"},
  };
  for (const auto& k : cases) {
    Config c;
    c.Crypt = k.crypt;
    c.FillDefaults();
    auto b = NewBlock(c);
    ASSERT_TRUE(b) << k.crypt;
    // "null" is the one row whose block is made but holds no cipher; "none" does get a cipher
    // object.
    EXPECT_EQ(b->cipher != nullptr, k.has_cipher) << k.crypt;
    EXPECT_EQ(c.Crypt, k.after);
  }
}

TEST(KcptunConfig, KeySaltAndCipherMatchTheDeployedDerivation) {
  // Two records with equal keys seal datagrams the other opens; a different
  // key's datagrams fail the check.
  Config a, b, other;
  other.Key = "another";
  for (auto* c : {&a, &b, &other}) c->FillDefaults();
  auto ba = NewBlock(a), bb = NewBlock(b), bo = NewBlock(other);
  // Layout of the 60 bytes: 0 to 15 stay zero, 16 to 19 take the checksum and 20 to 59 are the
  // payload it covers.
  std::vector<uint8_t> d(60, 0);
  for (size_t i = 20; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
  uint32_t crc = lib::kcp::Crc32(std::span<const uint8_t>(d).subspan(20));
  // Low byte first: a checksum of 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) d[16 + i] = static_cast<uint8_t>(crc >> (8 * i));
  auto sealed = d;
  ba->cipher->Encrypt(sealed);
  // Decrypt works in place, so each key gets its own copy of the sealed bytes.
  auto opened = sealed, wrong = sealed;
  bb->cipher->Decrypt(opened);
  bo->cipher->Decrypt(wrong);
  EXPECT_EQ(opened, d);
  EXPECT_NE(wrong, d);
}

TEST(KcptunMux, KeepAliveTimesAndRefusals) {
  struct Case {
    int64_t keepalive;
    int interval, timeout;
  } times[] = {{10, 10, 30}, {30, 30, 90}, {45, 45, 135}};
  for (const auto& k : times) {
    Config c;
    c.KeepAlive = k.keepalive;
    c.FillDefaults();
    auto s = MuxSettingsOf(c);
    EXPECT_EQ(s.keepalive_interval.count(), k.interval);
    // The timeout is three times the interval, 45 giving 135, which keeps it above the interval as
    // VerifyMuxSettings demands.
    EXPECT_EQ(s.keepalive_timeout.count(), k.timeout);
    EXPECT_TRUE(VerifyMuxSettings(s));
  }
  struct Refusal {
    void (*set)(MuxSettings&);
    const char* message;
  } refusals[] = {
      {[](MuxSettings& s) { s.version = 3; }, "unsupported protocol version"},
      {[](MuxSettings& s) { s.keepalive_interval = std::chrono::seconds(0); }, "keep-alive interval must be positive"},
      {[](MuxSettings& s) { s.keepalive_interval = std::chrono::seconds(31); },
       "keep-alive timeout must be larger than keep-alive interval"},
      {[](MuxSettings& s) { s.max_receive_buffer = 0; }, "max receive buffer must be positive"},
      {[](MuxSettings& s) { s.max_stream_buffer = 0; }, "max stream buffer must be positive"},
      {[](MuxSettings& s) { s.max_stream_buffer = s.max_receive_buffer + 1; },
       "max stream buffer must not be larger than max receive buffer"},
      {[](MuxSettings& s) {
         // The receive buffer is raised as well, to 2^40, so that a stream buffer of 2^32 does not
         // break the rule against exceeding it and reaches the 2147483647 limit instead.
         s.max_receive_buffer = int64_t(1) << 40;
         s.max_stream_buffer = int64_t(1) << 32;
       },
       "max stream buffer cannot be larger than 2147483647"},
  };
  for (const auto& r : refusals) {
    // Starts from default settings, so the edited field is what causes the refusal.
    MuxSettings s;
    r.set(s);
    auto st = VerifyMuxSettings(s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), r.message);
  }
}

}  // namespace
}  // namespace tarvok::transport::kcptun
