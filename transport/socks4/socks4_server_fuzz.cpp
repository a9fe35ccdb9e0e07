// The SOCKS4/4a server codec on any bytes: nothing may crash, and the input
// fed whole or byte by byte gives the same result.
#include <cstdint>
#include <cstdlib>

#include "transport/socks4/codec.h"

namespace {

struct Seen {
  size_t taken = 0;
  std::vector<uint8_t> out;
  bool finished = false;
  std::string result;
  bool operator==(const Seen&) const = default;
};

Seen Run(std::shared_ptr<const tarvok::component::auth::Authenticator> auth,
         std::span<const uint8_t> in, size_t piece) {
  tarvok::transport::socks4::ServerCodec codec(std::move(auth));
  Seen s;
  for (size_t i = 0; i < in.size() && !codec.Finished(); i += piece) {
    s.taken += tarvok::common::net::FeedCodec(codec, in.subspan(i, std::min(piece, in.size() - i)), &s.out);
  }
  s.finished = codec.Finished();
  auto st = codec.Outcome();
  s.result = codec.Request().addr + "|" + codec.Request().user + "|" + (st ? "" : st.error().Message());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto users = tarvok::component::auth::NewAuthenticator({{"alice", ""}});
  auto auth = data[0] & 1 ? users : nullptr;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (!(Run(auth, in, in.size() + 1) == Run(auth, in, 1))) std::abort();
  return 0;
}
