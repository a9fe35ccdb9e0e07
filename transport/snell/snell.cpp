/*
 * Turns a byte connection into Snell's encrypted chunk stream and lets such connections serve
 * several uses in turn. Snell encodes writes into chunks and decodes reads one chunk at a time,
 * taking the server's reply byte off the first read of a use. A pool lends a Snell wrapped in a
 * PoolConn; closing that wrapper starts Recycle, which ends the use with a zero chunk, reads up to
 * the server's own and puts the Snell back. The reply, use-ended and write-ended flags tie these
 * steps together: they describe the current use, and StartUse clears them before the next.
 */
#include "transport/snell/snell.h"

#include <cstring>

#include "lib/crypto/kdf.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"

namespace tarvok::transport::snell {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace core = shadowsocks::core;
namespace crypto = lib::crypto;
using lib::runtime::ErrEOF;
using lib::runtime::ErrUnexpectedEOF;
using lib::runtime::Errorf;
using lib::runtime::Fail;

constexpr int64_t kMaxIdleMs = 15000;
constexpr int kPoolSize = 10;
// What a returned connection may still bring before the server's end of
// the use; more, or a slower server, and it is closed instead.
constexpr size_t kDrainLimit = 256 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);

std::shared_ptr<const AeadMethod> NewMethod(crypto::AeadAlgorithm alg, size_t key_size,
                                            std::string_view psk) {
  std::vector<uint8_t> bytes(psk.begin(), psk.end());
  return AeadMethod::NewDerived(
      alg, std::move(bytes), kSaltSize,
      [key_size](std::span<const uint8_t> pw,
                 std::span<const uint8_t> salt) -> Result<std::vector<uint8_t>> {
        // The output is 32 bytes and then cut, even for the 16-byte AES key. Argon2 mixes the
        // output length into its hash, so asking for 16 directly would give a different key.
        std::vector<uint8_t> out(32);
        if (auto st = crypto::Argon2id(pw, salt, 3, 8, out); !st) return Fail(st.error());
        out.resize(key_size);
        return out;
      });
}

