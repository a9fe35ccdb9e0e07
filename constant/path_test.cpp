/*
 * Tests home-directory selection, the safe-path and root checks, data-file discovery and the
 * text-only path functions. Environments are made up through PathSources, so the machine's own
 * variables play no part. Link and discovery tests build real trees in temporary directories,
 * while the rest mostly use /nonexistent- names, which no link on the disk should redirect. The
 * discovered file names are shared by the whole process, so the test that changes them saves them
 * first and puts them back.
 */
#include "constant/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace tarvok::constant {
namespace {

namespace fs = std::filesystem;
using detail::Path;
using detail::PathSources;

// A fresh directory under the system's temporary directory, removed at the
// end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarvok-path-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so afterwards tmpl holds the name of the
    // directory that was made.
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    // Physical form, so expectations compare with what the check computes.
    path_ = fs::canonical(tmpl).string();
  }
  // Owner permissions are given back first so that remove_all can empty the directory. The
  // error_code forms keep a failed clean-up from throwing out of a destructor.
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The parent directory must exist already; a failed open goes unreported here and shows up only in
// later expectations.
void Touch(const std::string& p) { std::ofstream(p).put('x'); }

PathSources Sources(std::optional<std::string> home, std::map<std::string, std::string> env,
                    std::optional<std::string> cwd = "/work-dir") {
  PathSources s;
  s.user_home = std::move(home);
  s.working_dir = std::move(cwd);
  // Captures its own copy of env, so the function stays usable after Sources returns. A missing
  // key gives nullopt and an empty value gives "", a difference that matters for XDG_CONFIG_HOME.
  s.getenv = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

TEST(EnginePath, HomeDirectoryFromEnvironment) {
  TempDir with, without;
  fs::create_directories(with / ".config/tarvok");
  struct Case {
    std::string name;
    std::optional<std::string> user_home, cwd;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // XDG_CONFIG_HOME counts only when the default directory is missing. When it is "", JoinPath
  // drops the empty part and leaves the relative "tarvok"; with neither a home nor a working
  // directory the base is "", which leaves ".config/tarvok".
  const std::vector<Case> cases = {
      {"absent, no XDG", without.path(), "/w", {}, without / ".config/tarvok"},
      {"absent, XDG set", without.path(), "/w", {{"XDG_CONFIG_HOME", "/x"}}, "/x/tarvok"},
      {"absent, XDG empty", without.path(), "/w", {{"XDG_CONFIG_HOME", ""}}, "tarvok"},
      {"present wins over XDG", with.path(), "/w", {{"XDG_CONFIG_HOME", "/x"}},
       with / ".config/tarvok"},
      {"no user home: working dir", std::nullopt, "/nonexistent-w", {},
       "/nonexistent-w/.config/tarvok"},
      {"no user home nor working dir", std::nullopt, std::nullopt, {}, ".config/tarvok"},
  };
  for (const auto& c : cases) {
    auto p = Path::FromSources(Sources(c.user_home, c.env, c.cwd));
    EXPECT_EQ(p.HomeDir(), c.want) << c.name;
    EXPECT_EQ(p.Config(), "config.yaml") << c.name;
  }
  EXPECT_FALSE(fs::exists(without / ".config")) << "the home directory is never created";
}

TEST(EnginePath, SkipSafePathCheckValues) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true},      {"t", true},      {"T", true},       {"TRUE", true},
      {"true", true},   {"True", true},   {"yes", false},    {"tRUE", false},
      {"0", false},     {"false", false}, {"", false},       {" true", false},
      {std::nullopt, false},
  };
  for (const auto& [value, skip] : cases) {
    std::map<std::string, std::string> env;
    if (value) env["SKIP_SAFE_PATH_CHECK"] = *value;
    auto p = Path::FromSources(Sources("/nonexistent-u", env));
    p.SetHomeDir("/nonexistent-h");
    // The path lies outside the home directory and no SAFE_PATHS is set, so only the skip flag can
    // make it acceptable.
    EXPECT_EQ(p.IsSafePath("/etc/passwd"), skip) << value.value_or("<unset>");
  }
}

TEST(EnginePath, SafePathsList) {
  // Blank pieces vanish after trimming, so "::" gives the same empty list as an unset variable.
  const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> cases = {
      {" /a : :/b ", {"/a", "/b"}},
      {"/a", {"/a"}},
      {"::", {}},
      {"", {}},
      {std::nullopt, {}},
  };
  for (const auto& [value, want] : cases) {
    std::map<std::string, std::string> env;
    if (value) env["SAFE_PATHS"] = *value;
    auto p = Path::FromSources(Sources("/nonexistent-u", env));
    p.SetHomeDir("/nonexistent-h");
    std::vector<std::string> all = {"/nonexistent-h"};
    all.insert(all.end(), want.begin(), want.end());
    EXPECT_EQ(p.SafePaths(), all) << value.value_or("<unset>");
  }
  auto p = Path::FromSources(Sources("/nonexistent-u", {{"SAFE_PATHS", "/nonexistent-a"}}));
  p.SetHomeDir("/nonexistent-h");
  EXPECT_TRUE(p.IsSafePath("/nonexistent-a/f"));
  // Shares all 14 characters of the allowed directory, but the next one is "b" and not a slash, so
  // it is a sibling and not a child.
  EXPECT_FALSE(p.IsSafePath("/nonexistent-ab/f"));
}

