// The connection wrappers over the codecs: one Encoder for the writing side
// and one Decoder for the reading side, each made on first use.
#include <cstring>
#include <optional>

#include "common/net/read_waiter.h"
#include "common/pool/pool.h"
#include "lib/crypto/secret.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/core/packet_conn.h"

namespace tarvok::transport::shadowsocks::core {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::ErrEOF;
using lib::runtime::ErrUnexpectedEOF;
using lib::runtime::Fail;

// Writes shorter than this end most exchanges, after which a connection may
// idle: their encoding memory is not kept. A bulk transfer's writes keep it.
constexpr size_t kKeepEncodedFrom = 8 * 1024;

class CipherConn : public net::Conn,
                         public net::WriteCloser,
                         public net::ReadWaiter,
                         public net::IdleTrimmer {
 public:
  CipherConn(std::shared_ptr<net::Conn> conn, EncoderMaker make_encoder, DecoderMaker make_decoder)
      : conn_(std::move(conn)),
        make_encoder_(std::move(make_encoder)),
        make_decoder_(std::move(make_decoder)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t(0);
    if (!decoder_) decoder_ = make_decoder_();
    for (;;) {
      if (!pending_.empty()) {
        co_return TakeDecoded(buf);
      }
      Result<Decoder::Output> polled = held_ ? std::move(*held_) : decoder_->Poll();
      held_.reset();
      if (!polled) co_return Fail(polled.error());
      switch (polled->event) {
        case Decoder::Event::kData:
          pending_ = polled->data;
          continue;
        case Decoder::Event::kZeroChunk:
          co_return Fail(ErrZeroChunk());
        case Decoder::Event::kEnd:
          co_return Fail(ErrEOF());
        case Decoder::Event::kNeedMore:
          break;
      }
      auto space = decoder_->Buffer();
      auto reading = conn_->Read(std::as_writable_bytes(space));
      auto got = co_await std::move(reading);
      if (!got) {
        if (Is(got.error(), ErrEOF()) && decoder_->Partial()) co_return Fail(ErrUnexpectedEOF());
        co_return Fail(got.error());
      }
      decoder_->Commit(*got);
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (broken_) co_return Fail(broken_);
    if (!encoder_) {
      auto made = make_encoder_();
      if (!made) co_return Fail(made.error());
      encoder_ = std::move(*made);
    }
    // The salt or IV leaves in the same write as the first encoded bytes:
    // one segment less for every connection, and no wake-up of the peer for
    // a header it cannot use alone.
    wbuf_.clear();
    const auto header = encoder_->Header();
    const bool with_header = !header.empty();
    if (with_header) {
      // Room for the first chunk's framing too, so the encoding that follows
      // does not move the buffer.
      wbuf_.reserve(header.size() + buf.size() + 64);
      wbuf_.insert(wbuf_.end(), header.begin(), header.end());
    }
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    if (auto st = encoder_->Encode(bytes, wbuf_); !st) {
      // A spent keystream never repeats: the connection ends here.
      broken_ = st.error();
      (void)conn_->Close();
      co_return Fail(st.error());
    }
    if (!wbuf_.empty()) {
      auto writing = conn_->Write(std::as_bytes(std::span(wbuf_)));
      auto sent = co_await std::move(writing);
      if (!sent) {
        // The keystream and nonces have moved past bytes the peer may never
        // see: nothing written later could be read in step.
        broken_ = sent.error();
        co_return Fail(sent.error());
      }
    }
    if (with_header) encoder_->HeaderSent();
    // A bulk stream keeps its buffer from one batch to the next; a write
    // much smaller than the buffer lets a large one go, and a short write
    // keeps none, so a connection that goes quiet does not hold it.
    if (buf.size() < kKeepEncodedFrom ||
        (wbuf_.capacity() > 64 * 1024 && 4 * wbuf_.size() < wbuf_.capacity())) {
      std::vector<uint8_t>().swap(wbuf_);
    }
    co_return buf.size();
  }

  // Ready at once while decoded bytes or an outcome wait here; otherwise the
  // decoder needs input: its storage is given back while none of it is held,
  // and the wait is the wrapped connection's when it can wait without a
  // buffer (else at once, and the Read that follows waits).
  asio::awaitable<Status> WaitRead() override {
    if (!pending_.empty() || held_) co_return Status{};
    auto* waiter = net::CapabilityCast<net::ReadWaiter>(conn_.get());
    if (waiter == nullptr) co_return Status{};
    if (decoder_) decoder_->ReleaseInput();
    auto waiting = waiter->WaitRead();
    auto ready = co_await std::move(waiting);
    co_return ready;
  }

  // A Read leaves no whole chunk undecoded in the decoder (TakeDecoded polls
  // until it needs input), so only what waits here or on the wrapped
  // connection counts.
  bool InputAtHand() override {
    if (!pending_.empty() || held_) return true;
    auto* waiter = net::CapabilityCast<net::ReadWaiter>(conn_.get());
    return waiter != nullptr && waiter->InputAtHand();
  }

  // The direction writing here is about to wait for input: a bulk batch's
  // encoding memory is not kept through the quiet.
  void TrimIdle() override { std::vector<uint8_t>().swap(wbuf_); }

  // Hands out pending_ and then whatever more the decoder already holds
  // whole, so that one read delivers every chunk that arrived together
  // rather than one chunk per call. Stops short of anything that needs
  // input or is not data: the next Read reports it. A buffer filled exactly
  // by the last of pending_ still asks the decoder once, so that a whole
  // chunk left in its input waits in pending_ (or held_) and not unseen
  // behind a wait on the socket, which may never bring more.
  size_t TakeDecoded(std::span<std::byte> buf) {
    size_t n = 0;
    for (;;) {
      const size_t take = std::min(buf.size() - n, pending_.size());
      std::memcpy(buf.data() + n, pending_.data(), take);
      pending_ = pending_.subspan(take);
      n += take;
      if (!pending_.empty()) return n;
      auto polled = decoder_->Poll();
      if (polled && polled->event == Decoder::Event::kNeedMore) return n;
      if (!polled || polled->event != Decoder::Event::kData) {
        // An end, a zero chunk or an error: the next Read reports it.
        held_ = std::move(polled);
        return n;
      }
      pending_ = polled->data;
      if (n == buf.size()) return n;
    }
  }

  Status CloseWrite() override {
    if (auto* wc = net::FindCapability<net::WriteCloser>(conn_.get())) return wc->CloseWrite();
    return conn_->Close();
  }
  Status Close() override { return conn_->Close(); }
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  net::Address RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }
  net::Endpoint* Upstream() const override { return conn_.get(); }

 protected:
  const std::shared_ptr<net::Conn>& Inner() const { return conn_; }

 private:
  std::shared_ptr<net::Conn> conn_;
  EncoderMaker make_encoder_;
  DecoderMaker make_decoder_;
  std::unique_ptr<Encoder> encoder_;
  std::unique_ptr<Decoder> decoder_;
  std::span<const uint8_t> pending_;
  // What the decoder said after the data a Read handed out.
  std::optional<Result<Decoder::Output>> held_;
  std::vector<uint8_t> wbuf_;
  Error broken_;
};

// The stream-cipher connection, whose IVs can be fixed before the first
// write and read before the first read.
class StreamCipherConn final : public CipherConn, public StreamIVs {
 public:
  struct IVs {
    std::vector<uint8_t> write;
    std::vector<uint8_t> read;
    bool reading = false;  // the decoder exists: the IV went to it
  };
  StreamCipherConn(std::shared_ptr<net::Conn> conn, std::shared_ptr<const StreamMethod> method,
                   std::shared_ptr<IVs> ivs)
      : CipherConn(
            std::move(conn),
            [method, ivs]() -> Result<std::unique_ptr<Encoder>> {
              if (ivs->write.empty()) {
                std::vector<uint8_t> iv(method->IVSize());
                if (auto st = lib::crypto::RandomBytes(iv); !st) return Fail(st.error());
                ivs->write = std::move(iv);
              }
              return NewStreamEncoder(method, ivs->write);
            },
            [method, ivs] {
              ivs->reading = true;
              auto d = NewStreamDecoder(method);
              // An IV read ahead goes in first, as if it had just arrived.
              if (!ivs->read.empty()) {
                std::memcpy(d->Buffer().data(), ivs->read.data(), ivs->read.size());
                d->Commit(ivs->read.size());
              }
              return d;
            }),
        method_(std::move(method)),
        ivs_(std::move(ivs)) {}

