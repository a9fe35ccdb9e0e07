// The SOCKS5 client codec on any server bytes: nothing may crash, and the
// input fed whole or in the split the first byte picks gives the same result.
#include <cstdint>
#include <cstdlib>

#include "transport/socks5/codec.h"

namespace {

using tarvok::transport::socks5::ClientCodec;
using tarvok::transport::socks5::Credentials;

struct Seen {
  size_t taken = 0;
  std::vector<uint8_t> out;
  bool finished = false;
  std::string result;
  bool operator==(const Seen&) const = default;
};

Seen Run(bool with_credentials, std::span<const uint8_t> in, size_t piece) {
  static const auto target = tarvok::transport::socks5::ParseAddr("example.com:443");
  std::optional<Credentials> creds;
  if (with_credentials) creds = Credentials{"user", "secret"};
  ClientCodec codec(target, tarvok::transport::socks5::kCmdConnect, creds);
  Seen s;
  tarvok::common::net::FeedCodec(codec, {}, &s.out);
  for (size_t i = 0; i < in.size() && !codec.Finished(); i += piece) {
    s.taken += tarvok::common::net::FeedCodec(codec, in.subspan(i, std::min(piece, in.size() - i)), &s.out);
  }
  s.finished = codec.Finished();
  if (s.finished) {
    auto st = codec.Outcome();
    s.result = st ? codec.Bound().String() : st.error().Message();
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool creds = data[0] & 1;
  size_t piece = 1 + (data[0] >> 1) % 7;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (!(Run(creds, in, in.size() + 1) == Run(creds, in, piece))) std::abort();
  return 0;
}
