/*
 * Makes and enters network namespaces by two routes. Programs go through the ip tool, which
 * Command() puts in front of their arguments, while code of the test itself runs on a short-lived
 * thread that joins the namespace. The namespace's name links both routes and is what the
 * destructor deletes.
 */
#include "common/testutil/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tarvok::common::testutil {

std::unique_ptr<NetNamespace> NetNamespace::Create(std::string_view prefix, std::string* why) {
  if (!IsRoot()) {
    *why = "needs root";
    return nullptr;
  }
  if (FindProgram("ip").empty()) {
    *why = "ip (iproute2) not installed";
    return nullptr;
  }
  // The process id separates parallel test programs and the counter separates calls within one, as
  // in tvk-redir-4120-0 and then tvk-redir-4120-1.
  static std::atomic<int> seq{0};
  std::string name = std::string("tvk-") + std::string(prefix) + "-" + std::to_string(getpid()) +
                     "-" + std::to_string(seq++);
  auto made = RunCommand({"ip", "netns", "add", name}, 10s);
  if (made.exit_code != 0) {
    *why = "cannot make a network namespace: " + made.output;
    return nullptr;
  }
  // Owned from here on, so the failure return below also deletes the namespace.
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  auto up = ns->Run({"ip", "link", "set", "lo", "up"}, 10s);
  if (up.exit_code != 0) {
    *why = "loopback in the namespace: " + up.output;
    return nullptr;
  }
  return ns;
}

NetNamespace::~NetNamespace() { (void)RunCommand({"ip", "netns", "del", name_}, 10s); }

std::vector<std::string> NetNamespace::Command(std::vector<std::string> argv) const {
  std::vector<std::string> out = {"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

CommandResult NetNamespace::Run(std::vector<std::string> argv,
                                std::chrono::milliseconds bound) const {
  return RunCommand(Command(std::move(argv)), bound);
}

bool NetNamespace::Within(const std::function<void()>& fn) const {
  bool entered = false;
  // A thread of its own: setns changes only the calling thread, which then
  // ends instead of going back.
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    // An exception leaving fn would end the whole program, since nothing on this thread catches
    // it.
    if (entered) fn();
  });
  t.join();
  return entered;
}

bool NetNamespace::WaitForTCPPort(uint16_t port, PeerProcess* peer,
                                  std::chrono::milliseconds bound, const char* host) const {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    bool open = false;
    // The probe's socket must be created inside to reach the namespace's own loopback. False here
    // means the thread could not enter, not that the port is closed.
    if (!Within([&] { open = TCPPortOpen(port, host); })) return false;
    if (open) return true;
    // Checked after the probe, so a port that is already open counts even if peer has ended.
    if (peer != nullptr && peer->Wait(0ms)) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace tarvok::common::testutil
