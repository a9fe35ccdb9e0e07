/*
 * Drives the client entirely in memory and checks what it sends, which errors it ends with and how
 * its channels fare. The tests of the unencrypted start feed raw bytes to Receive, with packets
 * sealed by hand in FakeServer. Tests that need a finished handshake go through Session, which
 * ties a Client to a TestServer: Deliver hands over a server message as a bare payload, and Take
 * returns the client's messages since the last Take. The tables build a new client for each case,
 * so a connection that ends in one case does not touch the next.
 */
#include "lib/ssh/client.h"
#include "lib/ssh/server_testing.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvok::lib::ssh {
namespace {

// A server's side of the unencrypted start, made by hand.
struct FakeServer {
  // Shared by the packets of one FakeServer, so they must reach the client in the order they were
  // made. A separate byte stream needs a FakeServer of its own.
  Sealer sealer;
  std::vector<uint8_t> Packet(std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(sealer.Seal(payload, out));
    return out;
  }
  // Starts from TestServer's own KEXINIT and replaces just the lists a case cares about, so
  // negotiation can fail only where the case wants it to.
  std::vector<uint8_t> MakeKexInit(std::vector<std::string> kex, std::vector<std::string> host_keys = {"ssh-ed25519"},
                               std::vector<std::string> ciphers = {"aes128-ctr"}) {
    KexInit k = TestServer::ServerKexInit();
    k.lists[kKexAlgorithms] = std::move(kex);
    k.lists[kHostKeyAlgorithms] = std::move(host_keys);
    // The right-hand assignment runs first and moves the list in. Its result is an lvalue, so the
    // left-hand one copies, and both directions end up with the full list.
    k.lists[kCiphersClientToServer] = k.lists[kCiphersServerToClient] = std::move(ciphers);
    return Packet(EncodeKexInit(k));
  }
};

// Raw bytes without a length in front, as the version exchange needs; Writer's Text is the one for
// SSH strings inside messages.
std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

// Each piece is a Receive call of its own, so the way a case cuts its input is part of the test.
// Pieces after a failure do no harm, since a failed client ignores input. The result is empty
// while the connection is still going.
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
  // Without keys an Opener reads the unencrypted packet layer, which is what the client's first
  // KEXINIT uses.
  Opener plain;
  // The version line takes 21 bytes: 19 characters of "SSH-2.0-OpenSSH_8.4" plus CR and LF. A
  // version of another length needs another offset.
  std::vector<uint8_t> rest(out.begin() + 21, out.end());
  auto opened = plain.Open(rest);
  // Both layers of the result must hold before the payload may be read: the outer one and the
  // packet inside it.
  ASSERT_TRUE(opened && *opened);
  auto k = ParseKexInit((*opened)->payload);
  ASSERT_TRUE(k);
  const auto& kex = k->lists[kKexAlgorithms];
  // The two names checked next are markers for protocol extensions, not key exchange methods, so a
  // real method has to lead the list.
  EXPECT_EQ(kex.front(), "curve25519-sha256");
  EXPECT_NE(std::find(kex.begin(), kex.end(), "kex-strict-c-v00@openssh.com"), kex.end());
  EXPECT_NE(std::find(kex.begin(), kex.end(), "ext-info-c"), kex.end());
}

TEST(SshClient, HostKeyPreferenceOrdersTheOffer) {
  // "ssh-rsa" as a preference stands for the RSA key type: the two SHA-2 signature names take its
  // place at the front, while the old "ssh-rsa" signature drops behind "ssh-ed25519" although it
  // was named first.
  auto k = ClientKexInit({"ssh-rsa", "ssh-ed25519"}, {});
  ASSERT_TRUE(k);
  EXPECT_EQ(k->lists[kHostKeyAlgorithms],
            (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-ed25519", "ssh-rsa"}));
  // With "ssh-dss" as the sole preference the call yields an error, not an empty offer.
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
  // Sealed after ignore_first by the same server, matching the order of delivery, so this KEXINIT
  // arrives as the second packet.
  std::vector<uint8_t> strict_after_ignore = s2.MakeKexInit({"curve25519-sha256", strict});
  FakeServer s3;
  std::vector<uint8_t> strict_kexinit = s3.MakeKexInit({"curve25519-sha256", strict});
  std::vector<uint8_t> ignore_strict = s3.Packet(std::vector<uint8_t>{kIgnore, 0, 0, 0, 0});
  FakeServer s4;
  std::vector<uint8_t> no_common = s4.MakeKexInit({"diffie-hellman-group1-sha1"});
  FakeServer s5;
  std::vector<uint8_t> lax_kexinit = s5.MakeKexInit({"curve25519-sha256"});
  // Two cases share these packets. The first stops after this one, and the second goes on to
  // lax_channel, so the error there can come only from the channel data.
  std::vector<uint8_t> lax_ignore = s5.Packet(std::vector<uint8_t>{kIgnore, 0, 0, 0, 0});
  std::vector<uint8_t> lax_channel = s5.Packet(std::vector<uint8_t>{kChannelData, 0, 0, 0, 0});
  // The split case has one foreign line ending in CR LF and one in a bare LF, both skipped, and
  // its version line is complete only with the third piece. The 9000 letters have no line end, so
  // the client must give up while still waiting for one. In the last case the four bytes 00 01 00
  // 00 announce 65536 bytes, which is refused from the length alone, before a body arrives.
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
      // The expected text is a fragment of the message, so wording around it may change.
      EXPECT_NE(got.find(c.error), std::string::npos) << c.name << ": " << got;
      // A DISCONNECT follows the failure.
      auto out = client.TakeOutput();
      EXPECT_FALSE(out.empty()) << c.name;
    }
  }
  (void)ignore;
}

