// The VLESS encryption's parsers on any bytes: record headers, the header
// masking of the "random" mode in any split, the relay chain a server
// undoes, and the whole server handshake fed from a script. Nothing may
// crash, masking must undo itself, and a header is valid exactly when its
// length is 17..17000.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "transport/vless/encryption/script_testing.h"
#include "transport/vless/encryption/server.h"

namespace enc = tarvok::transport::vless::encryption;
namespace net = tarvok::common::net;

namespace {

using enc::testing::Fixed;
using Script = enc::testing::Script;

void CheckHeaders(std::span<const uint8_t> in) {
  for (size_t i = 0; i + enc::kHeaderSize <= in.size() && i < 64; ++i) {
    auto h = enc::DecodeHeader(std::span<const uint8_t, enc::kHeaderSize>(in.data() + i, enc::kHeaderSize));
    bool valid = h.length > 16 && h.length <= enc::kMaxRecordBody;
    if (valid != bool(h.status)) std::abort();
  }
}

void CheckMasking(std::span<const uint8_t> in) {
  static const auto key = Fixed(96, 1);
  static const auto iv = Fixed(16, 2);
  auto sink = std::shared_ptr<net::Conn>();
  enc::XorConn out(sink, *enc::NewCTR(key, iv), std::nullopt, 3, 0);
  enc::XorConn back(sink, *enc::NewCTR(key, iv), *enc::NewCTR(key, iv), 0, 3);
  std::vector<uint8_t> b(in.begin(), in.end());
  // Splits taken from the bytes themselves.
  size_t off = 0, step = in.empty() ? 1 : in[0] % 13 + 1;
  while (off < b.size()) {
    size_t n = std::min(step, b.size() - off);
    if (!out.MaskOutgoing(std::span(b).subspan(off, n))) std::abort();
    off += n;
  }
  if (!back.UnmaskIncoming(b)) std::abort();
  if (!std::equal(b.begin(), b.end(), in.begin())) std::abort();
}

std::shared_ptr<enc::ServerInstance> Server(int mode) {
  static std::shared_ptr<enc::ServerInstance> servers[3];
  if (!servers[mode]) {
    servers[mode] = std::make_shared<enc::ServerInstance>();
    if (!servers[mode]->Init({Fixed(32, 9), Fixed(64, 5)}, mode, 0, 0, "")) std::abort();
  }
  return servers[mode];
}

boost::asio::awaitable<void> RunHandshake(std::shared_ptr<enc::ServerInstance> s,
                                          std::shared_ptr<net::Conn> c, std::vector<uint8_t>* rec) {
  auto handshake = s->Handshake(c, rec);
  (void)co_await std::move(handshake);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  CheckHeaders(in);
  CheckMasking(in);
  if (size == 0) return 0;
  auto server = Server(in[0] % 3);
  auto rest = in.subspan(1);
  std::vector<uint8_t> head(rest.begin(), rest.begin() + std::min(rest.size(), 16 + server->RelaysLength()));
  if (head.size() == 16 + server->RelaysLength()) {
    // UndoRelay only reads the keys it was built with; here through the
    // handshake, which also opens the blocks that follow.
    boost::asio::io_context io;
    auto conn = std::make_shared<Script>(rest, io.get_executor());
    std::vector<uint8_t> recorded;
    boost::asio::co_spawn(io, RunHandshake(server, conn, &recorded), boost::asio::detached);
    io.run();
  }
  return 0;
}
