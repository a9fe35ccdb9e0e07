// The sources of provider payloads: a local file, or an HTTP URL whose
// download is kept in a local file. The resource fetcher drives them; the
// updaters use HTTPVehicle::Read and SafeWrite directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "component/http/http.h"
#include "constant/provider/interface.h"

namespace tarvok::component::resource {

using constant::provider::VehicleContent;
using constant::provider::VehicleType;
using lib::runtime::Context;
using lib::runtime::Result;
using lib::runtime::Status;

// The ETag switch ("etag-support"): off at start. Atomic.
void SetETag(bool enabled);
bool ETag();

// Replaces the file at path with bytes as one step: they go to a temporary
// file in the same directory (mode 0600), which is flushed and renamed over
// path, so a crash leaves either the old or the new content. Missing
// directories are created with mode 0700. Blocking.
Status SafeWrite(const std::string& path, std::string_view bytes);

// Reads a local file; path is absolute, resolved and checked by whoever
// makes the vehicle.
class FileVehicle final : public constant::provider::Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  // The whole file and its MD5; ctx and known are not used.
  boost::asio::awaitable<Result<VehicleContent>> Read(Context ctx,
                                                      common::utils::HashType known) override;
  VehicleType Type() const override { return VehicleType::kFile; }
  std::string Url() const override { return ""; }
  boost::asio::awaitable<Status> Write(std::string bytes) override;

 private:
  std::string path_;
};

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path);

// Downloads url through the engine (proxy, else the rules) and keeps the copy
// at path. With the ETag switch on, a download whose known hash matches the
// stored ETag record asks the server with If-None-Match.
class HTTPVehicle final : public constant::provider::Vehicle {
 public:
  // Sees every response received, whatever its status, before its body is
  // read (proxy providers read the subscription header here).
  using InRead = std::function<void(const http::Response&)>;

  HTTPVehicle(std::string url, std::string path, std::string proxy, http::HeaderMap header,
              std::chrono::nanoseconds timeout, int64_t size_limit)
      : url_(std::move(url)),
        path_(std::move(path)),
        proxy_(std::move(proxy)),
        header_(std::move(header)),
        timeout_(timeout),
        size_limit_(size_limit) {}

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  // One GET within the time-out (connect, response and body). A 2xx body is
  // returned with its MD5 (and its ETag recorded when the switch is on); a
  // 304 answer to a conditional request gives absent content with known as
  // its hash; any other status fails with the status text ("404 Not
  // Found"). A body longer than the size limit (when positive) fails and
  // returns nothing.
  boost::asio::awaitable<Result<VehicleContent>> Read(Context ctx,
                                                      common::utils::HashType known) override;
  VehicleType Type() const override { return VehicleType::kHTTP; }
  std::string Url() const override { return url_; }
  boost::asio::awaitable<Status> Write(std::string bytes) override;

  // Set once, before the vehicle is first read.
  void SetInRead(InRead fn) { in_read_ = std::move(fn); }

 private:
  std::string url_;
  std::string path_;
  std::string proxy_;
  http::HeaderMap header_;
  std::chrono::nanoseconds timeout_;
  int64_t size_limit_;
  InRead in_read_;
};

// timeout 0 or less: no limit of the vehicle's own. size_limit 0 or less: no
// limit.
std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            http::HeaderMap header,
                                            std::chrono::nanoseconds timeout, int64_t size_limit);

// The identity of "response body is larger than the size limit of <n> bytes".
const lib::runtime::Error& ErrBodyTooLarge();

}  // namespace tarvok::component::resource
