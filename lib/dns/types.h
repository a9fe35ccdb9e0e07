// DNS numbers (record types, classes, response codes, opcodes, EDNS option
// codes) and their standard mnemonics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvok::lib::dns {

// Record types.
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeDNAME = 39;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeSVCB = 64;
inline constexpr uint16_t kTypeHTTPS = 65;
inline constexpr uint16_t kTypeTSIG = 250;
inline constexpr uint16_t kTypeANY = 255;

// Classes.
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kClassCH = 3;
inline constexpr uint16_t kClassHS = 4;
inline constexpr uint16_t kClassNONE = 254;
inline constexpr uint16_t kClassANY = 255;

// Response codes. Values above 15 need an OPT record to carry their upper
// eight bits.
inline constexpr uint16_t kRcodeSuccess = 0;
inline constexpr uint16_t kRcodeFormatError = 1;
inline constexpr uint16_t kRcodeServerFailure = 2;
inline constexpr uint16_t kRcodeNameError = 3;
inline constexpr uint16_t kRcodeNotImplemented = 4;
inline constexpr uint16_t kRcodeRefused = 5;

// Opcodes.
inline constexpr uint8_t kOpcodeQuery = 0;
inline constexpr uint8_t kOpcodeIQuery = 1;
inline constexpr uint8_t kOpcodeStatus = 2;
inline constexpr uint8_t kOpcodeNotify = 4;
inline constexpr uint8_t kOpcodeUpdate = 5;

// EDNS(0) option codes.
inline constexpr uint16_t kEdnsClientSubnet = 8;

// The smallest payload every DNS transport must carry (RFC 1035) and the
// largest message a 16-bit length can describe.
inline constexpr size_t kMinMessageSize = 512;
inline constexpr size_t kMaxMessageSize = 65535;

// "A", "AAAA", "HTTPS", ...; "TYPE65280" for a type without a mnemonic.
std::string TypeString(uint16_t type);
// The type whose mnemonic is exactly text (upper case as in the standards;
// "aaaa" and "TYPE28" are not found).
std::optional<uint16_t> TypeFromString(std::string_view text);
// "IN", "CH", "HS", "NONE", "ANY"; "CLASS7" otherwise.
std::string ClassString(uint16_t klass);
// "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED", ...;
// "RCODE42" for a code without a mnemonic.
std::string RcodeString(uint16_t rcode);

}  // namespace tarvok::lib::dns