  Result<std::vector<uint8_t>> ObtainWriteIV() override {
    if (!ivs_->write.empty()) return ivs_->write;
    std::vector<uint8_t> iv(method_->IVSize());
    if (auto st = lib::crypto::RandomBytes(iv); !st) return Fail(st.error());
    ivs_->write = iv;
    return iv;
  }

  asio::awaitable<Result<std::vector<uint8_t>>> ObtainReadIV() override {
    if (!ivs_->read.empty()) co_return ivs_->read;
    if (ivs_->reading) co_return Fail("read IV already consumed");
    std::vector<uint8_t> iv(method_->IVSize());
    size_t got = 0;
    while (got < iv.size()) {
      auto reading = Inner()->Read(std::as_writable_bytes(std::span(iv).subspan(got)));
      auto n = co_await std::move(reading);
      if (!n) co_return Fail(Is(n.error(), ErrEOF()) && got > 0 ? ErrUnexpectedEOF() : n.error());
      got += *n;
    }
    ivs_->read = iv;
    co_return iv;
  }

 private:
  std::shared_ptr<const StreamMethod> method_;
  std::shared_ptr<IVs> ivs_;
};

// Each datagram sealed (or XORed) on its own; no state between packets.
class CipherPacketConn final : public SealedPacketConn {
 public:
  using Pack = std::function<Result<std::span<uint8_t>>(std::span<uint8_t>,
                                                        std::span<const uint8_t>)>;
  using Unpack = std::function<Result<std::span<uint8_t>>(std::span<uint8_t>)>;

