/*
 * Turns VLESS messages into bytes and back without touching a connection. A sender makes a DstAddr
 * with DstAddrFrom and hands it to EncodeRequest, which puts the add-ons and the destination
 * behind the user id. The two codecs are state machines for the receiving ends: the caller fills
 * the span from Buffer, reports the count to Commit and repeats until the codec is finished. Both
 * keep the bytes of the current field in in_, with have_ counting those received and need_ those
 * wanted. EncodeFrame stands apart and prefixes one datagram with its length.
 */
#include "transport/vless/vless.h"

#include <cstring>

#include "transport/vless/addons.pb.h"

namespace tarvok::transport::vless {

namespace net = common::net;
namespace netip = lib::netip;

Result<std::vector<uint8_t>> EncodeAddons(const Addons& addons) {
  pb::Addons msg;
  msg.set_flow(addons.Flow);
  msg.set_seed(addons.Seed);
  std::string out;
  if (!msg.SerializeToString(&out)) return Fail("vless: bad add-ons");
  // EncodeRequest casts this size to uint8_t. Without the check 256 bytes of add-ons would be
  // announced as 0 and then read as the command.
  if (out.size() > 255) return Fail("vless: add-ons too long");
  return std::vector<uint8_t>(out.begin(), out.end());
}

Result<Addons> DecodeAddons(std::span<const uint8_t> bytes) {
  pb::Addons msg;
  if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Fail("vless: bad add-ons");
  }
  return Addons{msg.flow(), msg.seed()};
}

Result<DstAddr> DstAddrFrom(const net::Address& address, bool udp) {
  DstAddr d;
  d.UDP = udp;
  d.Port = address.Port();
  if (address.IsIP()) {
    netip::Addr ip = address.AddrPort().Addr();
    if (ip.Is4()) {
      auto b = ip.As4();
      d.AddrType = kAddrTypeIPv4;
      d.Addr.assign(b.begin(), b.end());
    } else {
      auto b = ip.As16();
      d.AddrType = kAddrTypeIPv6;
      d.Addr.assign(b.begin(), b.end());
    }
    return d;
  }
  if (address.IsDomain()) {
    const std::string& host = address.Host();
    // The size goes into one byte in front of the name, so "example.com" becomes 11 followed by
    // its 11 characters, 12 bytes in Addr.
    if (host.size() > 255) return Fail("vless: domain name too long");
    d.AddrType = kAddrTypeDomain;
    d.Addr.push_back(static_cast<uint8_t>(host.size()));
    d.Addr.insert(d.Addr.end(), host.begin(), host.end());
    return d;
  }
  return Fail("vless: no address");
}

net::Address ToAddress(const DstAddr& dst, std::string network) {
  if (dst.Mux) return {};
  switch (dst.AddrType) {
    case kAddrTypeIPv4:
      if (dst.Addr.size() != 4) return {};
      return net::Address::IP(std::move(network),
                              netip::Addr::From4({dst.Addr[0], dst.Addr[1], dst.Addr[2], dst.Addr[3]}),
                              dst.Port);
    case kAddrTypeIPv6: {
      // Addr is a vector of any length, so its size is checked before 16 bytes are copied out of
      // it.
      if (dst.Addr.size() != 16) return {};
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), dst.Addr.data(), 16);
      // A mapped IPv4 address is the IPv4 destination it names.
      return net::Address::IP(std::move(network), netip::Addr::From16(b).Unmap(), dst.Port);
    }
    case kAddrTypeDomain:
      // The emptiness test must come first because Addr[0] is read next. For "a.test" that byte is
      // 6 and Addr holds 7 bytes.
      if (dst.Addr.empty() || dst.Addr.size() != size_t{dst.Addr[0]} + 1) return {};
      return net::Address::Domain(std::move(network),
                                  std::string(dst.Addr.begin() + 1, dst.Addr.end()), dst.Port);
    default:
      return {};
  }
}

namespace {

// Applies the size rules of ToAddress before anything is written. The receiver counts address
// bytes from the type, so a mismatch would shift where it sees the payload begin.
bool AddrMatchesType(const DstAddr& dst) {
  switch (dst.AddrType) {
    case kAddrTypeIPv4: return dst.Addr.size() == 4;
    case kAddrTypeIPv6: return dst.Addr.size() == 16;
    case kAddrTypeDomain: return !dst.Addr.empty() && dst.Addr.size() == size_t{dst.Addr[0]} + 1;
    default: return false;
  }
}

}  // namespace

Result<std::vector<uint8_t>> EncodeRequest(const UUID& user, const std::optional<Addons>& addons,
                                           const DstAddr& dst) {
  std::vector<uint8_t> extra;
  if (addons) {
    auto encoded = EncodeAddons(*addons);
    if (!encoded) return Fail(encoded.error());
    extra = std::move(*encoded);
  }
  // A mux request ends at its command, so whatever Addr holds is not written and needs no check.
  if (!dst.Mux && !AddrMatchesType(dst)) return Fail("vless: bad destination");
  std::vector<uint8_t> out;
  // Version, user, add-on length and command make 19 bytes; port and type add 3. A request to an
  // IPv4 address without add-ons is therefore 19 + 3 + 4 = 26 bytes.
  out.reserve(1 + 16 + 1 + extra.size() + 1 + (dst.Mux ? 0 : 3 + dst.Addr.size()));
  out.push_back(kVersion);
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(static_cast<uint8_t>(extra.size()));
  out.insert(out.end(), extra.begin(), extra.end());
  if (dst.Mux) {
    out.push_back(kCommandMux);
    return out;
  }
  out.push_back(dst.UDP ? kCommandUDP : kCommandTCP);
  out.push_back(static_cast<uint8_t>(dst.Port >> 8));
  out.push_back(static_cast<uint8_t>(dst.Port));
  out.push_back(dst.AddrType);
  out.insert(out.end(), dst.Addr.begin(), dst.Addr.end());
  return out;
}

