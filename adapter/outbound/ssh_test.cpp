/*
 * Tests the adapter without an SSH server, so a handshake never completes and what counts is the
 * text sent and the error returned. A scripted listener runs on the worker's executor, stores the
 * identification line of each connection and then closes it or holds it open. Meanwhile the test
 * thread dials through DialOnce and, under the listener's mutex, compares the stored lines with
 * ClientVersion or counts them. The calls the adapter does not support are checked without a
 * connection.
 */
#include "adapter/outbound/ssh.h"

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "adapter/outbound/testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "lib/runtime/context.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::Address;
using net::testing::Await;
using net::testing::Worker;
using namespace std::chrono_literals;

// A server that only reads: it keeps the client's identification line of
// every connection and then either hangs up or says nothing at all.
struct Scripted {
  std::shared_ptr<net::Listener> ln;
  std::vector<std::string> lines;
  // Keeps a reference to each silent connection so that it stays open while the client waits.
  std::vector<std::shared_ptr<net::Conn>> held;
  bool silent = false;
  std::mutex mu;

  static asio::awaitable<void> Serve(Scripted* s) {
    for (;;) {
      auto accept = s->ln->Accept();
      auto c = co_await std::move(accept);
      if (!c) co_return;
      std::string line;
      std::byte b[1];
      // Reads one byte at a time to stop exactly at the line's end, so the stored text holds
      // nothing of what follows it. When the peer ends early, the part received is stored.
      while (!line.ends_with("\r\n")) {
        auto read = (*c)->Read(b);
        auto n = co_await std::move(read);
        if (!n) break;
        line.push_back(static_cast<char>(b[0]));
      }
      std::lock_guard hold(s->mu);
      // Stored before the close, so once the client's dial has failed on that close its line is
      // there to be counted. The lock ends with this round, before the next co_await.
      s->lines.push_back(line);
      if (s->silent) {
        s->held.push_back(*c);
      } else {
        (void)(*c)->Close();
      }
    }
  }
};

// "SSH-2.0-OpenSSH_" and 7.0-7.9 or 8.0-8.8.
bool VersionShaped(const std::string& v) {
  const std::string prefix = "SSH-2.0-OpenSSH_";
  // The length check comes first and keeps the indexing in range. "SSH-2.0-OpenSSH_8.4" has 16 + 3
  // characters, with '8', '.' and '4' at 16, 17 and 18.
  if (v.size() != prefix.size() + 3 || !v.starts_with(prefix) || v[prefix.size() + 1] != '.') return false;
  char major = v[prefix.size()], minor = v[prefix.size() + 2];
  return (major == '7' && minor >= '0' && minor <= '9') || (major == '8' && minor >= '0' && minor <= '8');
}

SshOption To(uint16_t port) {
  SshOption o;
  o.Name = "ssh";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = "u";
  o.Password = "p";
  return o;
}

std::shared_ptr<constant::Metadata> Somewhere() {
  return testing::To(Address::IP("tcp", "127.0.0.1", 9), constant::NetWork::kTCP);
}

asio::awaitable<std::string> DialOnce(std::shared_ptr<Ssh> a, lib::runtime::Context ctx) {
  auto dial = a->DialContext(ctx, Somewhere());
  auto c = co_await std::move(dial);
  co_return c ? "connected" : c.error().Message();
}

TEST(Ssh, VersionTextIsDrawnOnceAndKeptAcrossReconnects) {
  Worker w;
  Scripted s;
  s.ln = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  asio::co_spawn(w.ex(), Scripted::Serve(&s), asio::detached);
  std::set<std::string> seen;
  for (int adapter = 0; adapter < 12; ++adapter) {
    auto a = *NewSsh(To(s.ln->Addr().Port()));
    EXPECT_TRUE(VersionShaped(a->ClientVersion())) << a->ClientVersion();
    for (int i = 0; i < 3; ++i) EXPECT_NE(Await(w.ex(), DialOnce(a, {})), "connected");
    std::lock_guard hold(s.mu);
    // No dial succeeds, so none leaves a connection to reuse and each adds a line: 3 after the
    // first adapter, 36 after the twelfth.
    ASSERT_EQ(s.lines.size(), static_cast<size_t>(3 * (adapter + 1)));
    for (size_t i = s.lines.size() - 3; i < s.lines.size(); ++i) EXPECT_EQ(s.lines[i], a->ClientVersion() + "\r\n");
    seen.insert(a->ClientVersion());
  }
  // Drawn, not fixed: twelve adapters from nineteen texts.
  EXPECT_GT(seen.size(), 1u);
  (void)s.ln->Close();
}

TEST(Ssh, EndedContextStopsASilentHandshakeAndTheNextDialTriesAgain) {
  Worker w;
  Scripted s;
  s.silent = true;
  s.ln = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  asio::co_spawn(w.ex(), Scripted::Serve(&s), asio::detached);
  auto a = *NewSsh(To(s.ln->Addr().Port()));
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = lib::runtime::WithTimeout(lib::runtime::Context::Background(), 300ms);
    EXPECT_EQ(Await(w.ex(), DialOnce(a, ctx), 10s), "context deadline exceeded");
    cancel();
  }
  {
    std::lock_guard hold(s.mu);
    // Two lines mean that the second dial opened a connection of its own instead of waiting on the
    // abandoned one.
    EXPECT_EQ(s.lines.size(), 2u);
    for (auto& c : s.held) (void)c->Close();
  }
  (void)s.ln->Close();
}

asio::awaitable<std::vector<std::string>> Unsupported(std::shared_ptr<Ssh> a) {
  std::vector<std::string> out;
  auto with_dialer = a->DialContextWithDialer({}, nullptr, Somewhere());
  auto c = co_await std::move(with_dialer);
  // Success leaves an empty string, which cannot equal the expected "no support".
  out.push_back(c ? "" : c.error().Message());
  auto listen = a->ListenPacketContext({}, Somewhere());
  auto pc = co_await std::move(listen);
  out.push_back(pc ? "" : pc.error().Message());
  auto stream = a->StreamConnContext({}, nullptr, Somewhere());
  auto sc = co_await std::move(stream);
  out.push_back(sc ? "" : sc.error().Message());
  co_return out;
}

TEST(Ssh, OffersStreamsOnly) {
  Worker w;
  auto a = *NewSsh(To(22));
  EXPECT_EQ(Await(w.ex(), Unsupported(a)), std::vector<std::string>(3, "no support"));
  EXPECT_EQ(a->SupportWithDialer(), constant::NetWork::kInvalidNet);
  EXPECT_FALSE(a->SupportUDP());
  EXPECT_EQ(a->Addr(), "127.0.0.1:22");
  auto v6 = To(22);
  v6.Server = "::1";
  // An IPv6 address needs the brackets, or its colons would run into the one before the port.
  EXPECT_EQ((*NewSsh(v6))->Addr(), "[::1]:22");
  EXPECT_TRUE(a->Close());
}

}  // namespace
}  // namespace tarvok::adapter::outbound
