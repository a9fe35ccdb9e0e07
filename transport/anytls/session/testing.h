// Test support for the session layer: a slot with the built-in scheme, a
// stream handler that confirms and echoes, and a server session runner.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/net/testing.h"
#include "transport/anytls/session/session.h"

namespace tarvok::transport::anytls::session::testing {

inline std::shared_ptr<padding::Slot> DefaultSlot() {
  auto slot = std::make_shared<padding::Slot>();
  padding::UpdatePaddingScheme(padding::kDefaultScheme, *slot);
  return slot;
}

// Polls cond for up to `bound` (two seconds unless given).
inline void WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds bound = std::chrono::milliseconds(2000)) {
  for (int64_t i = 0; i < bound.count() / 10 && !cond(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Server tasks still running, for tests that must wait for them to end
// before their workers go.
inline std::atomic<int> live_tasks{0};

// Confirms the stream and sends back what arrives on it (the destination
// first).
inline boost::asio::awaitable<void> EchoStream(std::shared_ptr<Stream> s) {
  ++live_tasks;
  auto confirm = s->HandshakeSuccess();
  (void)co_await std::move(confirm);
  auto echo = common::net::testing::EchoConn(s);
  co_await std::move(echo);
  --live_tasks;
}

// Runs a server session to its end; count it in live_tasks before spawning.
inline boost::asio::awaitable<void> ServeSession(std::shared_ptr<Session> s) {
  auto run = s->Run();
  co_await std::move(run);
  --live_tasks;
}

}  // namespace tarvok::transport::anytls::session::testing
