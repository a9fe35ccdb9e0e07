// The VMess server's reading of a request header on any bytes: nothing may
// crash, it never takes more than it was given, and the bytes fed whole or
// one at a time end the same way with the same header.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "listener/vmess/request.h"

namespace vm = tarvok::lib::vmess;
namespace vmess = tarvok::listener::vmess;

namespace {

constexpr int64_t kNow = 1700000000;

std::shared_ptr<const vmess::Users> TheUsers() {
  static const auto* users = [] {
    auto u = new vmess::Users;
    u->list.push_back(vmess::User{"a", vm::UserKey(vm::UserId("b831381d-6324-4d53-ad4f-8cda48b30811")), 0});
    return u;
  }();
  return std::shared_ptr<const vmess::Users>(std::shared_ptr<const vmess::Users>{}, users);
}

struct Seen {
  size_t taken = 0;
  bool finished = false;
  std::string error;
  size_t header = 0;
  std::vector<uint8_t> rest;
};

Seen Run(std::span<const uint8_t> in, size_t piece) {
  vmess::RequestCodec codec(TheUsers(), kNow, std::make_shared<vm::ReplaySet>(), nullptr);
  Seen s;
  for (size_t i = 0; i < in.size() && !codec.Finished(); i += piece) {
    s.taken += tarvok::common::net::FeedCodec(codec, in.subspan(i, std::min(piece, in.size() - i)));
  }
  s.finished = codec.Finished();
  if (s.finished && !codec.Outcome()) s.error = codec.Outcome().error().Message();
  if (s.finished && s.error.empty()) {
    auto opened = codec.Take();
    s.header = opened.request.size;
    s.rest = std::move(opened.rest);
  }
  if (codec.Taken() != s.taken) std::abort();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Seen a = Run(in, in.size() + 1);
  Seen b = Run(in, 1);
  if (a.taken > size || a.finished != b.finished || a.error != b.error) std::abort();
  if (!a.finished || !a.error.empty()) return 0;
  if (a.header != b.header || 16 + a.header + a.rest.size() != a.taken || !b.rest.empty()) std::abort();
  return 0;
}
