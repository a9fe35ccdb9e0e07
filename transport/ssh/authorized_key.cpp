/*
 * Finds a public key in a line of text by trying each pair of neighbouring fields: the second must
 * decode as base64, and the type named inside the decoded bytes must equal the first. Options
 * before the key fail that test and are passed over, and text after it is never looked at. The
 * encoding functions build the same form from a type and a blob.
 */
#include "transport/ssh/authorized_key.h"

#include <boost/beast/core/detail/base64.hpp>

namespace tarvok::transport::ssh {

namespace base64 = boost::beast::detail::base64;
using lib::runtime::Fail;

namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave start at the end of the line, so no empty field is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool StrictBase64(std::string_view text, std::vector<uint8_t>& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || c == '=';
    if (!ok) return false;
  }
  // This is an upper bound; the buffer is cut to the bytes written once decoding is done.
  out.resize(base64::decoded_size(text.size()));
  auto [written, read] = base64::decode(out.data(), text.data(), text.size());
  if (read != text.size()) return false;
  out.resize(written);
  return true;
}

// Reads the leading string of the blob: a four-byte length, high byte first, then the text. 0, 0,
// 0, 11 is followed by the 11 letters of "ssh-ed25519". The view points into blob, and it is empty
// when the length is zero or runs past the end.
std::string_view WireType(std::span<const uint8_t> blob) {
  if (blob.size() < 4) return {};
  size_t n = (size_t{blob[0]} << 24) | (size_t{blob[1]} << 16) | (size_t{blob[2]} << 8) | blob[3];
  if (n == 0 || n > blob.size() - 4) return {};
  return {reinterpret_cast<const char*>(blob.data() + 4), n};
}

}  // namespace

lib::runtime::Result<PublicKey> ParseAuthorizedKey(std::string_view line) {
  auto fields = Fields(line);
  // Writing i + 1 on the left keeps an empty field list from wrapping around.
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    PublicKey key;
    if (!StrictBase64(fields[i + 1], key.blob)) continue;
    if (WireType(key.blob) != fields[i]) continue;
    key.type = std::string(fields[i]);
    return key;
  }
  return Fail("ssh: no key found");
}

std::string Base64(std::span<const uint8_t> bytes) {
  std::string out(base64::encoded_size(bytes.size()), '\0');
  out.resize(base64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

std::string AuthorizedKeyLine(std::string_view type, std::span<const uint8_t> blob) {
  return std::string(type) + " " + Base64(blob);
}

}  // namespace tarvok::transport::ssh
