// The web dashboard updater: downloads the dashboard archive (zip or
// gzip-compressed tar, told apart by their first bytes), unpacks it in
// "downloadUI.tmp" of the home directory and puts it in place of the
// dashboard folder by renames, so a failure at any step leaves the old
// dashboard as it was.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/error.h"

namespace tarvok::component::updater {

class UIUpdater {
 public:
  UIUpdater(std::string url, std::string path, bool auto_download)
      : externalUIURL_(std::move(url)), externalUIPath_(std::move(path)),
        autoDownloadUI_(auto_download) {}

  // Downloads only when automatic download is on and the folder is empty or
  // missing; reports through the log.
  boost::asio::awaitable<void> AutoDownloadUI();
  // Downloads and installs now.
  boost::asio::awaitable<lib::runtime::Status> DownloadUI();

  const std::string& Path() const { return externalUIPath_; }

 private:
  boost::asio::awaitable<lib::runtime::Status> downloadUI();

  std::string externalUIURL_;
  std::string externalUIPath_;
  bool autoDownloadUI_;
};

// The folder from external-ui (resolved in the home directory) or "ui" in
// the home directory, with external-ui-name below it.
std::shared_ptr<UIUpdater> NewUiUpdater(std::string_view external_ui, std::string_view url,
                                        std::string_view name);

// AutoDownloadUI with the updater kept alive for the whole run (it may be
// replaced by the next apply meanwhile).
boost::asio::awaitable<void> AutoDownload(std::shared_ptr<UIUpdater> updater);
boost::asio::awaitable<lib::runtime::Status> Download(std::shared_ptr<UIUpdater> updater);

// The process-wide instance (a default one until the executor sets it).
std::shared_ptr<UIUpdater> DefaultUIUpdater();
void SetDefaultUIUpdater(std::shared_ptr<UIUpdater> updater);

namespace detail {
// Unpacks a zip or tar.gz archive into dest (which exists). Entries leading
// outside dest fail with "invalid file path: %s"; links are not created.
lib::runtime::Status extract(std::string_view data, const std::string& dest);
// Whether target, relative to dest, stays inside it.
bool inDest(const std::string& target, const std::string& dest);
// Installs the unpacked tree src (one top folder is unwrapped) as dest: the
// new tree is moved in beside dest and swapped in by rename.
lib::runtime::Status ReplaceDir(const std::string& src, const std::string& dest);
}  // namespace detail

}  // namespace tarvok::component::updater