// Closes the connection a PoolConn held unless it is handed back.
//
// A half-close (the relay's, when the client's side ended) ends the use
// with a zero chunk instead of shutting the TCP connection, which goes on
// serving later uses; the server's own zero chunk then reads as the end of
// the stream.
class PoolConn final : public net::Conn, public net::WriteCloser {
 public:
  PoolConn(std::shared_ptr<Snell> conn, std::weak_ptr<Pool> pool)
      : conn_(std::move(conn)), pool_(std::move(pool)) {}
  ~PoolConn() override { (void)Close(); }

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    // The local copy keeps the Snell alive while this read is suspended, since Close may empty
    // conn_ meanwhile. The reply flag has to be sampled before the read, as Snell::Read sets it
    // before it has read anything.
    auto snell = conn_;
    if (!snell) co_return Fail(lib::runtime::ErrClosed());
    const bool had_reply = snell->Reply();
    auto reading = snell->Read(buf);
    auto got = co_await std::move(reading);
    if (!got && !had_reply && Is(got.error(), core::ErrZeroChunk())) {
      // The end of the previous use, answered late: the reply follows.
      snell->SetReply(false);
      auto again = snell->Read(buf);
      got = co_await std::move(again);
    }
    // A zero chunk becomes EOF only if the reply came before this read and our side has
    // half-closed; otherwise the caller sees ErrZeroChunk() itself.
    if (!got && had_reply && write_closed_ && Is(got.error(), core::ErrZeroChunk())) {
      co_return Fail(ErrEOF());
    }
    co_return got;
  }
  Status CloseWrite() override {
    // The exchange makes a second call do nothing, so the zero chunk is not sent twice from here.
    // It goes out in the background, and CloseWrite returns without waiting for it.
    if (!conn_ || write_closed_.exchange(true)) return Status();
    lib::runtime::Spawn(conn_->Executor(), EndUse(conn_, write_done_));
    return Status();
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto snell = conn_;
    if (!snell) co_return Fail(lib::runtime::ErrClosed());
    auto writing = snell->Write(buf);
    co_return co_await std::move(writing);
  }
  Status Close() override {
    // Taking the pointer out makes a later Close, the destructor's included, return at once, so
    // the Snell is handed back only once.
    auto snell = std::exchange(conn_, nullptr);
    if (!snell) return Status();
    (void)snell->SetReadDeadline(net::kNoDeadline);
    auto pool = pool_.lock();
    if (!pool) return snell->Close();
    // Fetched first because the call below moves snell away, and the order in which arguments are
    // evaluated is not fixed.
    auto ex = snell->Executor();
    if (!write_closed_) {
      lib::runtime::Spawn(ex, pool->Put(std::move(snell)));
      return Status();
    }
    // After the zero chunk of the half-close has gone out.
    lib::runtime::Spawn(ex, [](std::shared_ptr<Pool> pool, std::shared_ptr<Snell> snell,
                               lib::runtime::Event sent) -> asio::awaitable<void> {
      // Recycle skips its own half-close when WriteEnded() is set, and Snell::Write sets that only
      // after the chunk is sent. Going on sooner could put a second zero chunk on the wire.
      auto waiting = sent.Wait();
      (void)co_await std::move(waiting);
      auto putting = pool->Put(std::move(snell));
      co_await std::move(putting);
    }(std::move(pool), std::move(snell), write_done_));
    return Status();
  }
  net::Address LocalAddr() const override { return local_; }
  net::Address RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(net::Deadline t) override {
    return conn_ ? conn_->SetReadDeadline(t) : Status();
  }
  Status SetWriteDeadline(net::Deadline t) override {
    return conn_ ? conn_->SetWriteDeadline(t) : Status();
  }
  asio::any_io_executor Executor() const override { return ex_; }
  net::Endpoint* Upstream() const override { return conn_.get(); }

  static asio::awaitable<void> EndUse(std::shared_ptr<Snell> snell, lib::runtime::Event sent) {
    // A failed write leaves the Snell broken, and the pool closes it.
    auto writing = snell->Write({});
    (void)co_await std::move(writing);
    // Set even when the write failed; otherwise the coroutine that Close started would wait
    // without end.
    sent.Set();
  }

  void Remember() {
    local_ = conn_->LocalAddr();
    remote_ = conn_->RemoteAddr();
    ex_ = conn_->Executor();
  }

 private:
  std::shared_ptr<Snell> conn_;
  std::weak_ptr<Pool> pool_;
  std::atomic<bool> write_closed_{false};
  lib::runtime::Event write_done_;
  net::Address local_;
  net::Address remote_;
  asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<const AeadMethod> NewAES128GCM(std::string_view psk) {
  return NewMethod(crypto::AeadAlgorithm::kAes128Gcm, 16, psk);
}

std::shared_ptr<const AeadMethod> NewChacha20Poly1305(std::string_view psk) {
  return NewMethod(crypto::AeadAlgorithm::kChaCha20Poly1305, 32, psk);
}

Snell::Snell(std::shared_ptr<net::Conn> conn, std::shared_ptr<const AeadMethod> method)
    : conn_(std::move(conn)), method_(std::move(method)) {}

asio::awaitable<Result<size_t>> Snell::ReadChunk(std::span<std::byte> buf) {
  if (!decoder_) decoder_ = core::NewAeadDecoder(method_, core::ZeroChunk::kMarker);
  for (;;) {
    // pending_ is a view of data the decoder handed out, so it is emptied before the decoder is
    // polled again. A 1000-byte chunk read with a 300-byte buffer leaves as 300, 300, 300 and 100,
    // without bytes of the next chunk.
    if (!pending_.empty()) {
      const size_t n = std::min(buf.size(), pending_.size());
      std::memcpy(buf.data(), pending_.data(), n);
      pending_ = pending_.subspan(n);
      co_return n;
    }
    auto polled = decoder_->Poll();
    if (!polled) co_return Fail(polled.error());
    switch (polled->event) {
      case core::Decoder::Event::kData:
        pending_ = polled->data;
        continue;
      case core::Decoder::Event::kZeroChunk:
        co_return Fail(core::ErrZeroChunk());
      case core::Decoder::Event::kEnd:
        co_return Fail(ErrEOF());
      case core::Decoder::Event::kNeedMore:
        break;
    }
    auto space = decoder_->Buffer();
    auto reading = conn_->Read(std::as_writable_bytes(space));
    auto got = co_await std::move(reading);
    if (!got) {
      // A stream that ends between chunks gives a plain EOF; one that ends inside a chunk has lost
      // data and must not look finished.
      if (Is(got.error(), ErrEOF()) && decoder_->Partial()) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(got.error());
    }
    decoder_->Commit(*got);
  }
}

