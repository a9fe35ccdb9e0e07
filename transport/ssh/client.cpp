#include "transport/ssh/client.h"

#include <libssh2.h>
#include <sys/eventfd.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/runtime/runtime.h"
#include "transport/ssh/session.h"

namespace tarvok::transport::ssh {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Errorf;
using lib::runtime::Fail;

namespace {

// The pump hands libssh2 its input through the callbacks, so the descriptor
// it insists on is never read or written: one non-blocking eventfd for every
// session (libssh2 leaves a descriptor that is already non-blocking alone).
libssh2_socket_t StandInSocket() {
  static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}
constexpr size_t kWriteChunk = 32 * 1024;

// Runs op on the session's executor and resumes the caller on its own.
// A caller already on that worker runs op in place.
template <typename T>
asio::awaitable<T> OnSession(const std::shared_ptr<Session>& s, asio::awaitable<T> op) {
  const auto* here = s->executor().target<asio::io_context::executor_type>();
  if (here != nullptr && here->running_in_this_thread()) {
    T out = co_await std::move(op);
    co_return out;
  }
  auto run = asio::co_spawn(s->executor(), std::move(op), asio::use_awaitable);
  T out = co_await std::move(run);
  co_return out;
}

Error WaitError(WaitOutcome w) {
  return w == WaitOutcome::kTimedOut ? lib::runtime::ErrTimeout() : lib::runtime::ErrCanceled();
}

net::Deadline LoadDeadline(const std::atomic<int64_t>& v) {
  return net::Deadline(net::Deadline::duration(v.load()));
}

bool Passed(net::Deadline d) { return d != net::kNoDeadline && net::DeadlineClock::now() >= d; }

// The libssh2 channel, shared by the connection and the task that frees it.
struct Channel {
  LIBSSH2_CHANNEL* raw = nullptr;
};

asio::awaitable<void> FreeChannel(std::shared_ptr<Session> s, std::shared_ptr<Channel> ch) {
  while (ch->raw != nullptr) {
    // On an ended connection nothing answers the close: the session's own
    // free releases the channel.
    if (s->dead()) {
      ch->raw = nullptr;
      break;
    }
    int rc = libssh2_channel_free(ch->raw);
    if (rc != LIBSSH2_ERROR_EAGAIN) {
      ch->raw = nullptr;
      break;
    }
    auto wait = s->WaitProgress(net::kNoDeadline);
    (void)co_await std::move(wait);
  }
  s->Notify();
}

asio::awaitable<void> SendEof(std::shared_ptr<Session> s, std::shared_ptr<Channel> ch,
                              std::shared_ptr<std::atomic<bool>> closed) {
  for (;;) {
    if (closed->load() || ch->raw == nullptr || s->dead()) co_return;
    int rc = libssh2_channel_send_eof(ch->raw);
    if (rc != LIBSSH2_ERROR_EAGAIN) co_return;
    auto wait = s->WaitProgress(net::kNoDeadline);
    (void)co_await std::move(wait);
  }
}

class ChannelConn final : public net::Conn, public net::OwnDeadlines, public net::WriteCloser {
 public:
  ChannelConn(std::shared_ptr<Session> s, std::shared_ptr<Channel> ch, net::Address remote)
      : s_(std::move(s)), ch_(std::move(ch)), remote_(std::move(remote)) {}
  ~ChannelConn() override { (void)Close(); }

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    auto read = OnSession(s_, DoRead(buf));
    auto got = co_await std::move(read);
    co_return got;
  }

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    auto write = OnSession(s_, DoWrite(buf));
    auto sent = co_await std::move(write);
    co_return sent;
  }

  Status Close() override {
    if (closed_->exchange(true)) return {};
    // Pending reads and writes fail at once; the free may wait for the
    // server's answer.
    asio::post(s_->executor(), [s = s_, ch = ch_] {
      s->Notify();
      lib::runtime::Spawn(s->executor(), FreeChannel(s, ch));
    });
    return {};
  }

