#include "lib/runtime/context.h"

#include <atomic>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/runtime.h"
#include "lib/runtime/wait_queue.h"

namespace tarvok::lib::runtime {

namespace asio = boost::asio;
using Clock = Context::Clock;

namespace detail {

struct ContextNode {
  virtual ~ContextNode() = default;
  std::shared_ptr<ContextNode> parent;
  // The nearest node that can be cancelled: this one or an ancestor, kept
  // alive through `parent`. Null when nothing above can cancel.
  CancelNode* cancel = nullptr;
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

struct DeadlineTimer {
  explicit DeadlineTimer(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

struct CancelNode final : ContextNode {
  // Forwards the parent's cancellation. Holds raw pointers: the parent is
  // kept alive by `parent`, this node destroys the link before anything else.
  struct ParentLink {
    CancelNode* self;
    const CancelNode* from;
    void operator()() const noexcept { self->Cancel(from->cause, true); }
  };

  ~CancelNode() override {
    link.reset();
    if (!claimed.load(std::memory_order_acquire)) StopTimer();
  }

  Error Err() const {
    if (!source.stop_requested()) return Error();
    return cause;
  }

  // The first caller wins; `cause` is written before request_stop publishes
  // it. A cancellation that arrives through the parent link must not touch
  // the link (it may be running inside it while the node is being
  // destroyed); every other caller holds a strong reference.
  void Cancel(Error e, bool from_parent) {
    if (claimed.exchange(true, std::memory_order_acq_rel)) return;
    cause = e ? std::move(e) : ErrCanceled();
    source.request_stop();
    if (!from_parent) link.reset();
    StopTimer();
  }

  void StopTimer() {
    if (!timer) return;
    asio::dispatch(timer->timer.get_executor(), [t = timer] { t->timer.cancel(); });
  }

  void LinkTo(const Context& parent, CancelNode* parent_cancel) {
    (void)parent;
    if (!parent_cancel) return;
    link.emplace(parent_cancel->source.get_token(), ParentLink{this, parent_cancel});
  }

  std::stop_source source;
  std::atomic<bool> claimed{false};
  Error cause;
  std::shared_ptr<DeadlineTimer> timer;
  std::optional<std::stop_callback<ParentLink>> link;
};

struct ContextAccess {
  static const std::shared_ptr<ContextNode>& Node(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<ContextNode> n) { return Context(std::move(n)); }
  static CancelFunc MakeCancel(std::shared_ptr<CancelNode> n) { return CancelFunc(std::move(n)); }
};

namespace {

CancelNode* CancelOf(const Context& c) {
  const auto& n = ContextAccess::Node(c);
  return n ? n->cancel : nullptr;
}

std::shared_ptr<CancelNode> NewCancelNode(const Context& parent) {
  auto node = std::make_shared<CancelNode>();
  node->parent = ContextAccess::Node(parent);
  node->cancel = node.get();
  node->deadline = parent.Deadline();
  return node;
}

struct DoneOwner final : WaitOwner {
  WaitList list;
};

asio::awaitable<void> WaitDone(Context ctx) {
  if (ctx.Err()) co_return;
  auto owner = std::make_shared<DoneOwner>();
  auto waiting = Suspend(owner, ctx, [&owner](Waiter& w) { owner->list.PushBack(&w); });
  co_await std::move(waiting);
}

// Connects a context to the cancellation slot of one spawned operation. Only
// touched on `ex` except for `cancelled`.
struct Bridge {
  explicit Bridge(asio::any_io_executor e) : ex(std::move(e)) {}
  void Emit(asio::cancellation_type_t type) {
    if (!done) signal.emit(type);
  }
  asio::any_io_executor ex;
  asio::cancellation_signal signal;
  std::atomic<bool> cancelled{false};
  bool done = false;
};

asio::awaitable<void> Guarded(std::shared_ptr<Bridge> b, asio::awaitable<void> op) {
  // Cancellation is reported by the operation's own result, not by throwing
  // at the next suspension.
  auto report_cancel = asio::this_coro::throw_if_cancelled(false);
  co_await std::move(report_cancel);

  // A cancellation that arrived before the operation registered with the slot
  // would be lost; repeat it once the operation is under way (the posted
  // emit runs after op has started on this executor).
  if (b->cancelled.load(std::memory_order_acquire)) {
    asio::post(b->ex, [b] { b->Emit(asio::cancellation_type::terminal); });
  }
  co_await std::move(op);
}

}  // namespace

asio::awaitable<void> RunUnderErased(Context ctx, asio::awaitable<void> op) {
  if (!ctx.CanCancel()) {
    co_await std::move(op);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto b = std::make_shared<Bridge>(ex);
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer_slot = outer.slot();
  if (outer_slot.is_connected()) {
    outer_slot.assign([b](asio::cancellation_type_t type) { b->Emit(type); });
  }
  CancelRegistration reg = ctx.OnCancel([b] {
    b->cancelled.store(true, std::memory_order_release);
    asio::post(b->ex, [b] { b->Emit(asio::cancellation_type::terminal); });
  });
  std::exception_ptr failure;
  try {
    auto guarded = asio::co_spawn(ex, Guarded(b, std::move(op)),
                                  asio::bind_cancellation_slot(b->signal.slot(), asio::use_awaitable));
    co_await std::move(guarded);
  } catch (...) {
    failure = std::current_exception();
  }
  b->done = true;
  b->signal.slot().clear();
  if (outer_slot.is_connected()) outer_slot.clear();
  reg.Reset();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

using detail::ContextAccess;

Error Context::Err() const {
  auto* c = detail::CancelOf(*this);
  return c ? c->Err() : Error();
}

bool Context::CanCancel() const { return detail::CancelOf(*this) != nullptr; }

std::optional<Clock::time_point> Context::Deadline() const {
  return node_ ? node_->deadline : std::nullopt;
}

const void* Context::FindValue(const void* key) const {
  for (const detail::ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

std::stop_token Context::Token() const {
  auto* c = detail::CancelOf(*this);
  return c ? c->source.get_token() : std::stop_token();
}

asio::awaitable<void> Context::Done() const { return detail::WaitDone(*this); }

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  std::stop_token token = Token();
  if (token.stop_possible()) {
    reg.cb_ = std::make_unique<std::stop_callback<std::function<void()>>>(std::move(token),
                                                                         std::move(fn));
  }
  return reg;
}

void CancelFunc::operator()(Error cause) const {
  if (node_) node_->Cancel(std::move(cause), false);
}

std::pair<Context, CancelFunc> WithCancel(Context parent) {
  auto node = detail::NewCancelNode(parent);
  node->LinkTo(parent, detail::CancelOf(parent));
  return {ContextAccess::Make(node), ContextAccess::MakeCancel(node)};
}

std::pair<Context, CancelFunc> WithDeadline(Context parent, Clock::time_point deadline) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(std::move(parent));
  auto node = detail::NewCancelNode(parent);
  node->deadline = deadline;
  auto* parent_cancel = detail::CancelOf(parent);
  if (deadline <= Clock::now()) {
    node->LinkTo(parent, parent_cancel);
    node->Cancel(ErrDeadlineExceeded(), false);
    return {ContextAccess::Make(node), ContextAccess::MakeCancel(node)};
  }
  auto ex = detail::DefaultTimerExecutor();
  // The timer exists before the link can fire, so a cancellation from the
  // parent always finds it; it is armed afterwards on its own thread, where
  // any cancel is serialised with the arming.
  node->timer = std::make_shared<detail::DeadlineTimer>(ex);
  node->LinkTo(parent, parent_cancel);
  std::weak_ptr<detail::CancelNode> weak = node;
  asio::dispatch(ex, [t = node->timer, weak, deadline] {
    auto n = weak.lock();
    if (!n || n->claimed.load(std::memory_order_acquire)) return;
    t->timer.expires_at(deadline);
    t->timer.async_wait([t, weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto n = weak.lock()) n->Cancel(ErrDeadlineExceeded(), false);
    });
  });
  return {ContextAccess::Make(node), ContextAccess::MakeCancel(node)};
}

std::pair<Context, CancelFunc> WithTimeout(Context parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(std::move(parent),
                      Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

Context ContextWithValueErased(Context parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = ContextAccess::Node(parent);
  node->cancel = detail::CancelOf(parent);
  node->deadline = parent.Deadline();
  node->key = key;
  node->value = std::move(value);
  return ContextAccess::Make(std::move(node));
}

asio::awaitable<Status> Sleep(Context ctx, std::chrono::nanoseconds d) {
  if (auto e = ctx.Err()) co_return Fail(e);
  if (d <= std::chrono::nanoseconds::zero()) co_return Status();
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(
      ex, std::chrono::duration_cast<asio::steady_timer::duration>(d));
  // Timers are not thread-safe: the cancel goes through the timer's executor.
  CancelRegistration reg =
      ctx.OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  auto waiting = timer->async_wait(asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(waiting);
  reg.Reset();
  if (!ec) co_return Status();
  if (auto e = ctx.Err()) co_return Fail(e);
  co_return Fail(ErrCanceled());
}

asio::awaitable<Status> Sleep(std::chrono::nanoseconds d) { return Sleep(Context(), d); }

}  // namespace tarvok::lib::runtime
