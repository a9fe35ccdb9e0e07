/*
 * Exercises the autostart entry against a temporary configuration folder, both directly and
 * through a real method channel. Each test gets a fresh folder from the fixture, so the user's own
 * autostart entries are not touched. The channel test sends a sequence of calls and compares
 * replies and file presence, while the others look at the written text, a hidden entry and a
 * blocked folder.
 */
#include "app-shell/launch_at_startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace tarvok::app_shell {
namespace {

namespace fs = std::filesystem;
using embedding::EncodableList;
using embedding::EncodableMap;
using embedding::EncodableValue;
using embedding::MethodReply;

class LaunchAtStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumivane-autostart-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why tmpl is a writable array and not a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }

  // Joins both ends of one channel on a short-lived engine and returns the reply. The lambdas hold
  // references to helper and to locals, so the reply has to arrive before this method returns.
  MethodReply Call(const LaunchAtStartup& helper, const std::string& method,
                   const EncodableValue& args) {
    embedding::Engine engine;
    embedding::MethodChannel platform(engine.messenger(), "launch_at_startup");
    platform.SetMethodCallHandler(
        [&helper](const embedding::MethodCall& call, std::unique_ptr<embedding::MethodResult> r) {
          HandleLaunchAtStartupCall(helper, call, std::move(r));
        });
    embedding::MethodChannel ui(engine.ui_messenger(), "launch_at_startup");
    MethodReply reply;
    int replies = 0;
    ui.InvokeMethod(method, args, [&](const MethodReply& r) {
      reply = r;
      ++replies;
    });
    // Catches a handler that answers twice or not at all; without it a lost reply would look like
    // a default MethodReply.
    EXPECT_EQ(replies, 1);
    return reply;
  }

  static EncodableValue SetArgs(EncodableValue v) {
    return EncodableValue{EncodableMap{{EncodableValue{"setEnabled"}, std::move(v)}}};
  }

  std::string home_;
};

TEST_F(LaunchAtStartupTest, ChannelTable) {
  LaunchAtStartup helper("app.test.Shell", "Shell", "/opt/My Apps/shell", home_);
  const std::string entry = home_ + "/autostart/app.test.Shell.desktop";
  EXPECT_EQ(helper.entry_path(), entry);

  // One call with its expected reply, and whether the entry must exist afterwards.
  struct Step {
    std::string method;
    EncodableValue args;
    MethodReply::Kind kind;
    EncodableValue value;  // for successes
    bool file_after;
  };
  // The rows share one helper and one folder, so each starts from the file state the previous row
  // left. Moving a row can change what later rows should expect.
  const std::vector<Step> steps = {
      {"launchAtStartupIsEnabled", EncodableValue{"ignored"}, MethodReply::Kind::kSuccess,
       EncodableValue{false}, false},
      {"launchAtStartupSetEnabled", SetArgs(EncodableValue{true}), MethodReply::Kind::kSuccess,
       EncodableValue{}, true},
      {"launchAtStartupIsEnabled", EncodableValue{}, MethodReply::Kind::kSuccess,
       EncodableValue{true}, true},
      // Absent or non-map arguments: nothing happens, nothing is reported.
      {"launchAtStartupSetEnabled", EncodableValue{}, MethodReply::Kind::kSuccess, EncodableValue{},
       true},
      {"launchAtStartupSetEnabled", EncodableValue{EncodableList{EncodableValue{false}}},
       MethodReply::Kind::kSuccess, EncodableValue{}, true},
      // A map without a boolean is a caller error and changes nothing.
      {"launchAtStartupSetEnabled", SetArgs(EncodableValue{"no"}), MethodReply::Kind::kError,
       EncodableValue{}, true},
      {"LaunchAtStartupIsEnabled", EncodableValue{}, MethodReply::Kind::kNotImplemented,
       EncodableValue{}, true},
      {"launchAtStartupSetEnabled", SetArgs(EncodableValue{false}), MethodReply::Kind::kSuccess,
       EncodableValue{}, false},
      {"launchAtStartupIsEnabled", EncodableValue{}, MethodReply::Kind::kSuccess,
       EncodableValue{false}, false},
      // Switching off what is already off is no error.
      {"launchAtStartupSetEnabled", SetArgs(EncodableValue{false}), MethodReply::Kind::kSuccess,
       EncodableValue{}, false},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    MethodReply reply = Call(helper, step.method, step.args);
    EXPECT_EQ(reply.kind, step.kind) << i;
    // For error and not-implemented rows the value column is only a filler and is not compared.
    if (step.kind == MethodReply::Kind::kSuccess) {
      EXPECT_TRUE(reply.value == step.value) << i;
    }
    EXPECT_EQ(fs::exists(entry), step.file_after) << i;
  }
}

