/*
 * Wraps a connection so that its traffic wears an HTTP upgrade or a TLS session. The shared base
 * class reads: it passes incoming bytes through the mode's decoder and hands out the payload. Each
 * mode supplies its own Write, whose first call carries the opening message with payload inside
 * it; a flag in the object marks that moment. Later HTTP writes pass through unchanged, while
 * later TLS writes are cut into records.
 */
#include "transport/simple-obfs/obfs.h"

#include <cstring>
#include <random>

#include "lib/crypto/secret.h"
#include "common/clock/clock.h"
#include "transport/simple-obfs/codec.h"

namespace tarvok::transport::simpleobfs {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

constexpr size_t kReadChunk = 16 * 1024;

// Base64 with the URL alphabet and with padding kept. One byte FF gives "_w==", two bytes FF FF
// give "__8="; a 16-byte key becomes 24 characters.
std::string Base64URL(std::span<const uint8_t> in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (in.size() - i == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Both bounds are included. Each thread seeds its own generator once, so no lock is needed; it is
// predictable and serves only for the version numbers, while keys and hello randoms come from
// RandomBytes.
int Uniform(int lo, int hi) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(lo, hi)(gen);
}

// Shared by both modes: the decoder turns what the connection brings into
// payload, handed out across reads.
template <typename Decoder>
class ObfsConn : public net::Conn, public net::WriteCloser {
 public:
  explicit ObfsConn(std::shared_ptr<net::Conn> conn) : conn_(std::move(conn)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t(0);
    // Loops because a read may bring only head or header bytes and so no payload; returning 0 then
    // would hand the caller an empty read.
    while (off_ >= pending_.size()) {
      pending_.clear();
      // Must be reset together with pending_: an old offset of 100 would make a new 60-byte
      // payload look already consumed.
      off_ = 0;
      if (rbuf_.empty()) rbuf_.resize(kReadChunk);
      auto reading = conn_->Read(rbuf_);
      auto got = co_await std::move(reading);
      if (!got) co_return Fail(got.error());
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(rbuf_.data()), *got);
      if (auto st = decoder_.Decode(bytes, pending_); !st) co_return Fail(st.error());
    }
    // What does not fit in buf stays in pending_ for the next Read, which then does not touch the
    // connection.
    const size_t n = std::min(buf.size(), pending_.size() - off_);
    std::memcpy(buf.data(), pending_.data() + off_, n);
    off_ += n;
    co_return n;
  }

  // Without a half-close below, the whole connection is closed, and reading ends with it.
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
  // Lent, not owned: the pointer is good only while conn_ holds the connection. Bytes read through
  // it bypass the decoder.
  net::Endpoint* Upstream() const override { return conn_.get(); }

 protected:
  std::shared_ptr<net::Conn> conn_;

 private:
  Decoder decoder_;
  std::vector<std::byte> rbuf_;
  std::vector<uint8_t> pending_;
  // Bytes of pending_ already handed out; never more than its size.
  size_t off_ = 0;
};

class HTTPObfs final : public ObfsConn<HTTPReplyDecoder> {
 public:
  HTTPObfs(std::shared_ptr<net::Conn> conn, std::string host, std::string port)
      : ObfsConn(std::move(conn)), host_(std::move(host)), port_(std::move(port)) {}

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (!first_) {
      auto writing = conn_->Write(buf);
      co_return co_await std::move(writing);
    }
    // Cleared before anything is sent, so the request head goes out at most once.
    first_ = false;
    uint8_t key[16];
    if (auto st = lib::crypto::RandomBytes(key); !st) co_return Fail(st.error());
    auto request = HTTPRequest(host_, port_, Base64URL(key), Uniform(0, 53), Uniform(0, 1),
                               std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
    // The request is a local of this coroutine, so the bytes behind the span outlive the awaited
    // write.
    auto writing = conn_->Write(std::as_bytes(std::span(request)));
    auto sent = co_await std::move(writing);
    if (!sent) co_return Fail(sent.error());
    // Counts the caller's bytes, not the longer request that was sent.
    co_return buf.size();
  }

 private:
  std::string host_;
  std::string port_;
  bool first_ = true;
};

class TLSObfs final : public ObfsConn<TLSReplyDecoder> {
 public:
  TLSObfs(std::shared_ptr<net::Conn> conn, std::string server)
      : ObfsConn(std::move(conn)), server_(std::move(server)) {}

  // An empty buf sends nothing and leaves the hello for a later Write.
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto data = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    std::vector<uint8_t> out;
    while (!data.empty()) {
      // The inner min keeps the unsigned subtraction from wrapping when the name is very long.
      // With an 11-byte name the room is 16156, so a first write of 20000 bytes puts 16156 in the
      // hello and 3844 in one record.
      const size_t hello_room = kMaxHello - std::min(kMaxHello, kHelloOverhead + server_.size());
      auto piece = data.first(std::min(data.size(), first_ ? hello_room : kMaxPiece));
      data = data.subspan(piece.size());
      if (first_) {
        first_ = false;
        uint8_t random[28];
        uint8_t session[32];
        if (auto st = lib::crypto::RandomBytes(random); !st) co_return Fail(st.error());
        if (auto st = lib::crypto::RandomBytes(session); !st) co_return Fail(st.error());
        auto now = std::chrono::duration_cast<std::chrono::seconds>(
            common::clock::Now().time_since_epoch());
        auto hello = ClientHello(piece, server_, uint32_t(now.count()), random, session);
        // The hello goes out by itself, as a browser's would.
        auto writing = conn_->Write(std::as_bytes(std::span(hello)));
        auto sent = co_await std::move(writing);
        if (!sent) co_return Fail(sent.error());
        // Moves on to records even if the hello had no room for payload, since first_ is now
        // false.
        continue;
      }
      // AppendRecord only appends, so the previous record must go first or it would be sent again.
      out.clear();
      AppendRecord(out, piece);
      auto writing = conn_->Write(std::as_bytes(std::span(out)));
      auto sent = co_await std::move(writing);
      if (!sent) co_return Fail(sent.error());
    }
    co_return buf.size();
  }

 private:
  std::string server_;
  bool first_ = true;
};

}  // namespace

// Nothing is sent here; the request waits for the first Write, so a caller that only reads never
// announces itself to the server.
std::shared_ptr<net::Conn> NewHTTPObfs(std::shared_ptr<net::Conn> conn, std::string host,
                                       std::string port) {
  return std::make_shared<HTTPObfs>(std::move(conn), std::move(host), std::move(port));
}

// The name is used only in the hello, where a longer one leaves less room for the first payload.
std::shared_ptr<net::Conn> NewTLSObfs(std::shared_ptr<net::Conn> conn, std::string server) {
  return std::make_shared<TLSObfs>(std::move(conn), std::move(server));
}

}  // namespace tarvok::transport::simpleobfs