TEST(EnginePath, ResolveAndNames) {
  Path p("/nonexistent-h", false, {});
  // JoinPath skips the empty element, which leaves the home directory itself.
  EXPECT_EQ(p.Resolve(""), "/nonexistent-h");
  EXPECT_EQ(p.Resolve("a/../b"), "/nonexistent-h/b");
  EXPECT_EQ(p.Resolve("./x//y/"), "/nonexistent-h/x/y");
  EXPECT_EQ(p.Resolve("/etc/x"), "/etc/x");
  EXPECT_EQ(p.Resolve("/etc/../x"), "/etc/../x") << "absolute paths are not cleaned";
  EXPECT_EQ(p.GetPathByHash("rules", ""), "/nonexistent-h/rules/d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(p.GetAssetLocation("ui"), "/nonexistent-h/ui");
  EXPECT_EQ(p.Cache(), "/nonexistent-h/cache.db");

  p.SetHomeDir("/h//unclean/");
  EXPECT_EQ(p.HomeDir(), "/h//unclean/") << "stored as given";

  Path q("/nonexistent-h", false, {});
  auto err = q.ErrNotSafePath("x");
  EXPECT_EQ(err.Message(),
            "path is not subpath of home directory or SAFE_PATHS: x \n allowed paths: "
            "[/nonexistent-h]");
  // The message carries the path and the roots, so callers recognise the error by the wrapped
  // sentinel and not by its text.
  EXPECT_TRUE(Is(err, ErrPathNotSafe()));
  Path r("/h", false, {"/a", "/b"});
  EXPECT_EQ(r.ErrNotSafePath("/etc").Message(),
            "path is not subpath of home directory or SAFE_PATHS: /etc \n allowed paths: "
            "[/h /a /b]");
}

TEST(EnginePath, IsSafePathByComponents) {
  Path p("/nonexistent-h", false, {});
  // An absolute path reaches the check uncleaned, and its ".." is applied there:
  // "/nonexistent-h/../etc" becomes "/etc". A relative one is joined first, so "sub/../../x"
  // becomes "/x". Both end outside the home directory.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/nonexistent-h", true},       {"/nonexistent-h/", true},
      {"/nonexistent-h/sub/f", true}, {"sub/f", true},
      {"", true},                     {"/nonexistent-h/../etc", false},
      {"../x", false},                {"sub/../../x", false},
      {"/nonexistent-hx/f", false},   {"/etc/passwd", false},
      {"/", false},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(p.IsSafePath(path), safe) << path;
}

TEST(EnginePath, IsSafePathFollowsSymbolicLinks) {
  TempDir home, outside;
  fs::create_directories(home / "sub");
  Touch(outside / "secret");
  fs::create_symlink(outside.path(), home / "escape");
  fs::create_symlink(outside / "new-file", home / "dangling");
  fs::create_symlink(home / "sub", home / "inner");
  fs::create_symlink("sub", home / "relative-inner");
  // Works because both temporary directories have the same parent, so "../name" leads from one to
  // the other.
  fs::create_symlink("../" + fs::path(outside.path()).filename().string(), home / "rel-escape");
  // A link to itself never reaches an end, so Physical gives up after 40 links and the path is
  // refused.
  fs::create_symlink(home / "loop", home / "loop");

  Path p(home.path(), false, {});
  // For "escape/not-yet/deeper" the link is followed first and the missing names are added to its
  // target, which lies outside. "missing/../escape/secret" is relative, so Resolve has already
  // shortened it to "escape/secret" under the home directory before any link is followed.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"escape/secret", false},
      {"escape", false},
      {"escape/not-yet/deeper", false},
      {"dangling", false},  // writing it would create a file outside
      {"rel-escape/secret", false},
      {home / "escape/../x", false},  // ".." after a link leaves from the link's target
      {"missing/../escape/secret", false},
      {"loop", false},
      {"inner/f", true},
      {"relative-inner/f", true},
      {"sub/f", true},
      {"new/dir/f", true},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(p.IsSafePath(path), safe) << path;

  // A home directory reached through a link still holds its own files.
  TempDir links;
  fs::create_symlink(home.path(), links / "home-link");
  // The root is stored in its link spelling while the paths below use both spellings. Both must
  // pass, because root and target are each reduced to their physical form before the comparison.
  Path via_link(links / "home-link", false, {});
  EXPECT_TRUE(via_link.IsSafePath("sub/f"));
  EXPECT_TRUE(via_link.IsSafePath(home / "sub/f"));
  EXPECT_FALSE(via_link.IsSafePath("escape/secret"));

  // A SAFE_PATHS directory makes the link's target acceptable.
  Path allowed(home.path(), false, {outside.path()});
  // The same path was refused for p above; only the extra root differs.
  EXPECT_TRUE(allowed.IsSafePath("escape/secret"));
}

TEST(EnginePath, HoldsARootWhateverTheSpelling) {
  TempDir base, extra;
  const std::string home = base / "home";
  fs::create_directories(fs::path(home) / "sub");
  Touch(fs::path(home) / "sub/f");
  fs::create_symlink(home, base / "home-link");
  // A link inside the home directory that leads back to it, so removing through "self" has to
  // count as removing the home directory.
  fs::create_symlink(home, fs::path(home) / "self");
  // The answer must be the same with and without the skip flag, which loosens IsSafePath only.
  for (bool skip : {false, true}) {
    Path p(home, skip, {extra.path()});
    // Entries below a root may go, so "sub" is false, while "sub/.." cleans to the home directory
    // and is true. base.path() is true although it is not a root, because the home directory lies
    // beneath it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {".", true},
        {"./", true},
        {"sub/..", true},
        {home, true},
        {home + "/", true},
        {base / "home-link", true},
        {"self", true},
        {base.path(), true},  // above the home directory
        {"/", true},
        {extra.path(), true},
        {"sub", false},
        {"sub/f", false},
        {extra / "f", false},
    };
    for (const auto& [path, root] : cases) EXPECT_EQ(p.HoldsARoot(path), root) << path << " skip=" << skip;
  }
}

