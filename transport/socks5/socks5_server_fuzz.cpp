// The SOCKS5 server codec on any bytes: nothing may crash, and the input fed
// whole or in the split the first byte picks gives the same result.
#include <cstdint>
#include <cstdlib>

#include "transport/socks5/codec.h"

namespace {

using tarvok::transport::socks5::Addr;
using tarvok::transport::socks5::ServerCodec;

struct Seen {
  size_t taken = 0;
  std::vector<uint8_t> out;
  bool finished = false;
  std::string result;
  bool operator==(const Seen&) const = default;
};

Seen Run(std::shared_ptr<const tarvok::component::auth::Authenticator> auth,
         std::span<const uint8_t> in, size_t piece) {
  static const uint8_t kBound[] = {1, 127, 0, 0, 1, 0x04, 0x38};
  ServerCodec codec(std::move(auth), Addr::View(kBound));
  Seen s;
  for (size_t i = 0; i < in.size() && !codec.Finished(); i += piece) {
    s.taken += tarvok::common::net::FeedCodec(codec, in.subspan(i, std::min(piece, in.size() - i)), &s.out);
  }
  s.finished = codec.Finished();
  if (s.finished) {
    auto st = codec.Outcome();
    s.result = st ? codec.Request().target.String() + codec.Request().user : st.error().Message();
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto users = tarvok::component::auth::NewAuthenticator({{"user", "secret"}});
  auto auth = data[0] & 1 ? users : nullptr;
  size_t piece = 1 + (data[0] >> 1) % 7;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (!(Run(auth, in, in.size() + 1) == Run(auth, in, piece))) std::abort();
  return 0;
}
