// The built program under a real X server (xvfb-run) and session bus
// (dbus-run-session), driven from outside as a desktop would drive it.
// gtest first: Xlib defines None, Bool and Status as macros, which would
// rewrite those names inside gtest's headers if they came later.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built shell as a child process and checks it from outside, through its X windows, input
// focus and exit status. Display opens its own X connection to find, inspect and close windows,
// while Process forks programs into a throwaway home directory and reaps them. What the tests wait
// for happens in other processes, so they poll through WaitFor, which checks once more after the
// deadline and thus runs its condition at least once. Each test keeps its processes in an inner
// scope, so that they are gone before the home directory is deleted.
bool WaitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Hides Xlib's own Display inside this namespace, which is why the member has to be declared as
// ::Display.
class Display {
 public:
  // The server may still be starting: it gets a few seconds to answer.
  Display() {
    // At most 50 attempts with 100 ms between them, about 5 seconds; on failure display_ stays
    // null and the tests must check ok() before any other call.
    for (int i = 0; i < 50 && display_ == nullptr; ++i) {
      display_ = XOpenDisplay(nullptr);
      if (display_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Display() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // The top-level window titled `title`, or 0.
  Window Find(const std::string& title) {
    // Waits until the server has handled all earlier requests, so the search sees their effects.
    XSync(display_, False);
    return Search(DefaultRootWindow(display_), title);
  }
  // IsViewable needs the window and all its ancestors mapped, so a window inside an unmapped frame
  // counts as hidden.
  bool Viewable(Window w) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(display_, w, &attrs) == 0) return false;
    return attrs.map_state == IsViewable;
  }
  // What a window manager sends when the user clicks the close button.
  void RequestClose(Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    // Format 32 selects the data.l array, whose elements are C longs even where a long has 64
    // bits.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display_, w, False, NoEventMask, &event);
    XFlush(display_);
  }
  // May also return 0 or PointerRoot, which are focus states and not real windows.
  Window Focused() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(display_, &w, &revert);
    return w;
  }

 private:
  // Depth-first search that tests a window before its children, since a window manager may have
  // put the application's window inside a frame of its own. The title must match exactly.
  Window Search(Window w, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(display_, w, &name) != 0 && name != nullptr) {
      // The comparison comes first because XFree releases the name.
      bool match = title == name;
      XFree(name);
      if (match) return w;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, w, &root, &parent, &children, &count) == 0) return 0;
    Window found = 0;
    // The loop stops through its condition instead of returning, so the child list is still freed
    // after a hit.
    for (unsigned int i = 0; i < count && found == 0; ++i) found = Search(children[i], title);
    if (children != nullptr) XFree(children);
    return found;
  }

  ::Display* display_ = nullptr;
};

