/*
 * Carries streams as frames over one connection. The receive loop reads a frame, core_ turns it
 * into a Reaction, and Dispatch acts on that; stream data passes through a pipe to the reader.
 * Outgoing frames all go through WriteConn, where one lock keeps their order and the shaper plans
 * the writes. A client calls Run before OpenStream, so that the settings come first. The session
 * owns its streams, while streams and the receive loop hold it weakly, so dropping the session
 * ends everything. mu_ guards the stream map, the die hook and the watchdog.
 */
#include "transport/anytls/session/session.h"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/buffer.h"
#include "common/net/deadline/pipe.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"
#include "transport/anytls/session/preamble.h"

namespace tarvok::transport::anytls::session {

namespace asio = boost::asio;

namespace {

// Limit for writing one control frame; running over it costs the whole session.
constexpr auto kControlWriteTimeout = std::chrono::seconds(5);
// How long the peer may take to answer an open before the session is closed.
constexpr auto kOpenResultTimeout = std::chrono::seconds(3);

std::vector<uint8_t> ControlFrame(uint8_t cmd, uint32_t id, std::string_view payload = {}) {
  std::vector<uint8_t> f;
  AppendFrame(f, cmd, id, payload);
  return f;
}

}  // namespace

Session::Session(std::shared_ptr<net::Conn> conn, bool client, std::shared_ptr<padding::Slot> slot)
    : conn_(std::move(conn)), slot_(std::move(slot)), client_(client), shaper_(client),
      core_(client, *slot_) {}

Session::~Session() {
  // Dropped without Close: nothing else would end the receive loop or the
  // connection.
  (void)Close();
}

std::shared_ptr<Session> Session::NewClient(std::shared_ptr<net::Conn> conn,
                                            std::shared_ptr<padding::Slot> slot) {
  return std::shared_ptr<Session>(new Session(std::move(conn), true, std::move(slot)));
}

std::shared_ptr<Session> Session::NewServer(std::shared_ptr<net::Conn> conn, NewStreamFn on_new,
                                            std::shared_ptr<padding::Slot> slot) {
  auto s = std::shared_ptr<Session>(new Session(std::move(conn), false, std::move(slot)));
  s->on_new_ = std::move(on_new);
  return s;
}

// Set it before the session can close: Close moves the hook out and runs it once, and one set
// later is not called.
void Session::SetDieHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  die_hook_ = std::move(hook);
}

// The two sides differ in when this returns. A server stays in the receive loop until the session
// ends; a client queues its settings, starts the loop in the background and returns at once.
asio::awaitable<void> Session::Run() {
  if (!client_) {
    auto loop = RecvLoop(weak_from_this(), conn_);
    co_await std::move(loop);
    co_return;
  }
  auto scheme = slot_->Load();
  // From here the shaper keeps back what is written until OpenStream releases it, so the settings
  // and the first open frame leave together with the first data.
  shaper_.Hold();
  auto settings = WriteConn(ControlFrame(CmdClientSettings, 0,
                                         ClientSettingsText(scheme ? scheme->Md5 : "")));
  (void)co_await std::move(settings);  // held back: cannot fail
  lib::runtime::Spawn(conn_->Executor(), RunDetached(weak_from_this(), conn_));
}

asio::awaitable<void> Session::RunDetached(std::weak_ptr<Session> weak,
                                           std::shared_ptr<net::Conn> conn) {
  auto loop = RecvLoop(std::move(weak), std::move(conn));
  co_await std::move(loop);
}

