#include <filesystem>
#include <fstream>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "adapter/parse_testing.h"
#include "constant/path.h"

namespace tarvok::adapter {
namespace {

namespace fs = std::filesystem;

std::string KeyFixture(const std::string& name) {
  std::ifstream in(std::string(TARVOK_SOURCE_DIR) + "/lib/crypto/testdata/ssh/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

boost::json::object Entry(boost::json::object extra) {
  boost::json::object o = {{"name", "s"}, {"type", "ssh"}, {"server", "127.0.0.1"}, {"port", 443},
                           {"username", "u"}};
  for (auto& [k, v] : extra) o[k] = v;
  return o;
}

std::string ParseError(const boost::json::object& o) {
  auto p = ParseProxy(o);
  if (p) return "";
  return p.error().Message();
}

TEST(ParseProxy, SshEntriesAndConstructorErrors) {
  const std::string host_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ254in+N9fn+gE0SEES32X1sxCt3DUDxRFhjow42Uac";
  struct Case {
    const char* what;
    boost::json::object entry;
    std::string error;
  } cases[] = {
      {"password", Entry({{"password", "p"}}), ""},
      {"no method at all still builds", Entry({}), ""},
      {"ignored keys", Entry({{"password", "p"}, {"tfo", true}, {"mptcp", true}, {"udp", true}}), ""},
      {"missing user", boost::json::object{{"name", "s"}, {"type", "ssh"}, {"server", "h"}, {"port", 22}},
       "key 'username' missing"},
      {"missing port", boost::json::object{{"name", "s"}, {"type", "ssh"}, {"server", "h"}, {"username", "u"}},
       "key 'port' missing"},
      {"key text", Entry({{"private-key", KeyFixture("ed25519")}}), ""},
      {"encrypted key", Entry({{"private-key", KeyFixture("ed25519_enc")}, {"private-key-passphrase", "open sesame"}}),
       ""},
      {"pem key", Entry({{"private-key", KeyFixture("rsa_pem_enc")}, {"private-key-passphrase", "open sesame"}}), ""},
      {"encrypted key without passphrase", Entry({{"private-key", KeyFixture("rsa_enc")}}),
       "ssh: this private key is passphrase protected"},
      {"wrong passphrase", Entry({{"private-key", KeyFixture("rsa_enc")}, {"private-key-passphrase", "no"}}),
       "ssh: decryption password incorrect"},
      {"broken key text", Entry({{"private-key", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n"}}),
       "ssh: malformed OpenSSH key: no end line"},
      {"host keys", Entry({{"password", "p"}, {"host-key", boost::json::array{host_key, host_key + " me@host"}}}), ""},
      {"bad host key", Entry({{"password", "p"}, {"host-key", boost::json::array{host_key, "ssh-ed25519 AAAA"}}}),
       "parse host key :ssh-ed25519 AAAA"},
      {"type and key disagree", Entry({{"host-key", boost::json::array{"ssh-rsa " + host_key.substr(12)}}}),
       "parse host key :ssh-rsa " + host_key.substr(12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseError(c.entry), c.error);
  }
  auto p = ParseProxy(Entry({{"password", "p"}, {"tfo", true}, {"mptcp", true}}));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Type(), constant::AdapterType::kSsh);
  EXPECT_FALSE((*p)->SupportUDP());
  EXPECT_FALSE((*p)->ProxyInfo().TFO);
  EXPECT_FALSE((*p)->ProxyInfo().MPTCP);
  EXPECT_EQ(boost::json::serialize((*p)->ToJSON()->at("type")), "\"Ssh\"");
}

TEST(ParseProxy, SshKeyPathsStayInsideTheHomeDirectory) {
  auto& paths = constant::EnginePath();
  const std::string old_home = paths.HomeDir();
  fs::path home = fs::temp_directory_path() / ("ssh-parse-" + std::to_string(::getpid()));
  fs::create_directories(home);
  paths.SetHomeDir(home.string());
  std::ofstream(home / "id_ed25519") << KeyFixture("ed25519");
  fs::path outside = fs::temp_directory_path() / ("ssh-outside-" + std::to_string(::getpid()));
  std::ofstream(outside) << KeyFixture("ed25519");

  EXPECT_EQ(ParseError(Entry({{"private-key", "id_ed25519"}})), "");
  EXPECT_EQ(ParseError(Entry({{"private-key", (home / "id_ed25519").string()}})), "");
  EXPECT_EQ(ParseError(Entry({{"private-key", outside.string()}})), paths.ErrNotSafePath(outside.string()).Message());
  EXPECT_NE(ParseError(Entry({{"private-key", "missing_key"}})), "");

  paths.SetHomeDir(old_home);
  fs::remove_all(home);
  fs::remove(outside);
}

}  // namespace
}  // namespace tarvok::adapter
