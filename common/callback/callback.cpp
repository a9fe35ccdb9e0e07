/*
 * Wraps connections so that a callback fires after the first write or before the first close,
 * while the calls themselves are handed on to the inner connection. The write wrapper awaits the
 * inner write, reports its outcome, then returns the same result. The close wrappers run their
 * callback under a once_flag and then close the inner connection. The Replaceable answers tell a
 * copy routine whether it may go around the wrapper without skipping a callback.
 */
#include "common/callback/callback.h"

#include <mutex>

#include "common/net/wrapper.h"

namespace tarvok::common::callback {

namespace {

namespace asio = boost::asio;
using net::Conn;
using net::ConnWrapper;

class FirstWriteCallBackConn final : public ConnWrapper {
 public:
  FirstWriteCallBackConn(std::shared_ptr<Conn> inner, std::function<void(Error)> callback)
      : ConnWrapper(std::move(inner)), callback_(std::move(callback)) {}

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto writing = inner_->Write(buf);
    auto n = co_await std::move(writing);
    // A failed first write counts too; the callback runs before the caller sees the result.
    Report(n ? Error() : n.error());
    co_return n;
  }

  asio::awaitable<Status> WriteBuffer(buf::Buffer buf) override {
    auto writing = inner_->WriteBuffer(std::move(buf));
    auto st = co_await std::move(writing);
    Report(st ? Error() : st.error());
    co_return st;
  }

  bool ReaderReplaceable() const override { return true; }
  // False until the first write has been reported; going around the wrapper before that would
  // leave the callback uncalled.
  bool WriterReplaceable() const override { return written_; }

 private:
  void Report(Error err) {
    if (written_) return;
    // Set before the call, so a write made from within the callback is not reported again.
    written_ = true;
    if (callback_) callback_(std::move(err));
  }

  std::function<void(Error)> callback_;
  // Writes come from one task at a time, so a plain flag serves.
  bool written_ = false;
};

class CloseCallbackConn final : public ConnWrapper {
 public:
  CloseCallbackConn(std::shared_ptr<Conn> inner, std::function<void()> close_func)
      : ConnWrapper(std::move(inner)), close_func_(std::move(close_func)) {}

  Status Close() override {
    // call_once makes a second Close wait until close_func_ is done. close_func_ must not call
    // Close on this wrapper, as it would then wait for itself. If it throws, the exception leaves
    // Close before the inner connection is closed, and the next Close runs it again.
    std::call_once(once_, [this] {
      if (close_func_) close_func_();
    });
    return inner_->Close();
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::function<void()> close_func_;
  std::once_flag once_;
};

// Forwards by hand what it does not intercept. The read and write methods are not coroutines: they
// return the inner awaitable itself, so this layer adds no coroutine frame per packet.
class CloseCallbackPacketConn final : public net::packet::EnhancePacketConn {
 public:
  CloseCallbackPacketConn(std::shared_ptr<net::packet::EnhancePacketConn> inner,
                          std::function<void()> close_func)
      : inner_(std::move(inner)), close_func_(std::move(close_func)) {}

  asio::awaitable<Result<net::packet::LentPacket>> WaitReadFrom() override {
    return inner_->WaitReadFrom();
  }
  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    return inner_->ReadFrom(buf);
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf,
                                          net::Address to) override {
    return inner_->WriteTo(buf, std::move(to));
  }
  asio::awaitable<Result<net::Address>> ReadPacket(buf::Buffer* buf) override {
    return inner_->ReadPacket(buf);
  }
  asio::awaitable<Status> WritePacket(buf::Buffer buf, net::Address to) override {
    return inner_->WritePacket(std::move(buf), std::move(to));
  }
  Status Close() override {
    std::call_once(once_, [this] {
      if (close_func_) close_func_();
    });
    return inner_->Close();
  }
  net::Address LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  // Borrowed pointer; inner_ keeps the target alive as long as the wrapper lives.
  net::Endpoint* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<net::packet::EnhancePacketConn> inner_;
  std::function<void()> close_func_;
  std::once_flag once_;
};

}  // namespace

std::shared_ptr<Conn> NewFirstWriteCallBackConn(std::shared_ptr<Conn> conn,
                                                std::function<void(Error)> callback) {
  return std::make_shared<FirstWriteCallBackConn>(std::move(conn), std::move(callback));
}

std::shared_ptr<Conn> NewCloseCallbackConn(std::shared_ptr<Conn> conn,
                                           std::function<void()> close_func) {
  return std::make_shared<CloseCallbackConn>(std::move(conn), std::move(close_func));
}

std::shared_ptr<net::packet::EnhancePacketConn> NewCloseCallbackPacketConn(
    std::shared_ptr<net::PacketConn> conn, std::function<void()> close_func) {
  // The adapter gives a plain PacketConn the lending WaitReadFrom that the wrapper forwards.
  return std::make_shared<CloseCallbackPacketConn>(
      net::packet::NewEnhancePacketConn(std::move(conn)), std::move(close_func));
}

}  // namespace tarvok::common::callback
