/*
 * Builds and reads resource records whose data is held as uncompressed wire bytes. The typed
 * constructors write big-endian fields and encoded names into rdata, and the accessors check the
 * type and each length before they decode the same layout again. EDNS options and the
 * client-subnet option have their own encoders and decoders, working on the bytes inside an OPT
 * record. For display, a record is rebuilt as wire data and rendered by ldns, with a hex form to
 * fall back on.
 */
#include "lib/dns/record.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <ldns/ldns.h>

namespace tarvok::lib::dns {
namespace {

// Like Get32 below, checks no bounds: callers test the length first.
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  // Each byte is widened to uint32_t before the shift; promoted to a plain int, a byte of 0x80 or
  // more shifted by 24 would reach the sign bit.
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
         uint32_t{b[at + 3]};
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

// Shared by the types whose data is a single name. A bad target gives an error and no record; the
// owner name is not checked here.
Result<Record> NameRecord(std::string name, uint16_t type, uint32_t ttl, std::string_view target) {
  Record r{std::move(name), type, kClassIN, ttl, {}};
  if (auto st = AppendNameWire(target, r.rdata); !st) return Fail(st.error());
  return r;
}

std::string GenericDataText(std::span<const uint8_t> rdata) {
  std::string out = fmt::format("\\# {}", rdata.size());
  // Empty data gives "\# 0" with no space after it.
  if (!rdata.empty()) {
    out.push_back(' ');
    for (uint8_t b : rdata) out += fmt::format("{:02x}", b);
  }
  return out;
}

// These two deleters let DataText return early at any step without leaking ldns objects.
struct LdnsRrDeleter {
  void operator()(ldns_rr* rr) const { ldns_rr_free(rr); }
};
struct LdnsBufferDeleter {
  void operator()(ldns_buffer* b) const { ldns_buffer_free(b); }
};

}  // namespace

std::string Question::String() const {
  return fmt::format("{}\t{}\t{}", name, ClassString(klass), TypeString(type));
}

netip::Prefix ClientSubnet::Prefix() const {
  size_t full;
  if (family == 1) {
    full = 4;
  } else if (family == 2) {
    full = 16;
  } else {
    return {};
  }
  if (source_prefix > full * 8 || address.size() > full) return {};
  std::array<uint8_t, 16> bytes{};
  std::copy(address.begin(), address.end(), bytes.begin());
  auto addr = netip::Addr::FromSlice(std::span<const uint8_t>(bytes.data(), full));
  if (!addr) return {};
  return netip::Prefix(*addr, source_prefix);
}

std::vector<uint8_t> EncodeClientSubnet(const netip::Prefix& prefix, uint8_t scope_prefix) {
  if (!prefix.IsValid()) return {};
  const netip::Addr& addr = prefix.Addr();
  std::vector<uint8_t> out;
  const int bits = prefix.Bits();
  Put16(out, addr.Is4() ? 1 : 2);
  out.push_back(static_cast<uint8_t>(bits));
  out.push_back(scope_prefix);
  std::array<uint8_t, 16> full{};
  size_t full_len;
  if (addr.Is4()) {
    auto b = addr.As4();
    std::copy(b.begin(), b.end(), full.begin());
    full_len = 4;
  } else {
    full = addr.As16();
    full_len = 16;
  }
  // Rounds up to whole bytes: a /20 sends (20 + 7) / 8 = 3 bytes, and a /0 sends none.
  const size_t n = (static_cast<size_t>(bits) + 7) / 8;
  for (size_t i = 0; i < n && i < full_len; ++i) {
    uint8_t b = full[i];
    // Prefix bits that remain from this byte on. For a /20 the third byte has 20 - 16 = 4 left, so
    // the mask is 0xf0; a byte with 8 or more left is kept whole.
    const int left = bits - static_cast<int>(i) * 8;
    if (left < 8) b &= static_cast<uint8_t>(0xff << (8 - left));
    out.push_back(b);
  }
  return out;
}

Result<ClientSubnet> DecodeClientSubnet(std::span<const uint8_t> data) {
  if (data.size() < 4) return Fail("dns: client subnet option shorter than 4 bytes");
  ClientSubnet cs;
  cs.family = Get16(data, 0);
  cs.source_prefix = data[2];
  cs.scope_prefix = data[3];
  size_t max_bits;
  if (cs.family == 1) {
    max_bits = 32;
  } else if (cs.family == 2) {
    max_bits = 128;
  } else {
    return Fail(fmt::format("dns: client subnet option with unknown family {}", cs.family));
  }
  if (cs.source_prefix > max_bits || cs.scope_prefix > max_bits) {
    return Fail("dns: client subnet prefix longer than its address family");
  }
  const size_t need = (cs.source_prefix + 7u) / 8u;
  // Too few bytes fail as well as too many: a /24 must come with exactly 3.
  if (data.size() - 4 != need) {
    return Fail(fmt::format("dns: client subnet address of {} bytes for a /{} prefix",
                            data.size() - 4, cs.source_prefix));
  }
  cs.address.assign(data.begin() + 4, data.end());
  if (cs.source_prefix % 8 != 0 && need > 0) {
    // Covers the bits past the prefix in the last byte. For a /20 it is 0xff >> 4 = 0x0f, so a
    // last byte of 0x10 passes and 0x11 fails.
    const uint8_t mask = static_cast<uint8_t>(0xff >> (cs.source_prefix % 8));
    if ((cs.address.back() & mask) != 0) {
      return Fail("dns: client subnet address has bits set beyond its prefix");
    }
  }
  return cs;
}

Result<std::vector<EdnsOption>> ParseEdnsOptions(std::span<const uint8_t> rdata) {
  std::vector<EdnsOption> out;
  size_t pos = 0;
  while (pos < rdata.size()) {
    // pos never exceeds the size, so the subtraction cannot wrap. Empty data skips the loop and
    // gives an empty list, not an error.
    if (rdata.size() - pos < 4) return Fail("dns: EDNS option header runs past the OPT data");
    const uint16_t code = Get16(rdata, pos);
    const uint16_t len = Get16(rdata, pos + 2);
    pos += 4;
    if (rdata.size() - pos < len) return Fail("dns: EDNS option runs past the OPT data");
    out.push_back(EdnsOption{code, {rdata.begin() + pos, rdata.begin() + pos + len}});
    pos += len;
  }
  return out;
}

std::vector<uint8_t> EncodeEdnsOptions(const std::vector<EdnsOption>& options) {
  std::vector<uint8_t> out;
  for (const auto& o : options) {
    Put16(out, o.code);
    Put16(out, static_cast<uint16_t>(o.data.size()));
    out.insert(out.end(), o.data.begin(), o.data.end());
  }
  return out;
}

Result<Record> Record::A(std::string name, uint32_t ttl, const netip::Addr& addr) {
  // An IPv4-mapped IPv6 address becomes plain IPv4 here; the error below still prints the address
  // as it was passed.
  netip::Addr a = addr.Unmap();
  if (!a.Is4()) return Fail(fmt::format("dns: A record needs an IPv4 address, not {}", addr));
  auto b = a.As4();
  return Record{std::move(name), kTypeA, kClassIN, ttl, {b.begin(), b.end()}};
}

Result<Record> Record::AAAA(std::string name, uint32_t ttl, const netip::Addr& addr) {
  if (!addr.IsValid()) return Fail("dns: AAAA record needs a valid address");
  auto b = addr.As16();
  return Record{std::move(name), kTypeAAAA, kClassIN, ttl, {b.begin(), b.end()}};
}

Result<Record> Record::CNAME(std::string name, uint32_t ttl, std::string_view target) {
  return NameRecord(std::move(name), kTypeCNAME, ttl, target);
}
Result<Record> Record::PTR(std::string name, uint32_t ttl, std::string_view target) {
  return NameRecord(std::move(name), kTypePTR, ttl, target);
}
Result<Record> Record::NS(std::string name, uint32_t ttl, std::string_view target) {
  return NameRecord(std::move(name), kTypeNS, ttl, target);
}

Record Record::TXT(std::string name, uint32_t ttl, const std::vector<std::string>& texts) {
  Record r{std::move(name), kTypeTXT, kClassIN, ttl, {}};
  for (const auto& t : texts) {
    size_t pos = 0;
    // The body runs once even for an empty text, which therefore becomes a single zero length byte
    // instead of vanishing. A text of 300 bytes becomes two strings, of 255 and 45 bytes.
    do {
      const size_t n = std::min<size_t>(255, t.size() - pos);
      r.rdata.push_back(static_cast<uint8_t>(n));
      r.rdata.insert(r.rdata.end(), t.begin() + pos, t.begin() + pos + n);
      pos += n;
    } while (pos < t.size());
  }
  return r;
}

Result<Record> Record::SOA(std::string name, uint32_t ttl, const Soa& soa) {
  Record r{std::move(name), kTypeSOA, kClassIN, ttl, {}};
  if (auto st = AppendNameWire(soa.mname, r.rdata); !st) return Fail(st.error());
  if (auto st = AppendNameWire(soa.rname, r.rdata); !st) return Fail(st.error());
  // The order is the wire order, and SoaData reads the numbers back at the matching offsets 0, 4,
  // 8, 12 and 16.
  for (uint32_t v : {soa.serial, soa.refresh, soa.retry, soa.expire, soa.minimum}) Put32(r.rdata, v);
  return r;
}

Record Record::OPT(uint16_t udp_size, const std::vector<EdnsOption>& options) {
  // The zero TTL stands for extended rcode 0, version 0 and a clear DO bit.
  return Record{".", kTypeOPT, udp_size, 0, EncodeEdnsOptions(options)};
}

std::optional<netip::Addr> Record::Address() const {
  // The length is tied to the type, so an A record with 16 bytes of data is not read as an IPv6
  // address.
  if (type == kTypeA && rdata.size() == 4) return netip::Addr::FromSlice(rdata);
  if (type == kTypeAAAA && rdata.size() == 16) return netip::Addr::FromSlice(rdata);
  return std::nullopt;
}

std::optional<std::string> Record::Target() const {
  if (type != kTypeCNAME && type != kTypeNS && type != kTypePTR && type != kTypeDNAME) {
    return std::nullopt;
  }
  size_t used = 0;
  auto name = NameFromWire(rdata, used);
  // Bytes left after the name make the whole data count as undecodable.
  if (!name || used != rdata.size()) return std::nullopt;
  return std::move(*name);
}

std::optional<std::vector<std::string>> Record::Txt() const {
  if (type != kTypeTXT) return std::nullopt;
  std::vector<std::string> out;
  size_t pos = 0;
  // Empty data gives an empty list, while nullopt stands for another type or for a string that
  // runs past the end.
  while (pos < rdata.size()) {
    const size_t n = rdata[pos];
    if (pos + 1 + n > rdata.size()) return std::nullopt;
    out.emplace_back(reinterpret_cast<const char*>(rdata.data()) + pos + 1, n);
    pos += 1 + n;
  }
  return out;
}

std::optional<Soa> Record::SoaData() const {
  if (type != kTypeSOA) return std::nullopt;
  Soa soa;
  // A view that shrinks from the front as each name is read; used is set afresh by each successful
  // decoding.
  std::span<const uint8_t> rest(rdata);
  size_t used = 0;
  auto mname = NameFromWire(rest, used);
  if (!mname) return std::nullopt;
  rest = rest.subspan(used);
  auto rname = NameFromWire(rest, used);
  if (!rname) return std::nullopt;
  rest = rest.subspan(used);
  // Exactly five 32-bit numbers must remain. This keeps the reads below in bounds and refuses
  // trailing bytes.
  if (rest.size() != 20) return std::nullopt;
  soa.mname = std::move(*mname);
  soa.rname = std::move(*rname);
  soa.serial = Get32(rest, 0);
  soa.refresh = Get32(rest, 4);
  soa.retry = Get32(rest, 8);
  soa.expire = Get32(rest, 12);
  soa.minimum = Get32(rest, 16);
  return soa;
}

std::optional<Svcb> Record::SvcbData() const {
  if (type != kTypeSVCB && type != kTypeHTTPS) return std::nullopt;
  if (rdata.size() < 2) return std::nullopt;
  Svcb out;
  out.priority = Get16(rdata, 0);
  std::span<const uint8_t> rest = std::span<const uint8_t>(rdata).subspan(2);
  size_t used = 0;
  auto target = NameFromWire(rest, used);
  if (!target) return std::nullopt;
  out.target = std::move(*target);
  rest = rest.subspan(used);
  while (!rest.empty()) {
    // Each parameter starts with a 2-byte key and a 2-byte length. Checking for these 4 bytes
    // first also keeps the subtraction below from wrapping.
    if (rest.size() < 4) return std::nullopt;
    const uint16_t key = Get16(rest, 0);
    const uint16_t len = Get16(rest, 2);
    // With 10 bytes left, a value may take at most 6. One bad parameter discards the whole result,
    // including those already read.
    if (rest.size() - 4 < len) return std::nullopt;
    out.params.push_back(SvcParam{key, {rest.begin() + 4, rest.begin() + 4 + len}});
    rest = rest.subspan(4 + len);
  }
  return out;
}

std::string Record::DataText() const {
  // The length field of the wire record has 16 bits and could not hold a larger size.
  if (rdata.size() > 0xffff) return GenericDataText(rdata);
  // ldns renders every type it knows; it is handed the record under the
  // root owner, since only the data part is wanted.
  std::vector<uint8_t> wire = {0};
  Put16(wire, type);
  Put16(wire, klass);
  Put32(wire, ttl);
  Put16(wire, static_cast<uint16_t>(rdata.size()));
  wire.insert(wire.end(), rdata.begin(), rdata.end());
  ldns_rr* raw = nullptr;
  size_t pos = 0;
  if (ldns_wire2rr(&raw, wire.data(), wire.size(), &pos, LDNS_SECTION_ANSWER) != LDNS_STATUS_OK) {
    return GenericDataText(rdata);
  }
  std::unique_ptr<ldns_rr, LdnsRrDeleter> rr(raw);
  // ldns must have used up the whole record; if bytes remain, its text would not show all of the
  // data.
  if (pos != wire.size()) return GenericDataText(rdata);
  std::unique_ptr<ldns_buffer, LdnsBufferDeleter> buf(ldns_buffer_new(64));
  if (!buf) return GenericDataText(rdata);
  // Writes the data fields one by one with a space between them, as in "10 mail.example.com.". If
  // one field cannot be rendered, the partial text is dropped for the generic form.
  for (size_t i = 0; i < ldns_rr_rd_count(rr.get()); ++i) {
    if (i > 0) ldns_buffer_write_u8(buf.get(), ' ');
    if (ldns_rdf2buffer_str(buf.get(), ldns_rr_rdf(rr.get(), i)) != LDNS_STATUS_OK) {
      return GenericDataText(rdata);
    }
  }
  // The buffer remembers a failed write in its status, so one check here covers the separators,
  // whose results are not looked at above.
  if (ldns_buffer_status(buf.get()) != LDNS_STATUS_OK) return GenericDataText(rdata);
  // The write position is the length of the text, so the string does not depend on a terminating
  // NUL.
  std::string out(reinterpret_cast<const char*>(ldns_buffer_begin(buf.get())),
                  ldns_buffer_position(buf.get()));
  std::erase(out, '\0');
  return out;
}

std::string Record::String() const {
  return fmt::format("{}\t{}\t{}\t{}\t{}", name, ttl, ClassString(klass), TypeString(type),
                     DataText());
}

}  // namespace tarvok::lib::dns
