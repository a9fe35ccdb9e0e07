/*
 * Runs the core updater end to end against loopback servers and a throwaway executable, then tests
 * its unpack, checksum list and replace helpers alone. The fixture publishes a version text, a
 * gzip package and a checksum list; a test spoils or completes that set, runs the update and
 * compares the executable's bytes. The start of the error text tells which step refused. Settings
 * and served files carry over between runs within one test, so the looping tests undo what a case
 * changed.
 */
#include "component/updater/core.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <zlib.h>

#include "common/testutil/peer.h"
#include "component/ca/ca.h"
#include "component/updater/testing.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/sign.h"
#include "lib/runtime/test_util.h"

namespace tarvok::component::updater {
namespace {

namespace fs = std::filesystem;
using common::testutil::ReadFile;

// Packs data as one gzip member with name in its header, which lets a test choose the output name
// the unpacker sees. An empty name leaves h.name null, and the header then carries no name at all.
std::string Gzip(std::string_view data, const std::string& name) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper; deflateSetHeader works only with
  // that.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  gz_header h{};
  // zlib keeps pointers to h and to this copy until deflate writes the header, so both must
  // outlive that call.
  std::string n = name;
  if (!name.empty()) h.name = reinterpret_cast<Bytef*>(n.data());
  deflateSetHeader(&zs, &h);
  // Room for the worst case, so a single deflate with Z_FINISH completes; total_out then gives the
  // true length.
  std::string out(deflateBound(&zs, data.size()) + 64 + name.size(), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t v : b) out += fmt::format("{:02x}", v);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  return Hex(lib::crypto::Sha256(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
}

// A real executable for this machine: the program running this test, cut
// to its first MiB. The updater judges an executable by its head, and a test
// binary with debug information packs to more than the download cap.
std::string ThisExecutable() {
  std::string exe = ReadFile(fs::read_symlink("/proc/self/exe"));
  exe.resize(std::min(exe.size(), size_t{1} << 20));
  return exe;
}

// Sets or clears the immutable flag (root only): neither the file nor an
// entry of the folder can then change, whoever asks.
bool SetImmutable(const fs::path& p, bool on) {
  // Read-only is enough for the flag calls, and it is the only way to open a folder, which callers
  // also pass.
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The flags are read first so that only the immutable bit changes and the others are written
  // back as they were.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Packages, the version text and the checksum list come from a loopback
// HTTPS server whose certificate a test CA signed; the CA is added to the
// engine's pool for the test.
class CoreUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(component::ca::AddCertificate(ca_.ca_pem));
    exe_ = dir_.Write("tarvok", "old executable");
    fs::permissions(exe_, fs::perms(0755));
    settings_.alpha_folder = server_.Base() + "alpha/";
    settings_.release_folder = server_.Base() + "release/";
    settings_.zero_trust = false;
  }

  // Publishes version v with package bytes (and their checksum unless
  // listed is false).
  void Publish(const std::string& v, const std::string& package, bool listed = true) {
    std::string name = fmt::format("{}-{}.gz", detail::BaseName("v1"), v);
    // The updater has to trim the trailing newlines: the first test expects the bare "1.10.0" in
    // its message.
    server_.Put("/release/version.txt", v + "\n\n");
    server_.Put("/release/" + name, package);
    // With listed false the server keeps the list of an earlier Publish, which names another
    // version's package, so the lookup for this one finds nothing.
    if (listed) server_.Put("/release/checksums.txt", Sha256Hex(package) + "  " + name + "\n");
    package_name_ = name;
  }

  Status Run(bool force = false, std::string channel = "release") {
    // A new updater for each run takes settings_ as they stand, so a test can change them between
    // runs.
    CoreUpdater u(settings_);
    return lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Executor(0),
                                        u.Update(exe_.string(), channel, force), std::chrono::seconds(60));
  }

  void TearDown() override { component::ca::ResetCertificate(); }

  common::testutil::TempDir dir_{"core-update"};
  testing::TestCA ca_ = testing::MakeTestCA();
  testing::FileServer server_{&ca_};
  CoreUpdaterSettings settings_;
  fs::path exe_;
  std::string package_name_;
  testing::FileServer plain_;
};

// The published 1.10.0 is the version the engine reports for itself, so the plain run stops after
// the version text and only force takes it further.
TEST_F(CoreUpdaterTest, SameVersionIsRefusedUnlessForced) {
  Publish("1.10.0", Gzip(ThisExecutable(), detail::BaseName("v1")));
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "update error: already using latest version 1.10.0");
  EXPECT_EQ(server_.Requests("/release/" + package_name_), 0) << "nothing downloaded";

  ASSERT_TRUE(Run(true)) << "force";
  EXPECT_EQ(ReadFile(exe_), ThisExecutable());
  EXPECT_EQ(ReadFile(dir_.Path() / "quenzo-backup" / "tarvok"), "old executable");
  EXPECT_FALSE(fs::exists(dir_.Path() / "quenzo-update"));
  // The new file must take over the old one's mode; without the execute bits it could not be
  // started.
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
}

