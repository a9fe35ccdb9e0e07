// The core self-updater: fetches the channel's version text, downloads this
// platform's package, checks it against the release's SHA-256 list (and a
// detached Ed25519 signature when a signing key is built in), unpacks it,
// checks that it is an executable for this machine, keeps a backup and puts
// it in place of the running executable with one rename. Any failure
// leaves the executable as it was. It never restarts anything itself.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/error.h"
#include "lib/runtime/sync.h"

namespace tarvok::component::updater {

// Where and how updates are fetched. The defaults are the product's; tests
// point them at loopback.
struct CoreUpdaterSettings {
  std::string alpha_folder;    // ends with "/"
  std::string release_folder;  // ends with "/"
  // The Ed25519 public key (64 hex digits) that signs packages; empty: no
  // signature is required. A build option by default.
  std::string signing_key;
  // The file of the release folder that lists "<sha256 hex>  <name>".
  std::string checksum_file = "checksums.txt";
  std::string cpu_level = "v1";
  // Trust only the built-in roots; tests that serve with a test CA added to
  // the engine's pool turn this off.
  bool zero_trust = true;
};

class CoreUpdater {
 public:
  explicit CoreUpdater(CoreUpdaterSettings settings) : settings_(std::move(settings)) {}

  // Updates the executable at current_exe from channel ("alpha", "release",
  // any case; anything else by the engine's own version). Calls run one
  // after the other.
  boost::asio::awaitable<lib::runtime::Status> Update(std::string current_exe, std::string channel,
                                                      bool force);

 private:
  boost::asio::awaitable<lib::runtime::Status> update(std::string current_exe,
                                                      std::string channel, bool force);
  // Steps 7 on: download, checks, unpack, backup and replace.
  boost::asio::awaitable<lib::runtime::Status> install(std::string exe, std::string folder,
                                                       std::string latest, unsigned mode);

  CoreUpdaterSettings settings_;
  lib::runtime::AsyncMutex mu_;
};

CoreUpdater& DefaultCoreUpdater();
CoreUpdaterSettings DefaultCoreUpdaterSettings();

namespace detail {
// "tarvok-linux-<arch>-<level>".
std::string BaseName(std::string_view cpu_level);
// The hex SHA-256 listed for name in a sha256sum-style list; empty when none.
std::string ChecksumFor(std::string_view list, std::string_view name);
// Whether data begins like an ELF executable for this machine.
lib::runtime::Status CheckExecutable(std::string_view head);
// Unpacks a .gz package into dir: the output name is the final element of
// the name in the gzip header, else the package name without ".gz".
lib::runtime::Result<std::string> gzFileUnpack(const std::string& package, const std::string& dir,
                                               unsigned mode);
// By the package name's ending: ".zip" (its first entry) or ".gz"; else
// "unknown package extension".
lib::runtime::Result<std::string> unpack(const std::string& package, const std::string& dir,
                                         unsigned mode);
// Writes a temporary file beside dest, syncs it and renames it over dest;
// dest is untouched on failure.
lib::runtime::Status ReplaceFile(const std::string& src, const std::string& dest);
}  // namespace detail

}  // namespace tarvok::component::updater
