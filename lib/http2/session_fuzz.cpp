// A server session fed any bytes after a well-formed client preface: nothing
// may crash, and whatever is queued can be drained.
#include <cstdint>
#include <cstdlib>

#include "lib/http2/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace h2 = tarvok::lib::http2;
  auto server = h2::Session::NewServer({});
  if (!server) std::abort();
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  (void)(*server)->Receive(std::span(reinterpret_cast<const uint8_t*>(kPreface), 24));
  (void)(*server)->Receive(std::span(data, size));
  while (auto e = (*server)->NextEvent()) {
    if (e->kind == h2::Event::Kind::kData) (void)(*server)->Consume(e->stream, e->data.size());
    if (e->kind == h2::Event::Kind::kHeaders && e->stream > 0) {
      (void)(*server)->SubmitResponse(e->stream, {{":status", "200"}}, true);
    }
  }
  (void)(*server)->Output();
  (*server)->Flushed();
  return 0;
}
