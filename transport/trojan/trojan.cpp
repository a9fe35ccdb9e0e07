/*
 * Builds and reads the Trojan wire format in two ways. The encoders and the Parse functions are
 * stateless: a parser looks at the bytes it is given, returns nullopt when more are needed, and
 * yields addresses that are views into that input. RequestCodec reads incrementally: the caller
 * fills Buffer, reports the count to Commit, and Step checks the finished field and sets how many
 * bytes the next one needs. Take then runs ParseRequest over the collected bytes and copies the
 * target out.
 */
#include "transport/trojan/trojan.h"

#include "lib/crypto/hash.h"

namespace tarvok::transport::trojan {
namespace {

constexpr uint8_t kCRLF[] = {'\r', '\n'};

// The length of the address at the front of bytes: 0 while incomplete.
Result<size_t> AddrAt(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return 0;
  const uint8_t type = bytes[0];
  // The type is judged as soon as its byte is there, so an unknown one is an error and is not
  // mistaken for an incomplete address.
  if (type != socks5::kAtypIPv4 && type != socks5::kAtypIPv6 && type != socks5::kAtypDomainName) {
    return Fail("read addr error");
  }
  size_t len = socks5::AddrLen(bytes);
  if (len == 0 || bytes.size() < len) return 0;
  return len;
}

}  // namespace

std::string Key(std::string_view password) {
  auto digest = lib::crypto::Digest(
      lib::crypto::HashAlgorithm::kSha224,
      std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // SHA-224 gives 28 bytes, hence the 56 characters of kKeyLength.
  out.reserve(digest.size() * 2);
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::vector<uint8_t> EncodeRequest(std::string_view key, uint8_t command,
                                   const socks5::Addr& target) {
  std::vector<uint8_t> out;
  out.reserve(key.size() + 2 + 1 + target.size() + 2);
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), std::begin(kCRLF), std::end(kCRLF));
  out.push_back(command);
  out.insert(out.end(), target.Bytes().begin(), target.Bytes().end());
  out.insert(out.end(), std::begin(kCRLF), std::end(kCRLF));
  return out;
}

Result<std::vector<uint8_t>> EncodeFrame(const socks5::Addr& addr,
                                         std::span<const uint8_t> payload) {
  // Also keeps the size within the two length bytes: the largest, 8192, is sent as 0x20 0x00. An
  // empty payload is allowed.
  if (payload.size() > kMaxPacketSize) return Fail("packet too large");
  if (addr.Empty()) return Fail("address is invalid");
  std::vector<uint8_t> out;
  out.reserve(addr.size() + 4 + payload.size());
  out.insert(out.end(), addr.Bytes().begin(), addr.Bytes().end());
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), std::begin(kCRLF), std::end(kCRLF));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::optional<FrameHeader>> ParseFrameHeader(std::span<const uint8_t> bytes) {
  auto addr_len = AddrAt(bytes);
  if (!addr_len) return Fail(addr_len.error());
  // Only the header has to be present, not the payload; the 4 bytes are the length and CR LF.
  if (*addr_len == 0 || bytes.size() < *addr_len + 4) return std::nullopt;
  FrameHeader h;
  h.addr = socks5::Addr::View(bytes.first(*addr_len));
  h.length = static_cast<size_t>(bytes[*addr_len]) << 8 | bytes[*addr_len + 1];
  if (h.length > kMaxPacketSize) return Fail("packet invalid");
  h.size = *addr_len + 4;
  return h;
}

Result<std::optional<Request>> ParseRequest(std::span<const uint8_t> bytes, bool with_key) {
  Request r;
  size_t at = 0;
  if (with_key) {
    if (bytes.size() < kKeyLength + 2) return std::nullopt;
    r.key.assign(reinterpret_cast<const char*>(bytes.data()), kKeyLength);
    // Steps over CR LF without comparing it; RequestCodec is where those bytes are checked.
    at = kKeyLength + 2;
  }
  if (bytes.size() <= at) return std::nullopt;
  r.command = bytes[at++];
  auto addr_len = AddrAt(bytes.subspan(at));
  if (!addr_len) return Fail(addr_len.error());
  if (*addr_len == 0) return std::nullopt;
  r.target = socks5::Addr::View(bytes.subspan(at, *addr_len));
  at += *addr_len;
  if (with_key) {
    if (bytes.size() < at + 2) return std::nullopt;
    at += 2;
  }
  r.size = at;
  return r;
}

RequestCodec::RequestCodec(bool with_key, KeyCheck known)
    : with_key_(with_key), known_(std::move(known)) {
  if (with_key_) {
    Expect(State::kKey, kKeyLength);
  } else {
    // Command and address type, the least that any request in a session holds.
    Expect(State::kHead, 2);
  }
}

// Offers exactly the bytes the current state still lacks, so a reader that fills it cannot take
// payload behind the request.
std::span<uint8_t> RequestCodec::Buffer() {
  if (Finished()) return {};
  return std::span(in_).subspan(have_, need_ - have_);
}

// n counts further bytes on top of those already in, so have_ must be up to date when this is
// called.
void RequestCodec::Expect(State s, size_t n) {
  state_ = s;
  need_ = have_ + n;
}

// n must not exceed the size of Buffer(): once have_ passes need_, the equality below no longer
// holds and the codec stalls.
void RequestCodec::Commit(size_t n) {
  have_ += n;
  while (!Finished() && have_ == need_) Step();
}

// Runs once a state's bytes are all in. With a key, an IPv4 request waits for 56, 60 and 68 bytes
// in turn; one for "a.test" waits for 56, 60, 61 and 71.
void RequestCodec::Step() {
  const size_t head = with_key_ ? kKeyLength + 2 : 0;  // where the command is
  switch (state_) {
    case State::kKey:
      if (known_ && !known_(std::string_view(reinterpret_cast<const char*>(in_.data()), kKeyLength))) {
        return Fail(Error::New("unknown key"));
      }
      // CR LF, command and address type in one read.
      return Expect(State::kHead, 4);
    case State::kHead: {
      if (with_key_ && (in_[kKeyLength] != '\r' || in_[kKeyLength + 1] != '\n')) {
        return Fail(Error::New("missing CR LF"));
      }
      const uint8_t type = in_[head + 1];
      if (type == socks5::kAtypDomainName) return Expect(State::kDomainLen, 1);
      size_t len = socks5::AddrLen(std::span(in_).subspan(head + 1, 1));
      if (len == 0) return Fail(Error::New("read addr error"));
      // AddrLen counts the type byte, which is already in, so it is subtracted; the domain case
      // below subtracts its length byte too.
      return Expect(State::kRest, len - 1 + (with_key_ ? 2 : 0));
    }
    case State::kDomainLen: {
      size_t len = socks5::AddrLen(std::span(in_).subspan(head + 1, 2));
      return Expect(State::kRest, len - 2 + (with_key_ ? 2 : 0));
    }
    case State::kRest:
      // have_ equals need_ here, so the closing CR LF is the last two bytes filled.
      if (with_key_ && (in_[have_ - 2] != '\r' || in_[have_ - 1] != '\n')) {
        return Fail(Error::New("missing CR LF"));
      }
      return Finish();
  }
}

OwnedRequest RequestCodec::Take() {
  OwnedRequest out;
  auto parsed = ParseRequest(std::span(in_).first(have_), with_key_);
  if (!parsed || !*parsed) return out;
  out.key = std::move((*parsed)->key);
  out.command = (*parsed)->command;
  // The parsed target points into in_, so it is cloned to outlive the codec.
  out.target = (*parsed)->target.Clone();
  return out;
}

}  // namespace tarvok::transport::trojan
