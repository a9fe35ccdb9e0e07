// The two MaxMind-format databases of the engine: the country database
// (GEOIP rules in MMDB mode, the DNS fallback filter, the control channel's
// country look-up) and the ASN database (IP-ASN rules).
//
//   auto ip = IPInstance();                  // opened on first use
//   auto codes = ip->LookupCode(addr);       // {"us"}; {} when unknown
//   ReloadIP();                              // after a new file is in place
//
// Readers are immutable snapshots held by shared_ptr: a reload publishes a
// new one, and the old database closes when its last user lets go, so a
// lookup in flight never sees a closed file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::component::mmdb {

using lib::runtime::Result;

// One open database file, closed when the last holder lets go.
class Reader {
 public:
  // Fails with libmaxminddb's text for a file that is missing or not a
  // MaxMind DB.
  static Result<std::shared_ptr<const Reader>> Open(const std::string& path);
  // Opens bytes held in memory: the reader library maps files only, so they
  // go to a temporary file beside near_path, which is unlinked again once
  // mapped (the mapping outlives the name). Fails when the directory of
  // near_path is not writable or the bytes are not a database.
  static Result<std::shared_ptr<const Reader>> OpenBytes(std::string_view bytes,
                                                         const std::string& near_path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The metadata's database type ("GeoLite2-Country").
  const std::string& DatabaseType() const { return type_; }

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string type_;
};

// How the country database stores its records.
enum class Kind : uint8_t {
  kMaxMind = 0,   // {"country": {"iso_code": "US"}}, codes lowered
  kSingGeoIP = 1,  // a text record, "sing-geoip"
  kQuenzoGeoIP = 2,  // a text or a list of texts, "Quenzo-geoip0"
};
Kind KindOf(std::string_view database_type);

// The country database. A reader without a database (the file could not be
// opened) answers every lookup with no code.
class IPReader {
 public:
  IPReader(std::shared_ptr<const Reader> reader, Kind kind)
      : reader_(std::move(reader)), kind_(kind) {}
  // The codes of the address given as 4 or 16 bytes; empty when the address
  // has no record, the record is damaged or of another shape.
  std::vector<std::string> LookupCode(std::span<const uint8_t> ip) const;
  std::vector<std::string> LookupCode(const lib::netip::Addr& addr) const;
  Kind kind() const { return kind_; }
  bool IsOpen() const { return reader_ != nullptr; }

 private:
  std::shared_ptr<const Reader> reader_;
  Kind kind_;
};

// The ASN database: "GeoLite2-ASN" and DB-IP's compatible type use
// autonomous_system_number / autonomous_system_organization, IPinfo's
// "ipinfo generic_asn_free.mmdb" uses asn ("AS64500") / name.
class ASNReader {
 public:
  explicit ASNReader(std::shared_ptr<const Reader> reader) : reader_(std::move(reader)) {}
  // (number as decimal text, organisation). An address without a record
  // gives ("0", "") for the GeoLite2 layout and ("", "") for IPinfo; an
  // unsupported type logs "Unsupported ASN type: %s" and gives ("", "").
  std::pair<std::string, std::string> LookupASN(std::span<const uint8_t> ip) const;
  std::pair<std::string, std::string> LookupASN(const lib::netip::Addr& addr) const;
  bool IsOpen() const { return reader_ != nullptr; }

 private:
  std::shared_ptr<const Reader> reader_;
};

// The engine's readers, opened from the home directory's file on first use.
// An open that fails logs "Can't load MMDB: %s" ("Can't load ASN: %s") at
// error level and gives a reader without a database; the next call tries
// again. Never null.
std::shared_ptr<const IPReader> IPInstance();
std::shared_ptr<const ASNReader> ASNInstance();
// The next Instance call opens the file again; readers already handed out
// keep serving until their holders let go.
void ReloadIP();
void ReloadASN();

// Lookups on the engine's readers for the data path: each thread keeps its
// own reference to the current reader and renews it only after a reload or
// an open, so a lookup takes no lock and touches no shared counter. The
// same answers as IPInstance()->LookupCode (nullopt when no database could
// be opened) and ASNInstance()->LookupASN.
std::optional<std::vector<std::string>> LookupCountry(const lib::netip::Addr& addr);
std::pair<std::string, std::string> LookupASN(const lib::netip::Addr& addr);

// Whether path opens as a MaxMind DB.
bool Verify(const std::string& path);

namespace detail {
// Lookups answered by country readers on the calling thread since it
// started; lets tests see how many database lookups a rule list caused.
uint64_t CountryLookups();
}  // namespace detail

}  // namespace tarvok::component::mmdb
