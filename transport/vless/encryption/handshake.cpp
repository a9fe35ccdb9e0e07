#include "transport/vless/encryption/handshake_internal.h"

#include "lib/runtime/context.h"

namespace tarvok::transport::vless::encryption::detail {

Status SealLength(AEAD& a, std::span<uint8_t> out, size_t v) {
  uint8_t n[2];
  PutU16(n, v);
  auto sealed = a.Seal(out.first(2 + kTagSize), n);
  if (!sealed) return Fail(sealed.error());
  return {};
}

Result<size_t> OpenLength(AEAD& a, std::span<uint8_t> in) {
  auto opened = a.Open(in, in.first(2 + kTagSize));
  if (!opened) return Fail(opened.error());
  return GetU16(in);
}

boost::asio::awaitable<Status> WritePadded(net::Conn& conn, std::span<const uint8_t> msg,
                                           size_t fixed, const DrawnPadding& pad) {
  size_t off = 0;
  for (size_t i = 0; i < pad.lens.size(); ++i) {
    size_t n = pad.lens[i] + (i == 0 ? fixed : 0);
    if (n > 0) {
      auto writing = conn.Write(std::as_bytes(msg.subspan(off, n)));
      auto w = co_await std::move(writing);
      if (!w) co_return Fail(w.error());
      off += n;
    }
    if (i < pad.gaps.size() && pad.gaps[i].count() > 0) {
      auto pausing = lib::runtime::Sleep(pad.gaps[i]);
      if (auto st = co_await std::move(pausing); !st) co_return st;
    }
  }
  if (off < msg.size()) {
    auto writing = conn.Write(std::as_bytes(msg.subspan(off)));
    auto w = co_await std::move(writing);
    if (!w) co_return Fail(w.error());
  }
  co_return Status{};
}

}  // namespace tarvok::transport::vless::encryption::detail