// Each of these fails before the executable is touched.
TEST_F(CoreUpdaterTest, RefusedPackagesLeaveTheExecutableByteIdentical) {
  std::string good = ThisExecutable();
  std::string wrong_arch = good;
  // The field is 16 bits at offset 18, so bytes 40 and 0 read as 40 in little-endian order. The
  // rest of the head stays valid, which leaves the machine as the only thing to refuse.
  wrong_arch[18] = 40;  // e_machine: 32-bit ARM
  wrong_arch[19] = 0;
  auto key = lib::crypto::PrivateKey::FromEd25519Seed(std::vector<uint8_t>(32, 7));
  ASSERT_TRUE(key);
  auto pub = key->Public().Ed25519Raw();
  ASSERT_TRUE(pub);
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {"checksum mismatch",
       [&] {
         Publish("2.0.0", Gzip(good, detail::BaseName("v1")));
         // Replaces the correct list that Publish just stored with a well-formed one that has
         // another digest for the same name.
         server_.Put("/release/checksums.txt", std::string(64, 'a') + "  " + package_name_ + "\n");
       },
       "downloading: checksum mismatch for "},
      {"not listed", [&] { Publish("2.0.1", Gzip(good, detail::BaseName("v1")), false); },
       "downloading: no checksum listed for "},
      {"bad signature",
       [&] {
         settings_.signing_key = Hex(*pub);
         auto package = Gzip(good, detail::BaseName("v1"));
         Publish("2.0.2", package);
         // The length is right for an Ed25519 signature and the checksum matches, so only the
         // signature's content is wrong.
         server_.Put("/release/" + package_name_ + ".sig", std::string(64, '\x01'));
       },
       "downloading: bad signature for "},
      {"wrong architecture", [&] { Publish("2.0.3", Gzip(wrong_arch, detail::BaseName("v1"))); },
       "unpacking: not an executable for this machine"},
      {"not an executable",
       [&] { Publish("2.0.4", Gzip("#!/bin/sh\nrm -rf /\n", detail::BaseName("v1"))); },
       "unpacking: not an ELF executable"},
      {"too large", [&] { Publish("2.0.5", std::string(33554432, 'x')); },
       "downloading: attempted to read more than 33554432 bytes"},
      {"version text naming another path", [&] { Publish("../../x", "p"); },
       "get latest version: not a version text"},
      {"server outside the built-in roots",
       [&] {
         // Everything served is good, but the test CA no longer counts, so the very first request,
         // for the version text, fails.
         Publish("2.0.7", Gzip(good, detail::BaseName("v1")));
         settings_.zero_trust = true;
       },
       "get latest version: "},
      {"checksum list over plain HTTP",
       [&] {
         // The version text and the package are on the plain server too; the expected error shows
         // that the run gets past the version text and stops at the list.
         plain_.Put("/release/version.txt", "2.0.8\n");
         plain_.Put("/release/" + fmt::format("{}-2.0.8.gz", detail::BaseName("v1")),
                    Gzip(good, detail::BaseName("v1")));
         plain_.Put("/release/checksums.txt",
                    Sha256Hex(Gzip(good, detail::BaseName("v1"))) + "  " +
                        fmt::format("{}-2.0.8.gz", detail::BaseName("v1")));
         settings_.release_folder = plain_.Base() + "release/";
       },
       "downloading: checksum list: not fetched over TLS"},
      {"update folder left behind",
       [&] {
         Publish("2.0.6", Gzip(good, detail::BaseName("v1")));
         // A plain file sits where the updater makes its working folder, so mkdir fails. The loop
         // expects this file to be gone afterwards as well.
         dir_.Write("quenzo-update", "left");
       },
       "downloading: mkdir error: "},
  };
  const auto folder = settings_.release_folder;
  for (const auto& c : cases) {
    // The cases share one fixture, so the settings are put back first; otherwise the key from the
    // bad signature case would make later packages need a signature.
    settings_.signing_key.clear();
    settings_.zero_trust = false;
    settings_.release_folder = folder;
    c.setup();
    auto st = Run();
    ASSERT_FALSE(st) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the file name or system error that follows may vary.
    EXPECT_EQ(st.error().Message().rfind(c.error, 0), 0u) << c.name << ": " << st.error().Message();
    EXPECT_EQ(ReadFile(exe_), "old executable") << c.name;
    EXPECT_FALSE(fs::exists(dir_.Path() / "quenzo-update")) << c.name;
  }
}

