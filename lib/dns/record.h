// Questions and resource records as plain values.
//
// A Record keeps its data in uncompressed wire form (rdata), so any type
// round-trips unchanged; the typed accessors decode the types the engine
// reads and return nullopt for another type or for data that does not
// decode. Names are presentation text (see name.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/dns/name.h"
#include "lib/dns/types.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::lib::dns {

struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;

  // "example.com.\tIN\tA": name as received, class and type mnemonics.
  std::string String() const;
  friend bool operator==(const Question&, const Question&) = default;
};

struct Soa {
  std::string mname;
  std::string rname;
  uint32_t serial = 0;
  uint32_t refresh = 0;
  uint32_t retry = 0;
  uint32_t expire = 0;
  uint32_t minimum = 0;
};

// One SVCB/HTTPS parameter with its value bytes as on the wire.
struct SvcParam {
  uint16_t key = 0;
  std::vector<uint8_t> value;
};

struct Svcb {
  uint16_t priority = 0;
  std::string target;
  std::vector<SvcParam> params;
};

struct EdnsOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

// The client-subnet option (RFC 7871) as it stands in a message.
struct ClientSubnet {
  uint16_t family = 0;  // 1 IPv4, 2 IPv6
  uint8_t source_prefix = 0;
  uint8_t scope_prefix = 0;
  // The significant bytes only: ceil(source_prefix / 8) of them.
  std::vector<uint8_t> address;

  // The address (zero-filled to full length) with source_prefix; an invalid
  // prefix for an unknown family or a length beyond the family's.
  netip::Prefix Prefix() const;
};

// The option data RFC 7871 prescribes: family, source prefix length, scope,
// then only ceil(bits / 8) address bytes with every bit past the prefix
// cleared. An invalid prefix gives an empty vector.
std::vector<uint8_t> EncodeClientSubnet(const netip::Prefix& prefix, uint8_t scope_prefix = 0);
// Fails on short data, an address longer than the source prefix needs, or
// set bits beyond the prefix.
Result<ClientSubnet> DecodeClientSubnet(std::span<const uint8_t> data);

// The option list of an OPT record's data; fails when an option runs past
// the end.
Result<std::vector<EdnsOption>> ParseEdnsOptions(std::span<const uint8_t> rdata);
std::vector<uint8_t> EncodeEdnsOptions(const std::vector<EdnsOption>& options);

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;
  uint32_t ttl = 0;
  std::vector<uint8_t> rdata;

  // Constructors for the types the engine writes itself. The address family
  // must match (A takes IPv4, or IPv4-mapped IPv6 which it unmaps; AAAA
  // takes any valid address and writes its 16-byte form).
  static Result<Record> A(std::string name, uint32_t ttl, const netip::Addr& addr);
  static Result<Record> AAAA(std::string name, uint32_t ttl, const netip::Addr& addr);
  static Result<Record> CNAME(std::string name, uint32_t ttl, std::string_view target);
  static Result<Record> PTR(std::string name, uint32_t ttl, std::string_view target);
  static Result<Record> NS(std::string name, uint32_t ttl, std::string_view target);
  // Each text becomes one character-string; a text above 255 bytes is split.
  static Record TXT(std::string name, uint32_t ttl, const std::vector<std::string>& texts);
  static Result<Record> SOA(std::string name, uint32_t ttl, const Soa& soa);
  // An OPT pseudo-record: owner ".", class = UDP payload size, TTL = extended
  // rcode, version and flags (only DO here), rdata = the options.
  static Record OPT(uint16_t udp_size, const std::vector<EdnsOption>& options = {});

  // A: the IPv4 address; AAAA: the IPv6 address (IPv4-mapped ones stay in
  // IPv6 form). nullopt for other types or data of the wrong length.
  std::optional<netip::Addr> Address() const;
  // The target name of CNAME, NS, PTR and DNAME records.
  std::optional<std::string> Target() const;
  std::optional<std::vector<std::string>> Txt() const;
  std::optional<dns::Soa> SoaData() const;
  // SVCB and HTTPS (same layout); parameters kept raw, in wire order.
  std::optional<dns::Svcb> SvcbData() const;

  // OPT fields; meaningful only when type is kTypeOPT.
  uint16_t OptUdpSize() const { return klass; }
  uint8_t OptExtendedRcode() const { return static_cast<uint8_t>(ttl >> 24); }
  uint8_t OptVersion() const { return static_cast<uint8_t>(ttl >> 16); }
  bool OptDo() const { return (ttl & 0x8000) != 0; }

  // The presentation text of the data alone (what follows owner, TTL, class
  // and type in a zone file), NUL bytes removed: "1.2.3.4",
  // "10 mail.example.com.", "\"text\"". Data that does not decode for its
  // type is shown in the generic form "\# 3 0a0b0c".
  std::string DataText() const;
  // "name\tttl\tclass\ttype\tdata".
  std::string String() const;

  friend bool operator==(const Record&, const Record&) = default;
};

}  // namespace tarvok::lib::dns
