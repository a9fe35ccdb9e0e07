// The client's reading of a server answer under any damage and in any
// split: one flight and our server's answer to it are made once; the input
// flips bits of that answer and picks the piece size. Nothing may crash,
// the codec never takes more than its message, and the answer opens
// exactly when no bit of the message was flipped.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "transport/vless/encryption/client_codec.h"
#include "transport/vless/encryption/script_testing.h"
#include "transport/vless/encryption/server.h"

namespace enc = tarvok::transport::vless::encryption;
namespace net = tarvok::common::net;

namespace {

using enc::testing::Fixed;
using Script = enc::testing::Script;

boost::asio::awaitable<void> Serve(std::shared_ptr<enc::ServerInstance> s, std::shared_ptr<net::Conn> c) {
  auto handshake = s->Handshake(c);
  (void)co_await std::move(handshake);
}

struct Recorded {
  enc::ClientFlight flight;
  std::vector<uint8_t> answer;
};

Recorded& Exchange() {
  static Recorded* r = [] {
    auto* out = new Recorded;
    auto priv = Fixed(32, 9);
    auto server = std::make_shared<enc::ServerInstance>();
    if (!server->Init({priv}, 0, 0, 0, "100-200-200")) std::abort();
    auto pub = server->PublicKeys();
    auto key = enc::ClientRelayKey(pub.at(0));
    if (!key) std::abort();
    std::vector<enc::RelayKey> keys{std::move(*key)};
    enc::DrawnPadding pad;
    pad.total = 200;
    pad.lens = {200};
    auto flight = enc::BuildClientFlight(keys, enc::RelaysLength(keys), false, true, pad, nullptr);
    if (!flight) std::abort();
    out->flight = std::move(*flight);
    boost::asio::io_context io;
    auto conn = std::make_shared<Script>(out->flight.wire, io.get_executor());
    boost::asio::co_spawn(io, Serve(server, conn), boost::asio::detached);
    io.run();
    out->answer = conn->written;
    if (out->answer.size() < enc::ServerHelloCodec::kSize) std::abort();
    return out;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Recorded& r = Exchange();
  std::vector<uint8_t> answer = r.answer;
  bool damaged = false;
  for (size_t i = 1; i < size && i - 1 < answer.size(); ++i) {
    answer[i - 1] ^= data[i];
    if (data[i] != 0 && i - 1 < enc::ServerHelloCodec::kSize) damaged = true;
  }
  const size_t piece = data[0] % 64 + 1;
  // The answer's first block opens under an explicit nonce, so the one
  // nfs state serves every run.
  enc::ServerHelloCodec codec(*r.flight.nfs, *r.flight.full, r.flight.nfs_key, true);
  size_t taken = 0;
  for (size_t i = 0; i < answer.size() && !codec.Finished(); i += piece) {
    taken += net::FeedCodec(codec, std::span<const uint8_t>(answer).subspan(i, std::min(piece, answer.size() - i)));
  }
  if (!codec.Finished() || taken > enc::ServerHelloCodec::kSize) std::abort();
  if (bool(codec.Outcome()) == damaged) std::abort();
  if (!damaged && codec.PeerPadding() != answer.size() - enc::ServerHelloCodec::kSize) std::abort();
  return 0;
}
