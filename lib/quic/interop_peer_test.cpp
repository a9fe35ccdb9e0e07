// Our client against the example HTTP/3 server of an independent QUIC
// library (gtlsserver), and our server against its client (gtlsclient), on
// 127.0.0.1: handshake, a request stream each way, key update and, for our
// client, migration to a new local port. HTTP/3 is spoken by hand at its
// smallest: a control stream with empty SETTINGS, and a HEADERS frame of
// static-table QPACK fields.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/crypto/sign.h"
#include "lib/quic/connection.h"
#include "lib/quic/peer_testing.h"

extern char** environ;

namespace tarvok::lib::quic {
namespace {

using testing::Child;
using testing::GetRequest;
using testing::Have;
using testing::ReadFile;
using testing::TestCert;

// Binding with port 0 lets the kernel pick a free port, which getsockname reads back; *port is in
// host byte order. The caller owns the descriptor.
int UdpSocket(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A monotonic clock, so a change of the wall clock cannot stretch or cut the time limit in
// Pump::Run.
Time Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Port 1 in the parsed string is a filler; only the address is taken from it.
netip::AddrPort Loopback(uint16_t port) { return netip::AddrPort(netip::MustParseAddrPort("127.0.0.1:1").Addr(), port); }

// Moves datagrams between one connection and one UDP socket until done()
// or the time runs out. For a server, `make` creates the connection from
// the first datagram.
struct Pump {
  // Borrowed: the test that opened the socket closes it. Migration swaps fd and local_port
  // together, since Run builds the path of each received datagram from local_port.
  int fd;
  uint16_t local_port;
  // Points at the test's own unique_ptr, so a connection that Run creates from the first datagram
  // is visible to the test and to done().
  std::unique_ptr<Connection>* conn;
  std::function<std::unique_ptr<Connection>(ByteView, const Path&)> make;

  // Only the remote port of the path is used: datagrams go to loopback through the current fd,
  // whatever local address the path names.
  void Flush() {
    if (!*conn) return;
    while (auto d = (*conn)->Send(Now())) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(d->path.remote.Port());
      sendto(fd, d->data.data(), d->data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  // done() is called only once a connection exists, so callbacks may dereference it. It is called
  // again on later turns until it returns true, so it has to keep its own progress.
  bool Run(const std::function<bool()>& done, int seconds) {
    const Time end = Now() + seconds * kSecond;
    while (Now() < end) {
      if (*conn && done()) return true;
      // Flushing before the wait sends what done(), the last received packets or a timer have
      // queued; otherwise it would sit through the poll.
      Flush();
      int wait = 50;
      if (*conn) {
        // The 50 ms cap gives done() another look even when nothing arrives. A timer 20 ms away
        // waits 20, one three seconds away waits 50. An overdue one gives a negative difference,
        // clamped to 0 because poll takes a negative timeout as no limit.
        if (auto t = (*conn)->NextTimer()) wait = static_cast<int>(std::clamp<Time>((*t - Now()) / kMillisecond, 0, 50));
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, wait) > 0) {
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n;
        // MSG_DONTWAIT empties the socket queue and then fails instead of blocking, which ends the
        // loop.
        while ((n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
          Path path{Loopback(local_port), Loopback(ntohs(from.sin_port))};
          if (!*conn) {
            // The first datagram goes to make alone and not to Receive as well. If make returns
            // null, conn stays null and the next datagram tries again.
            if (make) *conn = make(ByteView(buf, static_cast<size_t>(n)), path);
          } else {
            (*conn)->Receive(ByteView(buf, static_cast<size_t>(n)), path, Now());
          }
        }
      }
      if (*conn) {
        if (auto t = (*conn)->NextTimer(); t && *t <= Now()) (*conn)->OnTimer(Now());
        // Events are taken and dropped, because the tests ask the connection for its state
        // instead.
        while ((*conn)->PollEvent()) {
        }
      }
    }
    // A last look after the time limit, so progress made in the final turn still counts.
    return *conn && done();
  }
};

// The smallest HTTP/3: control stream, and a GET as one HEADERS frame.
void OpenControlStream(Connection& c) {
  auto uni = c.OpenStream(false);
  ASSERT_TRUE(uni);
  // No end of stream is asked for: HTTP/3 treats a closed control stream as a connection error.
  ASSERT_TRUE(c.StreamWrite(*uni, Bytes{0x00, 0x04, 0x00}));
}

// Reads a stream to its end.
bool ReadToEnd(Connection& c, uint64_t id, Bytes& out) {
  uint8_t buf[4096];
  for (;;) {
    bool fin = false;
    auto n = c.StreamRead(id, buf, &fin);
    if (!n) return false;
    out.insert(out.end(), buf, buf + *n);
    if (fin) return true;
    // Nothing more for now, but the stream has not ended. Bytes read so far stay in out, so
    // repeated calls from Run build the message piece by piece.
    if (*n == 0) return false;
  }
}

TEST(QuicInterop, OurClientAgainstTheirServer) {
  if (!Have("/usr/sbin/gtlsserver")) GTEST_SKIP() << "ngtcp2-server is not installed";
  TestCert cert;
  uint16_t server_port;
  // Takes a free port from the kernel and closes the socket at once, so that the server process
  // can bind that number itself.
  close(UdpSocket(&server_port));
  Child server({"/usr/sbin/gtlsserver", "-q", "127.0.0.1", std::to_string(server_port), cert.key.string(),
                cert.cert.string()},
               cert.dir / "server.log");
  // The server gives no sign here that it is listening, so it gets 200 ms to start.
  usleep(200000);

  auto tls = std::make_shared<tls::Config>();
  tls->server_name = "localhost";
  tls->insecure_skip_verify = true;
  tls->next_protos = {"h3"};
  auto cfg = std::make_shared<Config>();
  cfg->tls = tls;
  uint16_t port;
  int fd = UdpSocket(&port);
  std::unique_ptr<Connection> conn =
      Connection::Client(cfg, Path{Loopback(port), Loopback(server_port)}, Now(), std::chrono::system_clock::now())
          .value();
  Pump pump{fd, port, &conn, nullptr};
  ASSERT_TRUE(pump.Run([&] { return conn->HandshakeConfirmed(); }, 10)) << conn->Err().Message();
  EXPECT_EQ(conn->TLSState().negotiated_protocol, "h3");
  OpenControlStream(*conn);

  // A failed ASSERT inside the lambda leaves only the lambda; the test goes on with its next step.
  auto request = [&](const char* what) {
    SCOPED_TRACE(what);
    auto id = conn->OpenStream(true);
    ASSERT_TRUE(id);
    ASSERT_TRUE(conn->StreamWrite(*id, GetRequest(), true));
    Bytes reply;
    ASSERT_TRUE(pump.Run([&] { return ReadToEnd(*conn, *id, reply); }, 10)) << conn->Err().Message();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 0x01) << "a HEADERS frame first";
  };
  request("first request");
  // QUIC allows a key update only after the handshake is confirmed, which the first Run waited
  // for.
  ASSERT_TRUE(conn->UpdateKeys());
  request("after a key update");
  EXPECT_EQ(conn->GetStats().key_updates, 1u);

  // Migrate to a new local port.
  uint16_t port2;
  int fd2 = UdpSocket(&port2);
  // The connection changes path first and the pump follows before it runs again, so no datagram
  // for the new path leaves through the old socket.
  ASSERT_TRUE(conn->Migrate(Path{Loopback(port2), Loopback(server_port)}, Now())) << "no spare connection ID";
  pump.fd = fd2;
  pump.local_port = port2;
  request("after migration");
  EXPECT_FALSE(conn->Closing()) << conn->Err().Message();
  conn->Close(0x100, "done");  // H3_NO_ERROR
  // Run sends the close and gives it two seconds. The result is ignored, so a slow close does not
  // fail the test.
  pump.Run([&] { return conn->Closed(); }, 2);
  close(fd);
  close(fd2);
}

TEST(QuicInterop, TheirClientAgainstOurServer) {
  if (!Have("/usr/bin/gtlsclient")) GTEST_SKIP() << "ngtcp2-client is not installed";
  TestCert cert;
  auto key = crypto::PrivateKey::FromPem(std::string(reinterpret_cast<const char*>(ReadFile(cert.key).data()),
                                                     ReadFile(cert.key).size()));
  ASSERT_TRUE(key);
  auto tls = std::make_shared<tls::Config>();
  tls->certificates = {tls::Certificate{{ReadFile(cert.der)}, std::make_shared<const crypto::PrivateKey>(*key), {}, {}, {}}};
  tls->next_protos = {"h3"};
  auto cfg = std::make_shared<Config>();
  cfg->tls = tls;
  uint16_t port;
  int fd = UdpSocket(&port);
  std::unique_ptr<Connection> conn;
  Pump pump{fd, port, &conn, [&](ByteView first, const Path& path) -> std::unique_ptr<Connection> {
              auto c = Connection::Server(cfg, first, path, Now(), std::chrono::system_clock::now());
              return c ? std::move(*c) : nullptr;
            }};
  // The key update is due 200 ms after the handshake and the stream data only after 500 ms, so the
  // request arrives after the keys have changed.
  Child client({"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close", "--key-update=200ms",
                "--delay-stream=500ms", "127.0.0.1",
                std::to_string(port), "https://127.0.0.1/"},
               cert.dir / "client.log");
  std::optional<uint64_t> sid;
  bool answered = false;
  Bytes request;
  ASSERT_TRUE(pump.Run([&] {
    // The client's unidirectional streams are accepted and left unread; only its request stream
    // matters here.
    while (conn->AcceptStream(false)) {
    }
    // The first bidirectional stream is kept across calls, so the request is read from one stream
    // throughout.
    if (!sid) sid = conn->AcceptStream(true);
    if (sid && !answered && ReadToEnd(*conn, *sid, request)) {
      // :status 200 from the static table, then the end of the stream.
      EXPECT_TRUE(conn->StreamWrite(*sid, Bytes{0x01, 0x03, 0x00, 0x00, 0xd9}, true));
      answered = true;
    }
    return answered && client.Wait(10) == 0;
  }, 15)) << (conn ? conn->Err().Message() : "no connection");
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(request[0], 0x01);
  EXPECT_TRUE(conn->HandshakeComplete());
  EXPECT_GE(conn->GetStats().key_updates, 1u) << "the client updated its keys";
  close(fd);
}

}  // namespace
}  // namespace tarvok::lib::quic
