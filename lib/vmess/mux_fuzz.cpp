// Peer bytes into a VMess multiplexing session of either role, and into the
// lone XUDP reader: a violation may kill the session, nothing may crash or
// grow without bound.
#include <cstdint>

#include "lib/vmess/mux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mux = tarvok::lib::vmess::mux;
  if (size < 1) return 0;
  mux::SessionConfig config;
  config.client = (data[0] & 1) != 0;
  config.max_receive_buffer = 64 * 1024;
  auto session = mux::NewSession(config);
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (config.client) {
    // Give the server's frames sessions to land on.
    for (int i = 0; i < 3; ++i) (void)session->Open();
  }
  mux::XudpReader reader(mux::SocksAddr::Domain("fuzz.test", 53));
  while (!rest.empty() && !session->Dead()) {
    size_t n = rest.size() < 61 ? rest.size() : 61;
    auto chunk = rest.subspan(0, n);
    rest = rest.subspan(n);
    reader.Feed(chunk);
    while (true) {
      auto next = reader.Next();
      if (!next || !*next) break;
    }
    if (!session->WantsInput()) break;
    if (!session->Receive(chunk)) break;
    while (auto id = session->Accept()) {
      uint8_t buf[512];
      while (session->Read(*id, buf) > 0) {
      }
      // Echo something back through the stream view, records included.
      (void)session->Write(*id, chunk);
      if (data[0] & 2) session->Close(*id);
    }
    (void)session->TakeOutput();
  }
  return 0;
}
