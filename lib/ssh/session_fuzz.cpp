// A client past the key exchange (through the test server's hand-made
// exchange) fed arbitrary server messages, mixed with what its owner does:
// opening, reading, writing, closing channels and re-keying. Whatever the
// server sends, the client's packets stay well-formed, what it holds for a
// channel stays within the window it offered, and what it queues stays in
// proportion to the input.
//
// Input: one byte of set-up flags, then operations, each an opcode byte and
// its arguments (see Run).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lib/ssh/client.h"
#include "lib/ssh/server_testing.h"

namespace {

using namespace tarvok::lib::ssh;

struct Input {
  std::span<const uint8_t> rest;
  bool Empty() const { return rest.empty(); }
  uint8_t Byte() {
    if (rest.empty()) return 0;
    uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  std::span<const uint8_t> Take(size_t n) {
    n = std::min(n, rest.size());
    auto part = rest.first(n);
    rest = rest.subspan(n);
    return part;
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

void Run(std::span<const uint8_t> data) {
  Input in{data};
  const uint8_t flags = in.Byte();
  ClientOptions o;
  o.user = "u";
  if (flags & 1) o.password = "pw";
  if (flags & 2) {
    o.window = 64;
    o.max_packet = 32;
  }
  if (flags & 4) o.rekey_bytes = 2048;
  if (flags & 16) o.key = TestServer::UserKey(3);
  Client c(o);
  TestServer s(c);
  if (!s.Handshake()) std::abort();  // the hand-made exchange always completes
  if (flags & 8) (void)s.LogIn();

  uint32_t opened = 0;
  size_t written = 0;
  std::vector<uint8_t> buf;
  while (!in.Empty()) {
    switch (in.Byte() % 9) {
      case 0: {  // a whole message: u16 length, payload
        size_t len = size_t{in.Byte()} << 8;
        len |= in.Byte();
        s.Deliver(in.Take(len));
        break;
      }
      case 1: {  // a channel message: type, channel, a byte count, its bytes
        std::vector<uint8_t> m{static_cast<uint8_t>(90 + in.Byte() % 11), 0, 0, 0};
        m.push_back(in.Byte() % 4);
        auto tail = in.Take(in.Byte());
        m.insert(m.end(), tail.begin(), tail.end());
        s.Deliver(m);
        break;
      }
      case 2:
        (void)c.OpenDirectTcpip("example.com", 443);
        ++opened;
        break;
      case 3: {
        uint32_t id = in.Byte() % 4;
        buf.resize(size_t{in.Byte()} * 64);
        (void)c.Read(id, buf);
        break;
      }
      case 4: {
        uint32_t id = in.Byte() % 4;
        buf.assign(size_t{in.Byte()} * 64, 'x');
        written += c.Write(id, buf);
        break;
      }
      case 5:
        c.Close(in.Byte() % 4);
        break;
      case 6:
        c.SendEof(in.Byte() % 4);
        break;
      case 7:
        (void)s.Take();
        break;
      case 8:
        (void)s.KeyExchange();
        break;
    }
    Check(c.ChannelCount() <= opened);
    for (uint32_t id = 0; id < 4; ++id) Check(c.Readable(id) <= o.window);
    // A message in makes a reply or two at most; a written byte makes a
    // packet at most (a server may take one byte a packet). Anything beyond
    // is a loop or a queue that grows by itself.
    Check(c.OutputSize() <= 64 * 1024 + 80 * written + 64 * data.size());
  }
  (void)s.Take();
  Check(s.opened_ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(std::span(data, size));
  return 0;
}
