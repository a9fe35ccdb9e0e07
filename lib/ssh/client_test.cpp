#include "lib/ssh/client.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvok::lib::ssh {
namespace {

// A server's side of the unencrypted start, made by hand.
struct FakeServer {
  Sealer sealer;
  std::vector<uint8_t> Packet(std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(sealer.Seal(payload, out));
    return out;
  }
  std::vector<uint8_t> MakeKexInit(std::vector<std::string> kex, std::vector<std::string> host_keys = {"ssh-ed25519"},
                               std::vector<std::string> ciphers = {"aes128-ctr"}) {
    ssh::KexInit k;
    k.lists[kKexAlgorithms] = std::move(kex);
    k.lists[kHostKeyAlgorithms] = std::move(host_keys);
    k.lists[kCiphersClientToServer] = ciphers;
    k.lists[kCiphersServerToClient] = ciphers;
    k.lists[kMacsClientToServer] = {"hmac-sha2-256"};
    k.lists[kMacsServerToClient] = {"hmac-sha2-256"};
    k.lists[kCompressionClientToServer] = {"none"};
    k.lists[kCompressionServerToClient] = {"none"};
    return Packet(EncodeKexInit(k));
  }
};

std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

std::string Feed(Client& c, const std::vector<std::vector<uint8_t>>& pieces) {
  for (const auto& p : pieces) c.Receive(p);
  return c.Failed() ? c.Failed()->Message() : "";
}

TEST(SshClient, StartsWithTheVersionLineAndAKexInit) {
  ClientOptions o;
  o.version = "SSH-2.0-OpenSSH_8.4";
  Client c(o);
  c.Start();
  auto out = c.TakeOutput();
  std::string text(out.begin(), out.end());
  ASSERT_TRUE(text.starts_with("SSH-2.0-OpenSSH_8.4\r\n")) << text;
  Opener plain;
  std::vector<uint8_t> rest(out.begin() + 21, out.end());
  auto opened = plain.Open(rest);
  ASSERT_TRUE(opened && *opened);
  auto k = ParseKexInit((*opened)->payload);
  ASSERT_TRUE(k);
  const auto& kex = k->lists[kKexAlgorithms];
  EXPECT_EQ(kex.front(), "curve25519-sha256");
  EXPECT_NE(std::find(kex.begin(), kex.end(), "kex-strict-c-v00@openssh.com"), kex.end());
  EXPECT_NE(std::find(kex.begin(), kex.end(), "ext-info-c"), kex.end());
}

TEST(SshClient, HostKeyPreferenceOrdersTheOffer) {
  auto k = ClientKexInit({"ssh-rsa", "ssh-ed25519"}, {});
  ASSERT_TRUE(k);
  EXPECT_EQ(k->lists[kHostKeyAlgorithms],
            (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-ed25519", "ssh-rsa"}));
  EXPECT_FALSE(ClientKexInit({"ssh-dss"}, {}));
}

TEST(SshClient, VersionExchangeAndEarlyKeyExchangeFaults) {
  FakeServer s;
  const std::string strict = "kex-strict-s-v00@openssh.com";
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> input;
    std::string error;  // empty: still going
  };
  std::vector<uint8_t> ignore = s.Packet(std::vector<uint8_t>{kIgnore, 0, 0, 0, 0});
  FakeServer s2;  // sequence numbers of its own
  std::vector<uint8_t> ignore_first = s2.Packet(std::vector<uint8_t>{kIgnore, 0, 0, 0, 0});
  std::vector<uint8_t> strict_after_ignore = s2.MakeKexInit({"curve25519-sha256", strict});
  FakeServer s3;
  std::vector<uint8_t> strict_kexinit = s3.MakeKexInit({"curve25519-sha256", strict});
  std::vector<uint8_t> ignore_strict = s3.Packet(std::vector<uint8_t>{kIgnore, 0, 0, 0, 0});
  FakeServer s4;
  std::vector<uint8_t> no_common = s4.MakeKexInit({"diffie-hellman-group1-sha1"});
  FakeServer s5;
  std::vector<uint8_t> lax_kexinit = s5.MakeKexInit({"curve25519-sha256"});
  std::vector<uint8_t> lax_ignore = s5.Packet(std::vector<uint8_t>{kIgnore, 0, 0, 0, 0});
  std::vector<uint8_t> lax_channel = s5.Packet(std::vector<uint8_t>{kChannelData, 0, 0, 0, 0});
  const Case cases[] = {
      {"lines before the version, split", {Text("hello\r\nwor"), Text("ld\nSSH-2.0-x"), Text("\r\n")}, ""},
      {"version 1", {Text("SSH-1.5-old\r\n")}, "unsupported protocol version"},
      {"overlong line", {std::vector<uint8_t>(9000, 'a')}, "overlong version line"},
      {"strict: KEXINIT not first", {Text("SSH-2.0-x\r\n"), ignore_first, strict_after_ignore}, "not the first packet"},
      {"strict: IGNORE in the exchange", {Text("SSH-2.0-x\r\n"), strict_kexinit, ignore_strict},
       "unexpected message 2 during key exchange"},
      {"lax: IGNORE in the exchange", {Text("SSH-2.0-x\r\n"), lax_kexinit, lax_ignore}, ""},
      {"lax: channel data in the exchange", {Text("SSH-2.0-x\r\n"), lax_kexinit, lax_ignore, lax_channel},
       "unexpected message 94"},
      {"no common key exchange", {Text("SSH-2.0-x\r\n"), no_common}, "no common algorithm for key exchange"},
      {"a packet beyond the limit", {Text("SSH-2.0-x\r\n"), {0x00, 0x01, 0x00, 0x00}}, "bad packet length"},
  };
  for (const auto& c : cases) {
    Client client(ClientOptions{});
    client.Start();
    std::string got = Feed(client, c.input);
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_NE(got.find(c.error), std::string::npos) << c.name << ": " << got;
      // A DISCONNECT follows the failure.
      auto out = client.TakeOutput();
      EXPECT_FALSE(out.empty()) << c.name;
    }
  }
  (void)ignore;
}

TEST(SshClient, ChannelsWaitForTheLogin) {
  Client c(ClientOptions{});
  c.Start();
  uint32_t id = c.OpenDirectTcpip("example.com", 80);
  EXPECT_EQ(c.State(id), ChannelState::kFailed);
  EXPECT_EQ(c.Writable(id), 0u);
  c.Close(id);
  EXPECT_EQ(c.ChannelCount(), 0u);
}

}  // namespace
}  // namespace tarvok::lib::ssh
