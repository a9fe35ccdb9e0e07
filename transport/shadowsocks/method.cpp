/*
 * Turns a method name and password into an object that wraps stream and packet connections to a
 * Shadowsocks server. Method::New picks one of two forms: a 2022 method held in modern_, or an
 * older cipher held in cipher_, and the dial calls branch on modern_. Each dial call stacks
 * layers: the cipher sits next to the network and the destination address goes in above it, so the
 * address is encrypted along with the payload. For 2022 streams the ss2022 connection takes the
 * address itself.
 */
#include "transport/shadowsocks/method.h"

#include <cstring>
#include <map>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/wrapper.h"
#include "transport/shadowsocks/ss2022/conn.h"
#include "transport/socks5/socks5.h"

namespace tarvok::transport::shadowsocks {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::crypto::AeadAlgorithm;
using lib::runtime::Errorf;
using lib::runtime::Fail;

// key is the key length in bytes that Kdf has to derive from the password, so aes-192-gcm asks for
// 24 bytes, which is 192 bits.
struct AeadRow {
  AeadAlgorithm alg;
  size_t key = 0;
};
const std::map<std::string, AeadRow, std::less<>>& AeadNames() {
  using A = AeadAlgorithm;
  // Built once on first use and never destroyed, so lookups still work while other statics are
  // being torn down. The transparent std::less<> lets find and contains take a string_view without
  // building a string.
  static const auto* t = new std::map<std::string, AeadRow, std::less<>>{
      {"aes-128-gcm", {A::kAes128Gcm, 16}},
      {"aes-192-gcm", {A::kAes192Gcm, 24}},
      {"aes-256-gcm", {A::kAes256Gcm, 32}},
      {"chacha20-ietf-poly1305", {A::kChaCha20Poly1305, 32}},
      {"xchacha20-ietf-poly1305", {A::kXChaCha20Poly1305, 32}},
      {"chacha8-ietf-poly1305", {A::kChaCha8Poly1305, 32}},
      // The same construction as the engine's own table gives this name.
      {"xchacha8-ietf-poly1305", {A::kXChaCha20Poly1305, 32}},
      {"aes-128-ccm", {A::kAes128Ccm, 16}},
      {"aes-192-ccm", {A::kAes192Ccm, 24}},
      {"aes-256-ccm", {A::kAes256Ccm, 32}},
      {"aes-128-gcm-siv", {A::kAes128GcmSiv, 16}},
      {"aes-256-gcm-siv", {A::kAes256GcmSiv, 32}},
      {"ascon128", {A::kAscon128, 16}},
      {"ascon128a", {A::kAscon128a, 16}},
      {"rabbit128-poly1305", {A::kRabbitPoly1305, 16}},
      {"aegis-128l", {A::kAegis128L, 16}},
      {"aegis-256", {A::kAegis256, 32}},
      {"aez-384", {A::kAez384, 48}},
      {"deoxys-ii-256-128", {A::kDeoxysII256, 32}},
      {"lea-128-gcm", {A::kLea128Gcm, 16}},
      {"lea-192-gcm", {A::kLea192Gcm, 24}},
      {"lea-256-gcm", {A::kLea256Gcm, 32}},
  };
  return *t;
}

// The stream methods carry the engine table's names in lower case.
bool IsStreamName(std::string_view name) {
  for (std::string_view s : {"aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",
                             "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf", "xchacha20",
                             "chacha20"}) {
    if (name == s) return true;
  }
  return false;
}

// Sends the destination with the first write, in the same chunk as that
// write's bytes, so the server learns where to go from the segment that
// also brings what to send there.
class AddrConn final : public net::HeaderFirstConn, public net::WriteCloser {
 public:
  using HeaderFirstConn::HeaderFirstConn;

  // Ends only the write side when some layer below can do that. Otherwise the whole connection is
  // closed, which ends reading too.
  Status CloseWrite() override {
    if (auto* wc = net::FindCapability<net::WriteCloser>(inner_.get())) return wc->CloseWrite();
    return inner_->Close();
  }
  bool ReaderReplaceable() const override { return true; }
};

// Carries the far address at the front of each datagram in SOCKS form. Every write goes to
// server_, whatever address the caller names, and a read reports the address found inside the
// datagram, not the one it came from.
class AddrPacketConn final : public net::PacketConn {
 public:
  AddrPacketConn(std::shared_ptr<net::PacketConn> pc, net::Address server)
      : pc_(std::move(pc)), server_(std::move(server)) {}