// A child process, killed at the end of the test if still running.
class Process {
 public:
  Process(const std::string& home, std::vector<std::string> argv) {
    pid_ = fork();
    if (pid_ == 0) {
      // Set after the fork, so only the child sees the changed environment; it still inherits the
      // display and session bus settings.
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      // execv does not search PATH, so the first argument must be a path to the program.
      execv(args[0], args.data());
      // Reached only if execv failed. _exit skips the exit handlers and stream buffers copied from
      // the test process.
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      // Reaps the killed child so that it does not remain as a zombie.
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status once the process ended within `limit`, else -1.
  int WaitExit(std::chrono::milliseconds limit) {
    int status = -1;
    bool ended = WaitFor(limit, [&] {
      // A child can be reaped only once, so later calls answer from the stored status.
      if (exited_) return true;
      if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
      return exited_;
    });
    if (ended && WIFEXITED(status_)) status = WEXITSTATUS(status_);
    // Follows the shell convention: a child killed by SIGKILL (9) gives 137, which cannot be
    // confused with the -1 for "still running".
    if (ended && WIFSIGNALED(status_)) status = 128 + WTERMSIG(status_);
    return status;
  }
  // A zero limit still polls once, because WaitFor makes a final check after its loop.
  bool Running() { return WaitExit(0ms) == -1; }
  void Signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

class Shell : public Process {
 public:
  explicit Shell(const std::string& home) : Process(home, {LUMIVANE_BINARY}) {}
};

// The zeroed port field asks the kernel to pick a port, getsockname reads it back, and closing the
// socket lets a child bind it.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(ShellPeer, WindowCloseReopenQuit) {
  Display x;
  ASSERT_TRUE(x.ok()) << "no X server: run under xvfb-run";
  char tmpl[] = "/tmp/lumivane-peer-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string home = tmpl;

  {
    Shell first(home);
    Window w = 0;
    ASSERT_TRUE(WaitFor(30s, [&] {
      w = x.Find("Lumivane");
      return w != 0 && x.Viewable(w);
    })) << "the window never mapped";

    // Closing hides the window; the process stays.
    x.RequestClose(w);
    ASSERT_TRUE(WaitFor(10s, [&] { return !x.Viewable(w); }));
    // Gives a process that would quit on close the time to do so before the check.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(first.Running());

    // A second launch reopens the first instance's window and ends at once.
    {
      Shell second(home);
      // Zero proves both that the second launch ended and that it ended normally; a timeout would
      // give -1.
      EXPECT_EQ(second.WaitExit(15s), 0);
    }
    // Checks the original window id, so a newly created window would not pass.
    ASSERT_TRUE(WaitFor(10s, [&] { return x.Viewable(w); }));
    EXPECT_TRUE(WaitFor(5s, [&] { return x.Focused() == w; }));
    EXPECT_TRUE(first.Running());

    // Ctrl+Q reaches the window extension plug-in, which keeps the shell.
    std::string quit_key = "xdotool key --clearmodifiers ctrl+q";
    // xdotool types into whichever window has the focus, hence the wait for focus above.
    EXPECT_EQ(std::system(quit_key.c_str()), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(first.Running());

    // SIGTERM ends it.
    first.Signal(SIGTERM);
    // Zero means that the shell handled the signal and exited itself; death by the default action
    // would give 128 + 15 = 143.
    EXPECT_EQ(first.WaitExit(5s), 0);
  }
  fs::remove_all(home);
}

TEST(ShellPeer, CoreRunsBesideTheShell) {
  Display x;
  ASSERT_TRUE(x.ok()) << "no X server: run under xvfb-run";
  char tmpl[] = "/tmp/lumivane-core-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string home = tmpl;
  {
    Shell shell(home);
    ASSERT_TRUE(WaitFor(30s, [&] {
      Window w = x.Find("Lumivane");
      return w != 0 && x.Viewable(w);
    }));

    // The shell never starts core: a stand-in user interface does.
    int mixed = FreePort();
    int origin = FreePort();
    std::string engine_home = home + "/engine";
    fs::create_directories(engine_home);
    {
      // The inner scope closes the stream, so the file is complete before core is started.
      std::ofstream config(engine_home + "/config.yaml");
      config << "mixed-port: " << mixed << "\nbind-address: 127.0.0.1\nmode: rule\n"
             << "rules:\n  - MATCH,DIRECT\n";
    }
    fs::create_directories(home + "/www");
    std::ofstream(home + "/www/index.html") << "beside the shell";
    // The origin that the proxied request must reach; the MATCH,DIRECT rule sends everything
    // straight to its destination.
    Process server(home, {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                          "--directory", home + "/www", std::to_string(origin)});
    Process ui(home, {CORECTL_BINARY, "--core", CORE_BINARY, "--core-output",
                      engine_home + "/core.log", "--follow", "startLog",
                      "initUlmora={\"home-dir\":\"" + engine_home + "\",\"version\":1}",
                      "setupConfig={}", "startListener"});
    // -f turns HTTP errors into a nonzero exit status, and -x sends the request through core's
    // mixed port.
    std::string fetch = "curl -sf --max-time 5 -o " + home + "/fetched -x http://127.0.0.1:" +
                        std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(origin) +
                        "/index.html";
    // Retrying covers the start-up of both the web server and core, whichever takes longer.
    EXPECT_TRUE(WaitFor(60s, [&] { return std::system(fetch.c_str()) == 0; }));
    std::ifstream fetched(home + "/fetched");
    std::string body((std::istreambuf_iterator<char>(fetched)), std::istreambuf_iterator<char>());
    EXPECT_EQ(body, "beside the shell");
    EXPECT_TRUE(shell.Running());
    shell.Signal(SIGTERM);
    EXPECT_EQ(shell.WaitExit(5s), 0);
  }
  fs::remove_all(home);
}

}  // namespace
