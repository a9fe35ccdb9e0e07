// core driven as a process over its control channel, as the user interface
// drives it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tools/corectl/corectl.h"

namespace tarvok::tests {
namespace {

namespace cc = tools::corectl;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "corectl-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The directory is declared before the process, so it is destroyed last and the output files
// outlive the process object.
struct CoreRun {
  TempDir dir;
  std::optional<cc::CoreProcess> core;
  // The file is read anew on each call, so the text is what core has written up to that moment.
  // Tests that need the whole output call Wait first.
  std::string Stdout() const { return ReadFile(dir.File("stdout")); }
  std::string Stderr() const { return ReadFile(dir.File("stderr")); }
};

// The function returns void and fills run because ASSERT_TRUE can only return from a void
// function. If the start fails, run.core stays empty.
void Start(CoreRun& run, std::vector<std::string> args) {
  auto core = cc::CoreProcess::Start(TARVOK_CORE_BINARY, std::move(args),
                                     {run.dir.File("stdout"), run.dir.File("stderr")});
  ASSERT_TRUE(core) << core.error().Message();
  run.core.emplace(std::move(*core));
}

TEST(CoreArguments, DialTargetAndExitStatus) {
  // A closed port: listen on one, note it, close it again.
  std::string closed_port;
  {
    auto l = cc::UiListener::ListenTCP();
    ASSERT_TRUE(l);
    closed_port = l->Argument();
  }
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // expected substrings
  };
  // A missing argument ends with status 1, a target that is refused or cannot be dialled with 2.
  // "-1" counts as a bad port, while "7890x" is not all digits and is dialled as a Unix socket
  // path.
  const Case cases[] = {
      {"none", {}, 1, "Arguments error\n", ""},
      {"negative port", {"-1"}, 2, "", "invalid port"},
      {"nobody on the port", {closed_port}, 2, "", "dial tcp 127.0.0.1:" + closed_port},
      {"digits and a letter are a path", {"7890x"}, 2, "", "dial unix 7890x"},
      {"missing socket file", {"/nonexistent/x.sock"}, 2, "", "dial unix /nonexistent/x.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRun run;
    Start(run, c.args);
    // Waiting for the exit comes first, so both output files are complete when they are searched.
    EXPECT_EQ(run.core->Wait(30s), c.status);
    EXPECT_NE(run.Stdout().find(c.out), std::string::npos) << run.Stdout();
    EXPECT_NE(run.Stderr().find(c.err), std::string::npos) << run.Stderr();
  }
}

// Starts core on a fresh listener (TCP, or a Unix socket in the run's
// directory) and accepts its connection.
cc::UiConn Connect(CoreRun& run, bool unix_socket, std::vector<std::string> extra_args = {}) {
  // The listener has to exist before core starts, because its Argument() is the address core is
  // told to dial.
  auto ui = unix_socket ? cc::UiListener::ListenUnix(run.dir.File("x.sock"))
                        : cc::UiListener::ListenTCP();
  // EXPECT is used here because ASSERT cannot return from a function that has a result.
  EXPECT_TRUE(ui);
  std::vector<std::string> args{ui->Argument()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  Start(run, args);
  auto conn = ui->Accept(30s);
  EXPECT_TRUE(conn) << conn.error().Message();
  return std::move(*conn);
}

TEST(CoreArguments, DialsTCPAndUnixAndEndsWithTheChannel) {
  for (bool unix_socket : {false, true}) {
    SCOPED_TRACE(unix_socket ? "unix" : "tcp");
    CoreRun run;
    // A second argument is ignored.
    auto conn = Connect(run, unix_socket, {"ignored"});
    ASSERT_TRUE(conn.SendAction("1", "startLog", nullptr));
    auto reply = conn.ReadLine(30s);
    ASSERT_TRUE(reply);
    // Comparing the whole line also fixes the order of the keys and the absence of extra ones.
    EXPECT_EQ(*reply, R"({"id":"1","method":"startLog","data":true,"code":0})");
    conn.Close();
    // Closing the channel from the interface's side is a normal end, so the status is 0.
    EXPECT_EQ(run.core->Wait(30s), 0);
  }
}

// The request lines of one case, what comes back, and whether core is still
// there afterwards.
TEST(CoreRequestLines, DecodingAndEnding) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    // Lines that get no reply have no id here. In the unknown method case three lines are sent and
    // only "g" is listed.
    std::vector<std::string> reply_ids;  // replies expected, in order
    bool ends;
  };
  // 1 << 20 is 1048576 characters, so the whole request line is slightly longer than a megabyte.
  const std::string mib(1 << 20, 'a');
  // In the cases that end after a bad line, a valid startLog follows it. Its id is not expected
  // back, which shows that core stops at the bad line and does not skip it.
  const Case cases[] = {
      {"keys in any case", {R"({"ID":"a","METHOD":"startLog","Data":null})"}, {"a"}, false},
      {"extra key", {R"({"id":"b","method":"stopLog","extra":{"x":1}})"}, {"b"}, false},
      {"CR before the line feed", {"{\"id\":\"c\",\"method\":\"startLog\"}\r"}, {"c"}, false},
      {"a megabyte line", {"{\"id\":\"d\",\"method\":\"startLog\",\"data\":\"" + mib + "\"}"}, {"d"},
       false},
      {"unknown method and wrong case get no reply",
       {R"({"id":"e","method":"initulmora"})", R"({"id":"f","method":"noSuchMethod"})",
        R"({"id":"g","method":"startLog"})"},
       {"g"}, false},
      {"method is a number", {R"({"id":"h","method":5})", R"({"id":"i","method":"startLog"})"}, {},
       true},
      {"blank line", {"", R"({"id":"j","method":"startLog"})"}, {}, true},
      {"trailing garbage", {R"({"id":"k","method":"startLog"} x)"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRun run;
    auto conn = Connect(run, false);
    // All lines go out before any reply is read. ReadLine then takes the next line whatever it is,
    // so a reply to "e" or "f" would turn up where "g" is expected.
    for (const auto& line : c.lines) ASSERT_TRUE(conn.SendLine(line + "\n"));
    for (const auto& id : c.reply_ids) {
      auto reply = conn.ReadLine(30s);
      ASSERT_TRUE(reply) << reply.error().Message();
      EXPECT_EQ(cc::ReplyId(*reply), id) << *reply;
    }
    if (c.ends) {
      EXPECT_EQ(run.core->Wait(30s), 0);
      // Core has already exited, so a short timeout is enough. The read must report end of stream:
      // a line here would be an unexpected reply, and a timeout would give a different error.
      auto rest = conn.ReadLine(1s);
      ASSERT_FALSE(rest) << "unexpected line: " << *rest;
      EXPECT_TRUE(Is(rest.error(), lib::runtime::ErrEOF()));
      // The user learns why core went away.
      EXPECT_NE(run.Stdout().find("control channel: ending on a malformed request line: "), std::string::npos)
          << run.Stdout();
    } else {
      // Still serving: a probe is answered.
      ASSERT_TRUE(conn.SendAction("probe", "stopLog", nullptr));
      auto reply = conn.ReadLine(30s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(cc::ReplyId(*reply), "probe");
      conn.Close();
      EXPECT_EQ(run.core->Wait(30s), 0);
    }
  }
}

TEST(CoreMethods, CrashRepliesThenExitsWithStatusTwo) {
  CoreRun run;
  auto conn = Connect(run, true);
  ASSERT_TRUE(conn.SendAction("1", "crash", nullptr));
  auto reply = conn.ReadLine(30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"id":"1","method":"crash","data":true,"code":0})");
  // A failed dial also exits with 2, so the text on stderr is what ties this status to the crash
  // request.
  EXPECT_EQ(run.core->Wait(30s), 2);
  EXPECT_NE(run.Stderr().find("handle invoke crash"), std::string::npos);
}

}  // namespace
}  // namespace tarvok::tests
