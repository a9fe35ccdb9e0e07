// The NTP service that keeps the engine clock (common/clock/clock.h) in step with a
// server: it queries at start and then every interval, stores the offset,
// and can also set the system clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/runtime/context.h"
#include "ntp/ntp/sntp.h"

namespace tarvok::ntp::ntp {

// Sets the system clock (seconds and microseconds since the Unix epoch).
using ClockSetter = std::function<Status(int64_t sec, int64_t usec)>;
// clock_settime(CLOCK_REALTIME); needs the right to set the time.
Status SetSystemTime(int64_t sec, int64_t usec);

class Service : public std::enable_shared_from_this<Service> {
 public:
  struct Options {
    std::string server;  // host, colon, port
    std::shared_ptr<Dialer> dialer;
    std::chrono::nanoseconds interval{0};
    bool sync_system_time = false;
    ClockSetter set_clock = SetSystemTime;
    std::chrono::nanoseconds exchange_timeout = std::chrono::seconds(5);
  };
  explicit Service(Options opts);

  // Logs "NTP service start, ..." and starts the task: one synchronisation
  // at once, then one per interval, until Stop.
  void Start();
  // Logs "NTP service stop" and ends the task. The engine clock falls back
  // to the system time unless a newer service has taken over.
  void Stop();

  // Up to three exchanges; logs the offset and stores it. Exposed for
  // tests; the task calls it.
  boost::asio::awaitable<Status> Sync();

 private:
  static boost::asio::awaitable<void> Run(std::shared_ptr<Service> self);

  Options opts_;
  lib::runtime::Context ctx_;
  lib::runtime::CancelFunc cancel_;
  uint64_t id_;
  // Only the service's task touches it after Start.
  bool sync_system_time_;
};

// Stops the service in the slot and, when server is not empty and interval
// is positive, starts a new one that dials through the proxy of that name
// ("" dials directly with the engine's dialer).
void ReCreateNTPService(std::string server, int interval_minutes, std::string dialer_proxy,
                        bool write_to_system);

namespace detail {
// The same with the service's parts given (tests).
void ReCreateNTPService(Service::Options opts);
}  // namespace detail

}  // namespace tarvok::ntp::ntp