TEST_F(LaunchAtStartupTest, EntryIsValidAndQuotesTheProgram) {
  // The path mixes a space, a double quote, a dollar sign and a percent sign, so one entry covers
  // quoting, both escape levels and the percent rule.
  LaunchAtStartup helper("app.test.Shell", "Shell", "/opt/My Apps/sh\"ell$%", home_);
  ASSERT_FALSE(helper.SetEnabled(true).has_value());
  std::ifstream in(helper.entry_path());
  std::stringstream text;
  text << in.rdbuf();
  // In the file the quote becomes two backslashes and a quote: one backslash from quoting, doubled
  // by the string level. The dollar sign gains two backslashes in the same way, and the percent
  // sign is doubled without any. The C++ literal doubles each backslash once more.
  EXPECT_NE(text.str().find("Exec=\"/opt/My Apps/sh\\\\\"ell\\\\$%%\"\n"), std::string::npos)
      << text.str();
  struct stat st {};
  ASSERT_EQ(stat(helper.entry_path().c_str(), &st), 0);
  // The mode given to open for the temporary file survives the rename.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Needs desktop-file-validate on the machine; a missing tool gives a nonzero status and fails
  // the test too.
  std::string validate = "desktop-file-validate '" + helper.entry_path() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(validate.c_str()), 0);

  EXPECT_EQ(LaunchAtStartup::QuoteExecArgument("/usr/bin/lumivane"), "/usr/bin/lumivane");
  EXPECT_EQ(LaunchAtStartup::QuoteExecArgument("/a b"), "\"/a b\"");
  // One backslash becomes two inside the quotes and four after the string level; the literal
  // spells those four as eight.
  EXPECT_EQ(LaunchAtStartup::QuoteExecArgument("/a\\b"), "\"/a\\\\\\\\b\"");
}

TEST_F(LaunchAtStartupTest, HiddenEntryCountsAsOff) {
  fs::create_directories(home_ + "/autostart");
  // The spaces around the equals sign exercise the trimming in IsEnabled. The unnamed stream is
  // closed at the end of the statement, so the text is on file before it is read.
  std::ofstream(home_ + "/autostart/app.test.Shell.desktop")
      << "[Desktop Entry]\nType=Application\nName=Shell\nExec=shell\nHidden = true\n";
  LaunchAtStartup helper("app.test.Shell", "Shell", "/usr/bin/shell", home_);
  EXPECT_FALSE(helper.IsEnabled());
}

TEST_F(LaunchAtStartupTest, UnwritableFolderIsAnErrorNamingTheFile) {
  // A file where the autostart folder belongs fails for every user, root
  // included (a read-only folder would not stop root).
  std::ofstream(home_ + "/autostart") << "not a folder";
  LaunchAtStartup helper("app.test.Shell", "Shell", "/usr/bin/shell", home_);
  MethodReply reply = Call(helper, "launchAtStartupSetEnabled", SetArgs(EncodableValue{true}));
  // MakeDirs finds a regular file at the folder's path and fails with ENOTDIR, which SetEnabled
  // turns into the message checked below.
  EXPECT_EQ(reply.kind, MethodReply::Kind::kError);
  ASSERT_TRUE(reply.error_message.has_value());
  EXPECT_NE(reply.error_message->find(helper.entry_path()), std::string::npos);
  // No entry can be opened beneath a regular file, so the state reads as off.
  EXPECT_FALSE(helper.IsEnabled());
}

}  // namespace
}  // namespace tarvok::app_shell