asio::awaitable<Status> Snell::ReadExactly(std::span<std::byte> buf) {
  while (!buf.empty()) {
    auto reading = ReadChunk(buf);
    auto got = co_await std::move(reading);
    if (!got) co_return Fail(got.error());
    buf = buf.subspan(*got);
  }
  co_return Status();
}

asio::awaitable<Result<size_t>> Snell::Read(std::span<std::byte> buf) {
  // Returns before the reply is touched, so an empty read neither waits nor changes the reply
  // flag.
  if (buf.empty()) co_return size_t(0);
  if (!reply_) {
    // Set before the first await and left set on failure; PoolConn::Read and Recycle put it back
    // where a reply is still due.
    reply_ = true;
    std::byte code[1];
    auto head = ReadExactly(code);
    if (auto st = co_await std::move(head); !st) co_return Fail(st.error());
    if (uint8_t(code[0]) == kReplyError) {
      std::byte meta[2];
      auto reading = ReadExactly(std::span(meta).first(1));
      if (auto st = co_await std::move(reading); !st) co_return Fail(st.error());
      auto len_read = ReadExactly(std::span(meta).subspan(1));
      if (auto st = co_await std::move(len_read); !st) co_return Fail(st.error());
      // The length is one byte, so the text has at most 255. The bytes 2, 5, 3, b, a, d report
      // code 5 and message bad.
      std::string message(size_t(meta[1]), '\0');
      auto text = ReadExactly(std::as_writable_bytes(std::span(message)));
      if (auto st = co_await std::move(text); !st) co_return Fail(st.error());
      co_return Fail(Errorf("server reported code: {}, message: {}", int(meta[0]), message));
    }
    if (uint8_t(code[0]) != kReplyTunnel) co_return Fail("command not support");
  }
  auto reading = ReadChunk(buf);
  auto got = co_await std::move(reading);
  // A zero chunk met in place of the reply has already returned above, so the late end of a
  // previous use is not counted as the end of this one.
  if (!got && Is(got.error(), core::ErrZeroChunk())) use_ended_ = true;
  co_return got;
}

asio::awaitable<Result<size_t>> Snell::Write(std::span<const std::byte> buf) {
  if (broken_) co_return Fail(broken_);
  if (!encoder_) {
    auto made = core::NewAeadEncoder(method_, core::ZeroChunk::kMarker);
    if (!made) co_return Fail(made.error());
    encoder_ = std::move(*made);
  }
  wbuf_.clear();
  // The header goes out once, in the same write as the first chunk. It is marked sent before that
  // write; should the write fail, broken_ stops the stream anyway.
  if (auto header = encoder_->Header(); !header.empty()) {
    wbuf_.assign(header.begin(), header.end());
    encoder_->HeaderSent();
  }
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  if (auto st = encoder_->Encode(bytes, wbuf_); !st) {
    broken_ = st.error();
    co_return Fail(st.error());
  }
  auto writing = conn_->Write(std::as_bytes(std::span(wbuf_)));
  auto sent = co_await std::move(writing);
  if (!sent) {
    // The nonces moved past bytes the server may never see.
    broken_ = sent.error();
    co_return Fail(sent.error());
  }
  if (buf.empty()) write_ended_ = true;
  if (wbuf_.capacity() > 64 * 1024) std::vector<uint8_t>().swap(wbuf_);
  co_return buf.size();
}

std::shared_ptr<Snell> StreamConn(std::shared_ptr<net::Conn> conn, std::string_view psk,
                                  int version) {
  auto method = version == 1 ? NewChacha20Poly1305(psk) : NewAES128GCM(psk);
  return std::make_shared<Snell>(std::move(conn), std::move(method));
}

