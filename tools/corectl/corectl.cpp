#include "tools/corectl/corectl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

extern char** environ;

namespace tarvok::tools::corectl {
namespace json = boost::json;
using lib::runtime::Error;
using lib::runtime::Fail;

namespace {

Error Errno(std::string_view what) {
  int err = errno;
  return Error::Wrap(fmt::format("{}: {}", what, std::strerror(err)), Error::FromErrno(err));
}

int Remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Waits until fd is readable; false on time-out. EINTR ends the wait early
// (a person pressing Ctrl-C) and counts as a time-out.
Result<bool> PollIn(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, Remaining(deadline));
  if (n < 0) {
    if (errno == EINTR) return false;
    return Fail(Errno("poll"));
  }
  return n > 0;
}

}  // namespace

UiConn::UiConn(UiConn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

UiConn& UiConn::operator=(UiConn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

UiConn::~UiConn() { Close(); }

void UiConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status UiConn::SendLine(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write"));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Status UiConn::SendAction(std::string_view id, std::string_view method, const json::value& data) {
  json::object obj;
  obj.emplace("id", id);
  obj.emplace("method", method);
  obj.emplace("data", data);
  return SendLine(json::serialize(obj));
}

Result<std::string> UiConn::ReadLine(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto ready = PollIn(fd_, deadline);
    if (!ready) return Fail(ready.error());
    if (!*ready) return Fail(lib::runtime::ErrTimeout());
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return Fail(lib::runtime::ErrEOF());
      return Fail(Errno("read"));
    }
    if (n == 0) return Fail(lib::runtime::ErrEOF());
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

Result<UiListener> UiListener::ListenTCP(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("socket"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 || ::listen(fd, 16) < 0) {
    auto err = Errno(fmt::format("listen tcp 127.0.0.1:{}", port));
    ::close(fd);
    return Fail(err);
  }
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return UiListener(fd, std::to_string(ntohs(sa.sin_port)), "");
}

Result<UiListener> UiListener::ListenUnix(std::string path) {
  sockaddr_un sa{};
  if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
    return Fail(fmt::format("listen unix {}: path too long", path));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("socket"));
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 || ::listen(fd, 16) < 0) {
    auto err = Errno(fmt::format("listen unix {}", path));
    ::close(fd);
    return Fail(err);
  }
  return UiListener(fd, path, path);
}

UiListener::UiListener(UiListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      argument_(std::move(other.argument_)),
      unix_path_(std::exchange(other.unix_path_, std::string())) {}

UiListener::~UiListener() {
  if (fd_ >= 0) ::close(fd_);
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

Result<UiConn> UiListener::Accept(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto ready = PollIn(fd_, deadline);
    if (!ready) return Fail(ready.error());
    if (!*ready) return Fail(lib::runtime::ErrTimeout());
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Errno("accept"));
    }
    return UiConn(fd);
  }
}

Result<CoreProcess> CoreProcess::Start(std::string core_path, std::vector<std::string> args,
                                       Output output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.stdout_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!output.stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, output.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // A process group of its own: Ctrl-C reaches only us, and core ends the
  // way it should, when we close the control channel.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  argv.push_back(core_path.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, core_path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Fail(fmt::format("start {}: {}", core_path, std::strerror(rc)));
  }
  return CoreProcess(pid);
}

CoreProcess::~CoreProcess() {
  if (pid_ > 0 && !status_) {
    Kill();
    Wait(Millis(10000));
  }
}

std::optional<int> CoreProcess::Wait(Millis timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Millis(5));
  }
}

void CoreProcess::Kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

std::optional<std::string> ReplyId(std::string_view line) {
  json::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& obj = v.get_object();
  auto method = obj.find("method");
  if (method != obj.end() && method->value().is_string() && method->value().get_string() == "message") {
    return std::nullopt;
  }
  auto id = obj.find("id");
  if (id == obj.end() || !id->value().is_string()) return std::nullopt;
  return std::string(id->value().get_string());
}

}  // namespace tarvok::tools::corectl
