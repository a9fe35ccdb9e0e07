/*
 * Hands out streams over pooled sessions. CreateStream takes an idle session or dials a new one,
 * opens a stream on it and hooks the stream's end so that the session goes back to the idle list.
 * sessions_ holds idle and busy sessions alike, while idle_ holds just those free for reuse, and
 * each map has its own mutex. A session's die hook removes it from both maps, so no session may be
 * closed while either mutex is held. A detached routine, holding the pool weakly, runs the
 * periodic clean-up.
 */
#include "transport/anytls/session/pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/runtime.h"

namespace tarvok::transport::anytls::session {

namespace asio = boost::asio;

namespace {

// Not a plain lower bound: 3 s becomes 30 s, while 6 s stays 6 s.
std::chrono::nanoseconds AtLeast(std::chrono::nanoseconds d) {
  return d <= std::chrono::seconds(5) ? std::chrono::seconds(30) : d;
}

}  // namespace

Client::Client(asio::any_io_executor ex, DialOutFunc dial, std::shared_ptr<padding::Slot> slot,
               PoolOptions options)
    : ex_(std::move(ex)), dial_(std::move(dial)), slot_(std::move(slot)),
      check_interval_(AtLeast(options.check_interval)),
      idle_timeout_(AtLeast(options.idle_timeout)), min_idle_(options.min_idle),
      cleanup_timer_(std::make_shared<asio::steady_timer>(ex_)) {}

// A pool dropped without Close still closes its sessions (their own
// destructors would, once the maps let go of them) and stops its clean-up.
Client::~Client() { (void)Close(); }

std::shared_ptr<Client> Client::New(asio::any_io_executor ex, DialOutFunc dial,
                                    std::shared_ptr<padding::Slot> slot, PoolOptions options) {
  auto c = std::shared_ptr<Client>(new Client(ex, std::move(dial), std::move(slot), options));
  // Spawned here and not in the constructor, because a weak pointer to the pool exists only once a
  // shared_ptr owns it. The routine also shares the timer, which therefore outlives the pool if a
  // wait is still pending.
  lib::runtime::Spawn(ex, CleanupRoutine(c, c->cleanup_timer_, c->check_interval_));
  return c;
}

asio::awaitable<void> Client::CleanupRoutine(std::weak_ptr<Client> pool,
                                             std::shared_ptr<asio::steady_timer> t,
                                             std::chrono::nanoseconds interval) {
  while (true) {
    t->expires_after(interval);
    boost::system::error_code ec;
    auto tick = t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(tick);
    // The wait's error is not looked at: a cancelled wait wakes the routine like an expired one,
    // and the pool's state decides what follows. The strong pointer lasts for one pass, so the
    // routine does not keep the pool alive while it sleeps.
    auto p = pool.lock();
    if (!p) co_return;
    p->IdleCleanup(net::DeadlineClock::now());
    if (p->closed_.load()) co_return;
  }
}

std::shared_ptr<Session> Client::TakeIdle() {
  std::lock_guard lock(idle_mu_);
  if (idle_.empty()) return nullptr;
  // Keys are ~seq, so the largest seq sorts first: of sessions 1, 2 and 3, begin() is 3. Newest
  // therefore means created last, not used last.
  auto s = std::move(idle_.begin()->second);
  idle_.erase(idle_.begin());
  return s;
}

void Client::ReturnIdle(const std::shared_ptr<Session>& s) {
  if (s->IsClosed()) return;
  if (closed_.load()) {
    s->Close();
    return;
  }
  std::lock_guard lock(idle_mu_);
  s->idle_since = net::DeadlineClock::now();
  idle_.insert_or_assign(~s->seq, s);
}

asio::awaitable<Result<std::shared_ptr<Session>>> Client::CreateSession(Context ctx) {
  auto dial = dial_(ctx);
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(Errorf("failed to create session: {}", conn.error()));
  auto s = Session::NewClient(*conn, slot_);
  s->seq = ++session_counter_;
  // The hook holds the pool weakly and the session by number. Strong pointers would form a cycle,
  // as the pool owns the session and the session owns its hook.
  std::weak_ptr<Client> weak = weak_from_this();
  uint64_t seq = s->seq;
  s->SetDieHook([weak, seq] {
    auto p = weak.lock();
    if (!p) return;
    {
      std::lock_guard lock(p->idle_mu_);
      p->idle_.erase(~seq);
    }
    std::lock_guard lock(p->sessions_mu_);
    p->sessions_.erase(seq);
  });
  {
    std::lock_guard lock(sessions_mu_);
    sessions_.emplace(seq, s);
  }
  auto run = s->Run();
  co_await std::move(run);
  co_return s;
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Client::CreateStream(Context ctx) {
  // Runs at most twice: a second round needs a reused session whose open failed in the first. A
  // failed dial or a failed open on a new session is returned at once.
  for (int attempt = 0;; ++attempt) {
    if (closed_.load()) co_return Fail(lib::runtime::ErrClosedPipe());
    auto s = TakeIdle();
    bool reused = s != nullptr;
    if (!s) {
      auto creating = CreateSession(ctx);
      auto made = co_await std::move(creating);
      if (!made) co_return Fail(made.error());
      s = *made;
    }
    auto opening = s->OpenStream();
    auto stream = co_await std::move(opening);
    if (!stream) {
      s->Close();
      // An idle session that died meanwhile: found closed (the closed-pipe
      // error), or its connection failed the open frame before the receive
      // loop noticed. Either way nothing was sent on a stream, so one more
      // try on another idle or a new session is safe.
      if (reused && attempt == 0) continue;
      co_return Fail(Errorf("failed to create stream: {}", stream.error()));
    }
    std::weak_ptr<Client> weak = weak_from_this();
    std::weak_ptr<Session> weak_session = s;
    (*stream)->SetDieHook([weak, weak_session] {
      auto p = weak.lock();
      auto sess = weak_session.lock();
      if (!sess) return;
      // With the pool gone nobody can reuse the session, so the end of its stream ends it too.
      if (!p) {
        sess->Close();
        return;
      }
      p->ReturnIdle(sess);
    });
    co_return *stream;
  }
}

void Client::IdleCleanup(net::Deadline now) {
  auto expiry = now - idle_timeout_;
  std::vector<std::shared_ptr<Session>> to_close;
  {
    std::lock_guard lock(idle_mu_);
    int kept = 0;
    for (auto it = idle_.begin(); it != idle_.end();) {
      // Newest first, so the minimum is filled by the newest sessions. With a 60 s timeout,
      // min_idle 1 and two sessions idle since 0 s, a pass at 120 s has expiry 60 s: the newer is
      // kept and its idle time restarts at 120 s, the older is closed.
      if (it->second->idle_since >= expiry) {
        ++kept;
        ++it;
      } else if (kept < min_idle_) {
        it->second->idle_since = now;
        ++kept;
        ++it;
      } else {
        to_close.push_back(std::move(it->second));
        it = idle_.erase(it);
      }
    }
  }
  // Closed after the lock is released, because each die hook locks idle_mu_ again.
  for (auto& s : to_close) s->Close();
}

Status Client::Close() {
  // Set before the sessions close, so that a stream ending from now on does not put its session
  // back in the idle list.
  closed_.store(true);
  // The cancel runs on the timer's own executor, since a timer must not be used from two threads
  // at once. The handler owns the timer and not the pool, because this also runs from the
  // destructor.
  asio::post(ex_, [t = cleanup_timer_] { t->cancel(); });
  std::map<uint64_t, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(sessions_mu_);
    // The map is emptied first: the die hooks lock sessions_mu_ and erase from sessions_, which
    // would deadlock or upset the loop below. A second Close finds nothing left to do.
    sessions.swap(sessions_);
  }
  for (auto& [seq, s] : sessions) s->Close();
  return Status{};
}

size_t Client::IdleCount() const {
  std::lock_guard lock(idle_mu_);
  return idle_.size();
}

size_t Client::SessionCount() const {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

}  // namespace tarvok::transport::anytls::session
