/*
 * Two drivers share one cycle: send the codec's output, stop if it has finished, then fill the
 * buffer it lends. PumpCodec does this over a connection inside a coroutine, while FeedCodec
 * copies from memory. Output goes first so that a last message leaves before the outcome is
 * returned.
 */
#include "common/net/codec.h"

#include <algorithm>
#include <cstring>

namespace tarvok::common::net {

namespace asio = boost::asio;

asio::awaitable<Status> PumpCodec(std::shared_ptr<Conn> conn, Codec* codec) {
  bool fed = false;
  for (;;) {
    if (auto out = codec->Output(); !out.empty()) {
      auto write = conn->Write(std::as_bytes(out));
      auto sent = co_await std::move(write);
      if (!sent) {
        if (codec->Finished() && !codec->Outcome()) co_return codec->Outcome();
        co_return Fail(sent.error());
      }
      codec->Flushed();
    }
    if (codec->Finished()) co_return codec->Outcome();
    auto buf = codec->Buffer();
    // An unfinished codec that wants nothing would spin here.
    if (buf.empty()) co_return Fail("codec neither finished nor wants input");
    auto read = conn->Read(std::as_writable_bytes(buf));
    auto n = co_await std::move(read);
    if (!n) {
      if (fed && Is(n.error(), lib::runtime::ErrEOF())) co_return Fail(lib::runtime::ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    // Commit takes at least one byte, so an empty read goes round again and does not count as
    // input.
    if (*n == 0) continue;
    fed = true;
    codec->Commit(*n);
  }
}

size_t FeedCodec(Codec& codec, std::span<const uint8_t> bytes, std::vector<uint8_t>* out) {
  size_t taken = 0;
  for (;;) {
    auto o = codec.Output();
    if (!o.empty()) {
      if (out) out->insert(out->end(), o.begin(), o.end());
      codec.Flushed();
    }
    if (codec.Finished() || taken == bytes.size()) return taken;
    auto buf = codec.Buffer();
    // With a 4-byte buffer and 6 bytes given, the first pass takes 4 and the next at most 2.
    size_t n = std::min(buf.size(), bytes.size() - taken);
    std::memcpy(buf.data(), bytes.data() + taken, n);
    taken += n;
    codec.Commit(n);
  }
}

}  // namespace tarvok::common::net
