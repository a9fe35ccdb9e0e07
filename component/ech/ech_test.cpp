/*
 * Tests loading of server ECH keys and the client's ECH step before a handshake. The key tests
 * build PEM text from generated keys or hand-made bytes, pass it to LoadECHKey directly or through
 * a file under a temporary home, and check both the installed keys and the exact error text. The
 * client test replaces the list lookup with small coroutines and runs ClientHandle through Await
 * on a worker. Failure cases start from a configuration with known contents, so a partial change
 * would show.
 */
#include "component/ech/ech.h"

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "constant/path.h"
#include "lib/tls/ech.h"

namespace tarvok::component::ech {
namespace {

using common::net::testing::Await;
using common::net::testing::Worker;
using lib::runtime::Error;
using lib::tls::EncryptedClientHelloKey;

// Gives LoadECHKey a ca::Path rooted at a directory the test picks, by forwarding each call to the
// real path implementation. The path rules under test are therefore the real ones, not a stub's.
class TestPath final : public ca::Path {
 public:
  explicit TestPath(std::string home) : path_(std::move(home), false, {}) {}
  Error ErrNotSafePath(std::string_view p) const override { return path_.ErrNotSafePath(p); }
  bool IsSafePath(std::string_view p) const override { return path_.IsSafePath(p); }
  std::string Resolve(std::string_view p) const override { return path_.Resolve(p); }

 private:
  constant::detail::Path path_;
};

// Two entries with different ids and freshly generated keys, so a swapped order or an entry loaded
// twice shows up in the comparison. Both have the retry flag off, matching what a loaded key
// record carries.
std::vector<EncryptedClientHelloKey> TwoKeys() {
  std::vector<EncryptedClientHelloKey> out;
  for (uint8_t id : {7, 9}) {
    auto kp = lib::tls::GenerateECHKeyPair(id, "public.test");
    out.push_back({kp->config.raw, kp->private_key, false});
  }
  return out;
}

// Encodes the bytes as base64 on a single line, three bytes to four characters, with '=' standing
// in for missing input bytes. The 8-byte short_config splits into 3 + 3 + 2 and so ends in one
// '='; an empty body leaves a blank line between header and footer.
std::string PemOf(std::vector<uint8_t> body) {
  // A hand-made block body, framed as MarshalECHKeysPEM would not.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < body.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(body[i]) << 16;
    if (i + 1 < body.size()) n |= static_cast<uint32_t>(body[i + 1]) << 8;
    if (i + 2 < body.size()) n |= body[i + 2];
    b64 += kAlphabet[(n >> 18) & 63];
    b64 += kAlphabet[(n >> 12) & 63];
    b64 += i + 1 < body.size() ? kAlphabet[(n >> 6) & 63] : '=';
    b64 += i + 2 < body.size() ? kAlphabet[n & 63] : '=';
  }
  return "-----BEGIN ECH KEYS-----\n" + b64 + "\n-----END ECH KEYS-----\n";
}

// Covers what LoadECHKey accepts as inline PEM and the full message for each way it can be
// malformed. Every failing text starts like PEM, so the path half of the message is the fixed
// refusal and never an attempt to open a file.
TEST(LoadECHKey, PemTable) {
  const auto keys = TwoKeys();
  const std::string two = MarshalECHKeysPEM(keys);
  std::vector<uint8_t> short_key = {0, 32};
  short_key.resize(12, 0xaa);  // a key length of 32 with 10 key bytes
  // A key length of 1 with its byte 0xaa, then a config length of 40 with only 3 bytes behind it.
  // The key part parses, so the failure must come from the config part.
  std::vector<uint8_t> short_config = {0, 1, 0xaa, 0, 40, 1, 2, 3};
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"two entries", two, ""},
      {"a second block after it", two + "-----BEGIN ECH KEYS-----\nAAA=\n-----END ECH KEYS-----\n",
       "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: inline PEM text is not "
       "read as a path"},
      {"another block type", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: inline PEM text is not "
       "read as a path"},
      {"truncated key", PemOf(short_key),
       "parse ECH keys failed, maybe format error:parse ECH keys: error parsing private key, or path error: "
       "inline PEM text is not read as a path"},
      {"truncated config", PemOf(short_config),
       "parse ECH keys failed, maybe format error:parse ECH keys: error parsing config, or path error: inline "
       "PEM text is not read as a path"},
      {"empty block", PemOf({}),
       "parse ECH keys failed, maybe format error:parse ECH keys: empty ECH keys, or path error: inline PEM "
       "text is not read as a path"},
  };
  TestPath path("/nonexistent-home");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::tls::Config cfg;
    // One placeholder key is present before each load. Success must replace it, giving 2 entries
    // and not 3, and failure must leave exactly this one.
    cfg.encrypted_client_hello_keys = {{{1}, {}, true}};
    auto st = LoadECHKey(c.text, &cfg, &path);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_EQ(cfg.encrypted_client_hello_keys.size(), 2u);
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(cfg.encrypted_client_hello_keys[i].config, keys[i].config) << "file order";
        EXPECT_EQ(cfg.encrypted_client_hello_keys[i].private_key, keys[i].private_key);
        EXPECT_FALSE(cfg.encrypted_client_hello_keys[i].send_as_retry);
      }
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_EQ(cfg.encrypted_client_hello_keys.size(), 1u) << "left as it was";
    }
  }
  lib::tls::Config untouched;
  EXPECT_TRUE(LoadECHKey("", &untouched, &path));
  EXPECT_TRUE(untouched.encrypted_client_hello_keys.empty());
}

