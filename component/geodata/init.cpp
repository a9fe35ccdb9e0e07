// The Init operations and the download of missing or invalid data files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "component/geodata/detail.h"
#include "component/geodata/geodata.h"
#include "component/geodata/router/loader.h"
#include "component/http/http.h"
#include "component/mmdb/mmdb.h"
#include "constant/path.h"
#include "lib/runtime/context.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"

namespace tarvok::component::geodata {

using lib::runtime::Error;
using lib::runtime::Errorf;
using lib::runtime::Fail;

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(90);

struct InitState {
  std::atomic<bool> site_enabled{false}, ip_enabled{false}, asn_enabled{false};
  std::mutex site_mu, ip_mu, asn_mu;
  bool site_verified = false;  // under site_mu
  int ip_state = 0;            // under ip_mu: 1 the .dat file, 2 the MMDB passed
  bool asn_verified = false;   // under asn_mu
};

InitState& I() {
  static auto* s = new InitState();
  return *s;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // A failure other than "does not exist" is not reported: the checks that
  // follow meet it.
  return std::filesystem::exists(path, ec) || (ec && ec != std::errc::no_such_file_or_directory);
}

// One GET written to fd; an empty body is "no data".
boost::asio::awaitable<lib::runtime::Status> Fetch(std::string url, int fd) {
  size_t total = 0;
  auto downloading = Download(std::move(url), [fd, &total](std::span<const std::byte> chunk) -> Status {
    size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t w = ::write(fd, reinterpret_cast<const char*>(chunk.data()) + done, chunk.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Fail(Error::FromErrno(errno));
      done += static_cast<size_t>(w);
    }
    total += chunk.size();
    return {};
  });
  auto st = co_await std::move(downloading);
  if (st && total == 0) st = Fail("no data");
  co_return st;
}

// Waits for Fetch on a worker of the runtime other than the calling one:
// the caller is blocked meanwhile.
lib::runtime::Status FetchBlocking(const std::string& url, int fd) {
  auto& rt = lib::runtime::Runtime::Default();
  auto ex = rt.Next();
  if (auto current = lib::runtime::CurrentExecutor(); current && rt.Size() > 1) {
    while (ex == *current) ex = rt.Next();
  }
  auto done = boost::asio::co_spawn(ex, Fetch(url, fd), boost::asio::use_future);
  return done.get();
}

lib::runtime::Status VerifyMMDB(const std::string& path) {
  if (mmdb::Verify(path)) return {};
  return Fail("not a MaxMind DB");
}

// The .dat check of a file by its name in the home directory: the list or
// country "cn" must load and build, as Verify asks of the current files.
lib::runtime::Status VerifySiteFile(const std::string& path) {
  auto loader = GetGeoDataLoader(LoaderName());
  if (!loader) return Fail(loader.error());
  auto domains = (*loader)->Implementation().LoadSiteByPath(
      std::filesystem::path(path).filename().string(), "cn");
  if (!domains) return Fail(domains.error());
  auto m = detail::BuildSiteMatcher(*domains);
  if (!m) return Fail(m.error());
  return {};
}

lib::runtime::Status VerifyIPFile(const std::string& path) {
  auto loader = GetGeoDataLoader(LoaderName());
  if (!loader) return Fail(loader.error());
  auto cidrs = (*loader)->Implementation().LoadIPByPath(
      std::filesystem::path(path).filename().string(), "cn");
  if (!cidrs) return Fail(cidrs.error());
  auto m = router::NewGeoIPMatcher(*cidrs);
  if (!m) return Fail(m.error());
  return {};
}

// What one Init needs to know of its file.
struct DataFile {
  std::string_view name;         // "GeoSite.dat", in the messages
  std::string path;
  std::string url;
  detail::FileCheck check;       // of a downloaded file
  std::function<lib::runtime::Status()> verify_current;
  std::function<void()> replaced;  // after a new file is in place
  std::string_view download_error;  // "can't download GeoSite.dat: {}"
  std::string_view invalid_warning;  // "GeoSite.dat invalid, remove and download: {}"
  bool log_finish = true;
  std::string_view redownload_error = {};  // when it differs from download_error
};

// Missing: download (checked). Present but not yet verified: check it, and
// when it fails, replace it by a download that passes (the old file stays
// until then). verified is the Init's state.
lib::runtime::Status Ensure(const DataFile& f, bool& verified) {
  if (!Exists(f.path)) {
    log::Infoln("Can't find {}, start download", f.name);
    auto st = detail::DownloadVerified(f.url, f.path, f.check);
    if (!st) return Fail(fmt::format(fmt::runtime(f.download_error), st.error().Message()));
    if (f.log_finish) log::Infoln("Download {} finish", f.name);
    f.replaced();
    verified = true;
    return {};
  }
  if (verified) return {};
  if (auto st = f.verify_current(); !st) {
    log::Warnln("{}", fmt::format(fmt::runtime(f.invalid_warning), st.error().Message()));
    auto again = detail::DownloadVerified(f.url, f.path, f.check);
    if (!again) {
      const auto text = f.redownload_error.empty() ? f.download_error : f.redownload_error;
      return Fail(fmt::format(fmt::runtime(text), again.error().Message()));
    }
    f.replaced();
  }
  verified = true;
  return {};
}

}  // namespace