// ---------------------------------------------------------------------------
// RequestCodec

std::span<uint8_t> RequestCodec::Buffer() {
  if (state_ == State::kDone) return {};
  return std::span(in_).subspan(have_, need_ - have_);
}

// Restarts in_ at its beginning, so Step must have copied what it needs from the old field before
// calling this. Sizes come from constants or from one length byte, at most 255, and so fit in in_.
void RequestCodec::Expect(State s, size_t n) {
  state_ = s;
  have_ = 0;
  need_ = n;
}

// Ending in kDone makes Finished true and stops the loop in Commit; Outcome then reports err_.
void RequestCodec::Fail(Error e) {
  err_ = std::move(e);
  state_ = State::kDone;
}

void RequestCodec::Commit(size_t n) {
  // Completion is tested by equality, so n must not exceed the span Buffer last gave. A short read
  // leaves the state alone, and the next span starts where it stopped.
  have_ += n;
  while (state_ != State::kDone && have_ == need_) Step();
}

void RequestCodec::Step() {
  switch (state_) {
    case State::kVersion:
      if (in_[0] != kVersion) return Fail(Errorf("unknown version: {}", int{in_[0]}));
      // The UUID and the add-on length byte after it are read together, as both are present in
      // every request: 16 + 1.
      return Expect(State::kUser, 17);
    case State::kUser: {
      std::memcpy(request_.User.data(), in_.data(), 16);
      size_t m = in_[16];
      if (m == 0) return Expect(State::kCommand, 1);
      return Expect(State::kAddons, m);
    }
    case State::kAddons: {
      auto addons = DecodeAddons(std::span(in_).first(have_));
      if (!addons) return Fail(addons.error());
      request_.Addons = std::move(*addons);
      return Expect(State::kCommand, 1);
    }
    case State::kCommand:
      request_.Command = in_[0];
      if (request_.Command == kCommandMux) {
        request_.Destination.Mux = true;
        return Expect(State::kDone, 0);
      }
      // A command that is neither UDP nor mux leaves UDP false and still goes on to the port and
      // address.
      request_.Destination.UDP = request_.Command == kCommandUDP;
      return Expect(State::kPortType, 3);
    case State::kPortType:
      request_.Destination.Port = static_cast<uint16_t>(in_[0] << 8 | in_[1]);
      request_.Destination.AddrType = in_[2];
      switch (in_[2]) {
        case kAddrTypeIPv4: return Expect(State::kAddr, 4);
        case kAddrTypeIPv6: return Expect(State::kAddr, 16);
        case kAddrTypeDomain: return Expect(State::kDomainLen, 1);
        default: return Fail(Errorf("unknown address type: {}", int{in_[2]}));
      }
    case State::kDomainLen:
      // The length byte stays in front, as DstAddr wants it; kAddr appends the name behind it. For
      // IP addresses no such byte is stored and kAddr supplies the whole of Addr.
      request_.Destination.Addr.assign(1, in_[0]);
      if (in_[0] == 0) return Expect(State::kDone, 0);
      return Expect(State::kAddr, in_[0]);
    case State::kAddr:
      request_.Destination.Addr.insert(request_.Destination.Addr.end(), in_.begin(),
                                       in_.begin() + static_cast<std::ptrdiff_t>(have_));
      return Expect(State::kDone, 0);
    case State::kDone:
      return;
  }
}

// ---------------------------------------------------------------------------
// ResponseCodec

std::span<uint8_t> ResponseCodec::Buffer() {
  if (done_) return {};
  return std::span(in_).subspan(have_, need_ - have_);
}

// Runs in two rounds over the same counters: head_ is true for the version and length bytes, then
// false for the add-ons, whose completion ends the codec.
void ResponseCodec::Commit(size_t n) {
  have_ += n;
  if (have_ < need_) return;
  if (!head_) {
    done_ = true;
    return;
  }
  head_ = false;
  if (in_[0] != kVersion) {
    err_ = Error::New("unexpected response version");
    done_ = true;
    return;
  }
  // The add-ons are skipped: the server here sends none, and nothing in
  // them changes how the client reads.
  have_ = 0;
  need_ = in_[1];
  // With no add-ons the codec has to finish here, since Buffer would otherwise give an empty span
  // while Finished stayed false.
  if (need_ == 0) done_ = true;
}

Result<std::vector<std::byte>> EncodeFrame(std::span<const std::byte> payload) {
  if (payload.size() > kMaxPacketSize) return Fail("packet too large");
  std::vector<std::byte> out(2 + payload.size());
  out[0] = static_cast<std::byte>(payload.size() >> 8);
  out[1] = static_cast<std::byte>(payload.size());
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(out.data() + 2, payload.data(), payload.size());
  return out;
}

}  // namespace tarvok::transport::vless
