/*
 * Gives a route one interface, LiveStream, for a long-lived reply that goes out either as
 * WebSocket frames or as a plain HTTP body. OpenStream chooses by the Upgrade header; for a
 * WebSocket it checks the handshake, takes over the connection, writes the 101 reply and starts a
 * loop that reads the client's frames. That loop and the route's sends share one mutex and one
 * frame buffer. They also share a context, which is cancelled on close or on a failed write and so
 * tells the route to stop.
 */
#include "hub/route/stream.h"

#include <strings.h>

#include <array>
#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "common/websocket/frame.h"
#include "common/websocket/handshake.h"
#include "hub/route/http1.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"

namespace tarvok::hub::route {
namespace {

namespace asio = boost::asio;
namespace ws = common::websocket;
namespace net = common::net;
using lib::runtime::CancelFunc;
using lib::runtime::Context;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// Looks for token in a comma-separated header value, ignoring case and blanks around items. In
// "keep-alive, Upgrade" the first item differs in length and the second matches upgrade once its
// space is trimmed. Whole items are compared, so "upgrades" does not match.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == token.size() && ::strncasecmp(item.data(), token.data(), token.size()) == 0) {
      return true;
    }
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

// The read loop holds a shared_ptr to the stream, so the object lives until the loop ends, even if
// the route drops its own reference earlier.
class WsStream final : public LiveStream, public std::enable_shared_from_this<WsStream> {
 public:
  WsStream(std::shared_ptr<net::Conn> conn, std::string leftover)
      : conn_(std::move(conn)), leftover_(std::move(leftover)) {
    std::tie(ctx_, cancel_) = lib::runtime::WithCancel(Context());
  }

  // Cannot move into the constructor: shared_from_this works only once a shared_ptr owns the
  // object.
  void Start() { Spawn(conn_->Executor(), ReadLoop(shared_from_this())); }

  asio::awaitable<Status> Send(std::string message) override {
    // SendFrame takes a view; message lives in this coroutine's frame, so the view stays valid
    // until the send is done.
    auto sending = SendFrame(ws::Opcode::kText, message);
    co_return co_await std::move(sending);
  }

  asio::awaitable<Status> SendAll(std::vector<std::string> messages) override {
    auto sending = SendFrames(std::move(messages));
    co_return co_await std::move(sending);
  }

  Context Done() const override { return ctx_; }

  void Close() override {
    // Cancelled first, so that a sender waiting for the mutex finds the context ended. No close
    // frame is sent here; CloseWith does that.
    cancel_();
    (void)conn_->Close();
  }

 private:
  // Appends one unmasked frame to frame_.
  void PutFrame(ws::Opcode op, std::string_view payload) {
    size_t at = frame_.size();
    // The header's size depends on the payload's, so the largest is reserved and then cut back: a
    // payload of 48 bytes keeps 2 header bytes, one of 240 keeps 4.
    frame_.resize(at + ws::kMaxHeaderSize);
    size_t head = ws::PutHeader(
        std::span(reinterpret_cast<uint8_t*>(frame_.data() + at), ws::kMaxHeaderSize), op, true,
        payload.size(), std::nullopt);
    frame_.resize(at + head);
    frame_.append(payload);
  }

  asio::awaitable<Status> SendFrame(ws::Opcode op, std::string_view payload) {
    auto locking = write_mu_.Lock();
    auto guard = co_await std::move(locking);
    if (!guard) co_return Fail(guard.error());
    // Checked after the lock, since the stream may have ended while this call waited. A close
    // frame is let through even then.
    if (ctx_.Err() && op != ws::Opcode::kClose) co_return Fail(ctx_.Err());
    PutFrame(op, payload);
    auto writing = WriteFrames();
    co_return co_await std::move(writing);
  }

  asio::awaitable<Status> SendFrames(std::vector<std::string> messages) {
    auto locking = write_mu_.Lock();
    auto guard = co_await std::move(locking);
    if (!guard) co_return Fail(guard.error());
    if (ctx_.Err()) co_return Fail(ctx_.Err());
    // The batch is built and written under one lock, so no pong can fall between its frames and it
    // costs a single write.
    for (const auto& m : messages) PutFrame(ws::Opcode::kText, m);
    auto writing = WriteFrames();
    co_return co_await std::move(writing);
  }