  CipherPacketConn(std::shared_ptr<net::PacketConn> conn, Pack pack, Unpack unpack)
      : SealedPacketConn(std::move(conn)), pack_(std::move(pack)), unpack_(std::move(unpack)) {}

  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto reading = ReadSealed();
    auto got = co_await std::move(reading);
    if (!got) co_return Fail(got.error());
    auto plain = unpack_(got->packet);
    if (!plain) co_return Fail(plain.error());
    co_return Deliver(buf, *plain, std::move(got->from));
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> b, net::Address to) override {
    std::vector<uint8_t> out(kMaxPacketSize);
    auto packed = pack_(out, Plain(b));
    if (!packed) co_return Fail(packed.error());
    auto writing = WriteSealed(*packed, std::move(to), b.size());
    auto sent = co_await std::move(writing);
    co_return sent;
  }

 private:
  Pack pack_;
  Unpack unpack_;
};

}  // namespace

std::shared_ptr<net::Conn> NewCodecConn(std::shared_ptr<net::Conn> conn, EncoderMaker make_encoder,
                                        DecoderMaker make_decoder) {
  return std::make_shared<CipherConn>(std::move(conn), std::move(make_encoder),
                                      std::move(make_decoder));
}

std::shared_ptr<net::Conn> NewAeadConn(std::shared_ptr<net::Conn> conn,
                                       std::shared_ptr<const AeadMethod> method,
                                       std::shared_ptr<SaltFilter> filter, ZeroChunk zero) {
  return std::make_shared<CipherConn>(
      std::move(conn), [method, zero] { return NewAeadEncoder(method, zero); },
      [method, zero, filter] { return NewAeadDecoder(method, zero, filter); });
}

std::shared_ptr<net::Conn> NewStreamConn(std::shared_ptr<net::Conn> conn,
                                         std::shared_ptr<const StreamMethod> method) {
  return std::make_shared<StreamCipherConn>(std::move(conn), std::move(method),
                                            std::make_shared<StreamCipherConn::IVs>());
}

std::shared_ptr<net::PacketConn> NewAeadPacketConn(std::shared_ptr<net::PacketConn> conn,
                                                   std::shared_ptr<const AeadMethod> method) {
  return std::make_shared<CipherPacketConn>(
      std::move(conn),
      [method](std::span<uint8_t> out, std::span<const uint8_t> plain) {
        return PackAead(*method, out, plain);
      },
      [method](std::span<uint8_t> packet) { return UnpackAead(*method, packet); });
}

std::shared_ptr<net::PacketConn> NewStreamPacketConn(std::shared_ptr<net::PacketConn> conn,
                                                     std::shared_ptr<const StreamMethod> method) {
  return std::make_shared<CipherPacketConn>(
      std::move(conn),
      [method](std::span<uint8_t> out, std::span<const uint8_t> plain) {
        return PackStream(*method, out, plain);
      },
      [method](std::span<uint8_t> packet) { return UnpackStream(*method, packet); });
}

}  // namespace tarvok::transport::shadowsocks::core