// Puts together a bare payload: head as it stands, then text as an SSH string, then tail as it
// stands. An empty text adds nothing, not even a zero length, so a message that needs an empty
// string must spell it out in head or tail.
std::vector<uint8_t> Msg(std::initializer_list<uint8_t> head, std::string_view text = {},
                         std::vector<uint8_t> tail = {}) {
  std::vector<uint8_t> m(head);
  if (!text.empty()) Writer(m).Text(text);
  m.insert(m.end(), tail.begin(), tail.end());
  return m;
}

// A logged-in client with channel 0 open: the server's window for it is
// 1000 bytes.
ClientOptions Options(uint64_t rekey_bytes = uint64_t{1} << 30, uint32_t window = 2u << 20,
                      uint32_t max_packet = 32768) {
  // Key and password stay unset; LoginReplies adds them itself. Small limits let a test reach a
  // re-key or a window grant with few bytes.
  ClientOptions o;
  o.user = "u";
  o.rekey_bytes = rekey_bytes;
  o.window = window;
  o.max_packet = max_packet;
  return o;
}

struct Session {
  explicit Session(ClientOptions o = Options()) : c(std::move(o)), s(c) {}
  // Must stay declared before the server: members are built in declaration order, and the server
  // is constructed from this client.
  Client c;
  TestServer s;
  uint32_t id = 0;
  bool Open() {
    if (!s.Handshake() || !s.LogIn()) return false;
    id = c.OpenDirectTcpip("example.com", 443);
    // The fields are our channel 0, the server's channel 9, a window of 0x03e8 = 1000 bytes and a
    // largest packet of 0x8000 = 32768. The channel number is fixed, which works because the first
    // channel a client opens gets number 0.
    s.Deliver(Msg({kChannelOpenConfirmation, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0x03, 0xe8, 0, 0, 0x80, 0}));
    return c.State(id) == ChannelState::kOpen;
  }
};

