/*
 * Turns a kcptun settings record into a datagram cipher, KCP engine settings and multiplexer
 * settings. FillDefaults comes first, because zero or empty means unset, and Check then refuses
 * values that the later casts to narrower unsigned types could not hold. NewBlock and KcpSettings
 * each read the finished record. The multiplexer takes two steps: MuxSettingsOf builds signed
 * values, which VerifyMuxSettings should pass before SmuxConfig casts them.
 */
#include "transport/kcptun/config.h"

#include <array>

#include <fmt/format.h>

#include "lib/crypto/kdf.h"
#include "log/log.h"

namespace tarvok::transport::kcptun {
namespace {

using lib::kcp::CryptKind;
using lib::runtime::Fail;

// The key salt deployed peers use, built from two halves.
constexpr std::string_view kSaltHead = "kcp";
constexpr std::string_view kSaltTail = "-go";
// Salt of the second derivation in NewBlock, for "xor" only. Both peers need the same bytes, or
// their tables differ.
constexpr std::string_view kXorSalt = "Qe7!vLm2Zt9@pXw4";

// An explicit 0 counts as unset: a parityshard of 0 becomes 3.
void Default(int64_t& v, int64_t d) {
  if (v == 0) v = d;
}

// One row per mode name, matched exactly. Going down the table the interval falls from 40 to 10,
// and the last two rows also turn nodelay on.
struct Preset {
  std::string_view mode;
  int64_t nodelay, interval, resend, nc;
};
constexpr Preset kPresets[] = {
    {"normal", 0, 40, 2, 1},
    {"fast", 0, 30, 2, 1},
    {"fast2", 1, 20, 2, 1},
    {"fast3", 1, 10, 2, 1},
};

}  // namespace

void Config::FillDefaults() {
  if (Key.empty()) Key = "my-plain-phras";
  if (Crypt.empty()) Crypt = "aes";
  if (Mode.empty()) Mode = "fast";
  Default(Conn, 1);
  Default(ScavengeTTL, 600);
  Default(MTU, 1350);
  Default(SndWnd, 128);
  Default(RcvWnd, 512);
  Default(DataShard, 10);
  Default(ParityShard, 3);
  // Survives only when Mode names no preset, since a preset overwrites it below.
  Default(Interval, 50);
  Default(SockBuf, 4194304);
  Default(SmuxVer, 1);
  Default(SmuxBuf, 4194304);
  Default(StreamBuf, 2097152);
  Default(KeepAlive, 10);
  // A preset wins over the record's own values. With Mode empty and Interval 20, Mode becomes
  // "fast" and Interval 30. An unlisted mode keeps all four fields as given.
  for (const auto& p : kPresets) {
    if (Mode == p.mode) {
      NoDelay = p.nodelay;
      Interval = p.interval;
      Resend = p.resend;
      NoCongestion = p.nc;
    }
  }
  // Lowers larger versions to 2; a negative one is left for Check to refuse.
  if (SmuxVer > 2) {
    log::Warnln("unsupported smux version: {}", SmuxVer);
    SmuxVer = 2;
  }
  // Only warns and changes nothing. An AutoExpire of 300 with the default ScavengeTTL of 600 gets
  // here, while 0 does not.
  if (AutoExpire != 0 && AutoExpire < ScavengeTTL) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

Status Config::Check() const {
  if (Conn < 1 || Conn > 65535) return Fail(fmt::format("kcptun: conn {} is outside 1 to 65535", Conn));
  struct Field {
    const char* key;
    int64_t value;
  } fields[] = {{"mtu", MTU},
                {"sndwnd", SndWnd},
                {"rcvwnd", RcvWnd},
                {"datashard", DataShard},
                {"parityshard", ParityShard},
                {"sockbuf", SockBuf},
                {"smuxbuf", SmuxBuf},
                {"streambuf", StreamBuf},
                {"keepalive", KeepAlive},
                {"scavengettl", ScavengeTTL},
                {"interval", Interval},
                {"dscp", DSCP},
                {"smuxver", SmuxVer}};
  // Runs before the upper limits, so a negative shard count cannot hide an oversized one in the
  // sum below: 300 and -50 fail here, although they add up to 250.
  for (const auto& f : fields) {
    if (f.value < 0) return Fail(fmt::format("kcptun: {} {} is negative", f.key, f.value));
  }
  // Beyond these no datagram or window fits the 16- and 32-bit fields.
  if (MTU > 65535) return Fail(fmt::format("kcptun: mtu {} is too large", MTU));
  if (SndWnd > 65535 || RcvWnd > 65535) return Fail("kcptun: windows are limited to 65535 packets");
  if (DataShard + ParityShard > 256) return Fail("kcptun: datashard and parityshard exceed 256 shards together");
  return {};
}

// Key and Crypt must agree on both peers. The key is derived before the name is looked at, so a
// failed derivation is returned for every name, "null" included.
Result<Block> NewBlock(Config& config) {
  // Ciphers with shorter keys take a prefix of these 32 bytes, such as 16 for "aes-128" and 24 for
  // "3des".
  std::array<uint8_t, 32> pass{};
  std::string salt = std::string(kSaltHead) + std::string(kSaltTail);
  auto derived = lib::crypto::Pbkdf2(
      lib::crypto::HashAlgorithm::kSha1,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(config.Key.data()), config.Key.size()),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()), 4096, pass);
  if (!derived) return Fail(derived.error());
  std::span<const uint8_t> key(pass);
  auto make = [](CryptKind kind, std::span<const uint8_t> k) -> Result<Block> {
    auto c = lib::kcp::DatagramCipher::New(kind, k);
    if (!c) return Fail(c.error());
    return Block{std::shared_ptr<lib::kcp::DatagramCipher>(std::move(*c))};
  };
  const auto& c = config.Crypt;
  // "null" leaves the pointer empty, so a user of Block must test it; "none" still creates a
  // cipher object, of kind kNone and without a key.
  if (c == "null") return Block{};
  if (c == "none") return make(CryptKind::kNone, {});
  if (c == "aes-128") return make(CryptKind::kAes, key.first(16));
  if (c == "aes-192") return make(CryptKind::kAes, key.first(24));
  if (c == "blowfish") return make(CryptKind::kBlowfish, key);
  if (c == "cast5") return make(CryptKind::kCast5, key.first(16));
  if (c == "3des") return make(CryptKind::kTripleDes, key.first(24));
  if (c == "tea") return make(CryptKind::kTea, key.first(16));
  if (c == "xtea") return make(CryptKind::kXtea, key.first(16));
  if (c == "salsa20") return make(CryptKind::kSalsa20, key);
  if (c == "twofish") return make(CryptKind::kTwofish, key);
  if (c == "xor") {
    // Stretches the 32-byte key, itself the result of 4096 rounds, to a 1500-byte table with 32
    // more.
    std::vector<uint8_t> table(1500);
    auto t = lib::crypto::Pbkdf2(
        lib::crypto::HashAlgorithm::kSha1, key,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kXorSalt.data()), kXorSalt.size()), 32, table);
    if (!t) return Fail(t.error());
    return make(CryptKind::kXor, table);
  }
  // Reached by "aes" and by any unknown name, both with the full 32-byte key. Writing the name
  // back lets the caller see which cipher is in use.
  config.Crypt = "aes";
  return make(CryptKind::kAes, key);
}

