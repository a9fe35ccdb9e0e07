/*
 * Puts Encrypted Client Hello settings into a TLS configuration. For a client, a config list is
 * looked up for the server name and stored, and the version limits are raised to suit. Keys are
 * loaded from text that is tried first as inline PEM and then as a file path; both routes pass
 * through the same steps of PEM block, base64 and length-prefixed records. The reverse direction
 * turns a list of keys back into that PEM form. The configuration is changed only after the lookup
 * or the parse has succeeded.
 */
#include "component/ech/ech.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "component/ca/keypair.h"

namespace tarvok::component::ech {
namespace {

using lib::runtime::Error;
using lib::runtime::Fail;

constexpr uint16_t kVersionTLS13 = 0x0304;
constexpr std::string_view kBlockType = "ECH KEYS";

// White space is skipped and padding may be left out: "TQ" and "TQ==" both give the single byte
// 0x4D. T is 19 and Q is 16, which makes 12 bits; 8 become the byte and 4 are left over. A
// character outside the alphabet gives nullopt.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') { ++pad; continue; }
    else if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    else return std::nullopt;
    if (pad > 0) return std::nullopt;  // data after padding
    // Older bits shift out of the top of acc, which loses nothing: at most 12 bits are pending at
    // a time, and the cast below keeps the low 8.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Six bits left over mean a lone last character, which is too little for a byte. Remainders of 2
  // or 4 bits are normal and are dropped.
  if (pad > 2 || bits >= 6) return std::nullopt;
  return out;
}

std::string EncodeBase64(std::span<const uint8_t> in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Missing input bytes count as zero. A lone 0x4D gives n = 0x4D0000, whose top two 6-bit
    // groups are 19 and 16, and '=' fills the places without input: "TQ==".
    uint32_t n = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= in[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

bool OnlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The content of the first PEM block when it is an "ECH KEYS" block with
// nothing but white space after it.
Result<std::vector<uint8_t>> DecodeKeysBlock(std::string_view text) {
  auto invalid = [] { return Fail(Error::New("invalid ECH keys pem")); };
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t at = text.find(kBegin);
  if (at == std::string_view::npos) return invalid();
  size_t type_at = at + kBegin.size();
  size_t type_end = text.find("-----", type_at);
  if (type_end == std::string_view::npos) return invalid();
  std::string_view type = text.substr(type_at, type_end - type_at);
  size_t body_at = type_end + 5;
  // Built from the type that the BEGIN line named, so a mismatched pair is not found. A first
  // block of another type fails the call even if an "ECH KEYS" block follows it.
  std::string end_line = fmt::format("-----END {}-----", type);
  size_t end_at = text.find(end_line, body_at);
  if (end_at == std::string_view::npos || type != kBlockType) return invalid();
  if (!OnlySpace(text.substr(end_at + end_line.size()))) return invalid();
  auto content = DecodeBase64(text.substr(body_at, end_at - body_at));
  if (!content) return invalid();
  return *content;
}

Status InstallPEM(std::string_view text, lib::tls::Config* cfg) {
  auto content = DecodeKeysBlock(text);
  if (!content) return Fail(content.error());
  auto keys = UnmarshalECHKeys(*content);
  if (!keys) return Fail(Error::Wrap("parse ECH keys: " + keys.error().Message(), keys.error()));
  cfg->encrypted_client_hello_keys = std::move(*keys);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open ECH keys file: {}", std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file is no error here; it gives an empty string, which the PEM step then refuses.
  if (in.bad()) return Fail(fmt::format("read ECH keys file: {}", std::strerror(errno)));
  return ss.str();
}

}  // namespace

boost::asio::awaitable<Status> Config::ClientHandle(Context ctx, lib::tls::Config* cfg) const {
  auto lookup = GetEncryptedClientHelloConfigList(ctx, cfg->server_name);
  Result<std::vector<uint8_t>> list = co_await std::move(lookup);
  if (!list) co_return Fail(Error::Wrap("resolve ECH config error: " + list.error().Message(), list.error()));
  cfg->encrypted_client_hello_config_list = std::move(*list);
  // ECH needs TLS 1.3, so a lower limit is raised, for example from 0x0303 to 0x0304. A limit of
  // zero is left as it is.
  if (cfg->min_version != 0 && cfg->min_version < kVersionTLS13) cfg->min_version = kVersionTLS13;
  if (cfg->max_version != 0 && cfg->max_version < kVersionTLS13) cfg->max_version = kVersionTLS13;
  co_return Status{};
}

// A null c succeeds and changes nothing. The shared pointer sits in the coroutine frame and keeps
// the Config alive during the lookup; cfg is a plain pointer that the caller must keep valid until
// the end.
boost::asio::awaitable<Status> ClientHandle(std::shared_ptr<const Config> c, Context ctx,
                                            lib::tls::Config* cfg) {
  if (!c) co_return Status{};
  auto handled = c->ClientHandle(std::move(ctx), cfg);
  Status st = co_await std::move(handled);
  co_return st;
}

// Each record is a private key followed by its config, both behind a two-byte big-endian length. A
// prefix of 00 20 announces 32 bytes, so at moves on by 34. Empty data is refused, so success
// means at least one key.
Result<std::vector<lib::tls::EncryptedClientHelloKey>> UnmarshalECHKeys(std::span<const uint8_t> data) {
  std::vector<lib::tls::EncryptedClientHelloKey> out;
  size_t at = 0;
  auto take = [&](std::vector<uint8_t>* into) {
    // at never passes data.size(), so these subtractions cannot wrap, and a length that runs
    // beyond the data is refused before anything is copied.
    if (data.size() - at < 2) return false;
    size_t n = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    if (data.size() - at - 2 < n) return false;
    into->assign(data.begin() + static_cast<ptrdiff_t>(at + 2), data.begin() + static_cast<ptrdiff_t>(at + 2 + n));
    at += 2 + n;
    return true;
  };
  while (at < data.size()) {
    std::vector<uint8_t> key, config;
    if (!take(&key)) return Fail(Error::New("error parsing private key"));
    if (!take(&config)) return Fail(Error::New("error parsing config"));
    out.push_back({std::move(config), lib::crypto::SecretBytes(key), false});
    // Wipes the plain buffer. This has to wait until the SecretBytes has been built from it.
    lib::crypto::Cleanse(key);
  }
  if (out.empty()) return Fail(Error::New("empty ECH keys"));
  return out;
}

// Empty text succeeds and leaves cfg alone. When both readings of the text fail, the error joins
// both causes, since the text does not show which one was meant. path may be null; then only
// inline PEM can succeed.
Status LoadECHKey(std::string_view text, lib::tls::Config* cfg, const ca::Path* path) {
  if (text.empty()) return {};
  auto inline_keys = InstallPEM(text, cfg);
  if (inline_keys) return {};
  Error path_err;
  // Text that looks like PEM but did not parse may be damaged key material. Trying it as a path
  // could carry it into an error message.
  if (ca::LooksLikePEM(text)) {
    path_err = Error::New("inline PEM text is not read as a path");
  } else if (path == nullptr) {
    path_err = Error::New("no path helper");
  } else {
    std::string resolved = path->Resolve(text);
    if (!path->IsSafePath(resolved)) {
      // The cause names the path; the text shown does not, as the setting
      // may have been meant as key material.
      path_err = Error::Wrap("ECH keys path is not subpath of home directory or SAFE_PATHS",
                             path->ErrNotSafePath(resolved));
    } else {
      // Opens the same resolved string that was checked, not the text as it was given.
      auto content = ReadFile(resolved);
      if (!content) {
        path_err = content.error();
      } else {
        auto from_file = InstallPEM(*content, cfg);
        if (from_file) return {};
        path_err = from_file.error();
      }
    }
  }
  return Fail(Error::Wrap(fmt::format("parse ECH keys failed, maybe format error:{}, or path error: {}",
                                      inline_keys.error().Message(), path_err.Message()),
                          std::vector<Error>{inline_keys.error(), path_err}));
}

// Writes the layout that UnmarshalECHKeys reads. Each field must fit a 16-bit length; 288 bytes
// are announced as 01 20. The returned text contains the private keys, so callers must treat it as
// secret. An empty list gives a block without content, which loading refuses.
std::string MarshalECHKeysPEM(const std::vector<lib::tls::EncryptedClientHelloKey>& keys) {
  std::vector<uint8_t> body;
  auto put = [&](std::span<const uint8_t> b) {
    body.push_back(static_cast<uint8_t>(b.size() >> 8));
    body.push_back(static_cast<uint8_t>(b.size()));
    body.insert(body.end(), b.begin(), b.end());
  };
  for (const auto& k : keys) {
    put(k.private_key.span());
    put(k.config);
  }
  std::string b64 = EncodeBase64(body);
  // body holds the raw private keys and is wiped as soon as the encoding no longer needs it.
  lib::crypto::Cleanse(body);
  std::string out = "-----BEGIN ECH KEYS-----\n";
  // Breaks the text into lines of at most 64 characters: 100 characters give one line of 64 and
  // one of 36.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END ECH KEYS-----\n";
  return out;
}

}  // namespace tarvok::component::ech
