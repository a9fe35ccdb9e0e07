// The home directory and the paths of the engine's data files. Every file the
// engine reads or writes is placed relative to the home directory, and paths
// taken from configuration or control requests must stay inside it or inside
// one of the extra directories named by SAFE_PATHS.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic/typed.h"
#include "lib/runtime/error.h"

namespace tarvok::constant {

namespace detail {

// Where the start-up values come from; tests give their own.
struct PathSources {
  std::optional<std::string> user_home;    // nullopt: cannot be determined
  std::optional<std::string> working_dir;  // nullopt: cannot be determined
  // nullopt when the variable is unset ("" when set to the empty text).
  std::function<std::optional<std::string>(const char* name)> getenv;
};

// The process's real home directory, working directory and environment.
PathSources SystemPathSources();

class Path {
 public:
  Path(std::string home_dir, bool allow_unsafe_path, std::vector<std::string> safe_paths);
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

  // The start-up rule: ~/.config/tarvok when it exists; else, when
  // XDG_CONFIG_HOME is set (even to ""), $XDG_CONFIG_HOME/tarvok; else
  // ~/.config/tarvok all the same. The directory is not created. Reads
  // SKIP_SAFE_PATH_CHECK and SAFE_PATHS.
  static Path FromSources(const PathSources& sources);

  std::string HomeDir() const { return home_dir_.Load(); }
  // "config.yaml": a bare name, not joined with the home directory.
  std::string Config() const { return config_file_; }
  // Stores dir unchanged (no cleaning).
  void SetHomeDir(std::string dir) { home_dir_.Store(std::move(dir)); }

  // An absolute path unchanged; anything else (including "") joined to the
  // home directory and cleaned.
  std::string Resolve(std::string_view path) const;

  // True when SKIP_SAFE_PATH_CHECK is set, or when the resolved path lies
  // inside the home directory or a SAFE_PATHS directory. The test follows
  // symbolic links in the part of the path that exists (dangling links
  // included) the way opening it would, then compares whole components, so
  // a link inside the home directory that points outside it is refused.
  bool IsSafePath(std::string_view path) const;
  // True when removing the resolved path would remove the home directory or
  // a SAFE_PATHS directory: it is one of them (reached through links, "",
  // "." and "x/.." included) or lies above the home directory. Also true for
  // a path that cannot be resolved (a link loop). SKIP_SAFE_PATH_CHECK does
  // not change the answer.
  bool HoldsARoot(std::string_view path) const;
  // The home directory followed by the SAFE_PATHS directories.
  std::vector<std::string> SafePaths() const;
  // The error callers return when IsSafePath says no:
  // "path is not subpath of home directory or SAFE_PATHS: <path> \n allowed
  // paths: [<home> <safe>...]". Is(err, ErrPathNotSafe()) holds.
  Error ErrNotSafePath(std::string_view path) const;

  // home/prefix/<lower-case hex MD5 of data>: cache files of providers
  // fetched over HTTP ("proxies", "rules").
  std::string GetPathByHash(std::string_view prefix, std::string_view data) const;
  std::string GetAssetLocation(std::string_view name) const;
  std::string Cache() const;

  // Data-file discovery: the first file (not directory) of the home
  // directory, in byte order of names, whose name matches an accepted name in
  // any letter case; its name is recorded in GeoIPFileName / ASNFileName /
  // GeoSiteFileName. Without a match, the default name; with an unreadable
  // home directory, "".
  std::string MMDB() const;
  std::string ASN() const;
  std::string GeoIP() const;
  std::string GeoSite() const;

 private:
  common::atomic::TypedValue<std::string> home_dir_;
  std::string config_file_ = "config.yaml";
  bool allow_unsafe_path_ = false;
  std::vector<std::string> safe_paths_;
};

// Lexical clean of a slash-separated path: repeated separators and "."
// removed, ".." resolved against the previous element, "" gives ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

}  // namespace detail

// The process's paths, made from the real environment on first use.
detail::Path& EnginePath();

// The identity that every ErrNotSafePath error carries.
const Error& ErrPathNotSafe();

// The data-file names that discovery found last (initially "GeoSite.dat",
// "GeoIP.dat", "ASN.mmdb"); read by the geo-data loaders.
common::atomic::TypedValue<std::string>& GeoSiteFileName();
common::atomic::TypedValue<std::string>& GeoIPFileName();
common::atomic::TypedValue<std::string>& ASNFileName();

}  // namespace tarvok::constant
