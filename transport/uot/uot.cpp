/*
 * Converts requests and packet headers to and from their wire bytes, without any I/O. The decoders
 * look at a span from its front and consume nothing: they return the value with the size it took,
 * an error, or the total they need, and the caller retries from the same start with more bytes.
 * The packet encoders append to a caller's vector, so a request, a header and a payload can be
 * built up in one buffer.
 */
#include "transport/uot/uot.h"

namespace tarvok::transport::uot {

namespace {

// High byte first: 300 becomes 0x01 0x2C. Higher bits are cut off, so callers check against
// kMaxPayload beforehand.
void PutU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Needs at least two bytes in b; the callers check the size first.
size_t GetU16(std::span<const uint8_t> b) { return size_t(b[0]) << 8 | b[1]; }

}  // namespace

std::string_view MagicAddress(uint8_t version) {
  return version == kVersion1 ? kMagicAddressV1 : kMagicAddressV2;
}

uint8_t VersionOfMagicAddress(std::string_view host) {
  if (host == kMagicAddressV1) return kVersion1;
  if (host == kMagicAddressV2) return kVersion2;
  return 0;
}

Result<std::vector<uint8_t>> EncodeRequest(const Request& request) {
  if (request.destination.Empty()) return Fail("address is invalid");
  std::vector<uint8_t> out;
  out.reserve(1 + request.destination.size());
  out.push_back(request.connect ? 1 : 0);
  auto bytes = request.destination.Bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

Result<std::variant<DecodedRequest, NeedMore>> DecodeRequest(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return NeedMore{1};
  if (bytes[0] > 1) return Fail("UoT request: bad connect flag");
  auto rest = bytes.subspan(1);
  if (rest.empty()) return NeedMore{2};
  // A domain's size depends on its length byte, so flag, type and length must be present before
  // AddrLen is asked.
  if (rest[0] == socks5::kAtypDomainName && rest.size() < 2) return NeedMore{3};
  size_t len = socks5::AddrLen(rest);
  if (len == 0) return Fail("UoT request: bad address");
  // Totals count from the flag byte: an IPv4 address takes 7 bytes, so the whole request needs 8.
  if (rest.size() < len) return NeedMore{1 + len};
  DecodedRequest out;
  out.request.connect = bytes[0] == 1;
  // Cloned so that the result does not point into the caller's bytes.
  out.request.destination = socks5::Addr::View(rest.first(len)).Clone();
  out.consumed = 1 + len;
  return out;
}

lib::runtime::Status AppendPacketHeader(std::vector<uint8_t>& out, const socks5::Addr& destination,
                                        size_t payload_size) {
  auto a = destination.Bytes();
  // Both checks come before the first push_back, which is what keeps out unchanged on failure.
  if (a.empty() || socks5::AddrLen(a) != a.size()) return Fail("address is invalid");
  if (payload_size > kMaxPayload) return Fail("UoT write: payload too large");
  // The SOCKS form is type, address, port; only the type byte differs.
  switch (a[0]) {
    case socks5::kAtypIPv4:
      out.push_back(kFamilyIPv4);
      break;
    case socks5::kAtypIPv6:
      out.push_back(kFamilyIPv6);
      break;
    default:
      out.push_back(kFamilyDomain);
      break;
  }
  // For a domain this copy includes the length byte, which the packet form keeps in the same
  // place.
  out.insert(out.end(), a.begin() + 1, a.end());
  PutU16(out, payload_size);
  return {};
}

lib::runtime::Status AppendConnectPacketHeader(std::vector<uint8_t>& out, size_t payload_size) {
  if (payload_size > kMaxPayload) return Fail("UoT write: payload too large");
  PutU16(out, payload_size);
  return {};
}

Result<std::variant<PacketHeader, NeedMore>> DecodePacketHeader(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return NeedMore{1};
  size_t addr_len = 0;  // address bytes after the family byte, port excluded
  uint8_t atyp = 0;
  switch (bytes[0]) {
    case kFamilyIPv4:
      addr_len = 4;
      atyp = socks5::kAtypIPv4;
      break;
    case kFamilyIPv6:
      addr_len = 16;
      atyp = socks5::kAtypIPv6;
      break;
    case kFamilyDomain:
      if (bytes.size() < 2) return NeedMore{2};
      // Counts the length byte as well as the name: a 6-character name gives 7, and a header of 1
      // + 7 + 2 + 2 = 12 bytes.
      addr_len = 1 + size_t(bytes[1]);
      atyp = socks5::kAtypDomainName;
      break;
    default:
      return Fail("UoT read: bad address family");
  }
  const size_t header = 1 + addr_len + 2 + 2;
  if (bytes.size() < header) return NeedMore{header};
  std::vector<uint8_t> socks;
  socks.reserve(1 + addr_len + 2);
  socks.push_back(atyp);
  // Address and port already stand in SOCKS order, so swapping the family byte for the SOCKS type
  // is the whole conversion.
  socks.insert(socks.end(), bytes.begin() + 1, bytes.begin() + 1 + addr_len + 2);
  PacketHeader out;
  out.source = socks5::Addr::Own(std::move(socks));
  out.payload_size = GetU16(bytes.subspan(1 + addr_len + 2, 2));
  out.header_size = header;
  return out;
}

// Leaves the source empty; the reader supplies the flow's destination instead.
Result<std::variant<PacketHeader, NeedMore>> DecodeConnectPacketHeader(
    std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return NeedMore{2};
  PacketHeader out;
  out.payload_size = GetU16(bytes);
  out.header_size = 2;
  return out;
}

}  // namespace tarvok::transport::uot