asio::awaitable<Status> WriteHeader(std::shared_ptr<net::Conn> conn, std::string host,
                                    uint16_t port, int version) {
  if (host.size() > 255) co_return Fail("host too long");
  std::vector<uint8_t> out;
  out.reserve(6 + host.size());
  // For host a.io, port 443 and version 2 the bytes are 1, 5, 0, 4, the four characters of the
  // name, 1, 187: 6 + 4 = 10 in all.
  out.push_back(kVersion);
  out.push_back(version == 2 ? kCommandConnectV2 : kCommandConnect);
  out.push_back(0);
  out.push_back(uint8_t(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
  auto writing = conn->Write(std::as_bytes(std::span(out)));
  auto sent = co_await std::move(writing);
  if (!sent) co_return Fail(sent.error());
  co_return Status();
}

asio::awaitable<Status> WriteUDPHeader(std::shared_ptr<net::Conn> conn, int version) {
  if (version < 3) co_return Fail("unsupport UDP version");
  const uint8_t head[3] = {kVersion, kCommandUDP, 0};
  auto writing = conn->Write(std::as_bytes(std::span(head)));
  auto sent = co_await std::move(writing);
  if (!sent) co_return Fail(sent.error());
  co_return Status();
}

asio::awaitable<Status> HalfClose(std::shared_ptr<Snell> conn) {
  auto writing = conn->Write({});
  auto sent = co_await std::move(writing);
  if (!sent) co_return Fail(sent.error());
  // The next reply belongs to the next use. Recycle restores the earlier value when it still has
  // to drain the current one.
  conn->SetReply(false);
  co_return Status();
}

Pool::Pool(Factory factory, component::pool::Clock clock)
    : pool_(std::move(factory), component::pool::WithSize(kPoolSize),
            component::pool::WithAge(kMaxIdleMs), component::pool::WithClock(std::move(clock)),
            component::pool::WithEvict([](std::shared_ptr<Snell> c) { (void)c->Close(); })) {}

std::shared_ptr<Pool> Pool::New(Factory factory, component::pool::Clock clock) {
  return std::shared_ptr<Pool>(new Pool(std::move(factory), std::move(clock)));
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Pool::GetContext(lib::runtime::Context ctx) {
  auto getting = pool_.GetContext(std::move(ctx));
  auto got = co_await std::move(getting);
  if (!got) co_return Fail(got.error());
  auto pc = std::make_shared<PoolConn>(std::move(*got), weak_from_this());
  pc->Remember();
  co_return std::shared_ptr<net::Conn>(std::move(pc));
}

asio::awaitable<void> Pool::Put(std::shared_ptr<Snell> conn) {
  // This is not a coroutine itself: shared_from_this() runs at the call, and Recycle then holds
  // the pool in its frame, so the pool lasts through the drain even if its owner lets go.
  return Recycle(shared_from_this(), std::move(conn));
}

asio::awaitable<void> Pool::Recycle(std::shared_ptr<Pool> pool, std::shared_ptr<Snell> conn) {
  // Both flags are read before HalfClose, which clears the reply flag.
  const bool ended = conn->UseEnded();
  const bool had_reply = conn->Reply();
  // A half-close of the PoolConn may have ended the use already.
  if (!conn->WriteEnded()) {
    auto closing = HalfClose(conn);
    if (auto st = co_await std::move(closing); !st) {
      (void)conn->Close();
      co_return;
    }
  }
  if (!ended) {
    // A reply not read yet comes before the rest.
    conn->SetReply(had_reply);
    // The server may still be sending this use's data: read it away up to
    // the zero chunk that ends the use.
    (void)conn->SetReadDeadline(net::DeadlineClock::now() + kDrainTime);
    std::vector<std::byte> sink(16 * 1024);
    size_t drained = 0;
    for (;;) {
      auto reading = conn->Read(sink);
      auto got = co_await std::move(reading);
      if (!got) {
        if (Is(got.error(), core::ErrZeroChunk())) break;
        (void)conn->Close();
        co_return;
      }
      drained += *got;
      // Sixteen full reads make exactly 262144 bytes and still pass; one more byte of payload
      // closes the connection.
      if (drained > kDrainLimit) {
        (void)conn->Close();
        co_return;
      }
    }
    (void)conn->SetReadDeadline(net::kNoDeadline);
  }
  // Has to come before the pool's Put, because once idle the connection may be taken by another
  // caller.
  conn->StartUse();
  pool->pool_.Put(std::move(conn));
  ++pool->returned_;
}

}  // namespace tarvok::transport::snell