TEST(SshClient, ServerMessagesAfterTheLogin) {
  const std::vector<uint8_t> kexinit = EncodeKexInit(TestServer::ServerKexInit());
  const std::vector<uint8_t> want_reply{1};
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> in;
    std::string error;  // empty: the connection goes on
    uint8_t last;       // the client's last message in answer; 0: none
  };
  // The oversized data has length 0x8001 = 32769, one more than the default max_packet, while the
  // window of 2 MiB would still hold it; the packet limit and the EOF rule report the same "beyond
  // the window" error. Data for the unopened channel 7 is dropped without an answer. In the IGNORE
  // case the last message is kKexEcdhInit because the client has already answered the server's
  // KEXINIT, and IGNORE adds nothing after it.
  const Case cases[] = {
      {"data within the window", {Msg({kChannelData, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'})}, "", 0},
      {"data larger than a packet may be",
       {Msg({kChannelData, 0, 0, 0, 0, 0, 0, 0x80, 1}, {}, std::vector<uint8_t>(32769, 'x'))},
       "beyond the window", kDisconnect},
      {"data after EOF", {Msg({kChannelEof, 0, 0, 0, 0}), Msg({kChannelData, 0, 0, 0, 0, 0, 0, 0, 1, 'a'})},
       "beyond the window", kDisconnect},
      {"a second confirmation",
       {Msg({kChannelOpenConfirmation, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 1})},
       "malformed channel message", kDisconnect},
      {"a truncated window adjust", {Msg({kChannelWindowAdjust, 0, 0, 0, 0, 1})}, "malformed channel message",
       kDisconnect},
      {"a channel we never opened", {Msg({kChannelData, 0, 0, 0, 7, 0, 0, 0, 1, 'a'})}, "", 0},
      {"a channel request wanting a reply", {Msg({kChannelRequest, 0, 0, 0, 0}, "exit-status", want_reply)}, "",
       kChannelFailure},
      {"a global request wanting a reply", {Msg({kGlobalRequest}, "keepalive@openssh.com", want_reply)}, "",
       kRequestFailure},
      {"a malformed global request", {Msg({kGlobalRequest, 0, 0})}, "malformed global request", kDisconnect},
      {"the server opens a channel", {Msg({kChannelOpen}, "x11", {0, 0, 0, 5})}, "", kChannelOpenFailure},
      {"an unknown message", {Msg({200})}, "", kUnimplemented},
      {"a login reply after the login", {Msg({kUserauthSuccess})}, "unexpected message 52", kDisconnect},
      {"DISCONNECT", {Msg({kDisconnect, 0, 0, 0, 11}, "bye", {0, 0, 0, 0})},
       "disconnected by the server: bye (reason 11)", 0},
      // Once the server has sent KEXINIT only key exchange messages may come
      // until its NEWKEYS: the answers would wait unsent all that time.
      {"a channel request within the server's re-key",
       {kexinit, Msg({kChannelRequest, 0, 0, 0, 0}, "exit-status", want_reply)},
       "unexpected message 98 during key exchange", kDisconnect},
      {"a global request within the server's re-key", {kexinit, Msg({kGlobalRequest}, "x", want_reply)},
       "unexpected message 80 during key exchange", kDisconnect},
      {"IGNORE within the server's re-key", {kexinit, Msg({kIgnore, 0, 0, 0, 0})}, "", kKexEcdhInit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session t;
    ASSERT_TRUE(t.Open());
    (void)t.s.Take();
    for (const auto& m : c.in) t.s.Deliver(m);
    std::string got = t.c.Failed() ? t.c.Failed()->Message() : "";
    // The Take after Open threw away the handshake, login and channel open messages, so what is
    // left here answers the case's input, and a last of 0 can demand an empty list.
    auto sent = t.s.Take();
    EXPECT_TRUE(t.s.opened_ok());
    if (c.error.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(c.error), std::string::npos) << got;
    }
    if (c.last == 0) {
      // The streamed part is evaluated only when the check fails, so back() is never called on an
      // empty list. The cast prints the message type as a number instead of a character.
      EXPECT_TRUE(sent.empty()) << int(sent.back()[0]);
    } else {
      // Has to be an ASSERT, because back() on an empty list is undefined.
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back()[0], c.last);
    }
  }
}

// What the client makes of the server's answers to its login attempts: the
// methods tried in order (key, then password), each failure narrowing what
// is left.
TEST(SshClient, LoginReplies) {
  // The list names the methods that can continue, and the false that follows says there was no
  // partial success.
  auto failure = [](std::string_view methods) {
    std::vector<uint8_t> m{kUserauthFailure};
    Writer(m).Text(methods).Bool(false);
    return m;
  };
  const std::vector<uint8_t> success{kUserauthSuccess}, info{kUserauthInfo};
  std::vector<uint8_t> banner{kUserauthBanner};
  Writer(banner).Text("welcome").Text("");
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> in;
    std::vector<std::string> tried;  // the methods of our requests, in order
    std::string error;               // empty: logged in
  };
  // A method is tried when it is configured, named in the latest failure and not tried before.
  // After failure("password") the server still names the password, but it has been used, so
  // nothing remains. With "publickey,keyboard-interactive" the password is left on our side but
  // not offered, so no second request goes out.
  const Case cases[] = {
      {"the key is taken", {success}, {"publickey"}, ""},
      {"a banner, then the key is taken", {banner, success}, {"publickey"}, ""},
      {"the password after the key", {failure("publickey,password"), success}, {"publickey", "password"}, ""},
      {"the password is not offered", {failure("publickey,keyboard-interactive")}, {"publickey"},
       "attempted methods [publickey], no supported methods remain"},
      {"every method fails",
       {failure("publickey,password"), failure("password")},
       {"publickey", "password"},
       "attempted methods [publickey password], no supported methods remain"},
      {"a password change request ends the method", {failure("publickey,password"), info},
       {"publickey", "password"}, "no supported methods remain"},
      {"a malformed failure", {std::vector<uint8_t>{kUserauthFailure, 0, 0}}, {"publickey"},
       "malformed authentication failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o = Options();
    o.key = TestServer::UserKey(3);
    o.password = "pw";
    Session t(std::move(o));
    ASSERT_TRUE(t.s.Handshake());
    // Accepts the service by hand instead of calling LogIn, so that the login replies come from
    // the case. This is what sets off the first login request.
    t.s.Deliver(std::vector<uint8_t>{kServiceAccept});
    for (const auto& m : c.in) t.s.Deliver(m);
    std::vector<std::string> tried;
    for (const auto& m : t.s.Take()) {
      if (m[0] != kUserauthRequest) continue;
      // Skips the message type; user name, service and method are the first three fields of a
      // request.
      Reader r(std::span<const uint8_t>(m).subspan(1));
      std::string user, service, method;
      ASSERT_TRUE(r.Text(user) && r.Text(service) && r.Text(method));
      EXPECT_EQ(user, "u");
      tried.push_back(method);
    }
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(t.c.Ready(), c.error.empty());
    std::string got = t.c.Failed() ? t.c.Failed()->Message() : "";
    if (c.error.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(c.error), std::string::npos) << got;
    }
  }
}

// Our re-key holds back what the application makes meanwhile (the window
// grant of a read here) and sends it under the new keys; the server's
// re-key leaves the channel as it was.
TEST(SshClient, ReKeysKeepTheChannel) {
  // Re-keys after 512 bytes, with a receive window of 64 bytes and packets of at most 32.
  Session t(Options(512, 64, 32));
  ASSERT_TRUE(t.Open());
  // Half of our 64-byte window, left unread until the key exchange runs, so that the Read below
  // has a grant to make.
  t.s.Deliver(Msg({kChannelData, 0, 0, 0, 0, 0, 0, 0, 32}, {}, std::vector<uint8_t>(32, 'a')));
  std::vector<uint8_t> data(64, 'd');
  size_t written = 0;
  while (t.c.Writable(t.id) > 0) written += t.c.Write(t.id, data);
  // Writable also falls to zero once the server's window is used up, but then written would be
  // exactly 1000.
  ASSERT_LT(written, 1000u);  // the byte limit started a key exchange
  auto sent = t.s.Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()[0], kKexInit);
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(t.c.Read(t.id, buf), 32u);
  EXPECT_TRUE(t.s.Take().empty());
  ASSERT_TRUE(t.s.KeyExchange());
  EXPECT_EQ(t.c.KeyExchanges(), 2u);
  sent = t.s.Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()[0], kChannelWindowAdjust);
  // The server's window carries over the re-key: only the bytes already written are missing from
  // the 1000.
  EXPECT_EQ(t.c.Writable(t.id), 1000u - written);

  // The client has no exchange of its own under way now, so this one starts from the server's
  // side.
  ASSERT_TRUE(t.s.KeyExchange());
  EXPECT_EQ(t.c.KeyExchanges(), 3u);
  t.s.Deliver(Msg({kChannelData, 0, 0, 0, 0, 0, 0, 0, 2, 'o', 'k'}));
  EXPECT_EQ(t.c.Read(t.id, buf), 2u);
  EXPECT_EQ(t.c.State(t.id), ChannelState::kOpen);
  EXPECT_TRUE(t.s.opened_ok());
}