boost::asio::awaitable<Status> Download(std::string url, DownloadSink sink) {
  auto [ctx, cancel] = lib::runtime::WithTimeout(lib::runtime::Context::Background(), kDownloadTimeout);
  auto requesting = http::HttpRequest(ctx, url, "GET", {}, std::nullopt);
  auto resp = co_await std::move(requesting);
  if (!resp) {
    cancel();
    co_return Fail(resp.error());
  }
  std::shared_ptr<http::Response> r = *resp;
  Status st;
  if (r->StatusCode() < 200 || r->StatusCode() > 299) st = Fail(r->Status());
  std::array<std::byte, 32 * 1024> buf;
  while (st) {
    auto reading = r->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) {
      // A body cut short is no download.
      if (!Is(n.error(), lib::runtime::ErrEOF())) st = Fail(n.error());
      break;
    }
    st = sink(std::span<const std::byte>(buf.data(), *n));
  }
  r->Close();
  cancel();
  co_return st;
}

namespace detail {

lib::runtime::Status DownloadVerified(const std::string& url, const std::string& path,
                                      const FileCheck& check) {
  std::string temp = path + ".download-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(Error::FromErrno(errno));
  ::fchmod(fd, 0644);
  auto st = FetchBlocking(url, fd);
  if (st && ::fsync(fd) != 0) st = Fail(Error::FromErrno(errno));
  ::close(fd);
  if (st) st = check(temp);
  if (st && ::rename(temp.c_str(), path.c_str()) != 0) st = Fail(Error::FromErrno(errno));
  if (!st) ::unlink(temp.c_str());
  return st;
}

}  // namespace detail

bool GeoSiteEnable() { return I().site_enabled.load(); }
bool GeoIpEnable() { return I().ip_enabled.load(); }
bool ASNEnable() { return I().asn_enabled.load(); }

Status Verify(std::string_view name) {
  if (name == constant::GeoSiteFileName().Load()) {
    auto m = LoadGeoSiteMatcher("CN");
    if (!m) return Fail(m.error());
    return {};
  }
  if (name == constant::GeoIPFileName().Load()) {
    auto m = LoadGeoIPMatcher("CN");
    if (!m) return Fail(m.error());
    return {};
  }
  return Fail("not support name");
}

Status InitGeoSite() {
  auto& s = I();
  s.site_enabled.store(true);
  std::lock_guard lock(s.site_mu);
  DataFile f{"GeoSite.dat",
             constant::EnginePath().GeoSite(),
             GeoSiteUrl(),
             VerifySiteFile,
             [] { return Verify(constant::GeoSiteFileName().Load()); },
             ClearGeoSiteCache,
             "can't download GeoSite.dat: {}",
             "GeoSite.dat invalid, remove and download: {}"};
  return Ensure(f, s.site_verified);
}

Status InitGeoIP() {
  auto& s = I();
  s.ip_enabled.store(true);
  std::lock_guard lock(s.ip_mu);
  if (GeodataMode()) {
    bool verified = s.ip_state == 1;
    DataFile f{"GeoIP.dat",
               constant::EnginePath().GeoIP(),
               GeoIpUrl(),
               VerifyIPFile,
               [] { return Verify(constant::GeoIPFileName().Load()); },
               ClearGeoIPCache,
               "can't download GeoIP.dat: {}",
               "GeoIP.dat invalid, remove and download: {}"};
    auto st = Ensure(f, verified);
    if (verified) s.ip_state = 1;
    return st;
  }
  bool verified = s.ip_state == 2;
  DataFile f{"MMDB",
             constant::EnginePath().MMDB(),
             MmdbUrl(),
             VerifyMMDB,
             [path = constant::EnginePath().MMDB()] { return VerifyMMDB(path); },
             mmdb::ReloadIP,
             "can't download MMDB: {}",
             "MMDB invalid, remove and download",
             false};
  auto st = Ensure(f, verified);
  if (verified) s.ip_state = 2;
  return st;
}

Status InitASN() {
  auto& s = I();
  s.asn_enabled.store(true);
  std::lock_guard lock(s.asn_mu);
  DataFile f{"ASN.mmdb",
             constant::EnginePath().ASN(),
             ASNUrl(),
             VerifyMMDB,
             [path = constant::EnginePath().ASN()] { return VerifyMMDB(path); },
             mmdb::ReloadASN,
             "can't download ASN.mmdb: {}",
             "ASN invalid, remove and download",
             true,
             "can't download ASN: {}"};
  return Ensure(f, s.asn_verified);
}

}  // namespace tarvok::component::geodata
