/*
 * Builds the default configuration, decodes a YAML document over it and writes the result as JSON,
 * in full or redacted. Loading starts from a new default record each time, so nothing carries over
 * from an earlier document except the process-wide geodata flag.
 */
#include "config/raw_config.h"

#include <atomic>

#include "common/structure/document.h"
#include "common/structure/json.h"
#include "constant/version.h"
#include "lib/yaml/yaml.h"

namespace tarvok::config {

namespace structure = common::structure;

namespace {

// Relaxed ordering is enough for the flag itself, but it publishes no other data between threads.
std::atomic<bool> geodata_mode_default{false};

}  // namespace

void SetGeodataModeDefault(bool on) { geodata_mode_default.store(on, std::memory_order_relaxed); }
bool GeodataModeDefault() { return geodata_mode_default.load(std::memory_order_relaxed); }

RawConfig DefaultRawConfig() {
  // The member initializers in the header supply the remaining defaults. A plain RawConfig lacks
  // the values set here, such as the allowed LAN ranges and name servers.
  RawConfig raw;
  raw.LanAllowedIPs = {netip::MustParsePrefix("0.0.0.0/0"), netip::MustParsePrefix("::/0")};
  raw.ExternalUIURL = "https://dashboard.example.org/releases/latest/dashboard.zip";
  // Read at the time of the call, so a later SetGeodataModeDefault does not alter records already
  // made.
  raw.GeodataMode = GeodataModeDefault();
  raw.GlobalUA = std::string("ulmora.quenzo/") + std::string(constant::EngineVersion);
  raw.DNS.NameServer = {"https://1.1.1.1/dns-query", "tls://9.9.9.9:853"};
  raw.DNS.FakeIPFilter = {"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
  raw.DNS.DefaultNameserver = {"1.1.1.1", "8.8.8.8", "9.9.9.9", "208.67.222.222"};
  raw.GeoXUrl.GeoIp = "https://geodata.example.org/releases/latest/download/geoip.dat";
  raw.GeoXUrl.Mmdb = "https://geodata.example.org/releases/latest/download/geoip.quenzodb";
  raw.GeoXUrl.ASN = "https://geodata.example.org/releases/latest/download/GeoLite2-ASN.mmdb";
  raw.GeoXUrl.GeoSite = "https://geodata.example.org/releases/latest/download/geosite.dat";
  return raw;
}

Result<RawConfig> UnmarshalRawConfig(std::string_view bytes) {
  auto doc = lib::yaml::Parse(bytes);
  if (!doc) return Fail(doc.error());
  // The defaults must be in place before decoding, because absent keys leave their fields
  // untouched.
  RawConfig raw = DefaultRawConfig();
  if (Status st = structure::DecodeDocument(*doc, &raw); !st) return Fail(st.error());
  return raw;
}

boost::json::value RawConfigJson(const RawConfig& raw) { return structure::ToJson(raw); }

boost::json::value RedactedRawConfigJson(const RawConfig& raw) {
  return structure::ToRedactedJson(raw);
}

}  // namespace tarvok::config