asio::awaitable<Status> Session::RecvLoop(std::weak_ptr<Session> weak,
                                          std::shared_ptr<net::Conn> conn) {
  Status end;
  // Each frame is read into a pooled buffer of its own size, returned before
  // the next header: an idle session holds no frame buffer while it waits.
  std::array<uint8_t, kHeaderSize> header;
  for (;;) {
    // The strong pointer is gone before the read below starts. A session dropped during the wait
    // can thus be destroyed, and its Close ends the read.
    if (auto s = weak.lock(); !s || s->IsClosed()) break;
    auto reading = net::ReadFull(*conn, header);
    if (auto st = co_await std::move(reading); !st) {
      end = st;
      break;
    }
    // Bytes 5 and 6 are the payload length, high byte first: 0x01 0x2C gives 300. For a
    // header-only command the field is ignored and no payload is read.
    size_t len = HeaderOnly(header[0]) ? 0 : size_t(header[5]) << 8 | header[6];
    auto frame = common::buf::Buffer::New(kHeaderSize + len);
    (void)frame.Write(std::as_bytes(std::span(header)));
    if (len > 0) {
      auto body = frame.Extend(len);
      auto payload = net::ReadFull(
          *conn, std::span(reinterpret_cast<uint8_t*>(body.data()), body.size()));
      if (auto st = co_await std::move(payload); !st) {
        end = st;
        break;
      }
    }
    auto bytes = frame.Bytes();
    // The span holds exactly one header and its payload, and the code relies on that: std::get
    // throws if the result is not a Frame.
    auto f = std::get<Frame>(
        DecodeFrame(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    // Held through Dispatch, so the session cannot be destroyed halfway. The frame buffer also
    // stays in place until Dispatch has returned.
    auto s = weak.lock();
    if (!s) break;
    auto step = s->Dispatch(f);
    auto st = co_await std::move(step);
    if (!st) {
      end = st;
      break;
    }
    if (s->IsClosed()) break;
  }
  // However the loop ended, the session is closed, which also closes its streams and runs the die
  // hook. On an already closed session this does nothing.
  if (auto s = weak.lock()) (void)s->Close();
  co_return end;
}

// Carries out what core_ decided, in a fixed order: the peer version is published first, then the
// watchdog is stopped, the reply is written, and only then the stream is acted on. A reply that
// cannot be written ends the receive loop through the returned status.
asio::awaitable<Status> Session::Dispatch(const Frame& f) {
  Reaction r = core_.OnFrame(f);
  peer_version_.store(core_.peer_version());
  switch (r.log_level) {
    case Reaction::kDebug: log::Debugln("{}", r.log); break;
    case Reaction::kWarning: log::Warnln("{}", r.log); break;
    case Reaction::kError: log::Errorln("{}", r.log); break;
    case Reaction::kNone: break;
  }
  if (r.cancel_watchdog) CancelWatchdog();
  if (!r.reply.empty()) {
    auto reply = WriteControl(std::move(r.reply));
    if (auto st = co_await std::move(reply); !st) co_return st;
  }
  switch (r.kind) {
    case Reaction::kNothing: break;
    case Reaction::kNewStream: {
      std::shared_ptr<Stream> s;
      {
        std::lock_guard lock(mu_);
        // An open for an id already in use is ignored and the existing stream goes on.
        if (streams_.contains(r.stream)) break;
        s = MakeStream(r.stream);
        streams_.emplace(r.stream, s);
      }
      if (on_new_) {
        // Spawned, not awaited: the handler reads data that only this loop delivers, so waiting
        // for it here would block both.
        lib::runtime::Spawn(conn_->Executor(), on_new_(s));
      } else {
        s->CloseWithError(lib::runtime::ErrClosedPipe());
      }
      break;
    }
    case Reaction::kData:
      // mu_ is not held during the hand-over, which can take as long as the reader does. The loop
      // reads no further frame until then, so unread data does not pile up.
      if (auto s = Find(r.stream)) {
        // Returns once the reader took it all or the stream closed; data
        // for a stream closed meanwhile is dropped.
        auto hand_over = s->pipe_w_->Write(std::as_bytes(r.data));
        (void)co_await std::move(hand_over);
      }
      break;
    case Reaction::kPeerClose:
      // The peer has closed the stream already, so it is removed and closed without sending a
      // close frame back.
      if (auto s = Take(r.stream)) s->CloseLocally();
      break;
    case Reaction::kOpenFailed:
      // The stream stays in the map for now; CloseWithError sends the peer a close frame, and
      // SendClose removes the entry afterwards.
      if (auto s = Find(r.stream)) s->CloseWithError(Error::New(r.text));
      break;
    case Reaction::kEnd:
      Close();
      break;
  }
  co_return Status{};
}

// The lock covers both planning and writing, so frames of different writers are not mixed and the
// shaper sees them in the order they leave. The returned count is the size of the input, whatever
// the shaper adds, splits or holds back.
asio::awaitable<Result<size_t>> Session::WriteConn(std::vector<uint8_t> bytes) {
  size_t n = bytes.size();
  auto locking = conn_lock_.Lock();
  auto lock = co_await std::move(locking);
  if (!lock) co_return Fail(lock.error());
  auto scheme = slot_->Load();
  for (auto& w : shaper_.Plan(std::move(bytes), scheme.get())) {
    auto write = conn_->Write(std::as_bytes(std::span(w)));
    auto wrote = co_await std::move(write);
    if (!wrote) co_return Fail(wrote.error());
  }
  co_return n;
}

asio::awaitable<Status> Session::WriteControl(std::vector<uint8_t> frame) {
  conn_->SetWriteDeadline(net::DeadlineClock::now() + kControlWriteTimeout);
  auto write = WriteConn(std::move(frame));
  auto wrote = co_await std::move(write);
  if (!wrote) {
    // Part of the frame may have gone out, and after that the peer could no longer tell where the
    // next frame starts, so the session is given up.
    Close();
    co_return Fail(wrote.error());
  }
  conn_->SetWriteDeadline(net::kNoDeadline);
  co_return Status{};
}

// Owns the session until the close frame is written. If the write fails, WriteControl has closed
// the session and emptied the map, and the erase finds nothing.
asio::awaitable<void> Session::SendClose(std::shared_ptr<Session> s, uint32_t id) {
  if (s->IsClosed()) co_return;
  auto close = s->WriteControl(ControlFrame(CmdClose, id));
  (void)co_await std::move(close);
  std::lock_guard lock(s->mu_);
  s->streams_.erase(id);
}

asio::awaitable<void> Session::WatchOpenResult(std::shared_ptr<asio::steady_timer> timer,
                                               std::weak_ptr<Session> sess) {
  boost::system::error_code ec;
  auto wait = timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
  // Cancelling the timer sets the error; without one the full three seconds have passed.
  if (ec) co_return;  // answered in time
  if (auto s = sess.lock()) s->Close();
}

void Session::ArmWatchdog() {
  // Shared between the session and the waiting coroutine, so CancelWatchdog can let go of it while
  // the wait is still finishing.
  auto timer = std::make_shared<asio::steady_timer>(conn_->Executor(), kOpenResultTimeout);
  {
    std::lock_guard lock(mu_);
    if (watchdog_) watchdog_->cancel();
    watchdog_ = timer;
  }
  lib::runtime::Spawn(conn_->Executor(), WatchOpenResult(timer, weak_from_this()));
}

void Session::CancelWatchdog() {
  std::lock_guard lock(mu_);
  if (watchdog_) watchdog_->cancel();
  watchdog_.reset();
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::OpenStream() {
  if (IsClosed()) co_return Fail(lib::runtime::ErrClosedPipe());
  uint32_t id = ++stream_id_;
  auto s = MakeStream(id);
  // The first stream has id 1 and is not watched: the client's settings are still held back then,
  // so the server cannot have answered them. The watchdog starts before the open frame is written,
  // so that a quick answer finds it there to cancel.
  if (id >= 2 && PeerVersion() >= 2) ArmWatchdog();
  auto open = WriteControl(ControlFrame(CmdOpen, id));
  if (auto st = co_await std::move(open); !st) co_return Fail(st.error());
  shaper_.Release();  // the next data write carries everything held back
  std::lock_guard lock(mu_);
  // Checked again under mu_. Close sets closed_ before it empties the map under the same lock, so
  // either this check sees the close or the new stream is in the map for Close to find.
  if (IsClosed()) co_return Fail(lib::runtime::ErrClosedPipe());
  streams_.emplace(id, s);
  co_return s;
}

Status Session::Close() {
  // The exchange lets one caller do the work; later callers, among them hooks that call back into
  // Close, get the closed-pipe error. With the flag set first, the stream hooks below already see
  // a closed session and the pool does not take it back.
  if (closed_.exchange(true)) return Fail(lib::runtime::ErrClosedPipe());
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    streams.swap(streams_);
    hook = std::move(die_hook_);
    if (watchdog_) watchdog_->cancel();
    watchdog_.reset();
  }
  // Run outside mu_, because the hooks may call back into the session or the pool. Closing the
  // connection last ends a read still waiting in the receive loop.
  for (auto& [id, s] : streams) s->CloseLocally();
  if (hook) hook();
  return conn_->Close();
}

std::shared_ptr<Stream> Session::MakeStream(uint32_t id) {
  // Needs a shared_ptr that owns the session, so it must not be reached from the constructor or
  // destructor.
  return std::make_shared<Stream>(shared_from_this(), id);
}

std::shared_ptr<Stream> Session::Find(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<Stream> Session::Take(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  auto s = std::move(it->second);
  streams_.erase(it);
  return s;
}

// Refers to the session weakly, since the session owns its streams. The connection is held
// strongly, so the addresses and the executor still work once the session is gone.
Stream::Stream(std::shared_ptr<Session> sess, uint32_t id)
    : sess_(sess), conn_(sess->conn_), id_(id) {
  std::tie(pipe_w_, pipe_r_) = net::deadline::Pipe(conn_->Executor());
}

asio::awaitable<Result<size_t>> Stream::Read(std::span<std::byte> buf) {
  auto read = pipe_r_->Read(buf);
  auto n = co_await std::move(read);
  // Data is passed on before any error is reported. When none comes, the reason the stream was
  // closed replaces the pipe's own result; on an open stream that result, such as a timeout, is
  // returned as it is.
  if (n && *n > 0) co_return n;
  std::lock_guard lock(mu_);
  if (die_err_) co_return Fail(die_err_);
  co_return n;
}

asio::awaitable<Result<size_t>> Stream::Write(std::span<const std::byte> buf) {
  int64_t dl = write_deadline_.load();
  // The deadline is checked only here, before the write starts, and does not interrupt one under
  // way. Zero stands for no deadline.
  if (dl != 0 && net::DeadlineClock::now().time_since_epoch().count() >= dl) {
    co_return Fail(lib::runtime::ErrTimeout());
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(die_err_);
  }
  auto sess = sess_.lock();
  if (!sess) co_return Fail(lib::runtime::ErrClosedPipe());
  std::vector<uint8_t> frames;
  AppendDataFrames(frames, id_,
                   std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
  auto write = sess->WriteConn(std::move(frames));
  auto wrote = co_await std::move(write);
  if (!wrote) co_return Fail(wrote.error());
  co_return buf.size();
}

bool Stream::MarkClosed(Error err) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // The first close wins: its error is what later reads and writes report, and the hook runs
    // once. The hook is called after mu_ is released, as it may reach the pool and the session.
    if (closed_) return false;
    closed_ = true;
    die_err_ = std::move(err);
    hook = std::move(die_hook_);
  }
  pipe_r_->Close();
  if (hook) hook();
  return true;
}

Status Stream::Close() { return CloseWithError(lib::runtime::ErrClosedPipe()); }

Status Stream::CloseWithError(Error err) {
  if (!MarkClosed(std::move(err))) {
    // Already closed, so the caller gets the reason recorded by the first close and no second
    // close frame is sent.
    std::lock_guard lock(mu_);
    return Fail(die_err_);
  }
  auto sess = sess_.lock();
  if (!sess || sess->IsClosed()) return Fail(lib::runtime::ErrClosedPipe());
  // This is not a coroutine and cannot wait for the write, so the close frame is sent in the
  // background. The spawned task keeps the session alive until then.
  lib::runtime::Spawn(conn_->Executor(), Session::SendClose(sess, id_));
  return Status{};
}

// For a peer that closed first or a session that is ending: readers and the hook are told, but
// nothing is sent.
void Stream::CloseLocally() { MarkClosed(lib::runtime::ErrClosed()); }

void Stream::SetDieHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  die_hook_ = std::move(hook);
}

net::Address Stream::LocalAddr() const { return conn_->LocalAddr(); }
net::Address Stream::RemoteAddr() const { return conn_->RemoteAddr(); }
Status Stream::SetReadDeadline(net::Deadline t) { return pipe_r_->SetReadDeadline(t); }
Status Stream::SetWriteDeadline(net::Deadline t) {
  // Kept in the stream and not set on the connection, which all streams of the session share.
  write_deadline_.store(t == net::kNoDeadline ? 0 : t.time_since_epoch().count());
  return Status{};
}
asio::any_io_executor Stream::Executor() const { return conn_->Executor(); }

// Success and failure share reported_, so the first report counts and later ones return without
// sending. The success frame has no payload. A peer below version 2 is sent nothing.
asio::awaitable<Status> Stream::HandshakeSuccess() {
  if (reported_.exchange(true)) co_return Status{};
  auto sess = sess_.lock();
  if (!sess || sess->PeerVersion() < 2) co_return Status{};
  auto write = sess->WriteControl(ControlFrame(CmdOpenResult, id_));
  auto st = co_await std::move(write);
  co_return st;
}

asio::awaitable<Status> Stream::HandshakeFailure(Error err) {
  if (reported_.exchange(true)) co_return Status{};
  auto sess = sess_.lock();
  if (!err || !sess || sess->PeerVersion() < 2) co_return Status{};
  // The text is cut to the payload limit of a single frame.
  std::string text = err.Message().substr(0, kMaxPayload);
  auto write = sess->WriteControl(ControlFrame(CmdOpenResult, id_, text));
  auto st = co_await std::move(write);
  co_return st;
}

}  // namespace tarvok::transport::anytls::session