  // Writes what frame_ holds; write_mu_ held.
  asio::awaitable<Status> WriteFrames() {
    auto writing = conn_->Write(std::as_bytes(std::span(frame_.data(), frame_.size())));
    auto n = co_await std::move(writing);
    // Cleared after a failed write too, so that the next sender does not send old frames again.
    frame_.clear();
    // A batch of lines may have grown it; an idle stream keeps only a
    // small one.
    if (frame_.capacity() > 4 * 1024) frame_ = std::string();
    if (!n) {
      // The error becomes the context's reason, so waiting and later sends fail with it.
      cancel_(n.error());
      co_return Fail(n.error());
    }
    co_return Status{};
  }

  // Ends the stream with a close frame carrying code.
  asio::awaitable<void> CloseWith(uint16_t code) {
    auto payload = ws::ClosePayload(code);
    std::string text(payload.begin(), payload.end());
    auto sending = SendFrame(ws::Opcode::kClose, text);
    (void)co_await std::move(sending);
    Close();
  }

  // Returns false when the stream is over.
  asio::awaitable<bool> Feed(std::span<uint8_t> input) {
    while (!input.empty()) {
      // The decoder keeps its state between calls, so a frame may be spread over several reads.
      // Payloads of data frames are skipped; only control frames are acted on.
      auto step = decoder_.Next(input);
      if (!step) {
        auto closing = CloseWith(ws::kCloseProtocolError);
        co_await std::move(closing);
        co_return false;
      }
      input = input.subspan(step->consumed);
      if (step->kind == ws::FrameDecoder::Kind::kNeedMore) break;
      if (step->kind == ws::FrameDecoder::Kind::kDataHeader && !decoder_.header().masked) {
        // A client's frames are masked (RFC 6455 section 5.1).
        auto closing = CloseWith(ws::kCloseProtocolError);
        co_await std::move(closing);
        co_return false;
      }
      if (step->kind != ws::FrameDecoder::Kind::kControl) continue;
      auto opcode = static_cast<ws::Opcode>(decoder_.header().opcode);
      std::string payload(reinterpret_cast<const char*>(decoder_.data().data()),
                          decoder_.data().size());
      if (opcode == ws::Opcode::kPing) {
        auto sending = SendFrame(ws::Opcode::kPong, payload);
        if (!co_await std::move(sending)) co_return false;
      } else if (opcode == ws::Opcode::kClose) {
        auto parsed = ws::ParseClosePayload(decoder_.data());
        uint16_t code = ws::kCloseNormal;
        // The no-status code stands for a close frame without a code and must not appear on the
        // wire, so it is answered with a normal closure. A code the client did send is echoed.
        if (parsed && parsed->code != ws::kCloseNoStatus) code = parsed->code;
        auto closing = CloseWith(code);
        co_await std::move(closing);
        co_return false;
      } else if (opcode != ws::Opcode::kPong) {
        auto closing = CloseWith(ws::kCloseProtocolError);
        co_await std::move(closing);
        co_return false;
      }
    }
    co_return true;
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<WsStream> self) {
    // Bytes the client sent right behind its handshake have already been read from the socket, so
    // they must be decoded before the first Read.
    std::string first = std::move(self->leftover_);
    auto feeding = self->Feed(std::span(reinterpret_cast<uint8_t*>(first.data()), first.size()));
    if (!co_await std::move(feeding)) co_return;
    // Small: an idle stream keeps this buffer for its whole life.
    std::array<std::byte, 512> buf;
    for (;;) {
      auto reading = self->conn_->Read(buf);
      auto n = co_await std::move(reading);
      if (!n) {
        // A client that vanishes without a close frame ends up here, and closing cancels the
        // context the route watches.
        self->Close();
        co_return;
      }
      auto more = self->Feed(std::span(reinterpret_cast<uint8_t*>(buf.data()), *n));
      if (!co_await std::move(more)) co_return;
    }
  }

