// The front door to the engine's geographic data. Rules ask it that a data
// file is present and usable before they are built (InitGeoSite, InitGeoIP,
// InitASN: a missing file is downloaded, one that fails its check is
// replaced by a download that passes it), and for ready matchers of a site
// list or a country (LoadGeoSiteMatcher, LoadGeoIPMatcher), built once per
// key and then served from a cache until the updater clears it.
//
// The geodata mode says which family answers country questions: on, the
// GeoIP .dat file; off (the start value), the country MMDB. GEOSITE always
// uses the GeoSite .dat file, the ASN rules the ASN MMDB.
//
// Every operation is a plain blocking call, safe from any thread: rules and
// the configuration parser call them while they build and match. Loads read
// files and downloads wait for the network, so callers keep them off the
// hot path (a cached matcher is answered without touching the disk).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "component/geodata/router/router.h"
#include "lib/runtime/error.h"

namespace tarvok::component::geodata::router {
class LoaderImplementation;
}  // namespace tarvok::component::geodata::router

namespace tarvok::component::geodata {

using lib::runtime::Result;
using lib::runtime::Status;
using router::DomainMatcherPtr;
using router::IPMatcherPtr;

// Settings written by the configuration apply, read by every operation
// below; each is replaced and read whole.
void SetGeodataMode(bool on);
bool GeodataMode();
// "memc" is stored as "memconservative"; other names as given (an unknown
// one fails at load time).
void SetLoader(std::string_view name);
std::string LoaderName();
// "mph" for "mph" and "hybrid", else "succinct".
void SetSiteMatcher(std::string_view name);
std::string SiteMatcher();
void SetGeoIpUrl(std::string url);
void SetMmdbUrl(std::string url);
void SetGeoSiteUrl(std::string url);
void SetASNUrl(std::string url);
std::string GeoIpUrl();
std::string MmdbUrl();
std::string GeoSiteUrl();
std::string ASNUrl();

// The settings above as one record.
struct Settings {
  bool geodata_mode = false;
  std::string loader = "memconservative";
  std::string site_matcher = "succinct";
  std::string geoip_url, mmdb_url, geosite_url, asn_url;
};

// While it lives, the calling thread reads these settings instead of the
// process-wide ones: a configuration being parsed builds its geo rules with
// its own mode, loader and download locations, and nothing process-wide
// changes before the configuration is applied. The loader and matcher names
// are normalised as the setters do. Scopes nest.
class SettingsScope {
 public:
  explicit SettingsScope(Settings settings);
  ~SettingsScope();
  SettingsScope(const SettingsScope&) = delete;
  SettingsScope& operator=(const SettingsScope&) = delete;

 private:
  Settings settings_;
  const Settings* previous_;
};

// Set at the start of the matching Init and kept for the life of the
// process, even when it failed; the updater refreshes what is enabled.
bool GeoSiteEnable();
bool GeoIpEnable();
bool ASNEnable();

// Make sure the data file is present and has passed its check, downloading
// it when missing or invalid. A file that fails its check stays in place
// until a download that passes it replaces it. Errors: "can't download
// GeoSite.dat: %s" and the like (see init.cpp).
Status InitGeoSite();
Status InitGeoIP();
Status InitASN();

// One GET of a geo file (90 s), its body handed to sink piece by piece. A
// status other than 2xx fails with the status line ("404 Not Found"), a body
// cut short with the read error, a sink failure with that failure: an error
// page or a partial body is never data.
using DownloadSink = std::function<Status(std::span<const std::byte> chunk)>;
boost::asio::awaitable<Status> Download(std::string url, DownloadSink sink);

// The check of a .dat file by its name: loads the matcher for "CN" from the
// current GeoSiteFileName or GeoIPFileName; any other name fails with "not
// support name".
Status Verify(std::string_view name);

// The matcher of a GeoSite code: "!" negates, "list@attr@attr" keeps the
// entries carrying every attribute. Fails with "country code could not be
// empty", "empty listname in rule: %s" or the loader's error. A failed
// build is handed to the callers that waited for it and never kept, so the
// next call tries again.
Result<DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code);
// The matcher of a country code ("!" negates).
Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view code);

// Matchers built after a clear read the files again.
void ClearGeoSiteCache();
// Moves on after every ClearGeoSiteCache: a matcher that LoadGeoSiteMatcher
// gave while this held one value is the one it gives until this moves.
uint64_t GeoSiteGeneration();
void ClearGeoIPCache();

// The attribute filter of a GeoSite code: the names after the first "@",
// trimmed and lowered, empty ones dropped.
class AttributeList {
 public:
  static AttributeList Parse(const std::vector<std::string>& parts);
  bool IsEmpty() const { return names_.empty(); }
  // The names joined with ",".
  std::string String() const;
  // Every name is the key of one of the entry's attributes (any case).
  bool Match(const router::Domain& domain) const;

 private:
  std::vector<std::string> names_;
};

// A .dat loader: an implementation plus the two reads of the home
// directory's current files (GeoSiteFileName / GeoIPFileName at the moment
// of the call).
class Loader {
 public:
  explicit Loader(std::unique_ptr<router::LoaderImplementation> impl);
  ~Loader();
  Result<router::CIDRList> LoadGeoIP(std::string_view code);
  Result<router::DomainList> LoadGeoSite(std::string_view list);
  router::LoaderImplementation& Implementation() { return *impl_; }

 private:
  std::unique_ptr<router::LoaderImplementation> impl_;
};

using LoaderCreator = std::function<std::unique_ptr<router::LoaderImplementation>()>;
// Adds or replaces a loader under name. "memconservative" and "standard"
// are registered from the start.
void RegisterGeoDataLoaderImplementationCreator(std::string name, LoaderCreator creator);
// A new loader each call; fails with "unable to locate GeoData loader %s".
Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name);

namespace detail {
// Matchers built from the files since start, for tests of the caches.
uint64_t Builds();
}  // namespace detail

}  // namespace tarvok::component::geodata
