// TLS numbers: versions, record and handshake types, extensions, cipher
// suites, groups, signature schemes and alerts.
#pragma once

#include <cstdint>
#include <string>

namespace tarvok::lib::tls {

// The numbers rise with the version, so two of them can be compared with < and >.
inline constexpr uint16_t kVersionTLS10 = 0x0301;
inline constexpr uint16_t kVersionTLS11 = 0x0302;
inline constexpr uint16_t kVersionTLS12 = 0x0303;
// TLS 1.3 is negotiated through the supported_versions extension; the older version fields of its
// hello messages stay at 0x0303.
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// The first byte of a record. Encrypted TLS 1.3 records show kApplicationData on the outside and
// carry their real type inside the encryption.
enum class ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

// The first byte of a handshake message, before its 24-bit length. The numbers are fixed by the
// protocol, so the gaps must stay.
enum class HandshakeType : uint8_t {
  kHelloRequest = 0,
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  // Not a message that is sent: after a HelloRetryRequest, TLS 1.3 puts a message of this type,
  // holding a hash, in place of the first ClientHello in the transcript.
  kMessageHash = 254,
};

// Extension numbers.
inline constexpr uint16_t kExtServerName = 0;
inline constexpr uint16_t kExtStatusRequest = 5;
inline constexpr uint16_t kExtSupportedGroups = 10;
inline constexpr uint16_t kExtECPointFormats = 11;
inline constexpr uint16_t kExtSignatureAlgorithms = 13;
inline constexpr uint16_t kExtALPN = 16;
inline constexpr uint16_t kExtSCT = 18;
inline constexpr uint16_t kExtPadding = 21;
inline constexpr uint16_t kExtEncryptThenMac = 22;
inline constexpr uint16_t kExtExtendedMasterSecret = 23;
inline constexpr uint16_t kExtCompressCertificate = 27;
inline constexpr uint16_t kExtRecordSizeLimit = 28;
inline constexpr uint16_t kExtDelegatedCredentials = 34;
inline constexpr uint16_t kExtSessionTicket = 35;
// Has to be the last extension of a ClientHello, since the binders in it cover everything before
// them.
inline constexpr uint16_t kExtPreSharedKey = 41;
inline constexpr uint16_t kExtEarlyData = 42;
inline constexpr uint16_t kExtSupportedVersions = 43;
inline constexpr uint16_t kExtCookie = 44;
inline constexpr uint16_t kExtPSKModes = 45;
inline constexpr uint16_t kExtCertificateAuthorities = 47;
// Concerns signatures inside certificates; kExtSignatureAlgorithms concerns the handshake's own,
// and also the certificates when this one is absent.
inline constexpr uint16_t kExtSignatureAlgorithmsCert = 50;
inline constexpr uint16_t kExtKeyShare = 51;
inline constexpr uint16_t kExtQUICTransportParameters = 57;
inline constexpr uint16_t kExtChannelID = 30032;
// This number and the next differ in a single digit (17513, 17613) but are separate extensions on
// the wire.
inline constexpr uint16_t kExtALPSOld = 17513;
inline constexpr uint16_t kExtALPS = 17613;
inline constexpr uint16_t kExtEncryptedClientHello = 0xfe0d;
inline constexpr uint16_t kExtRenegotiationInfo = 0xff01;

// Cipher suites.
inline constexpr uint16_t kTLS_AES_128_GCM_SHA256 = 0x1301;
// The TLS 1.3 suites share the high byte 0x13, which is what IsTLS13Suite tests. They name no key
// exchange because TLS 1.3 negotiates that separately.
inline constexpr uint16_t kTLS_AES_256_GCM_SHA384 = 0x1302;
inline constexpr uint16_t kTLS_CHACHA20_POLY1305_SHA256 = 0x1303;
inline constexpr uint16_t kTLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 = 0xc02b;
inline constexpr uint16_t kTLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 = 0xc02f;
inline constexpr uint16_t kTLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 = 0xc02c;
inline constexpr uint16_t kTLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 = 0xc030;
inline constexpr uint16_t kTLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305 = 0xcca9;
inline constexpr uint16_t kTLS_ECDHE_RSA_WITH_CHACHA20_POLY1305 = 0xcca8;
// The two _OLD numbers have no row in the table of suites.cpp, so LookupSuite returns null for
// them.
inline constexpr uint16_t kTLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_OLD = 0xcc14;
inline constexpr uint16_t kTLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_OLD = 0xcc13;
inline constexpr uint16_t kTLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA = 0xc009;
inline constexpr uint16_t kTLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA = 0xc00a;
inline constexpr uint16_t kTLS_ECDHE_RSA_WITH_AES_128_CBC_SHA = 0xc013;
inline constexpr uint16_t kTLS_ECDHE_RSA_WITH_AES_256_CBC_SHA = 0xc014;
// From here to the 3DES pair, the suites are known by number only: LookupSuite has no row for
// them.
inline constexpr uint16_t kTLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256 = 0xc023;
inline constexpr uint16_t kTLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384 = 0xc024;
inline constexpr uint16_t kTLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256 = 0xc027;
inline constexpr uint16_t kTLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384 = 0xc028;
inline constexpr uint16_t kTLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA = 0xc008;
inline constexpr uint16_t kTLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA = 0xc012;
inline constexpr uint16_t kTLS_RSA_WITH_AES_128_GCM_SHA256 = 0x009c;
inline constexpr uint16_t kTLS_RSA_WITH_AES_256_GCM_SHA384 = 0x009d;
inline constexpr uint16_t kTLS_RSA_WITH_AES_128_CBC_SHA = 0x002f;
inline constexpr uint16_t kTLS_RSA_WITH_AES_256_CBC_SHA = 0x0035;
// The last RSA suites, this one to 3DES, also have a number but no row in suites.cpp.
inline constexpr uint16_t kTLS_RSA_WITH_AES_128_CBC_SHA256 = 0x003c;
inline constexpr uint16_t kTLS_RSA_WITH_AES_256_CBC_SHA256 = 0x003d;
inline constexpr uint16_t kTLS_RSA_WITH_3DES_EDE_CBC_SHA = 0x000a;
// A signal and not a cipher: a client lists it among its suites to say that it supports secure
// renegotiation, and a server must not select it.
inline constexpr uint16_t kTLS_EMPTY_RENEGOTIATION_INFO_SCSV = 0x00ff;

// Named groups.
inline constexpr uint16_t kGroupSecp256r1 = 0x0017;
inline constexpr uint16_t kGroupSecp384r1 = 0x0018;
inline constexpr uint16_t kGroupSecp521r1 = 0x0019;
inline constexpr uint16_t kGroupX25519 = 0x001d;
inline constexpr uint16_t kGroupX448 = 0x001e;
inline constexpr uint16_t kGroupFFDHE2048 = 0x0100;
inline constexpr uint16_t kGroupFFDHE3072 = 0x0101;
// Both hybrids join X25519 with a post-quantum key exchange, but Kyber draft and ML-KEM shares are
// not interchangeable, hence two numbers.
inline constexpr uint16_t kGroupX25519Kyber768Draft00 = 0x6399;
inline constexpr uint16_t kGroupX25519MLKEM768 = 0x11ec;

// Signature schemes.
inline constexpr uint16_t kSigRSAPKCS1SHA1 = 0x0201;
// AllowedInTLS13 refuses the SHA-1 schemes and the PKCS#1 ones below.
inline constexpr uint16_t kSigECDSASHA1 = 0x0203;
inline constexpr uint16_t kSigRSAPKCS1SHA256 = 0x0401;
inline constexpr uint16_t kSigRSAPKCS1SHA384 = 0x0501;
inline constexpr uint16_t kSigRSAPKCS1SHA512 = 0x0601;
// In TLS 1.3 an ECDSA scheme fixes the curve as well as the hash; in TLS 1.2 the same number fixes
// only the hash.
inline constexpr uint16_t kSigECDSAP256SHA256 = 0x0403;
inline constexpr uint16_t kSigECDSAP384SHA384 = 0x0503;
inline constexpr uint16_t kSigECDSAP521SHA512 = 0x0603;
// The RSAE schemes make PSS signatures with an ordinary RSA key, so a certificate need not be
// marked for PSS.
inline constexpr uint16_t kSigRSAPSSRSAESHA256 = 0x0804;
inline constexpr uint16_t kSigRSAPSSRSAESHA384 = 0x0805;
inline constexpr uint16_t kSigRSAPSSRSAESHA512 = 0x0806;
inline constexpr uint16_t kSigEd25519 = 0x0807;

// Certificate compression algorithms.
inline constexpr uint16_t kCertCompressionZlib = 1;
// The algorithm numbers used with kExtCompressCertificate and the kCompressedCertificate message.
inline constexpr uint16_t kCertCompressionBrotli = 2;
inline constexpr uint16_t kCertCompressionZstd = 3;

// Resumption with a fresh Diffie-Hellman exchange beside the PSK, so the new keys do not rest on
// the PSK alone.
inline constexpr uint8_t kPSKModeDHE = 1;

// GREASE values (RFC 8701) are 0x?A?A with both bytes equal.
inline constexpr bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// The first of an alert's two bytes; the second is an Alert.
enum class AlertLevel : uint8_t { kWarning = 1, kFatal = 2 };

// A new value here also needs a case in AlertName, or it will be shown as a number.
enum class Alert : uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateRevoked = 44,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCA = 48,
  kAccessDenied = 49,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInsufficientSecurity = 71,
  kInternalError = 80,
  kInappropriateFallback = 86,
  kUserCanceled = 90,
  kNoRenegotiation = 100,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
  kUnrecognizedName = 112,
  kBadCertificateStatusResponse = 113,
  kUnknownPSKIdentity = 115,
  kCertificateRequired = 116,
  kNoApplicationProtocol = 120,
  kECHRequired = 121,
};

// The standard name ("handshake_failure"); a number for unknown ones.
std::string AlertName(Alert a);
// Gives the number in hex for a suite it has no name for.
std::string CipherSuiteName(uint16_t suite);

}  // namespace tarvok::lib::tls
