// The padding scheme: a small shared text that sets the sizes of the first
// records a client writes on each TLS connection, so that their size pattern
// says nothing about what they carry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/anytls/util/string_map.h"

namespace tarvok::transport::anytls::padding {

// A size entry that means "stop here when nothing remains to be sent".
inline constexpr int64_t kCheckMark = -1;
// What one padding frame's 16-bit length can state; larger sizes in a scheme
// are capped to it, so no scheme can desynchronise the framing or make a
// writer allocate without bound.
inline constexpr int64_t kMaxRecordSize = 65535;
// Room for filler in the authentication preamble, which travels in one TLS
// record of 16384 bytes after a 32-byte digest and a 2-byte length.
inline constexpr int64_t kMaxPreamblePadding = 16384 - 34;

// The built-in scheme text (137 bytes) and its name.
extern const std::string_view kDefaultScheme;
inline constexpr std::string_view kDefaultSchemeMd5 = "75cff2ad89aadf5e257059ee571ebe11";

// Immutable once built; shared by pointer between every session of a client
// or listener.
struct PaddingFactory {
  util::StringMap scheme;
  // The text exactly as configured or received; sent unchanged to peers.
  std::string RawScheme;
  // Writes with packet numbers 1 up to Stop - 1 are shaped.
  uint32_t Stop = 0;
  // Lower-case hex MD5 of RawScheme: the scheme's name on the wire.
  std::string Md5;

  // Record sizes (each 1..kMaxRecordSize) and check marks for one packet
  // index, drawn fresh from the cryptographic random source on every call.
  // An index without an entry gives an empty list.
  std::vector<int64_t> GenerateRecordPayloadSizes(uint32_t pkt) const;
};

// Nothing when the text has no key/value line, no "stop", a "stop" that is
// not a decimal integer, or a packet-0 entry the preamble cannot carry (a
// check mark first, or a size above kMaxPreamblePadding).
std::shared_ptr<const PaddingFactory> NewPaddingFactory(std::string_view raw);

// The current scheme of one client or listener; read by every session at
// each shaped write and replaced whole by a scheme update.
class Slot {
 public:
  std::shared_ptr<const PaddingFactory> Load() const { return current_.load(); }
  void Store(std::shared_ptr<const PaddingFactory> f) { current_.store(std::move(f)); }

 private:
  std::atomic<std::shared_ptr<const PaddingFactory>> current_;
};

// Installs the scheme built from raw into slot; false (slot unchanged) when
// NewPaddingFactory rejects the text.
bool UpdatePaddingScheme(std::string_view raw, Slot& slot);

}  // namespace tarvok::transport::anytls::padding