// A server that never answers our KEXINIT but keeps asking for replies:
// they wait for the new keys, up to a bound.
TEST(SshClient, HeldRepliesAreBounded) {
  Session t(Options(512));
  ASSERT_TRUE(t.Open());
  std::vector<uint8_t> data(5000, 'd');
  (void)t.c.Write(t.id, data);
  // A single Write is enough: the 1000 bytes the server's window allows already exceed the
  // 512-byte re-key limit.
  ASSERT_EQ(t.c.Writable(t.id), 0u);
  auto request = Msg({kGlobalRequest}, "keepalive@openssh.com", {1});
  int sent = 0;
  // The server has not sent a KEXINIT, so its requests are still allowed, and each one leaves a
  // reply to hold back. The cap of 100000 ends the loop should the client never fail.
  for (; sent < 100000 && !t.c.Failed(); ++sent) t.s.Deliver(request);
  ASSERT_TRUE(t.c.Failed());
  EXPECT_NE(t.c.Failed()->Message().find("key exchange"), std::string::npos) << t.c.Failed()->Message();
  // The bound must also leave room for a server that is merely slow to answer our KEXINIT.
  EXPECT_GT(sent, 1000);
}

TEST(SshClient, ChannelsWaitForTheLogin) {
  Client c(ClientOptions{});
  c.Start();
  // Opening too early still returns a usable number, whose channel is in the failed state and
  // takes no data.
  uint32_t id = c.OpenDirectTcpip("example.com", 80);
  EXPECT_EQ(c.State(id), ChannelState::kFailed);
  EXPECT_EQ(c.Writable(id), 0u);
  // A failed channel has no CLOSE to wait for from the server, so its entry is dropped at once.
  // Until then it stays so that its state can be read.
  c.Close(id);
  EXPECT_EQ(c.ChannelCount(), 0u);
}

}  // namespace
}  // namespace tarvok::lib::ssh
