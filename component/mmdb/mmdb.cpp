#include "component/mmdb/mmdb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "constant/path.h"
#include "log/log.h"

namespace tarvok::component::mmdb {

using lib::runtime::Error;
using lib::runtime::Fail;

struct Reader::Impl {
  MMDB_s db{};
};

namespace {

// Per thread: a shared counter would cost every lookup a contended write.
thread_local uint64_t t_country_lookups = 0;

std::string Text(const MMDB_entry_data_s& d) {
  return std::string(d.utf8_string, d.data_size);
}

// The record of ip, or nullopt when there is none or the lookup failed.
std::optional<MMDB_entry_s> Find(const Reader& r, std::span<const uint8_t> ip) {
  sockaddr_storage ss{};
  if (ip.size() == 4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, ip.data(), 4);
  } else if (ip.size() == 16) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, ip.data(), 16);
  } else {
    return std::nullopt;
  }
  int err = MMDB_SUCCESS;
  MMDB_lookup_result_s res =
      MMDB_lookup_sockaddr(&r.impl().db, reinterpret_cast<const sockaddr*>(&ss), &err);
  if (err != MMDB_SUCCESS || !res.found_entry) return std::nullopt;
  return res.entry;
}

// The value at the path below entry, when it has the wanted type.
template <typename... Path>
std::optional<MMDB_entry_data_s> Get(MMDB_entry_s entry, uint32_t type, Path... path) {
  MMDB_entry_data_s d{};
  if (MMDB_get_value(&entry, &d, path..., static_cast<const char*>(nullptr)) != MMDB_SUCCESS) {
    return std::nullopt;
  }
  if (!d.has_data || d.type != type) return std::nullopt;
  return d;
}

// The address bytes on the stack: a lookup must not allocate for them.
struct AddrBytes {
  std::array<uint8_t, 16> b{};
  size_t n = 0;
  explicit AddrBytes(const lib::netip::Addr& addr) {
    if (addr.Is4()) {
      auto a = addr.As4();
      std::copy(a.begin(), a.end(), b.begin());
      n = 4;
    } else if (addr.Is6()) {
      b = addr.As16();
      n = 16;
    }
  }
  std::span<const uint8_t> span() const { return {b.data(), n}; }
};

}  // namespace

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  const char* t = impl_->db.metadata.database_type;
  type_ = t ? t : "";
}

Reader::~Reader() { MMDB_close(&impl_->db); }

Result<std::shared_ptr<const Reader>> Reader::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  int st = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &impl->db);
  if (st != MMDB_SUCCESS) {
    std::string why = MMDB_strerror(st);
    if (st == MMDB_IO_ERROR) why = fmt::format("{}: {}", why, std::strerror(errno));
    return Fail(fmt::format("{}: {}", path, why));
  }
  return std::shared_ptr<const Reader>(new Reader(std::move(impl)));
}

Result<std::shared_ptr<const Reader>> Reader::OpenBytes(std::string_view bytes,
                                                        const std::string& near_path) {
  std::string tmpl = near_path + ".open-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(Error::FromErrno(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = Error::FromErrno(errno);
      ::close(fd);
      ::unlink(tmpl.c_str());
      return Fail(err);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  auto r = Open(tmpl);
  ::unlink(tmpl.c_str());
  if (!r) {
    // The temporary name means nothing to the caller; keep the reader's own text.
    std::string msg = r.error().Message();
    if (msg.starts_with(tmpl + ": ")) msg.erase(0, tmpl.size() + 2);
    return Fail(msg);
  }
  return r;
}

Kind KindOf(std::string_view database_type) {
  if (database_type == "sing-geoip") return Kind::kSingGeoIP;
  if (database_type == "Quenzo-geoip0") return Kind::kQuenzoGeoIP;
  return Kind::kMaxMind;
}

