/*
 * Holds the geodata settings, the registry of .dat loaders and the caches that turn a site or
 * country code into a ready matcher. A request is normalised to a key, looked up in its cache, and
 * on a miss built through the loader named by the settings; concurrent misses of one key share the
 * build. Site matchers draw on a second cache of parsed lists, so several attribute filters of one
 * list share one parse. Settings come from the thread's innermost SettingsScope if there is one,
 * else from the process-wide values. Clearing a cache also keeps builds already under way from
 * being stored in it.
 */
#include "component/geodata/geodata.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/atomic/typed.h"
#include "common/singleflight/singleflight.h"
#include "component/geodata/detail.h"
#include "component/geodata/memconservative/memconservative.h"
#include "component/geodata/router/loader.h"
#include "component/geodata/standard/standard.h"
#include "constant/path.h"
#include "log/log.h"

namespace tarvok::component::geodata {

using lib::runtime::Errorf;
using lib::runtime::Fail;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which bytes above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  // Blank or empty input ends here. Otherwise " cn " gives first 1 and last 2, so two characters
  // are kept.
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

// Empty pieces are kept: "news@" gives "news" and "", and an empty input gives one empty piece.
// The result therefore has at least one element, which LoadGeoSiteMatcher relies on when it reads
// parts[0].
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Read by every GEOIP match: kept out of Stored, so a read is one load
// without the function-local guard.
constinit std::atomic<bool> g_geodata_mode{false};

// The start values equal the defaults of Settings in the header; keep the two in step.
struct Stored {
  common::atomic::TypedValue<std::string> loader{std::string("memconservative")};
  common::atomic::TypedValue<std::string> site_matcher{std::string("succinct")};
  common::atomic::TypedValue<std::string> geoip_url{std::string()};
  common::atomic::TypedValue<std::string> mmdb_url{std::string()};
  common::atomic::TypedValue<std::string> geosite_url{std::string()};
  common::atomic::TypedValue<std::string> asn_url{std::string()};
};

Stored& S() {
  // Allocated once and never destroyed, so threads still running at process exit can go on reading
  // the settings. The registry and the caches below are held the same way.
  static auto* s = new Stored();
  return *s;
}

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, LoaderCreator> creators;
};

Registry& Loaders() {
  // The built-in loaders are added inside the static's initialiser, so whichever thread calls
  // first, no caller sees the registry without them.
  static auto* r = [] {
    auto* reg = new Registry();
    reg->creators.emplace("memconservative", [] { return memconservative::New(); });
    reg->creators.emplace("standard", [] { return standard::New(); });
    return reg;
  }();
  return *r;
}

std::atomic<uint64_t> g_builds{0};

// The innermost SettingsScope of this thread, or null. It points into that scope object and owns
// nothing.
constinit thread_local const Settings* t_scope = nullptr;

std::string NormalLoader(std::string_view name) {
  // Unknown names pass through unchanged and fail later, in GetGeoDataLoader.
  return name == "memc" ? std::string("memconservative") : std::string(name);
}
std::string NormalMatcher(std::string_view name) {
  return name == "mph" || name == "hybrid" ? "mph" : "succinct";
}

// Runs an awaitable to its end on a private io_context driven by the
// calling thread, so a blocking caller shares single-flight runs without
// needing (or occupying) a worker of the runtime.
template <typename T>
T RunHere(boost::asio::awaitable<T> aw) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr raised;
  // The handler may capture locals by reference because run() below executes it within this frame.
  // When e is set, v carries no result, so out stays empty and the exception is rethrown before
  // out is read.
  boost::asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e, T v) {
    raised = e;
    if (!e) out.emplace(std::move(v));
  });
  ioc.run();
  if (raised) std::rethrow_exception(raised);
  return std::move(*out);
}

template <typename V>
boost::asio::awaitable<Result<V>> RunBuild(std::function<Result<V>()> build) {
  co_return build();
}

// A keyed cache of built values on common/singleflight: concurrent first
// requests of a key share one build, different keys build in parallel, and
// only successes are kept. A failure goes to the callers of that run alone,
// so a transient error never becomes a permanent no-match.
template <typename V>
class Cache {
 public:
  // Returns a kept value, or runs build and keeps its success. The mutex is not held during the
  // build, so a slow load does not hold up other keys, and a build may itself call Get on another
  // cache, as the site matcher does.
  Result<V> Get(const std::string& key, std::function<Result<V>()> build) {
    uint64_t generation;
    {
      std::lock_guard lock(mu_);
      if (auto it = done_.find(key); it != done_.end()) return it->second;
      // Read under the same lock as the miss. If it is 4 here and a Reset makes it 5 during the
      // build, the callers still receive the value but it is not stored.
      generation = generation_;
    }
    auto shared = RunHere(group_.Do(key, [build] { return RunBuild<V>(build); }));
    if (shared.val) {
      std::lock_guard lock(mu_);
      // A value built from the file that a clear meanwhile replaced is not kept.
      if (generation == generation_) done_.emplace(key, *shared.val);
    }
    return shared.val;
  }
  bool Has(const std::string& key) {
    std::lock_guard lock(mu_);
    return done_.contains(key);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    done_.clear();
    // Marks every build begun before this point as outdated; Get compares the number before
    // storing.
    ++generation_;
    group_.Reset();
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, V> done_;
  uint64_t generation_ = 0;
  common::singleflight::Group<V> group_{false};
};

using SiteList = std::shared_ptr<const router::DomainList>;
// Parsed lists keyed by bare list name, without attributes. They are shared as const, so a filter
// copies the entries it keeps and leaves the list alone.
Cache<SiteList>& SiteLists() {
  static auto* c = new Cache<SiteList>();
  return *c;
}
// Keyed by "list" or "list@attr,attr". Negated codes use the key of the plain one.
Cache<DomainMatcherPtr>& DomainMatchers() {
  static auto* c = new Cache<DomainMatcherPtr>();
  return *c;
}
Cache<IPMatcherPtr>& IPMatchers() {
  static auto* c = new Cache<IPMatcherPtr>();
  return *c;
}

}  // namespace