TEST(EnginePath, DataFileDiscovery) {
  TempDir home;
  Path p(home.path(), false, {});
  // These names outlive the test and are shared with others in the process.
  const std::string saved_geoip = GeoIPFileName().Load();
  const std::string saved_asn = ASNFileName().Load();

  // Nothing matches in the empty directory, so each lookup returns its default name and stores
  // nothing.
  EXPECT_EQ(p.GeoIP(), home / "GeoIP.dat");
  EXPECT_EQ(p.GeoSite(), home / "GeoSite.dat");
  EXPECT_EQ(p.MMDB(), home / "geoip.quenzodb");
  EXPECT_EQ(p.ASN(), home / "ASN.mmdb");

  fs::create_directories(home / "geosite.dat");  // directories never match
  Touch(home / "GeoIP.dat");
  // Needs a file system that tells letter case apart; otherwise both names would be one file and
  // there would be nothing to sort.
  Touch(home / "GEOIP.DAT");
  EXPECT_EQ(p.GeoIP(), home / "GEOIP.DAT") << "upper-case letters sort first";
  EXPECT_EQ(GeoIPFileName().Load(), "GEOIP.DAT");
  // The directory geosite.dat matches by name but is passed over, so the default name comes back.
  EXPECT_EQ(p.GeoSite(), home / "GeoSite.dat");

  Touch(home / "geoip.db");
  EXPECT_EQ(p.MMDB(), home / "geoip.db");
  // Replaces the "GEOIP.DAT" recorded above, since both lookups write to the same name.
  EXPECT_EQ(GeoIPFileName().Load(), "geoip.db");

  Touch(home / "asn.MMDB");
  EXPECT_EQ(p.ASN(), home / "asn.MMDB");
  fs::remove(home / "asn.MMDB");
  EXPECT_EQ(p.ASN(), home / "asn.MMDB") << "the last found spelling is kept";

  // A directory that cannot be opened gives "", in contrast to an empty one, which gives the
  // default name.
  Path unreadable(home / "missing", false, {});
  EXPECT_EQ(unreadable.GeoIP(), "");
  EXPECT_EQ(unreadable.MMDB(), "");

  // Only EXPECT checks are used above, so a failed one does not skip this. The GeoSite name needs
  // no restoring because no lookup here stored one.
  GeoIPFileName().Store(saved_geoip);
  ASNFileName().Store(saved_asn);
}

TEST(EnginePath, Lexical) {
  // Surplus ".." is dropped at the root but kept in a relative path: "/a/b/../../.." gives "/",
  // while "../../a" stays as it is.
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "."},       {"/", "/"},       {"a//b/./c/", "a/b/c"}, {"/../a", "/a"},
      {"../../a", "../../a"}, {"a/../..", ".."}, {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(detail::CleanPath(in), want) << in;
  EXPECT_EQ(detail::JoinPath({"", "tarvok"}), "tarvok");
  EXPECT_EQ(detail::JoinPath({"", ""}), "");
}

}  // namespace
}  // namespace tarvok::constant
