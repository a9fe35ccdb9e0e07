// Support for tests that run real programs beside the engine: free loopback
// ports, waiting for a program's port, child processes stopped by their own
// process id, temporary directories, bounded shell commands. Test-only.
//
//   testutil::TempDir dir("socks-peer");
//   uint16_t port = testutil::FreeTCPPort();
//   testutil::PeerProcess p({"microsocks", "-p", std::to_string(port)}, dir.File("m.log"));
//   ASSERT_TRUE(p.WaitForTCPPort(port)) << p.Log();
//   ...                                    // p stops its process group when it goes
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok::common::testutil {

using namespace std::chrono_literals;

// A port on 127.0.0.1 that was free a moment ago, never one handed out
// before in this process, and drawn from outside the kernel's own local
// range, so that no port-0 bind or outgoing connection of another test takes
// it meanwhile.
uint16_t FreeTCPPort();
uint16_t FreeUDPPort();
// The same for TCP and UDP alike, for servers that listen on both; 0 when
// none was found in a few hundred tries.
uint16_t FreeTCPAndUDPPort();
// Whether something accepts TCP connections on host:port (IPv4 literal).
bool TCPPortOpen(uint16_t port, const char* host = "127.0.0.1");
// Whether a UDP socket is bound to 127.0.0.1:port, read from the kernel's
// socket table (binding the port to find out would race the program that
// is about to bind it).
bool UDPPortBound(uint16_t port);
// Polls cond every step until it holds (true) or bound has passed (false).
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound,
               std::chrono::milliseconds step = 10ms);

// The executable name resolves to on PATH or in /usr/sbin and /sbin (where
// daemons live); empty when there is none.
std::string FindProgram(std::string_view name);

// A headless chromium command that reaches out to nothing of its own
// accord: no background services, no first-run pages, a fresh profile in
// `profile`. `head` runs up to chromium's headless mode (a `timeout`
// wrapper, the program, the mode); `tail` holds the test's own flags and
// ends with the page. Chromium will not start as root with its sandbox on,
// so only a root run turns the sandbox off; anyone else's run keeps it.
std::vector<std::string> QuietChromium(std::vector<std::string> head,
                                       const std::filesystem::path& profile,
                                       const std::vector<std::string>& tail);
bool IsRoot();

std::string ReadFile(const std::filesystem::path& p);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "peer");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path File(std::string_view name) const { return path_ / name; }
  // Writes text to the named file and returns its path.
  std::filesystem::path Write(std::string_view name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

// A program started in a process group of its own (daemons such as danted
// fork helpers), stdin from /dev/null, stdout and stderr into a log file.
// The destructor stops the group: SIGTERM, then SIGKILL after 5 s.
class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> argv, std::filesystem::path log);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool Started() const { return pid_ > 0 || status_.has_value(); }
  pid_t Pid() const { return pid_; }
  std::string Log() const { return ReadFile(log_); }

  // The wait status once the program has ended within bound; nothing while
  // it still runs.
  std::optional<int> Wait(std::chrono::milliseconds bound);
  // Waits (bounded) for the port to accept connections; false at once when
  // the program ends first.
  bool WaitForTCPPort(uint16_t port, std::chrono::milliseconds bound = 10s,
                      const char* host = "127.0.0.1");
  bool WaitForUDPPort(uint16_t port, std::chrono::milliseconds bound = 10s);
  void Stop();

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct CommandResult {
  int exit_code = -1;  // -1: did not end normally within the bound
  std::string output;  // what Capture says
};
// What a command's output holds: both streams, or standard output alone
// (standard error then goes where the test's own goes).
enum class Capture { kStdoutAndStderr, kStdout };
// Runs argv to completion (killed after bound) with its output collected.
CommandResult RunCommand(std::vector<std::string> argv, std::chrono::milliseconds bound = 30s,
                         Capture capture = Capture::kStdoutAndStderr);
// The same through /bin/sh -c.
CommandResult RunShell(const std::string& command, std::chrono::milliseconds bound = 30s);

// Builds the Go program src (a path) offline in GOPATH mode against Debian's
// Go library packages, once per name and run, into a temporary directory,
// with the build cache beside the test executable. path is empty when
// there is no Go toolchain or the build failed (error: its output).
struct GoPeer {
  std::string path;
  std::string error;
};
const GoPeer& BuildGoPeer(const std::string& name, const std::string& src);

}  // namespace tarvok::common::testutil