  Status CloseWrite() override {
    if (closed_->load() || eof_asked_.exchange(true)) return {};
    asio::post(s_->executor(), [s = s_, ch = ch_, closed = closed_] {
      lib::runtime::Spawn(s->executor(), SendEof(s, ch, closed));
    });
    return {};
  }

  net::Address LocalAddr() const override { return net::Address::IP("tcp", "0.0.0.0", 0); }
  net::Address RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(net::Deadline t) override {
    read_deadline_.store(t.time_since_epoch().count());
    Wake();
    return {};
  }
  Status SetWriteDeadline(net::Deadline t) override {
    write_deadline_.store(t.time_since_epoch().count());
    Wake();
    return {};
  }
  asio::any_io_executor Executor() const override { return s_->executor(); }

 private:
  // Waiters look at their deadlines again.
  void Wake() {
    asio::post(s_->executor(), [s = s_] { s->Notify(); });
  }

  asio::awaitable<Result<size_t>> DoRead(std::span<std::byte> buf) {
    for (;;) {
      if (closed_->load()) co_return Fail(lib::runtime::ErrClosed());
      auto rc = libssh2_channel_read(ch_->raw, reinterpret_cast<char*>(buf.data()), buf.size());
      if (rc > 0) co_return static_cast<size_t>(rc);
      if (rc == LIBSSH2_ERROR_CHANNEL_CLOSED) co_return Fail(lib::runtime::ErrEOF());
      if (rc < 0 && rc != LIBSSH2_ERROR_EAGAIN) {
        if (s_->dead()) co_return Fail(s_->why());
        co_return Fail(Errorf("ssh: {}", s_->LastError()));
      }
      if (libssh2_channel_eof(ch_->raw) == 1) co_return Fail(lib::runtime::ErrEOF());
      if (s_->dead()) co_return Fail(s_->why());
      auto deadline = LoadDeadline(read_deadline_);
      if (Passed(deadline)) co_return Fail(lib::runtime::ErrTimeout());
      auto wait = s_->WaitProgress(deadline);
      auto woke = co_await std::move(wait);
      if (woke == WaitOutcome::kCanceled) co_return Fail(WaitError(woke));
    }
  }

  asio::awaitable<Result<size_t>> DoWrite(std::span<const std::byte> buf) {
    size_t done = 0;
    while (done < buf.size()) {
      if (closed_->load() || eof_asked_.load()) co_return Fail(lib::runtime::ErrClosed());
      if (s_->dead()) co_return Fail(s_->why());
      ssize_t rc = LIBSSH2_ERROR_EAGAIN;
      if (s_->queued_output() < kOutputLimit) {
        size_t n = std::min(buf.size() - done, kWriteChunk);
        rc = libssh2_channel_write(ch_->raw, reinterpret_cast<const char*>(buf.data() + done), n);
      }
      if (rc > 0) {
        done += static_cast<size_t>(rc);
        continue;
      }
      if (rc < 0 && rc != LIBSSH2_ERROR_EAGAIN) {
        if (s_->dead()) co_return Fail(s_->why());
        co_return Fail(Errorf("ssh: {}", s_->LastError()));
      }
      auto deadline = LoadDeadline(write_deadline_);
      if (Passed(deadline)) co_return Fail(lib::runtime::ErrTimeout());
      auto wait = s_->WaitProgress(deadline);
      auto woke = co_await std::move(wait);
      if (woke == WaitOutcome::kCanceled) co_return Fail(WaitError(woke));
    }
    co_return done;
  }

  std::shared_ptr<Session> s_;
  std::shared_ptr<Channel> ch_;
  net::Address remote_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> eof_asked_{false};
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};
};

// Loops a libssh2 call that answers LIBSSH2_ERROR_EAGAIN until it answers
// something else or the connection ends.
template <typename F>
asio::awaitable<int> Retry(std::shared_ptr<Session> s, F call) {
  for (;;) {
    int rc = call();
    if (rc != LIBSSH2_ERROR_EAGAIN) co_return rc;
    if (s->dead()) co_return rc;
    auto wait = s->WaitProgress(net::kNoDeadline);
    (void)co_await std::move(wait);
  }
}

