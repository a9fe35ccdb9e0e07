/*
 * Exercises unpacking, swapping in and downloading a dashboard, with generated archives and a
 * temporary folder per test. The extract and replace steps are called directly first; the download
 * tests then go through DownloadUI, with a test file server handing out the archives and RunOn
 * driving the coroutine to its result. Tests that really download set the process-wide home
 * directory first, because the shared unpack folder lies there. Failures are judged by the error
 * text and by the old files still being in place.
 */
#include "component/updater/ui.h"

#include <filesystem>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testutil/peer.h"
#include "component/ca/ca.h"
#include "component/updater/testing.h"
#include "constant/path.h"
#include "lib/runtime/test_util.h"

namespace tarvok::component::updater {
namespace {

namespace fs = std::filesystem;

using testing::Entry;
using testing::MakeArchive;

TEST(UIExtract, SlipsLinksAndKinds) {
  // The same entries are packed once as zip and once as the other archive kind, so both formats
  // must obey the same rules. The folder is new in each pass, so nothing unpacked by the first can
  // satisfy the second.
  for (bool zip : {true, false}) {
    common::testutil::TempDir dir("ui-extract");
    auto dest = (dir.Path() / "out").string();
    fs::create_directories(dest);
    // For the symlink entry the second field is the link's target, not file content. The archive
    // must still unpack successfully: a link is skipped, it does not fail the whole download.
    auto ok = MakeArchive(zip, {{"dist/", "", Entry::kDir},
                                {"dist/index.html", "<html>"},
                                {"dist/link", "/etc/passwd", Entry::kSymlink}});
    ASSERT_TRUE(detail::extract(ok, dest)) << zip;
    EXPECT_EQ(common::testutil::ReadFile(fs::path(dest) / "dist/index.html"), "<html>");
    // symlink_status looks at the link itself. A plain exists would follow it and judge the target
    // instead, so a dangling link would go unnoticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(dest) / "dist/link"))) << "no links";

    // dest is "out" inside the temporary folder, so "../escaped.txt" would land right beside it,
    // which is where the last check of the loop looks.
    auto slip = MakeArchive(zip, {{"../escaped.txt", "x"}});
    auto st = detail::extract(slip, dest);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("invalid file path: "), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.Path() / "escaped.txt"));
  }
  EXPECT_EQ(detail::extract("<html>not found</html>", "/tmp").error().Message(),
            "unknown or unsupported file type");
  // Two bytes are only the start of a zip signature, so input this short must be refused like any
  // other unknown type.
  EXPECT_EQ(detail::extract("PK", "/tmp").error().Message(), "unknown or unsupported file type");
}

TEST(UIReplace, SingleRootIsUnwrappedAndAFailedMoveKeepsTheOldDashboard) {
  common::testutil::TempDir dir("ui-replace");
  auto ui = dir.Path() / "ui";
  fs::create_directories(ui);
  dir.Write("ui/old.html", "old");
  fs::create_directories(dir.Path() / "tmp/top");
  dir.Write("tmp/top/index.html", "new");
  // "tmp" holds the single folder "top", so its index.html must end up directly in "ui" and not in
  // "ui/top". The old.html check shows that the trees are swapped, not merged.
  ASSERT_TRUE(detail::ReplaceDir((dir.Path() / "tmp").string(), ui.string()));
  EXPECT_EQ(common::testutil::ReadFile(ui / "index.html"), "new");
  EXPECT_FALSE(fs::exists(ui / "old.html"));

  // A source that cannot be moved: the dashboard stays as it was.
  auto st = detail::ReplaceDir((dir.Path() / "missing").string(), ui.string());
  EXPECT_FALSE(st);
  EXPECT_EQ(common::testutil::ReadFile(ui / "index.html"), "new");
}

TEST(UIDownload, EmptyLocationChangesNothing) {
  common::testutil::TempDir dir("ui-dl");
  fs::create_directories(dir.Path() / "ui");
  dir.Write("ui/index.html", "keep");
  UIUpdater u("", (dir.Path() / "ui").string(), true);
  auto st = lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Executor(0),
                                         u.DownloadUI());
  ASSERT_FALSE(st);
  // rfind with position 0 is a prefix test: it finds the text at the very start or not at all.
  // What follows the prefix is left open.
  EXPECT_EQ(st.error().Message().rfind("can't download file: ", 0), 0u);
  EXPECT_EQ(common::testutil::ReadFile(dir.Path() / "ui/index.html"), "keep");
}