// previous_ takes the outer scope before t_scope is moved to this one. Scopes must end on the
// thread that made them and in reverse order, or the destructor would restore the wrong pointer.
SettingsScope::SettingsScope(Settings settings) : settings_(std::move(settings)), previous_(t_scope) {
  settings_.loader = NormalLoader(settings_.loader);
  settings_.site_matcher = NormalMatcher(settings_.site_matcher);
  t_scope = &settings_;
}
SettingsScope::~SettingsScope() { t_scope = previous_; }

// Relaxed order is enough because the flag stands alone: no other data is published through it.
void SetGeodataMode(bool on) { g_geodata_mode.store(on, std::memory_order_relaxed); }
bool GeodataMode() {
  return t_scope ? t_scope->geodata_mode : g_geodata_mode.load(std::memory_order_relaxed);
}
void SetLoader(std::string_view name) { S().loader.Store(NormalLoader(name)); }
std::string LoaderName() { return t_scope ? t_scope->loader : S().loader.Load(); }
void SetSiteMatcher(std::string_view name) { S().site_matcher.Store(NormalMatcher(name)); }
std::string SiteMatcher() { return t_scope ? t_scope->site_matcher : S().site_matcher.Load(); }
void SetGeoIpUrl(std::string url) { S().geoip_url.Store(std::move(url)); }
void SetMmdbUrl(std::string url) { S().mmdb_url.Store(std::move(url)); }
void SetGeoSiteUrl(std::string url) { S().geosite_url.Store(std::move(url)); }
void SetASNUrl(std::string url) { S().asn_url.Store(std::move(url)); }
// A scope replaces the settings as a whole: an empty URL in it is returned as empty and does not
// fall back to the process-wide one.
std::string GeoIpUrl() { return t_scope ? t_scope->geoip_url : S().geoip_url.Load(); }
std::string MmdbUrl() { return t_scope ? t_scope->mmdb_url : S().mmdb_url.Load(); }
std::string GeoSiteUrl() { return t_scope ? t_scope->geosite_url : S().geosite_url.Load(); }
std::string ASNUrl() { return t_scope ? t_scope->asn_url : S().asn_url.Load(); }

// Order and duplicates are kept, so "news@ads@cn" and "news@cn@ads" filter alike but have separate
// cache keys.
AttributeList AttributeList::Parse(const std::vector<std::string>& parts) {
  AttributeList l;
  for (const auto& p : parts) {
    std::string name = Lower(Trim(p));
    if (!name.empty()) l.names_.push_back(std::move(name));
  }
  return l;
}

