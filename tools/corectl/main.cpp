// corectl: plays the user interface for core. It listens, starts core with
// its port or socket path, sends the actions given on the command line (and
// those read from standard input with --stdin, also while it follows core's
// events), and prints every reply and event line.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tools/corectl/corectl.h"

namespace json = boost::json;
namespace cc = tarvok::tools::corectl;

namespace {

// A handler may portably write little more than a volatile sig_atomic_t, so this flag is the whole
// link between the signal and the loops that test it.
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

constexpr const char* kUsage = R"(usage: corectl [options] [ACTION...]
  --core PATH         core executable (default: the core of this build tree)
  --listen PORT       listen on 127.0.0.1:PORT (default: a free port)
  --unix PATH         listen on a Unix-domain socket at PATH instead
  --core-output FILE  core's standard output and error go to FILE (default: ours)
  --stdin             then send actions read from standard input, one a line: an
                      ACTION as below, or a whole request object ({"method":...})
  --follow            after the actions, print events until core ends or Ctrl-C;
                      with --stdin, lines typed meanwhile are sent as they come
  --timeout MS        how long to wait for each reply (default 10000)
ACTION is METHOD (no data), METHOD=TEXT (data is TEXT as a JSON string) or
METHOD:JSON (data is the JSON value). Actions are sent one after the other,
each once the previous one was answered or timed out.
)";

std::string DefaultCorePath() {
  // readlink adds no terminating zero, so the string below is built from the returned length.
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "core";
  std::string dir(self, static_cast<size_t>(n));
  dir.erase(dir.rfind('/'));
  return dir + "/../../core/core";  // build/<preset>/tools/corectl -> build/<preset>/core
}

// The line is what goes out, the id is what its reply is matched on, and the method serves only
// for messages on standard error.
struct Pending {
  std::string id;
  std::string method;
  std::string line;
  bool await_reply = true;
};

std::optional<Pending> ParseArgAction(const std::string& arg, int id) {
  Pending p;
  p.id = std::to_string(id);
  json::value data;
  // The first of the two marks decides, so the text may hold the other one: "m=a:b" gives method
  // "m" and the string "a:b". With no mark, substr takes the whole argument and data stays null.
  auto cut = arg.find_first_of("=:");
  p.method = arg.substr(0, cut);
  if (cut != std::string::npos) {
    std::string rest = arg.substr(cut + 1);
    if (arg[cut] == '=') {
      data = json::string(rest);
    } else {
      // The error_code overload reports bad JSON without throwing. "m:" fails here too, since an
      // empty text is not a JSON value.
      json::error_code ec;
      data = json::parse(rest, ec);
      if (ec) {
        std::fprintf(stderr, "corectl: %s: data is not JSON: %s\n", arg.c_str(), ec.message().c_str());
        return std::nullopt;
      }
    }
  }
  json::object obj;
  obj.emplace("id", p.id);
  obj.emplace("method", p.method);
  obj.emplace("data", std::move(data));
  p.line = json::serialize(obj);
  return p;
}

// A line from standard input: a request object is sent as it stands (one
// without "id" gets one), anything else that does not start with "{" is
// read as an ACTION. Lines that start with "{" but are not objects are sent
// too (core ends on them).
std::optional<Pending> ParseInputLine(const std::string& raw, int id) {
  std::string text = raw;
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  const size_t first = text.find_first_not_of(" \t");
  // A blank line yields nothing to send, though the caller has already used up an id for it.
  if (first == std::string::npos) return std::nullopt;
  text.erase(0, first);
  if (text[0] != '{') return ParseArgAction(text, id);
  Pending p;
  p.line = text;
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) {
    // No id can be taken from such a line, so waiting for a matching reply would only run into the
    // time-out.
    p.await_reply = false;
    return p;
  }
  auto& obj = v.get_object();
  if (auto* m = obj.if_contains("method"); m && m->is_string()) p.method = m->get_string();
  if (auto* i = obj.if_contains("id"); i && i->is_string()) {
    p.id = i->get_string();
  } else {
    // This also covers an id that is not a string, for example 7, because replies are compared as
    // strings. The object is serialized again so that the line sent carries the same id as p.id.
    p.id = std::to_string(id);
    obj["id"] = p.id;
    p.line = json::serialize(obj);
  }
  return p;
}

void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushing after each line lets a program reading through a pipe see it at once.
  std::fflush(stdout);
}