// The whole download over HTTPS from a server with a test CA: a good zip
// replaces the dashboard; a status outside 2xx or a body that is no archive
// fails and keeps the one in place, and the shared folder goes away.
TEST(UIDownload, FailuresKeepTheDashboard) {
  common::testutil::TempDir dir("ui-https");
  constant::EnginePath().SetHomeDir(dir.Path().string());
  auto ca = testing::MakeTestCA();
  ASSERT_TRUE(component::ca::AddCertificate(ca.ca_pem));
  testing::FileServer server(&ca);
  server.Put("/ui.zip",
             MakeArchive(true, {{"dash-1/", "", Entry::kDir}, {"dash-1/index.html", "v1"}}));
  server.Put("/page.html", "<html>an error page</html>");
  auto ui = dir.Path() / "ui";
  fs::create_directories(ui);
  dir.Write("ui/index.html", "v0");
  auto run = [&](const std::string& path) {
    // substr(1) drops the leading slash, because Base() is joined directly with the file name:
    // "/ui.zip" adds just "ui.zip".
    UIUpdater u(server.Base() + path.substr(1), ui.string(), true);
    return lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Executor(0),
                                        u.DownloadUI(), std::chrono::seconds(30));
  };
  // This run must come first: it turns "v0" into "v1", the content that the failing cases below
  // must leave untouched.
  ASSERT_TRUE(run("/ui.zip"));
  EXPECT_EQ(common::testutil::ReadFile(ui / "index.html"), "v1");
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/missing.zip", "can't download file: 404 Not Found"},
      {"/page.html", "can't extract compressed file: unknown or unsupported file type"},
  };
  for (const auto& c : cases) {
    auto st = run(c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(common::testutil::ReadFile(ui / "index.html"), "v1") << c.path;
    EXPECT_FALSE(fs::exists(dir.Path() / "downloadUI.tmp")) << c.path;
  }
  // The added CA is process-wide state, so it is taken out again for the tests that run later in
  // the same process.
  component::ca::ResetCertificate();
}

// Two dashboards downloaded at once by two instances: they share
// "downloadUI.tmp", so each must wait for the other, and each gets its own.
TEST(UIDownload, InstancesTakeTurnsWithTheSharedFolder) {
  common::testutil::TempDir dir("ui-turns");
  constant::EnginePath().SetHomeDir(dir.Path().string());
  testing::FileServer server;
  for (std::string name : {"a", "b"}) {
    std::vector<Entry> entries{{name + "/", "", Entry::kDir}};
    // Each of the 200 files contains its dashboard's name, so a mix-up in the shared folder shows
    // either as wrong content or as a wrong file count.
    for (int i = 0; i < 200; ++i) entries.push_back({fmt::format("{}/f{}.js", name, i), name});
    server.Put("/" + name + ".zip", MakeArchive(true, entries));
  }
  std::vector<std::thread> runs;
  // Each thread writes only its own element, so no lock is needed. A default Status counts as
  // success, which is what lets the first round of the loop below start.
  lib::runtime::Status results[2];
  for (int i = 0; i < 2; ++i) {
    runs.emplace_back([&, i] {
      std::string name = i == 0 ? "a" : "b";
      UIUpdater u(server.Base() + name + ".zip", (dir.Path() / ("ui-" + name)).string(), true);
      // Three rounds give the two instances more chances to collide. The loop ends at the first
      // failure, so that error is not overwritten by a later success.
      for (int round = 0; round < 3 && results[i]; ++round) {
        results[i] = lib::runtime::testing::RunOn(
            lib::runtime::testing::SharedRuntime().Executor(static_cast<size_t>(i)), u.DownloadUI(),
            std::chrono::seconds(60));
      }
    });
  }
  // Both threads must have finished before results and the folders are read; they also hold
  // references to locals of this test.
  for (auto& r : runs) r.join();
  for (int i = 0; i < 2; ++i) {
    std::string name = i == 0 ? "a" : "b";
    ASSERT_TRUE(results[i]) << name << ": " << results[i].error().Message();
    size_t files = 0;
    // The iterator does not descend, so the count reaches 200 only if the top folder "a" or "b"
    // was unwrapped.
    for (const auto& e : fs::directory_iterator(dir.Path() / ("ui-" + name))) {
      EXPECT_EQ(common::testutil::ReadFile(e.path()), name) << e.path();
      ++files;
    }
    EXPECT_EQ(files, 200u) << name;
  }
}

TEST(InDest, Table) {
  EXPECT_TRUE(detail::inDest("/d/a/b", "/d"));
  EXPECT_TRUE(detail::inDest("/d", "/d"));
  // As text this path starts with "/d/", but it resolves to "/x"; a bare prefix comparison would
  // let it through. The last row is the opposite case: "/d/a/../b" resolves to "/d/b" and stays
  // inside.
  EXPECT_FALSE(detail::inDest("/d/../x", "/d"));
  EXPECT_FALSE(detail::inDest("/x", "/d"));
  EXPECT_TRUE(detail::inDest("/d/a/../b", "/d"));
}

}  // namespace
}  // namespace tarvok::component::updater