// The key type named inside an SSH wire encoding.
std::string_view BlobType(std::span<const uint8_t> blob) {
  if (blob.size() < 4) return {};
  size_t n = (size_t{blob[0]} << 24) | (size_t{blob[1]} << 16) | (size_t{blob[2]} << 8) | blob[3];
  if (n > blob.size() - 4) return {};
  return {reinterpret_cast<const char*>(blob.data() + 4), n};
}

asio::awaitable<Status> Authenticate(std::shared_ptr<Session> s, const ClientConfig& config) {
  LIBSSH2_SESSION* raw = s->raw();
  const std::string& user = config.user;
  std::string why;
  if (!config.private_key.empty()) {
    auto login = Retry(s, [&] {
      return libssh2_userauth_publickey_frommemory(raw, user.data(), user.size(), nullptr, 0,
                                                   config.private_key.data(), config.private_key.size(),
                                                   config.private_key_passphrase.c_str());
    });
    int rc = co_await std::move(login);
    if (rc == 0) co_return Status{};
    if (s->dead()) co_return Fail(s->why());
    why = s->LastError();
  }
  if (!config.password.empty()) {
    auto login = Retry(s, [&] {
      return libssh2_userauth_password_ex(raw, user.data(), static_cast<unsigned>(user.size()),
                                          config.password.data(), static_cast<unsigned>(config.password.size()),
                                          nullptr);
    });
    int rc = co_await std::move(login);
    if (rc == 0) co_return Status{};
    if (s->dead()) co_return Fail(s->why());
    why = s->LastError();
  }
  if (config.private_key.empty() && config.password.empty()) {
    // Only the "none" method: the list request is it.
    auto ask = Retry(s, [&] {
      char* list = libssh2_userauth_list(raw, user.data(), static_cast<unsigned>(user.size()));
      if (list != nullptr || libssh2_userauth_authenticated(raw)) return 0;
      return libssh2_session_last_errno(raw);
    });
    (void)co_await std::move(ask);
    if (libssh2_userauth_authenticated(raw)) co_return Status{};
    if (s->dead()) co_return Fail(s->why());
    why = "no authentication method configured";
  }
  co_return Fail(Errorf("ssh: unable to authenticate: {}", why));
}

asio::awaitable<Result<std::shared_ptr<Session>>> RunHandshake(std::shared_ptr<net::Conn> conn,
                                                               ClientConfig config) {
  auto s = std::make_shared<Session>(conn);
  if (s->raw() == nullptr) co_return Fail("ssh: cannot make a session");
  LIBSSH2_SESSION* raw = s->raw();
  if (!config.client_version.empty() && libssh2_session_banner_set(raw, config.client_version.c_str()) != 0) {
    co_return Fail(Errorf("ssh: client version: {}", s->LastError()));
  }
  if (!config.host_key_algorithms.empty()) {
    std::string prefs = fmt::format("{}", fmt::join(config.host_key_algorithms, ","));
    if (libssh2_session_method_pref(raw, LIBSSH2_METHOD_HOSTKEY, prefs.c_str()) != 0) {
      co_return Fail(Errorf("ssh: host key algorithms \"{}\": {}", prefs, s->LastError()));
    }
  }
  s->Start();
  auto fail = [&s](Error err) {
    s->Die(err);
    return Fail(std::move(err));
  };

  auto handshake = Retry(s, [raw] { return libssh2_session_handshake(raw, StandInSocket()); });
  int rc = co_await std::move(handshake);
  if (rc != 0) {
    if (s->dead()) co_return fail(s->why());
    co_return fail(Errorf("ssh: handshake failed: {}", s->LastError()));
  }

  size_t key_len = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(raw, &key_len, &key_type);
  if (key == nullptr) co_return fail(Error::New("ssh: handshake failed: no host key"));
  auto blob = std::span(reinterpret_cast<const uint8_t*>(key), key_len);
  if (config.host_key_check) {
    if (auto st = config.host_key_check(BlobType(blob), blob); !st) co_return fail(st.error());
  }

  auto login = Authenticate(s, config);
  if (auto st = co_await std::move(login); !st) co_return fail(st.error());
  co_return s;
}