  // buf has to hold the address as well as the payload, because the datagram is read into it whole
  // before the address is cut off. A datagram with no readable address is dropped and the loop
  // waits for the next one, so it does not end the caller's reading.
  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      auto reading = pc_->ReadFrom(buf);
      auto got = co_await std::move(reading);
      if (!got) co_return Fail(got.error());
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(buf.data()), got->size);
      auto addr = socks5::SplitAddr(bytes);
      if (addr.Empty()) continue;  // no source address: not a reply of ours
      net::PacketInfo info;
      if (auto ip = addr.UDPAddr(); ip.Addr().IsValid()) {
        info.from = net::Address::IP("udp", ip);
      } else {
        // With no valid IP the sender is a domain name, taken from the host:port text. The split
        // is at the last colon: "example.com:53" gives "example.com" and 53.
        auto text = addr.String();
        auto colon = text.rfind(':');
        info.from = net::Address::Domain("udp", text.substr(0, colon),
                                         uint16_t(std::stoi(text.substr(colon + 1))));
      }
      info.size = got->size - addr.size();
      // The payload slides down over the address within the same buffer, so the ranges can overlap
      // and memcpy would not do. An IPv4 address takes 7 bytes (type, 4 address, 2 port), so 107
      // bytes read leave 100.
      std::memmove(buf.data(), buf.data() + addr.size(), info.size);
      co_return info;
    }
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> b, net::Address to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    if (addr.Empty()) co_return Fail("address is invalid");
    std::vector<std::byte> datagram(addr.size() + b.size());
    std::memcpy(datagram.data(), addr.data(), addr.size());
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) std::memcpy(datagram.data() + addr.size(), b.data(), b.size());
    auto writing = pc_->WriteTo(datagram, server_);
    auto sent = co_await std::move(writing);
    if (!sent) co_return Fail(sent.error());
    // Reports the caller's own byte count, since the datagram sent below is longer by the address.
    co_return b.size();
  }
  Status Close() override { return pc_->Close(); }
  net::Address LocalAddr() const override { return pc_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return pc_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return pc_->Executor(); }
  net::Endpoint* Upstream() const override { return pc_.get(); }

 private:
  std::shared_ptr<net::PacketConn> pc_;
  net::Address server_;
};

}  // namespace

bool IsAeadName(std::string_view name) { return AeadNames().contains(name); }

Result<std::shared_ptr<const core::Cipher>> NewAeadCipher(std::string_view name, std::string_view password) {
  auto row = AeadNames().find(name);
  if (row == AeadNames().end()) return Fail(Errorf("unknown method: {}", name));
  // The table's key length sizes the derived key, so the key always fits the algorithm chosen by
  // the same row.
  auto m = core::AeadMethod::New(row->second.alg, core::Kdf(password, row->second.key));
  if (!m) return Fail(m.error());
  return core::NewAeadCipher(std::move(*m));
}

// Exactly one of modern_ and cipher_ is set on success. The clock matters only to the 2022
// methods; for the others it is dropped. A name in none of the groups is an error.
Result<std::shared_ptr<const Method>> Method::New(std::string_view name, std::string_view password,
                                                  ss2022::Clock clock) {
  std::shared_ptr<const core::Cipher> cipher;
  if (ss2022::Method::Known(name)) {
    auto modern = ss2022::Method::New(name, password);
    if (!modern) return Fail(modern.error());
    // Held as non-const until modern_ and clock_ are filled in, then shared as const.
    std::shared_ptr<Method> m(new Method(std::string(name), nullptr));
    m->modern_ = std::move(*modern);
    m->clock_ = clock ? std::move(clock) : ss2022::Clock(&common::clock::Now);
    return std::shared_ptr<const Method>(std::move(m));
  }
  if (name == "none") {
    cipher = core::NewDummyCipher();
  } else if (IsAeadName(name)) {
    auto c = NewAeadCipher(name, password);
    if (!c) return Fail(c.error());
    cipher = std::move(*c);
  } else if (IsStreamName(name)) {
    auto c = core::PickCipher(name, {}, password);
    if (!c) return Fail(c.error());
    cipher = std::move(*c);
  } else {
    return Fail(Errorf("unknown method: {}", name));
  }
  return std::shared_ptr<const Method>(new Method(std::string(name), std::move(cipher)));
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Method::DialConn(
    std::shared_ptr<net::Conn> conn, socks5::Addr destination, bool early) const {
  // The address is copied into a vector the connection can own, because it may be sent long after
  // this coroutine and its parameters are gone.
  auto bytes = destination.Bytes();
  std::vector<uint8_t> header(bytes.begin(), bytes.end());
  if (modern_) {
    auto wrapped = ss2022::NewClientConn(std::move(conn), modern_, std::move(header), clock_);
    // With early set, nothing has been sent yet, and the caller's first write carries the request
    // together with its data.
    if (early) co_return wrapped;
    // Nothing to send yet: the request goes out padded.
    auto writing = wrapped->Write({});
    auto sent = co_await std::move(writing);
    if (!sent) co_return Fail(sent.error());
    co_return wrapped;
  }
  // early has no effect here: the address waits for the first write in either case.
  co_return std::shared_ptr<net::Conn>(
      std::make_shared<AddrConn>(cipher_->StreamConn(std::move(conn)), std::move(header)));
}

std::shared_ptr<net::PacketConn> Method::DialPacketConn(std::shared_ptr<net::PacketConn> pc,
                                                        net::Address server) const {
  if (modern_) {
    // The sealing connection is the inner one, so it encrypts the address AddrPacketConn has put
    // in front, and on reads it has decrypted the datagram before the address is split off.
    return std::make_shared<AddrPacketConn>(
        ss2022::NewClientPacketConn(std::move(pc), modern_, clock_), std::move(server));
  }
  return std::make_shared<AddrPacketConn>(cipher_->PacketConn(std::move(pc)), std::move(server));
}

}  // namespace tarvok::transport::shadowsocks
