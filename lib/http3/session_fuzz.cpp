// libFuzzer entry: an HTTP/3 session fed stream bytes from a hostile peer.
// The first byte picks the side (bit 0: server), the rest is a list of
// records, each
//   stream selector, flags, length, that many bytes
// where the selector names one of the peer's streams (bidi or uni, the
// low bits its number) and the flags say: 1 fin with the bytes, 2 close the
// stream afterwards, 4 stop reading it, 8 send GOAWAY. Frame and QPACK
// parsing, the stream state machine, answers with bodies and the output
// path all run on what comes; the output is drained after every record so
// acknowledgement bookkeeping sees it too.
#include <cstdint>
#include <set>
#include <span>

#include "lib/http3/session.h"

namespace {

using namespace tarvok::lib::http3;

void Drain(Session& s, bool server) {
  for (int i = 0; i < 64; ++i) {
    auto o = s.NextOutput();
    if (!o) break;
  }
  for (int i = 0; i < 256; ++i) {
    auto e = s.NextEvent();
    if (!e) break;
    if (server && e->kind == Event::Kind::kHeaders && !e->end_stream) {
      // Answer at once, with a body in two pieces.
      const Headers h = {{":status", "200"}, {"content-type", "text/plain"}};
      if (s.SubmitResponse(e->stream, h, false)) {
        const uint8_t body[] = {'o', 'k', '\n'};
        (void)s.SendData(e->stream, std::span(body, 2), false);
        (void)s.SendData(e->stream, std::span(body + 2, 1), true);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool server = (data[0] & 1) != 0;
  auto made = server ? Session::NewServer({}) : Session::NewClient({});
  if (!made) return 0;
  Session& s = **made;
  // Our own uni streams: the peer's stream numbers never collide with them.
  if (server) {
    if (!s.Start(3, 7, 11)) return 0;
    // As QUIC would allow: PRIORITY_UPDATE frames may then name request
    // streams not opened yet (the selector reaches streams 0..15).
    s.SetMaxClientStreams(8);
  } else {
    if (!s.Start(2, 6, 10)) return 0;
    // Requests on our first bidi streams, so the peer's answers have
    // somewhere to land; one of them with a body.
    const Headers h = {{":method", "POST"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};
    for (int64_t id : {0, 4, 8}) (void)s.SubmitRequest(id, h, id != 4);
    const uint8_t body[] = {1, 2, 3};
    (void)s.SendData(4, body, true);
  }
  Drain(s, server);
  std::set<int64_t> closed;
  size_t at = 1;
  while (at + 3 <= size) {
    const uint8_t sel = data[at], flags = data[at + 1];
    size_t len = data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    // Server: the client's bidi (4n) and uni (4n+2) streams. Client: our
    // bidi streams (answers) and the server's uni streams (4n+3).
    const int64_t n = sel & 0x0f;
    const bool uni = (sel & 0x10) != 0;
    const int64_t id = 4 * n + (uni ? (server ? 2 : 3) : 0);
    // QUIC never numbers a stream again: nothing arrives on a closed one.
    if (closed.contains(id)) {
      at += len;
      continue;
    }
    if (!s.Receive(id, std::span(data + at, len), (flags & 1) != 0)) return 0;
    at += len;
    if (flags & 2) {
      (void)s.CloseStream(id, 0x10c);  // H3_REQUEST_CANCELLED
      closed.insert(id);
    }
    if (flags & 4) (void)s.ShutdownRead(id);
    if (flags & 8) (void)s.Shutdown();
    Drain(s, server);
  }
  return 0;
}