std::string AttributeList::String() const {
  std::string out;
  for (const auto& n : names_) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

// An empty list matches every entry, since no name is left to fail.
bool AttributeList::Match(const router::Domain& domain) const {
  for (const auto& name : names_) {
    bool found = false;
    for (const auto& a : domain.attribute()) {
      if (standard::SameCode(a.key(), name)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

Loader::Loader(std::unique_ptr<router::LoaderImplementation> impl) : impl_(std::move(impl)) {}
// Defined here because the header only forward-declares LoaderImplementation, and unique_ptr needs
// the complete type to delete it.
Loader::~Loader() = default;

Result<router::CIDRList> Loader::LoadGeoIP(std::string_view code) {
  return impl_->LoadIPByPath(constant::GeoIPFileName().Load(), code);
}

Result<router::DomainList> Loader::LoadGeoSite(std::string_view list) {
  return impl_->LoadSiteByPath(constant::GeoSiteFileName().Load(), list);
}

void RegisterGeoDataLoaderImplementationCreator(std::string name, LoaderCreator creator) {
  std::lock_guard lock(Loaders().mu);
  Loaders().creators.insert_or_assign(std::move(name), std::move(creator));
}

Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name) {
  LoaderCreator creator;
  {
    std::lock_guard lock(Loaders().mu);
    auto it = Loaders().creators.find(std::string(name));
    if (it == Loaders().creators.end()) {
      return Fail(fmt::format("unable to locate GeoData loader {}", name));
    }
    // A copy lets the creator run outside the lock and stay valid if another thread replaces the
    // entry meanwhile.
    creator = it->second;
  }
  return std::make_unique<Loader>(creator());
}

namespace detail {

Result<DomainMatcherPtr> BuildSiteMatcher(const router::DomainList& domains) {
  // Counted before the matcher is made, so a build that then fails counts too.
  g_builds.fetch_add(1, std::memory_order_relaxed);
  if (SiteMatcher() == "mph") return router::NewMphMatcherGroup(domains);
  return router::NewSuccinctMatcherGroup(domains);
}

uint64_t Builds() { return g_builds.load(std::memory_order_relaxed); }

}  // namespace detail

// Traced for "!News@ Ads @CN": the "!" is stripped and remembered, the rest lowered, the list is
// "news", the attributes are "ads" and "cn", and the key is "news@ads,cn". The matcher is cached
// under that key in its positive form.
Result<DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code) {
  if (code.empty()) return Fail("country code could not be empty");
  const bool negate = code[0] == '!';
  if (negate) code.remove_prefix(1);
  // Checked again because a lone "!" is empty only after its prefix is removed.
  if (code.empty()) return Fail("country code could not be empty");
  const std::string lowered = Lower(code);
  const auto parts = Split(lowered, '@');
  const std::string list = Trim(parts[0]);
  if (list.empty()) return Fail(fmt::format("empty listname in rule: {}", lowered));
  const auto attrs = AttributeList::Parse(std::vector<std::string>(parts.begin() + 1, parts.end()));
  // "news@" has no attribute left after parsing, so it shares the key and the matcher of "news".
  const std::string key = attrs.IsEmpty() ? list : list + "@" + attrs.String();

  auto matcher = DomainMatchers().Get(key, [key, list, attrs, lowered]() -> Result<DomainMatcherPtr> {
    log::Infoln("Load GeoSite rule: {}", key);
    auto entries = SiteLists().Get(list, [list]() -> Result<SiteList> {
      auto loader = GetGeoDataLoader(LoaderName());
      if (!loader) return Fail(loader.error());
      auto domains = (*loader)->LoadGeoSite(list);
      if (!domains) return Fail(domains.error());
      return std::make_shared<const router::DomainList>(std::move(*domains));
    });
    if (!entries) return Fail(entries.error());
    if (attrs.IsEmpty()) {
      // Logged only when this call's build runs; a cached matcher is returned without the warning.
      if (lowered.find('@') != std::string::npos) log::Warnln("empty attribute list: {}", lowered);
      return detail::BuildSiteMatcher(**entries);
    }
    router::DomainList kept;
    for (const auto& d : **entries) {
      if (attrs.Match(d)) *kept.Add() = d;
    }
    // No match is a warning and not an error: the result is a matcher with no entries, and it is
    // cached like any other.
    if (kept.empty()) log::Warnln("attribute match no rule: geosite: {}", lowered);
    return detail::BuildSiteMatcher(kept);
  });
  if (!matcher) return Fail(matcher.error());
  // The wrapper is made anew on each call around the shared matcher, so negating a cached code
  // reads no file and builds no second matcher.
  if (negate) return router::NewNotDomainMatcherGroup(*matcher);
  return *matcher;
}

Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view code) {
  if (code.empty()) return Fail("country code could not be empty");
  const bool negate = code[0] == '!';
  if (negate) code.remove_prefix(1);
  const std::string country = Lower(code);
  auto matcher = IPMatchers().Get(country, [country]() -> Result<IPMatcherPtr> {
    log::Infoln("Load GeoIP rule: {}", country);
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader) return Fail(loader.error());
    auto cidrs = (*loader)->LoadGeoIP(country);
    if (!cidrs) return Fail(cidrs.error());
    // Reached only once the ranges have loaded, so a missing file or an unknown country does not
    // count as a build.
    g_builds.fetch_add(1, std::memory_order_relaxed);
    return router::NewGeoIPMatcher(*cidrs);
  });
  if (!matcher) {
    // Outside the build, so each failing caller logs it, including those that only waited for a
    // shared run.
    log::Warnln("Load GeoIP rule: {}", country);
    return Fail(matcher.error());
  }
  if (negate) return router::NewNotIpMatcherGroup(*matcher);
  return *matcher;
}

namespace {
std::atomic<uint64_t> g_site_generation{0};
}  // namespace

void ClearGeoSiteCache() {
  // The lists must go first. In the other order, a matcher built between the two resets could take
  // an old list and be kept as current.
  SiteLists().Reset();
  DomainMatchers().Reset();
  // After the reset: a matcher taken from the old cache while the old
  // generation was read is then never taken for current.
  g_site_generation.fetch_add(1, std::memory_order_acq_rel);
}

// Read this before asking for the matcher. Read afterwards, a clear in between would pair an old
// matcher with the new number, and the holder would go on using it.
uint64_t GeoSiteGeneration() { return g_site_generation.load(std::memory_order_acquire); }

void ClearGeoIPCache() { IPMatchers().Reset(); }

}  // namespace tarvok::component::geodata
