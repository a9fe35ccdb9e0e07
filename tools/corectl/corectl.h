// The user-interface side of core's control channel: listen where core will
// dial, start core with that port or path, exchange JSON lines with it.
// Blocking calls with time-outs, for people (the corectl command) and for
// tests that drive core end to end.
//
//   auto ui = UiListener::ListenTCP();                 // 127.0.0.1, free port
//   auto core = CoreProcess::Start(path, {ui->Argument()}, {});
//   auto conn = ui->Accept(10s);
//   conn->SendAction("1", "getIsInit", nullptr);
//   auto line = conn->ReadLine(5s);                    // one reply or event
#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/runtime/error.h"

namespace tarvok::tools::corectl {

using lib::runtime::Result;
using lib::runtime::Status;
using Millis = std::chrono::milliseconds;

// One accepted control connection.
class UiConn {
 public:
  explicit UiConn(int fd) : fd_(fd) {}
  UiConn(UiConn&& other) noexcept;
  UiConn& operator=(UiConn&& other) noexcept;
  ~UiConn();

  // Writes text, adding a line feed when it has none.
  Status SendLine(std::string_view text);
  // Writes {"id":id,"method":method,"data":data} as one line.
  Status SendAction(std::string_view id, std::string_view method, const boost::json::value& data);
  // The next line without its line feed. Fails with ErrTimeout() when none
  // is complete within timeout and with ErrEOF() once core closed its side.
  Result<std::string> ReadLine(Millis timeout);
  // Reads lines until one carries this id (replies only, not events), handing
  // every other line to on_other. Fails like ReadLine.
  template <typename F>
  Result<std::string> ReadReply(std::string_view id, Millis timeout, F&& on_other);
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// Listens on 127.0.0.1 or on a Unix-domain socket.
class UiListener {
 public:
  // port 0 picks a free port.
  static Result<UiListener> ListenTCP(uint16_t port = 0);
  // Removes a stale socket file at path first; the file is removed again by
  // the destructor.
  static Result<UiListener> ListenUnix(std::string path);
  UiListener(UiListener&& other) noexcept;
  UiListener& operator=(UiListener&&) = delete;
  ~UiListener();

  // What core is given as its argument: the port number or the path.
  std::string Argument() const { return argument_; }
  Result<UiConn> Accept(Millis timeout);

 private:
  UiListener(int fd, std::string argument, std::string unix_path)
      : fd_(fd), argument_(std::move(argument)), unix_path_(std::move(unix_path)) {}
  int fd_ = -1;
  std::string argument_;
  std::string unix_path_;
};

// A started core process.
class CoreProcess {
 public:
  struct Output {
    std::string stdout_path;  // empty: inherited
    std::string stderr_path;
  };
  static Result<CoreProcess> Start(std::string core_path, std::vector<std::string> args,
                                   Output output);
  CoreProcess(CoreProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
    other.pid_ = -1;
  }
  CoreProcess& operator=(CoreProcess&&) = delete;
  // Kills a process that is still running.
  ~CoreProcess();

  // The exit status (128 + signal for a killed process), or nullopt while it
  // still runs after timeout.
  std::optional<int> Wait(Millis timeout);
  void Kill();
  pid_t pid() const { return pid_; }

 private:
  explicit CoreProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The "id" of a reply line, or nullopt for events ("id" "") and lines that
// are not JSON objects.
std::optional<std::string> ReplyId(std::string_view line);

template <typename F>
Result<std::string> UiConn::ReadReply(std::string_view id, Millis timeout, F&& on_other) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = Millis(0);
    auto line = ReadLine(left);
    if (!line) return line;
    auto got = ReplyId(*line);
    if (got && *got == id) return line;
    on_other(*line);
  }
}

}  // namespace tarvok::tools::corectl