lib::kcp::Settings KcpSettings(const Config& c, uint32_t reserved) {
  lib::kcp::Settings s;
  s.mtu = static_cast<uint32_t>(c.MTU);
  s.reserved = reserved;
  s.snd_wnd = static_cast<uint32_t>(c.SndWnd);
  s.rcv_wnd = static_cast<uint32_t>(c.RcvWnd);
  s.nodelay = static_cast<int>(c.NoDelay);
  // An interval of 5 becomes 10 and one of 9000 becomes 5000.
  s.interval = static_cast<uint32_t>(std::clamp<int64_t>(c.Interval, 10, 5000));
  // Check does not look at Resend, and a cast of -1 would wrap to 4294967295.
  s.resend = static_cast<uint32_t>(std::max<int64_t>(c.Resend, 0));
  s.no_congestion = c.NoCongestion != 0;
  return s;
}

MuxSettings MuxSettingsOf(const Config& c) {
  MuxSettings s;
  s.version = c.SmuxVer;
  s.max_receive_buffer = c.SmuxBuf;
  s.max_stream_buffer = c.StreamBuf;
  s.keepalive_interval = std::chrono::seconds(c.KeepAlive);
  // The default timeout of 30 s serves shorter intervals. From 30 s on it grows to three times the
  // interval, 90 s for 30, because VerifyMuxSettings refuses a timeout below the interval.
  if (s.keepalive_interval >= std::chrono::seconds(30)) s.keepalive_timeout = std::chrono::seconds(3 * c.KeepAlive);
  return s;
}

// Returns the first refusal. The record's defaults pass: version 1, 10 s against 30 s, and a
// stream buffer of 2097152 within 4194304.
Status VerifyMuxSettings(const MuxSettings& s) {
  if (s.version != 1 && s.version != 2) return Fail("unsupported protocol version");
  if (s.keepalive_interval.count() == 0) return Fail("keep-alive interval must be positive");
  if (s.keepalive_timeout < s.keepalive_interval) return Fail("keep-alive timeout must be larger than keep-alive interval");
  if (s.max_receive_buffer <= 0) return Fail("max receive buffer must be positive");
  if (s.max_stream_buffer <= 0) return Fail("max stream buffer must be positive");
  if (s.max_stream_buffer > s.max_receive_buffer) return Fail("max stream buffer must not be larger than max receive buffer");
  if (s.max_stream_buffer > 2147483647) return Fail("max stream buffer cannot be larger than 2147483647");
  return {};
}

// Run VerifyMuxSettings first, since the casts here check nothing. The keep-alive times are not
// copied, so the caller takes them from s.
lib::mux::smux::Config SmuxConfig(const MuxSettings& s, bool client) {
  lib::mux::smux::Config c;
  c.version = static_cast<uint8_t>(s.version);
  c.client = client;
  c.max_frame = static_cast<size_t>(s.max_frame);
  c.max_receive_buffer = static_cast<size_t>(s.max_receive_buffer);
  c.stream_window = static_cast<uint32_t>(s.max_stream_buffer);
  c.initial_peer_window = 262144;
  return c;
}

}  // namespace tarvok::transport::kcptun
