/*
 * Works out where the engine keeps its data and decides whether a given path lies inside the
 * allowed directories. Start-up values come in through PathSources, and FromSources turns them
 * into the one Path that EnginePath shares with the whole process. A check places the text with
 * Resolve, turns target and roots into link-free paths with Absolute and Physical, and compares
 * them with Within. CleanPath and JoinPath work on text alone and never look at the disk.
 * Data-file lookups scan the home directory and record the spelling they find in process-wide
 * atomic names.
 */
#include "constant/path.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <deque>

#include "common/utils/hash.h"
#include "constant/version.h"

namespace tarvok::constant {
namespace detail {
namespace {

// Symbolic links followed in one path before it counts as a loop, as the
// kernel's own limit.
constexpr int kMaxLinks = 40;

bool IsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// An exact list without trimming or case folding: "True" counts, while "tRUE" and " true" do not.
bool ParseBool(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

std::string_view TrimSpace(std::string_view s) {
  // isspace is undefined for negative values, so a char has to go through unsigned char first.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Leading, repeated and trailing slashes give no component, so "/a//b/" yields "a" and "b". "."
// and ".." are kept, because Physical must apply ".." only after the links before it have been
// followed.
std::vector<std::string> Components(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The parent of "/a" and of "/" is "/", so ".." can never climb above the root.
std::string Parent(const std::string& abs) {
  auto slash = abs.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return abs.substr(0, slash);
}

// dir must not be empty, since back() needs a character. The test avoids a double slash when dir
// is "/".
std::string Child(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// The path the kernel would reach for abs: every symbolic link on the way is
// followed, dangling ones included (their target is where a write would
// land); components that do not exist are applied lexically. nullopt for a
// link loop.
std::optional<std::string> Physical(std::string_view abs) {
  std::deque<std::string> todo;
  for (auto& c : Components(abs)) todo.push_back(std::move(c));
  std::string out = "/";
  // Counts links over the whole path, not per component, so a cycle through several links also
  // ends.
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      // out never holds a link, so its lexical parent is its real parent.
      out = Parent(out);
      continue;
    }
    std::string candidate = Child(out, c);
    // Every component is looked at, even after one that is missing: a later
    // ".." can lead back into directories that exist.
    struct stat st {};
    // lstat looks at the link itself, so a dangling link is still noticed. When the call fails,
    // the component is taken as it stands.
    if (::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::nullopt;
      std::string target(PATH_MAX, '\0');
      // readlink writes no terminating zero; the returned length is the only mark of where the
      // target ends.
      ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
      if (n < 0) return std::nullopt;
      target.resize(static_cast<size_t>(n));
      // An absolute target starts again from the root. A relative one continues from out, which is
      // still the directory holding the link because candidate has not been accepted yet.
      if (IsAbs(target)) out = "/";
      auto parts = Components(target);
      // The target goes in front of what remains. With /h/in linking to "sub", the path /h/in/f
      // leaves "sub", "f" to do with out at /h, and ends as /h/sub/f.
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    out = std::move(candidate);
  }
  return out;
}

// base and target are absolute and physical: target is base or lies below it,
// compared by whole components (so /hx is not inside /h).
bool Within(const std::string& base, const std::string& target) {
  // The root needs its own case: in "/etc" the character after "/" is "e", so the separator test
  // below would reject it.
  if (base == "/") return true;
  if (target.size() < base.size() || target.compare(0, base.size(), base) != 0) return false;
  return target.size() == base.size() || target[base.size()] == '/';
}

// Absolute form of a path for the physical comparison; relative paths are
// taken from the working directory.
std::optional<std::string> Absolute(const std::string& p) {
  // Returned without cleaning, so that Physical can apply a ".." after a link from the link's
  // target.
  if (IsAbs(p)) return p;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return std::nullopt;
  return JoinPath({buf, p});
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The first non-directory entry of dir, in byte order of names, whose name
// equals one of names in any letter case. nullopt when dir cannot be read;
// "" when nothing matches.
std::optional<std::string> FindFile(const std::string& dir,
                                    std::initializer_list<std::string_view> names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> entries;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report entry types, so the type is looked up. A link to a directory
    // counts as a non-directory either way, because neither test follows it.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(Child(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) entries.emplace_back(name);
  }
  ::closedir(d);
  // Sorting makes the answer independent of the order readdir gives. The entry order decides, not
  // the order of names: with country.mmdb and GEOIP.DB both present, GEOIP.DB wins because upper
  // case sorts first.
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    for (auto n : names) {
      if (EqualFold(e, n)) return e;
    }
  }
  return std::string();
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = IsAbs(path);
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // out works as a stack on which ".." removes the last real element. For "a/../.." the first
      // ".." removes "a" and the second is kept, giving "..". At the top of a rooted path it is
      // dropped, so "/../a" gives "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

// Skipping empty elements means that an empty first one adds no leading slash: {"", "x"} gives
// "x", not "/x". A later absolute element does not restart the path: {"/h", "/b"} gives "/h/b".
std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}

PathSources SystemPathSources() {
  PathSources s;
  // An empty HOME is treated like an unset one, so FromSources falls back to the working
  // directory.
  if (const char* home = std::getenv("HOME"); home && *home) s.user_home = home;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf)) s.working_dir = buf;
  s.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return s;
}

Path::Path(std::string home_dir, bool allow_unsafe_path, std::vector<std::string> safe_paths)
    : home_dir_(std::move(home_dir)),
      allow_unsafe_path_(allow_unsafe_path),
      safe_paths_(std::move(safe_paths)) {}

Path Path::FromSources(const PathSources& sources) {
  std::string base = sources.user_home.value_or(sources.working_dir.value_or(""));
  std::string home = JoinPath({base, ".config", EngineName});
  struct stat st {};
  // Any stat failure counts as absent, and a plain file of that name counts as present.
  if (::stat(home.c_str(), &st) != 0) {
    if (auto xdg = sources.getenv("XDG_CONFIG_HOME")) home = JoinPath({*xdg, EngineName});
  }
  bool allow_unsafe = ParseBool(sources.getenv("SKIP_SAFE_PATH_CHECK").value_or(""));
  std::vector<std::string> safe;
  if (auto env = sources.getenv("SAFE_PATHS"); env && !env->empty()) {
    std::string_view rest = *env;
    for (;;) {
      // Without a further colon, substr takes all that is left, so the last piece is stored before
      // the loop ends. " /a : :/b " gives "/a" and "/b"; the blank middle piece is dropped.
      auto colon = rest.find(':');
      auto piece = TrimSpace(rest.substr(0, colon));
      if (!piece.empty()) safe.emplace_back(piece);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Path can be neither copied nor moved, so it has to be built in the return statement; a named
  // local could not be returned.
  return Path(std::move(home), allow_unsafe, std::move(safe));
}

std::string Path::Resolve(std::string_view path) const {
  if (IsAbs(path)) return std::string(path);
  return JoinPath({HomeDir(), path});
}

bool Path::IsSafePath(std::string_view path) const {
  if (allow_unsafe_path_) return true;
  const std::string target = Resolve(path);
  if (target.empty()) return false;
  std::optional<std::string> physical;  // computed once, on first need
  for (const auto& base_text : SafePaths()) {
    // Relative roots are compared only with relative targets and absolute roots only with absolute
    // ones. The home directory is relative when no base directory was known or XDG_CONFIG_HOME was
    // empty.
    if (base_text.empty() || IsAbs(base_text) != IsAbs(target)) continue;
    if (!physical) {
      auto abs = Absolute(target);
      // A target that cannot be placed is refused at once, whereas a root that cannot be placed is
      // merely skipped and the others still count.
      if (!abs || !(physical = Physical(*abs))) return false;
    }
    auto base_abs = Absolute(CleanPath(base_text));
    if (!base_abs) continue;
    auto base = Physical(*base_abs);
    if (base && Within(*base, *physical)) return true;
  }
  return false;
}

bool Path::HoldsARoot(std::string_view path) const {
  auto abs = Absolute(Resolve(path));
  // A path that cannot be placed cannot be shown to be harmless.
  if (!abs) return true;
  auto physical = Physical(*abs);
  if (!physical) return true;
  // Tells the home directory from the other roots by its text. With home /b/home, the path /b
  // answers true, while being above a SAFE_PATHS directory alone does not.
  const std::string home_text = HomeDir();
  for (const auto& base_text : SafePaths()) {
    if (base_text.empty()) continue;
    auto base_abs = Absolute(CleanPath(base_text));
    if (!base_abs) continue;
    auto base = Physical(*base_abs);
    if (!base) continue;
    if (*base == *physical) return true;
    // Removing a directory above the home directory removes the home
    // directory with it.
    if (base_text == home_text && Within(*physical, *base)) return true;
  }
  return false;
}

std::vector<std::string> Path::SafePaths() const {
  std::vector<std::string> out;
  out.reserve(safe_paths_.size() + 1);
  // Read on each call, so a later SetHomeDir changes the checks at once. Home comes first, which
  // is also the order in the error text.
  out.push_back(HomeDir());
  out.insert(out.end(), safe_paths_.begin(), safe_paths_.end());
  return out;
}

Error Path::ErrNotSafePath(std::string_view path) const {
  std::string allowed;
  for (const auto& p : SafePaths()) {
    if (!allowed.empty()) allowed += ' ';
    allowed += p;
  }
  return Error::Wrap(fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n "
                                 "allowed paths: [{}]",
                                 path, allowed),
                     ErrPathNotSafe());
}

std::string Path::GetPathByHash(std::string_view prefix, std::string_view data) const {
  return JoinPath({HomeDir(), prefix, common::utils::MakeHash(data).String()});
}

std::string Path::GetAssetLocation(std::string_view name) const {
  return JoinPath({HomeDir(), name});
}

std::string Path::Cache() const { return JoinPath({HomeDir(), "cache.db"}); }

std::string Path::MMDB() const {
  // Loaded once, so the directory searched and the path returned agree even if SetHomeDir runs in
  // between.
  const std::string home = HomeDir();
  auto found = FindFile(home, {"Country.mmdb", "geoip.db", "geoip.quenzodb"});
  if (!found) return "";
  if (found->empty()) return JoinPath({home, "geoip.quenzodb"});
  // GeoIP() stores into the same name, so the later successful lookup of the two decides what it
  // holds.
  GeoIPFileName().Store(*found);
  return JoinPath({home, *found});
}

std::string Path::ASN() const {
  const std::string home = HomeDir();
  auto found = FindFile(home, {"ASN.mmdb"});
  if (!found) return "";
  // Falls back to the name stored last, not to a fixed default as the other lookups do.
  if (found->empty()) return JoinPath({home, ASNFileName().Load()});
  ASNFileName().Store(*found);
  return JoinPath({home, *found});
}

std::string Path::GeoIP() const {
  const std::string home = HomeDir();
  auto found = FindFile(home, {"GeoIP.dat"});
  if (!found) return "";
  if (found->empty()) return JoinPath({home, "GeoIP.dat"});
  GeoIPFileName().Store(*found);
  return JoinPath({home, *found});
}

std::string Path::GeoSite() const {
  const std::string home = HomeDir();
  auto found = FindFile(home, {"GeoSite.dat"});
  if (!found) return "";
  if (found->empty()) return JoinPath({home, "GeoSite.dat"});
  GeoSiteFileName().Store(*found);
  return JoinPath({home, *found});
}

}  // namespace detail

detail::Path& EnginePath() {
  // Initialised once, safely across threads; environment changes after the first call have no
  // effect on it.
  static detail::Path path = detail::Path::FromSources(detail::SystemPathSources());
  return path;
}

const Error& ErrPathNotSafe() {
  // Allocated and never freed, so the reference stays valid for code that runs while static
  // objects are being destroyed.
  static const Error& kErr = *new Error(Error::Sentinel("path is not subpath of home directory or SAFE_PATHS"));
  return kErr;
}

common::atomic::TypedValue<std::string>& GeoSiteFileName() {
  static common::atomic::TypedValue<std::string> name("GeoSite.dat");
  return name;
}

common::atomic::TypedValue<std::string>& GeoIPFileName() {
  static common::atomic::TypedValue<std::string> name("GeoIP.dat");
  return name;
}

common::atomic::TypedValue<std::string>& ASNFileName() {
  static common::atomic::TypedValue<std::string> name("ASN.mmdb");
  return name;
}

}  // namespace tarvok::constant
