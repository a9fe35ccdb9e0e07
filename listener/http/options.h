// The limits of the HTTP front end's forwarding client, one place with the
// defaults. Tests shorten the timers; nothing else changes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarvok::listener::http {

struct ForwardOptions {
  // An idle upstream connection is closed after this long.
  std::chrono::milliseconds idle_timeout{90'000};
  // How long a request that expects "100 Continue" waits for the origin's
  // interim answer before its body is sent anyway.
  std::chrono::milliseconds continue_timeout{1'000};
  // Idle upstream connections kept per client connection.
  size_t max_idle = 100;
  // A body the front end refuses (407, 403, 400, ...) is read and thrown
  // away up to this size so the connection can go on; a larger one ends
  // the connection after the answer.
  uint64_t discard_limit = 256 * 1024;
};

// Read once per client connection.
ForwardOptions CurrentForwardOptions();
void SetForwardOptionsForTesting(const ForwardOptions& options);

}  // namespace tarvok::listener::http