// False once the connection ended.
bool Exchange(cc::UiConn& conn, const Pending& p, cc::Millis timeout) {
  if (auto st = conn.SendLine(p.line); !st) {
    std::fprintf(stderr, "corectl: send %s: %s\n", p.method.c_str(), st.error().Message().c_str());
    return false;
  }
  // Success here means only that the line was written.
  if (!p.await_reply) return true;
  // The deadline is fixed once, so events arriving in between do not extend the wait: with 10000
  // ms allowed and 3000 ms gone, the next ReadReply gets 7000 ms.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!g_interrupted) {
    auto left = std::chrono::duration_cast<cc::Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Events and replies to other ids that arrive first are printed by the callback, so nothing
    // read on the way to the answer is lost.
    auto reply = conn.ReadReply(p.id, left, Print);
    if (reply) {
      Print(*reply);
      return true;
    }
    if (Is(reply.error(), tarvok::lib::runtime::ErrEOF())) {
      std::fprintf(stderr, "corectl: core closed the control channel before answering %s\n",
                   p.method.c_str());
      return false;
    }
    // A time-out falls through to the loop condition, which looks at the interrupt flag and the
    // remaining time again; other errors end the exchange.
    if (!Is(reply.error(), tarvok::lib::runtime::ErrTimeout())) {
      std::fprintf(stderr, "corectl: %s\n", reply.error().Message().c_str());
      return false;
    }
  }
  // An interrupt also leaves the loop without a reply, but is not reported as a missing one.
  if (!g_interrupted) {
    std::fprintf(stderr, "corectl: no reply to %s (id %s) within %lld ms\n", p.method.c_str(),
                 p.id.c_str(), static_cast<long long>(timeout.count()));
  }
  // A missing reply does not end the connection. If it comes later, the next exchange or the
  // follow loop prints it as an ordinary line.
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string core_path = DefaultCorePath();
  std::string unix_path, core_output;
  int port = 0;
  bool from_stdin = false, follow = false;
  cc::Millis timeout(10000);
  std::vector<std::string> actions;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and advances i, so the loop does not read an option's value as
    // an action.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "corectl: %s needs a value\n%s", a.c_str(), kUsage);
        std::exit(1);
      }
      return argv[++i];
    };
    if (a == "--core") core_path = value();
    else if (a == "--listen") port = std::atoi(value().c_str());
    else if (a == "--unix") unix_path = value();
    else if (a == "--core-output") core_output = value();
    else if (a == "--stdin") from_stdin = true;
    else if (a == "--follow") follow = true;
    else if (a == "--timeout") timeout = cc::Millis(std::atoll(value().c_str()));
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a.starts_with("--")) {
      std::fprintf(stderr, "corectl: unknown option %s\n%s", a.c_str(), kUsage);
      return 1;
    } else {
      actions.push_back(a);
    }
  }

  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);  // no SA_RESTART: a pending wait ends at once
  sigaction(SIGTERM, &sa, nullptr);
  // With the signal ignored, writing to a socket that core has closed returns an error, which
  // Exchange can report, instead of ending corectl.
  std::signal(SIGPIPE, SIG_IGN);

  // Listening comes before the start because core gets the port or path as its argument, and a
  // free port is known only once the socket is bound.
  auto ui = unix_path.empty() ? cc::UiListener::ListenTCP(static_cast<uint16_t>(port))
                              : cc::UiListener::ListenUnix(unix_path);
  if (!ui) {
    std::fprintf(stderr, "corectl: %s\n", ui.error().Message().c_str());
    return 1;
  }
  // Both output fields get the same path; when it is empty, core inherits corectl's streams.
  auto core = cc::CoreProcess::Start(core_path, {ui->Argument()}, {core_output, core_output});
  if (!core) {
    std::fprintf(stderr, "corectl: %s\n", core.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "corectl: started %s %s (pid %d)\n", core_path.c_str(),
               ui->Argument().c_str(), static_cast<int>(core->pid()));
  auto conn = ui->Accept(cc::Millis(10000));
  // Returning from here on also ends core, since the CoreProcess destructor kills a process that
  // still runs.
  if (!conn) {
    std::fprintf(stderr, "corectl: core did not connect: %s\n", conn.error().Message().c_str());
    return 1;
  }

  bool open = true;
  int next_id = 1;
  for (const auto& a : actions) {
    if (!open || g_interrupted) break;
    auto p = ParseArgAction(a, next_id++);
    // A malformed action has already been reported and is skipped; the ones after it are still
    // sent.
    if (!p) continue;
    open = Exchange(*conn, *p, timeout);
  }
  // With --follow, standard input is read while events are printed: a line
  // is taken only once poll says one is there, so core's events never wait
  // for the user to type.
  bool input_open = from_stdin;
  // Both input loops share this step. End of input clears input_open, which ends the plain loop
  // but lets the follow loop go on with events alone.
  auto send_input_line = [&]() {
    std::string line;
    if (!std::getline(std::cin, line)) {
      input_open = false;
      return;
    }
    if (auto p = ParseInputLine(line, next_id++)) open = Exchange(*conn, *p, timeout);
  };
  if (from_stdin && !follow) {
    while (open && !g_interrupted && input_open) send_input_line();
  }
  while (follow && open && !g_interrupted) {
    if (input_open) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      // The zero time-out makes poll only look; the waiting is done by ReadLine below. End of
      // input counts as ready too, and send_input_line then notices it.
      if (::poll(&in, 1, 0) > 0) {
        send_input_line();
        continue;
      }
    }
    // The wait bounds how late other things are noticed: 200 ms while input must be polled again,
    // 1000 ms when only the interrupt flag is left to check.
    auto line = conn->ReadLine(cc::Millis(input_open ? 200 : 1000));
    if (line) {
      Print(*line);
    } else if (!Is(line.error(), tarvok::lib::runtime::ErrTimeout())) {
      open = false;
    }
  }

  // Closing our side is how core is told to end.
  conn->Close();
  auto status = core->Wait(cc::Millis(5000));
  if (!status) {
    std::fprintf(stderr, "corectl: core still running 5 s after the channel closed; killing it\n");
    core->Kill();
    // The second wait collects the status of the killed process, 128 plus the signal number, so
    // signal 9 would show as 137.
    status = core->Wait(cc::Millis(5000));
  }
  // The value -1 stands for no status even after the second wait.
  std::fprintf(stderr, "corectl: core exited with status %d\n", status.value_or(-1));
  // The exit code tells only whether the set-up worked: 1 for bad options or a failure to listen,
  // start core or accept it, and 0 after that, whatever core's own status was.
  return 0;
}
