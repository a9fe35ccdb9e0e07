// g++ 12 destroys some non-trivial temporaries of a co_await expression
// twice: an aggregate (or a lambda with captures) built inside the awaited
// call, `co_await Take(Holder{Counted{}, 1})`, has its members destroyed one
// time more than they were made. The engine's rule (design.md section 1) is
// to name the awaited operation first,
// `auto taking = Take(Holder{Counted{}, 1}); co_await std::move(taking);`,
// which ends the temporary's life before the suspension. These tests keep
// that form honest and report whether the compiler in use still has the
// fault.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

namespace tarvok::lib::runtime {
namespace {

std::atomic<int> g_alive{0};
std::atomic<int> g_destroyed{0};

// Holds nothing that a second destructor run could free twice, so the
// faulty form can be measured without corrupting memory: only counts.
struct Counted {
  Counted() { ++g_alive; }
  Counted(const Counted&) { ++g_alive; }
  Counted(Counted&&) noexcept { ++g_alive; }
  ~Counted() {
    --g_alive;
    ++g_destroyed;
  }
};

struct Holder {
  Counted counted;
  int value;
};

// Suspends once, so the argument has to live across a real suspension.
boost::asio::awaitable<int> Take(Holder h) {
  (void)h;
  auto ex = co_await boost::asio::this_coro::executor;
  auto yielding = boost::asio::post(ex, boost::asio::use_awaitable);
  co_await std::move(yielding);
  co_return 7;
}

boost::asio::awaitable<int> NamedForm() {
  auto taking = Take(Holder{Counted{}, 1});
  int v = co_await std::move(taking);
  co_return v;
}

boost::asio::awaitable<int> InlineForm() {
  int v = co_await Take(Holder{Counted{}, 1});
  co_return v;
}

// The argument-list form: an awaited value is one argument of a call whose
// other argument is an aggregate temporary, as in
// `Spawn(co_await this_coro::executor, Task(Holder{...}))` or
// `DialTCP(co_await this_coro::executor, addr)`. The rule names the awaited
// value first, so the call is a plain expression with no suspension in it.
boost::asio::awaitable<boost::asio::any_io_executor> ExecutorAfterATurn() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto yielding = boost::asio::post(ex, boost::asio::use_awaitable);
  co_await std::move(yielding);
  co_return ex;
}

int Consume(const boost::asio::any_io_executor& ex, Holder h) { return ex ? h.value + 6 : 0; }

boost::asio::awaitable<int> NamedArgumentForm() {
  auto turning = ExecutorAfterATurn();
  auto ex = co_await std::move(turning);
  int v = Consume(ex, Holder{Counted{}, 1});
  co_return v;
}

boost::asio::awaitable<int> ArgumentListForm() {
  int v = Consume(co_await ExecutorAfterATurn(), Holder{Counted{}, 1});
  co_return v;
}

int RunToEnd(boost::asio::awaitable<int> (*body)()) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, body(), boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(CoAwaitTemporary, NamedOperandDestroysEachTemporaryOnce) {
  g_alive = 0;
  g_destroyed = 0;
  EXPECT_EQ(RunToEnd(&NamedForm), 7);
  EXPECT_EQ(g_alive.load(), 0) << "a temporary was destroyed twice or never";
}

// Measures the inline form and only reports: g++ 12 destroys the member once
// more than it made it (a balance of -1), which is the reason for the rule;
// once it stays balanced on every supported compiler, the rule can go.
TEST(CoAwaitTemporary, InlineOperandIsMeasuredNotRequired) {
  g_alive = 0;
  g_destroyed = 0;
  EXPECT_EQ(RunToEnd(&InlineForm), 7);
  const int balance = g_alive.load();
  RecordProperty("inline_form_balance", balance);
  if (balance != 0) {
    GTEST_LOG_(INFO) << "this compiler destroys a co_await aggregate temporary "
                     << -balance << " extra time(s); keep co_await operands named";
  }
}

TEST(CoAwaitTemporary, NamedValueThenCallDestroysEachTemporaryOnce) {
  g_alive = 0;
  g_destroyed = 0;
  EXPECT_EQ(RunToEnd(&NamedArgumentForm), 7);
  EXPECT_EQ(g_alive.load(), 0) << "a temporary was destroyed twice or never";
}

// Measured and reported like the inline form: the reason for naming the
// awaited value before the call.
TEST(CoAwaitTemporary, ArgumentListFormIsMeasuredNotRequired) {
  g_alive = 0;
  g_destroyed = 0;
  EXPECT_EQ(RunToEnd(&ArgumentListForm), 7);
  const int balance = g_alive.load();
  RecordProperty("argument_list_form_balance", balance);
  if (balance != 0) {
    GTEST_LOG_(INFO) << "this compiler destroys an aggregate temporary beside a co_await argument "
                     << -balance << " extra time(s); name the awaited value first";
  }
}

}  // namespace
}  // namespace tarvok::lib::runtime
