#include "lib/crypto/ssh_wire.h"

namespace tarvok::lib::crypto {

// A name-list longer than this is no algorithm list anyone sends.
constexpr size_t kMaxNames = 256;

bool SshReader::NameList(std::vector<std::string>& v) {
  std::string all;
  if (!Text(all)) return false;
  v.clear();
  if (all.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t comma = all.find(',', start);
    size_t end = comma == std::string::npos ? all.size() : comma;
    if (end == start || v.size() == kMaxNames) return false;
    v.push_back(all.substr(start, end - start));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

bool SshReader::Mpint(std::span<const uint8_t>& v) {
  if (!String(v)) return false;
  if (!v.empty() && (v[0] & 0x80)) return false;
  while (!v.empty() && v[0] == 0) v = v.subspan(1);
  return true;
}

SshWriter& SshWriter::NameList(const std::vector<std::string>& names) {
  std::string all;
  for (const auto& n : names) {
    if (!all.empty()) all.push_back(',');
    all += n;
  }
  return Text(all);
}

SshWriter& SshWriter::Mpint(std::span<const uint8_t> big_endian) {
  while (!big_endian.empty() && big_endian[0] == 0) big_endian = big_endian.subspan(1);
  bool pad = !big_endian.empty() && (big_endian[0] & 0x80);
  U32(static_cast<uint32_t>(big_endian.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back(0);
  out_.insert(out_.end(), big_endian.begin(), big_endian.end());
  return *this;
}

}  // namespace tarvok::lib::crypto