// Nothing can be written next to the executable, or the executable itself
// cannot be replaced: the update fails and the executable is as it was, with
// no temporary file left beside it.
TEST_F(CoreUpdaterTest, UnwritablePlacesLeaveTheExecutableByteIdentical) {
  // A probe that sets the flag and clears it again, so the test starts unlocked or is skipped.
  if (!SetImmutable(exe_, true) || !SetImmutable(exe_, false)) {
    GTEST_SKIP() << "the immutable flag needs root on a file system that has it";
  }
  Publish("4.0.0", Gzip(ThisExecutable(), detail::BaseName("v1")));
  struct Case {
    const char* name;
    // What is locked during the run: the folder stops the first write, while the executable lets
    // all steps pass up to the final rename.
    fs::path locked;
    std::string error;
  } cases[] = {
      {"folder", dir_.Path(), "downloading: mkdir error: "},
      {"executable", exe_, "replacing: rename "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SetImmutable(c.locked, true)) << c.name;
    auto st = Run();
    // Unlocked before the result is checked, because a failed assertion leaves the test and a
    // locked folder could not be removed.
    ASSERT_TRUE(SetImmutable(c.locked, false)) << c.name;
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message().rfind(c.error, 0), 0u) << c.name << ": " << st.error().Message();
    EXPECT_EQ(ReadFile(exe_), "old executable") << c.name;
    for (const auto& e : fs::directory_iterator(dir_.Path())) {
      // The executable case gets as far as the backup, so that folder may stay; any other entry is
      // a leftover and fails here.
      EXPECT_TRUE(e.path() == exe_ || e.path().filename() == "quenzo-backup")
          << c.name << ": " << e.path();
    }
  }
}

// A running executable cannot be opened for writing (ETXTBSY); it is
// replaced by a rename, and the running process goes on.
TEST_F(CoreUpdaterTest, RunningExecutableIsReplaced) {
  fs::copy_file("/bin/sleep", exe_, fs::copy_options::overwrite_existing);
  pid_t pid = 0;
  std::string arg = "30";
  char* argv[] = {const_cast<char*>(exe_.c_str()), arg.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, exe_.c_str(), nullptr, nullptr, argv, environ), 0);
  Publish("5.0.0", Gzip(ThisExecutable(), detail::BaseName("v1")));
  auto st = Run();
  // With WNOHANG, 0 means that the child has not ended. It is killed and reaped before the next
  // assertion, which could leave the test early.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "still running";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadFile(exe_), ThisExecutable());
  EXPECT_EQ(ReadFile(dir_.Path() / "quenzo-backup" / "tarvok"), ReadFile("/bin/sleep"));
}

TEST_F(CoreUpdaterTest, GoodSignatureIsAccepted) {
  auto key = lib::crypto::PrivateKey::FromEd25519Seed(std::vector<uint8_t>(32, 9));
  ASSERT_TRUE(key);
  settings_.signing_key = Hex(*key->Public().Ed25519Raw());
  auto package = Gzip(ThisExecutable(), detail::BaseName("v1"));
  Publish("3.0.0", package);
  // The signature covers the gzip package as served, not the unpacked executable, and is published
  // as raw bytes rather than hex.
  auto sig = key->Sign(lib::crypto::SignatureScheme::kEd25519,
                       std::span(reinterpret_cast<const uint8_t*>(package.data()), package.size()));
  ASSERT_TRUE(sig);
  server_.Put("/release/" + package_name_ + ".sig", std::string(sig->begin(), sig->end()));
  ASSERT_TRUE(Run());
  EXPECT_EQ(ReadFile(exe_), ThisExecutable());
}

TEST(CoreUpdaterParts, UnpackNamesAndChecksumList) {
  common::testutil::TempDir dir("core-unpack");
  auto pkg = dir.Write("p.gz", Gzip("data", "../../evil/name"));
  auto out = detail::gzFileUnpack(pkg.string(), dir.Path().string(), 0755);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (dir.Path() / "name").string()) << "only the final element";
  auto unnamed = dir.Write("q.gz", Gzip("data", ""));
  EXPECT_EQ(*detail::gzFileUnpack(unnamed.string(), dir.Path().string(), 0755),
            (dir.Path() / "q").string());
  // No p.tar was written: the ending of the name is judged before the file is opened.
  EXPECT_EQ(detail::unpack((dir.Path() / "p.tar").string(), dir.Path().string(), 0755).error().Message(),
            "unknown package extension");
  // Shows three rules at once: a malformed line is skipped, the "*" that sha256sum puts before a
  // binary-mode name is not part of it, and upper-case digits come back in lower case.
  std::string list = "bad line\n" + std::string(64, 'A') + " *pkg.gz\n";
  EXPECT_EQ(detail::ChecksumFor(list, "pkg.gz"), std::string(64, 'a'));
  EXPECT_EQ(detail::ChecksumFor(list, "other.gz"), "");
}

TEST(CoreUpdaterParts, ReplaceFileFailureLeavesDestination) {
  common::testutil::TempDir dir("core-replace");
  auto dest = dir.Write("exe", "old");
  // First the source is missing, then the destination's folder; both times the file that exists
  // must keep its bytes.
  EXPECT_FALSE(detail::ReplaceFile((dir.Path() / "missing").string(), dest.string()));
  EXPECT_EQ(ReadFile(dest), "old");
  EXPECT_FALSE(detail::ReplaceFile(dest.string(), (dir.Path() / "no-such-dir" / "exe").string()));
  EXPECT_EQ(ReadFile(dest), "old");
}

}  // namespace
}  // namespace tarvok::component::updater