// The outcome of one channel open, shared between the task that runs it and
// the caller, who may stop waiting.
struct Opening {
  bool done = false;
  bool abandoned = false;
  std::shared_ptr<Channel> channel;
  Error err;
};

asio::awaitable<void> OpenChannel(std::shared_ptr<Session> s, std::shared_ptr<Opening> op, std::string host,
                                  uint16_t port) {
  while (s->opening && !s->dead()) {
    auto wait = s->WaitProgress(net::kNoDeadline);
    (void)co_await std::move(wait);
  }
  s->opening = true;
  LIBSSH2_CHANNEL* raw = nullptr;
  for (;;) {
    if (s->dead()) {
      op->err = s->why();
      break;
    }
    raw = libssh2_channel_direct_tcpip_ex(s->raw(), host.c_str(), port, "0.0.0.0", 0);
    if (raw != nullptr) break;
    if (libssh2_session_last_errno(s->raw()) != LIBSSH2_ERROR_EAGAIN) {
      op->err = Errorf("ssh: rejected: {}", s->LastError());
      break;
    }
    auto wait = s->WaitProgress(net::kNoDeadline);
    (void)co_await std::move(wait);
  }
  s->opening = false;
  if (raw != nullptr) {
    libssh2_channel_handle_extended_data2(raw, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
    op->channel = std::make_shared<Channel>(Channel{raw});
    if (op->abandoned) lib::runtime::Spawn(s->executor(), FreeChannel(s, op->channel));
  }
  op->done = true;
  s->Notify();
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> WaitChannel(std::shared_ptr<Session> s, Context ctx,
                                                                std::string host, uint16_t port) {
  auto op = std::make_shared<Opening>();
  lib::runtime::Spawn(s->executor(), OpenChannel(s, op, host, port));
  auto wake = ctx.OnCancel([s] { asio::post(s->executor(), [s] { s->Notify(); }); });
  while (!op->done) {
    if (auto err = ctx.Err()) {
      op->abandoned = true;
      co_return Fail(err);
    }
    auto wait = s->WaitProgress(net::kNoDeadline);
    auto woke = co_await std::move(wait);
    if (woke == WaitOutcome::kCanceled && !op->done) {
      op->abandoned = true;
      co_return Fail(lib::runtime::ErrCanceled());
    }
  }
  if (!op->channel) co_return Fail(op->err);
  auto remote = net::Address::IP("tcp", host, port);
  if (!remote.Valid()) remote = net::Address::Domain("tcp", host, port);
  co_return std::make_shared<ChannelConn>(s, op->channel, std::move(remote));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Client>>> Client::Handshake(std::shared_ptr<net::Conn> conn,
                                                                   ClientConfig config) {
  auto ex = conn->Executor();
  auto run = asio::co_spawn(ex, RunHandshake(std::move(conn), std::move(config)), asio::use_awaitable);
  auto session = co_await std::move(run);
  if (!session) co_return Fail(session.error());
  co_return std::shared_ptr<Client>(new Client(std::move(*session)));
}

Client::~Client() { (void)Close(); }

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Client::DialTCP(Context ctx, std::string host,
                                                                   uint16_t port) {
  if (auto err = ctx.Err()) co_return Fail(err);
  auto open = OnSession(session_, WaitChannel(session_, std::move(ctx), std::move(host), port));
  auto conn = co_await std::move(open);
  co_return conn;
}

asio::awaitable<void> Client::Wait() const {
  auto done = session_->done();
  auto wait = done.Wait();
  (void)co_await std::move(wait);
}

bool Client::Alive() const { return !session_->dead(); }

Status Client::Close() {
  asio::post(session_->executor(), [s = session_] { s->Shutdown(); });
  return {};
}

}  // namespace tarvok::transport::ssh