// Covers the path branch: a relative name found under home, a path outside it, a readable file
// without a PEM block, and key text mistaken for a path.
TEST(LoadECHKey, PathsAreCheckedAndErrorsCarryNoKeyText) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto home = std::filesystem::temp_directory_path() / ("ech-home-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  const std::string pem = MarshalECHKeysPEM(TwoKeys());
  {
    // Each stream is a temporary destroyed at the end of its statement, so the file is flushed and
    // closed before LoadECHKey reads it.
    std::ofstream(home / "keys.pem") << pem;
    std::ofstream(home / "junk.pem") << "not a key\n";
  }
  TestPath path(home.string());
  lib::tls::Config cfg;
  ASSERT_TRUE(LoadECHKey("keys.pem", &cfg, &path));
  EXPECT_EQ(cfg.encrypted_client_hello_keys.size(), 2u);

  auto outside = LoadECHKey("/etc/hostname", &cfg, &path);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(),
            "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: ECH keys path is "
            "not subpath of home directory or SAFE_PATHS");
  // The sentinel must stay reachable through the wrapped error, so callers can test for an unsafe
  // path without comparing text.
  EXPECT_TRUE(Is(outside.error(), constant::ErrPathNotSafe()));

  auto junk = LoadECHKey("junk.pem", &cfg, &path);
  ASSERT_FALSE(junk);
  // The file was read but held no usable block, so the complaint appears in the path half of the
  // message, after "path error:".
  EXPECT_NE(junk.error().Message().find("path error: invalid ECH keys pem"), std::string::npos);

  // Key material pasted without its header line is not echoed back.
  std::string body = pem.substr(pem.find('\n') + 1, 40);
  // Without the header line the text does not look like PEM and is tried as a path. A path error
  // would normally name its path, which here would put key material into the message.
  auto pasted = LoadECHKey(body, &cfg, &path);
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error().Message().find(body), std::string::npos) << pasted.error().Message();
  std::filesystem::remove_all(home);
}

// Checks the installed list, the version rule, the absent-config case and the lookup failure, in
// that order.
TEST(ClientHandle, InstallsTheListAndRaisesSetVersions) {
  Worker w;
  struct Case {
    uint16_t min, max, want_min, want_max;
  };
  // 0x0303 is TLS 1.2 and 0x0304 is TLS 1.3; 0 means unset. The third case has both limits below
  // TLS 1.3, and raising only the minimum would leave it above the maximum.
  const Case cases[] = {
      {0x0303, 0, 0x0304, 0}, {0, 0, 0, 0}, {0x0301, 0x0303, 0x0304, 0x0304}, {0x0304, 0x0304, 0x0304, 0x0304}};
  auto c = std::make_shared<Config>();
  c->GetEncryptedClientHelloConfigList = [](Context, std::string name)
      -> boost::asio::awaitable<Result<std::vector<uint8_t>>> {
    // Returns the bytes of the name as the list, so the check below proves both that cfg's server
    // name reached the lookup and that its result was installed.
    co_return std::vector<uint8_t>(name.begin(), name.end());
  };
  for (const auto& k : cases) {
    lib::tls::Config cfg;
    cfg.server_name = "site.test";
    cfg.min_version = k.min;
    cfg.max_version = k.max;
    auto st = Await(w.ex(), ClientHandle(c, Context::Background(), &cfg));
    ASSERT_TRUE(st);
    EXPECT_EQ(cfg.min_version, k.want_min);
    EXPECT_EQ(cfg.max_version, k.want_max);
    EXPECT_EQ(cfg.encrypted_client_hello_config_list, std::vector<uint8_t>({'s', 'i', 't', 'e', '.', 't', 'e', 's', 't'}));
  }

  lib::tls::Config off;
  off.min_version = 0x0303;
  EXPECT_TRUE(Await(w.ex(), ClientHandle(nullptr, Context::Background(), &off)));
  EXPECT_EQ(off.min_version, 0x0303) << "no ECH, no change";

  auto failing = std::make_shared<Config>();
  failing->GetEncryptedClientHelloConfigList = [](Context, std::string)
      -> boost::asio::awaitable<Result<std::vector<uint8_t>>> {
    co_return lib::runtime::Fail(Error::New("no HTTPS record"));
  };
  lib::tls::Config kept;
  // Set below TLS 1.3 on purpose: if the versions were raised before the lookup had succeeded,
  // this value would change despite the failure.
  kept.min_version = 0x0303;
  auto st = Await(w.ex(), ClientHandle(failing, Context::Background(), &kept));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "resolve ECH config error: no HTTPS record");
  EXPECT_EQ(kept.min_version, 0x0303);
  EXPECT_TRUE(kept.encrypted_client_hello_config_list.empty());
}

}  // namespace
}  // namespace tarvok::component::ech