std::vector<std::string> IPReader::LookupCode(std::span<const uint8_t> ip) const {
  ++t_country_lookups;
  if (!reader_) return {};
  auto entry = Find(*reader_, ip);
  if (!entry) return {};
  switch (kind_) {
    case Kind::kMaxMind: {
      auto d = Get(*entry, MMDB_DATA_TYPE_UTF8_STRING, "country", "iso_code");
      if (!d || d->data_size == 0) return {};
      std::string code = Text(*d);
      for (auto& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return {code};
    }
    case Kind::kSingGeoIP: {
      auto d = Get(*entry, MMDB_DATA_TYPE_UTF8_STRING);
      if (!d || d->data_size == 0) return {};
      return {Text(*d)};
    }
    case Kind::kQuenzoGeoIP: {
      MMDB_entry_data_s top{};
      if (MMDB_get_value(&*entry, &top, static_cast<const char*>(nullptr)) != MMDB_SUCCESS ||
          !top.has_data) {
        return {};
      }
      if (top.type == MMDB_DATA_TYPE_UTF8_STRING) return {Text(top)};
      if (top.type != MMDB_DATA_TYPE_ARRAY) return {};
      std::vector<std::string> out;
      for (uint32_t i = 0; i < top.data_size; ++i) {
        const std::string index = std::to_string(i);
        // An element that is not a text is skipped; the others still count.
        if (auto d = Get(*entry, MMDB_DATA_TYPE_UTF8_STRING, index.c_str())) out.push_back(Text(*d));
      }
      return out;
    }
  }
  return {};
}

std::vector<std::string> IPReader::LookupCode(const lib::netip::Addr& addr) const {
  return LookupCode(AddrBytes(addr).span());
}

std::pair<std::string, std::string> ASNReader::LookupASN(std::span<const uint8_t> ip) const {
  if (!reader_) return {};
  const std::string& type = reader_->DatabaseType();
  if (type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    auto entry = Find(*reader_, ip);
    if (!entry) return {"0", ""};
    uint32_t number = 0;
    if (auto d = Get(*entry, MMDB_DATA_TYPE_UINT32, "autonomous_system_number")) number = d->uint32;
    std::string org;
    if (auto d = Get(*entry, MMDB_DATA_TYPE_UTF8_STRING, "autonomous_system_organization")) {
      org = Text(*d);
    }
    return {std::to_string(number), org};
  }
  if (type == "ipinfo generic_asn_free.mmdb") {
    auto entry = Find(*reader_, ip);
    if (!entry) return {};
    std::string asn;
    if (auto d = Get(*entry, MMDB_DATA_TYPE_UTF8_STRING, "asn")) asn = Text(*d);
    std::string name;
    if (auto d = Get(*entry, MMDB_DATA_TYPE_UTF8_STRING, "name")) name = Text(*d);
    // "AS64500" -> "64500"; a text shorter than the prefix gives no number.
    return {asn.size() >= 2 ? asn.substr(2) : std::string(), name};
  }
  log::Warnln("Unsupported ASN type: {}", type);
  return {};
}

std::pair<std::string, std::string> ASNReader::LookupASN(const lib::netip::Addr& addr) const {
  return LookupASN(AddrBytes(addr).span());
}

namespace {

// One engine reader: opened on first use, re-armed by Reload. The lock
// covers the open only; lookups run on the snapshot outside it.
template <typename R>
struct Instance {
  std::mutex mu;
  std::shared_ptr<const R> current;
  // Bumped whenever current changes; lets each thread keep its own copy of
  // the reference and skip the lock while nothing changed.
  std::atomic<uint64_t> generation{1};
};

// The calling thread's copy of an instance's reader, renewed when the
// instance changed. A replaced reader stays open until every thread that
// held it has looked up again (or ended).
template <typename R>
struct ThreadCopy {
  std::shared_ptr<const R> reader;
  uint64_t generation = 0;
};

Instance<IPReader>& IPState() {
  static auto* s = new Instance<IPReader>();
  return *s;
}
Instance<ASNReader>& ASNState() {
  static auto* s = new Instance<ASNReader>();
  return *s;
}

}  // namespace

namespace {

const IPReader& OpenIP();
const ASNReader& OpenASN();

}  // namespace

std::shared_ptr<const IPReader> IPInstance() {
  auto& s = IPState();
  std::lock_guard lock(s.mu);
  if (s.current) return s.current;
  const std::string path = constant::EnginePath().MMDB();
  log::Infoln("Load MMDB file: {}", path);
  auto r = Reader::Open(path);
  if (!r) {
    // Not kept: the next call tries again, once a file is in place.
    log::Errorln("Can't load MMDB: {}", r.error());
    return std::make_shared<const IPReader>(nullptr, Kind::kMaxMind);
  }
  s.current = std::make_shared<const IPReader>(*r, KindOf((*r)->DatabaseType()));
  s.generation.fetch_add(1, std::memory_order_release);
  return s.current;
}

std::shared_ptr<const ASNReader> ASNInstance() {
  auto& s = ASNState();
  std::lock_guard lock(s.mu);
  if (s.current) return s.current;
  const std::string path = constant::EnginePath().ASN();
  log::Infoln("Load ASN file: {}", path);
  auto r = Reader::Open(path);
  if (!r) {
    log::Errorln("Can't load ASN: {}", r.error());
    return std::make_shared<const ASNReader>(nullptr);
  }
  s.current = std::make_shared<const ASNReader>(*r);
  s.generation.fetch_add(1, std::memory_order_release);
  return s.current;
}

void ReloadIP() {
  std::shared_ptr<const IPReader> old;
  std::lock_guard lock(IPState().mu);
  old.swap(IPState().current);
  IPState().generation.fetch_add(1, std::memory_order_release);
}

void ReloadASN() {
  std::shared_ptr<const ASNReader> old;
  std::lock_guard lock(ASNState().mu);
  old.swap(ASNState().current);
  ASNState().generation.fetch_add(1, std::memory_order_release);
}

namespace {

template <typename R>
const R& Current(Instance<R>& s, ThreadCopy<R>& copy, std::shared_ptr<const R> (*instance)()) {
  const uint64_t now = s.generation.load(std::memory_order_acquire);
  // An instance that failed to open stays unkept: ask again every time.
  if (copy.generation != now || !copy.reader || !copy.reader->IsOpen()) {
    copy.reader = instance();
    copy.generation = now;
  }
  return *copy.reader;
}

const IPReader& OpenIP() {
  thread_local ThreadCopy<IPReader> copy;
  return Current(IPState(), copy, &IPInstance);
}

const ASNReader& OpenASN() {
  thread_local ThreadCopy<ASNReader> copy;
  return Current(ASNState(), copy, &ASNInstance);
}

}  // namespace

std::optional<std::vector<std::string>> LookupCountry(const lib::netip::Addr& addr) {
  const IPReader& r = OpenIP();
  if (!r.IsOpen()) return std::nullopt;
  return r.LookupCode(addr);
}

std::pair<std::string, std::string> LookupASN(const lib::netip::Addr& addr) {
  return OpenASN().LookupASN(addr);
}

bool Verify(const std::string& path) { return Reader::Open(path).has_value(); }

namespace detail {
uint64_t CountryLookups() { return t_country_lookups; }
}  // namespace detail

}  // namespace tarvok::component::mmdb