  std::shared_ptr<net::Conn> conn_;
  std::string leftover_;
  Context ctx_;
  CancelFunc cancel_;
  // Guards frame_ and is held across the whole write, because pongs and the route's messages come
  // from different coroutines.
  lib::runtime::AsyncMutex write_mu_;
  std::string frame_;
  ws::FrameDecoder decoder_;
};

class HttpStream final : public LiveStream {
 public:
  explicit HttpStream(ExchangePtr ex) : ex_(std::move(ex)) {}
  asio::awaitable<Status> Send(std::string message) override {
    auto writing = ex_->w->Write(std::as_bytes(std::span(message.data(), message.size())));
    if (auto st = co_await std::move(writing); !st) co_return st;
    // Flushed after each message, as a line could otherwise sit in a buffer; SendAll flushes once
    // for its whole batch.
    auto flushing = ex_->w->Flush();
    co_return co_await std::move(flushing);
  }
  asio::awaitable<Status> SendAll(std::vector<std::string> messages) override {
    for (const auto& m : messages) {
      auto writing = ex_->w->Write(std::as_bytes(std::span(m.data(), m.size())));
      if (auto st = co_await std::move(writing); !st) co_return st;
    }
    auto flushing = ex_->w->Flush();
    co_return co_await std::move(flushing);
  }
  // There is no context of its own: the stream is over when the request is.
  Context Done() const override { return ex_->r->ctx; }
  void Close() override {}

 private:
  ExchangePtr ex_;
};

asio::awaitable<void> Refuse(ExchangePtr ex, int status, std::string why) {
  auto replying = WriteReply(std::move(ex), Reply::Text(status, fmt::format("{}\n", why)));
  co_await std::move(replying);
}

}  // namespace

// An exact, case-sensitive match: "WebSocket" is served as a plain stream.
bool WantsWebSocket(const Exchange& ex) { return ex.Header("Upgrade") == "websocket"; }

// When this fails, a refusal or reply head has already been written or the connection is no longer
// available for one, so the caller has nothing left to answer.
asio::awaitable<Result<std::shared_ptr<LiveStream>>> OpenStream(ExchangePtr ex) {
  if (!WantsWebSocket(*ex)) {
    ex->w->ResponseHeader().emplace_back("Content-Type", "application/json");
    ex->w->WriteHeader(200);
    auto flushing = ex->w->Flush();
    if (auto st = co_await std::move(flushing); !st) co_return Fail(st.error());
    co_return std::make_shared<HttpStream>(ex);
  }
  std::string why;
  int status = 400;
  // The first check that fails decides the reply; only a wrong method changes the status from 400
  // to 405.
  if (ex->r->method != "GET") {
    why = "websocket: the request method is not GET";
    status = 405;
  } else if (!HasToken(ex->Header("Connection"), "upgrade")) {
    why = "websocket: 'upgrade' token not found in 'Connection' header";
  } else if (ex->Header("Sec-WebSocket-Version") != "13") {
    why = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  } else if (ex->Header("Sec-WebSocket-Key").empty()) {
    why = "websocket: 'Sec-WebSocket-Key' header is missing";
  }
  auto* hijacker = dynamic_cast<Hijacker*>(ex->w.get());
  if (why.empty() && hijacker == nullptr) {
    why = "websocket: this connection cannot be upgraded";
  }
  if (!why.empty()) {
    auto refusing = Refuse(ex, status, why);
    co_await std::move(refusing);
    co_return Fail(why);
  }
  std::string leftover;
  // Taken over only after every check, since a refusal still needs the response writer.
  auto conn = hijacker->Hijack(&leftover);
  if (!conn) co_return Fail("websocket: connection already answered");
  std::string reply = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      ws::SecAccept(ex->Header("Sec-WebSocket-Key")));
  // Written before the stream exists, so no frame can get ahead of the 101 reply and no lock is
  // needed.
  auto writing = conn->Write(std::as_bytes(std::span(reply.data(), reply.size())));
  auto n = co_await std::move(writing);
  if (!n) {
    (void)conn->Close();
    co_return Fail(n.error());
  }
  auto stream = std::make_shared<WsStream>(std::move(conn), std::move(leftover));
  stream->Start();
  co_return std::shared_ptr<LiveStream>(stream);
}

}  // namespace tarvok::hub::route
