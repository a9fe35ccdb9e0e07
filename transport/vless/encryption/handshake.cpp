/*
 * Helpers that the two ends of a handshake share. The sealing functions write fixed layouts into
 * buffers the caller owns, and SealPadding builds on SealLength, so both pieces go through one
 * AEAD in order. WritePadded then sends a finished message in the drawn pieces and pauses, while
 * WrapXorBoth and ParseRelayKeys prepare the connection and the keys. Errors are handed back as
 * they came from the call that failed.
 */
#include "transport/vless/encryption/handshake_internal.h"

#include "lib/runtime/context.h"

namespace tarvok::transport::vless::encryption::detail {

SecretBytes Join(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  SecretBytes out(a.size() + b.size());
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + static_cast<ptrdiff_t>(a.size()));
  return out;
}

Result<std::vector<RelayKey>> ParseRelayKeys(const std::vector<std::vector<uint8_t>>& keys,
                                             Result<RelayKey> (*parse)(std::span<const uint8_t>),
                                             std::string_view empty_error) {
  if (keys.empty()) return Fail(std::string(empty_error));
  std::vector<RelayKey> parsed;
  // The order of the input is kept, since the relay code works through the keys by index. One bad
  // key discards those already parsed.
  for (const auto& k : keys) {
    auto rk = parse(k);
    if (!rk) return Fail(rk.error());
    parsed.push_back(std::move(*rk));
  }
  return parsed;
}

Status SealLength(AEAD& a, std::span<uint8_t> out, size_t v) {
  uint8_t n[2];
  // Only the low 16 bits are stored, so v must not exceed 65535.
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

Status SealPadding(AEAD& a, std::span<uint8_t> block) {
  // The number sealed is what follows these 18 bytes, tag included. A block of 100 announces 82:
  // 66 zeros and a 16-byte tag. A block of 34 announces 16, with no zeros at all.
  if (auto st = SealLength(a, block.first(18), block.size() - 18); !st) return st;
  auto zeros = block.subspan(18, block.size() - 34);
  std::fill(zeros.begin(), zeros.end(), 0);
  auto sealed = a.Seal(block.subspan(18), zeros);
  if (!sealed) return Fail(sealed.error());
  return {};
}

Status WrapXorBoth(CommonConn& c, std::span<const uint8_t> united, std::span<const uint8_t> own_iv,
                   std::span<const uint8_t> peer_iv, size_t out_skip, size_t in_skip) {
  // Both ciphers are made before c is touched, so a failure leaves its connection unwrapped.
  auto ctr = NewCTR(united, own_iv);
  if (!ctr) return Fail(ctr.error());
  auto peer_ctr = NewCTR(united, peer_iv);
  if (!peer_ctr) return Fail(peer_ctr.error());
  c.WrapXor(std::move(*ctr), std::move(*peer_ctr), out_skip, in_skip);
  return {};
}

boost::asio::awaitable<Status> WritePadded(net::Conn& conn, std::span<const uint8_t> msg,
                                           size_t fixed, const DrawnPadding& pad) {
  size_t off = 0;
  for (size_t i = 0; i < pad.lens.size(); ++i) {
    // With fixed 100 and lens 10, 0, 20 the writes are 110 and 20 bytes; the empty piece sends
    // nothing, but its gap is still waited out. fixed plus all lens must not exceed msg.size().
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
  // Sends what the pieces did not cover; with no pieces at all this is the whole message in one
  // write.
  if (off < msg.size()) {
    auto writing = conn.Write(std::as_bytes(msg.subspan(off)));
    auto w = co_await std::move(writing);
    if (!w) co_return Fail(w.error());
  }
  co_return Status{};
}

}  // namespace tarvok::transport::vless::encryption::detail
