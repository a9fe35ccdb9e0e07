// tls1.2_ticket_auth: the connection opens like a TLS 1.2 resumption with a
// session ticket, the hello and the finishing record tagged with the
// proxy's client id; data then travels as application-data records.
#include "transport/ssr/obfs/tls12_ticket.h"

#include <cstring>

#include "common/net/wrapper.h"
#include "lib/crypto/secret.h"
#include "lib/netip/netip.h"
#include "lib/runtime/sync.h"
#include "common/clock/clock.h"
#include "transport/ssr/tools/tools.h"

namespace tarvok::transport::ssr::obfs {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

using Rand = std::function<uint64_t(uint64_t)>;

// The server's hello flight is small; a longer one is not this disguise.
constexpr size_t kMaxFlight = 32 * 1024;

// Appends the low bytes of v, highest first: 0x1234 in 3 bytes becomes 00 12 34.
void PutBE(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

// Wraps data as one record; 300 bytes get the header 17 03 03 01 2C.
void PackData(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
  out.insert(out.end(), {0x17, 0x03, 0x03});
  PutBE(out, uint32_t(data.size()), 2);
  out.insert(out.end(), data.begin(), data.end());
}

// Collects the differences of all bytes instead of stopping at the first, so the running time does
// not show where two tags part. b must be at least as long as a; both are 10 bytes here.
bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

// The first Write sends the client hello and later ones only fill queued_, until Read has gathered
// and checked the server's flight. Read then calls Finish, which sends the closing handshake
// records together with the queue; from there on Write sends records directly. mu_ guards status_
// and queued_, which both sides use. The receive buffers have no lock, so only one Read may run at
// a time.
class TicketConn final : public net::ConnWrapper {
 public:
  TicketConn(std::shared_ptr<net::Conn> conn, Base base, std::array<uint8_t, 32> id, Rand rand)
      : ConnWrapper(std::move(conn)), base_(std::move(base)), id_(id), rand_(std::move(rand)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t(0);
    for (;;) {
      // Decoded bytes are handed out before the network is read again, so decoded_ is empty
      // whenever DecodeRecords adds to it. A record without payload adds nothing, and the loop
      // reads on rather than return 0.
      if (off_ < decoded_.size()) co_return Take(buf);
      std::vector<std::byte> in(32 * 1024);
      auto reading = inner_->Read(in);
      auto got = co_await std::move(reading);
      if (!got) {
        // Bytes left in under_ belong to an incomplete flight or record, so an end of stream at
        // this point is a truncation and not a normal close.
        co_return Fail(Is(got.error(), lib::runtime::ErrEOF()) && !under_.empty()
                           ? lib::runtime::ErrUnexpectedEOF()
                           : got.error());
      }
      auto bytes = reinterpret_cast<const uint8_t*>(in.data());
      under_.insert(under_.end(), bytes, bytes + *got);
      if (!established_) {
        auto flight = FlightLength();
        if (!flight) co_return Fail(flight.error());
        if (*flight == 0) continue;
        if (auto st = VerifyFlight(std::span(under_).first(*flight)); !st) co_return Fail(st.error());
        // Only the flight is removed: application records may have arrived in the same read, and
        // DecodeRecords below takes them in this same pass.
        under_.erase(under_.begin(), under_.begin() + *flight);
        // Without the lock a Write could still see status_ 1 and add a record to queued_ after
        // Finish had emptied it, and that record would never be sent.
        auto locking = mu_.Lock();
        auto guard = co_await std::move(locking);
        if (!guard) co_return Fail(guard.error());
        auto finishing = Finish();
        if (auto st = co_await std::move(finishing); !st) co_return Fail(st.error());
      }
      if (auto st = DecodeRecords(); !st) co_return Fail(st.error());
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto locking = mu_.Lock();
    auto guard = co_await std::move(locking);
    if (!guard) co_return Fail(guard.error());
    auto data = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    std::vector<uint8_t> out;
    if (status_ == 0) {
      // The data is packed into its record now but held back; only the hello goes out in this
      // call. An empty first Write still sends the hello.
      if (!data.empty()) PackData(queued_, data);
      status_ = 1;
      out = EncodeClientHello(base_, id_, rand_);
    } else if (status_ == 1) {
      if (!data.empty()) PackData(queued_, data);
      co_return buf.size();
    } else {
      // Long data is cut into records of 100 to 4195 bytes, and the last 2048 or fewer go out as
      // one. With 5000 bytes and a draw of 2900, the records hold 3000 and 2000 bytes.
      while (data.size() > 2048) {
        const size_t n = std::min(data.size(), size_t(100 + rand_(4096)));
        PackData(out, data.first(n));
        data = data.subspan(n);
      }
      if (!data.empty()) PackData(out, data);
    }
    auto writing = inner_->Write(std::as_bytes(std::span(out)));
    auto sent = co_await std::move(writing);
    if (!sent) co_return Fail(sent.error());
    // Counts the caller's bytes, not the record headers added to them.
    co_return buf.size();
  }

  asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override {
    return net::Conn::ReadBuffer(buf);
  }
  asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override {
    return net::Conn::WriteBuffer(std::move(buf));
  }

 private:
  // The server's flight, taken by its record headers: up to and including
  // the handshake record that follows ChangeCipherSpec. 0: not all here
  // yet.
  Result<size_t> FlightLength() const {
    // The scan starts from the first byte on each call, since under_ keeps the whole flight until
    // it is complete. Records with payloads of 87 (0x16), 1 (0x14) and 32 (0x16) bytes give 92 + 6
    // + 37 = 135.
    size_t at = 0;
    bool changed = false;
    while (under_.size() - at >= 5) {
      const uint8_t type = under_[at];
      const size_t len = (size_t(under_[at + 3]) << 8) | under_[at + 4];
      if (type != 0x16 && type != 0x14) return Fail("tls1.2_ticket_auth incorrect magic number");
      if (under_.size() - at < 5 + len) break;
      at += 5 + len;
      if (type == 0x14) changed = true;
      if (type == 0x16 && changed) return at;
    }
    if (under_.size() > kMaxFlight) return Fail("tls1.2_ticket_auth server flight too long");
    return size_t(0);
  }

  // The minimum size keeps the fixed offsets below inside f. The first tag sits at 33 to 42 and
  // covers the 22 bytes before it, which start after the 5-byte record header, the 4-byte
  // handshake header and the 2-byte version. The second is the last 10 bytes and covers everything
  // before them, so f must end exactly where FlightLength says.
  Status VerifyFlight(std::span<const uint8_t> f) const {
    if (f.size() < 76) return Fail("tls1.2_ticket_auth too short data");
    auto hello_tag = TicketTag(base_, id_, f.subspan(11, 22));
    auto end_tag = TicketTag(base_, id_, f.first(f.size() - 10));
    if (!Equal(hello_tag, f.subspan(33, 10)) || !Equal(end_tag, f.last(10))) {
      return Fail("tls1.2_ticket_auth hmac verifying failed");
    }
    return Status();
  }

  // The caller must hold mu_. The last record announces 0x20 = 32 bytes: 22 random ones and the
  // 10-byte tag, which covers the 33 bytes built before it. The queued records follow in the same
  // write, ahead of anything a waiting Write sends.
  asio::awaitable<Status> Finish() {
    std::vector<uint8_t> out = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
    tools::AppendRandBytes(out, 22);
    auto tag = TicketTag(base_, id_, out);
    out.insert(out.end(), tag.begin(), tag.end());
    out.insert(out.end(), queued_.begin(), queued_.end());
    std::vector<uint8_t>().swap(queued_);
    // Set before the write suspends, but seen by Write only after the lock is released, so its
    // records come after this one.
    status_ = 8;
    established_ = true;
    auto writing = inner_->Write(std::as_bytes(std::span(out)));
    auto sent = co_await std::move(writing);
    if (!sent) co_return Fail(sent.error());
    co_return Status();
  }

  Status DecodeRecords() {
    size_t at = 0;
    while (under_.size() - at > 5) {
      const uint8_t* r = under_.data() + at;
      if (r[0] != 0x17 || r[1] != 0x03 || r[2] != 0x03) {
        under_.clear();
        return Fail("tls1.2_ticket_auth incorrect magic number");
      }
      const size_t len = (size_t(r[3]) << 8) | r[4];
      // A partial record stays in under_ until a later read completes it.
      if (under_.size() - at < 5 + len) break;
      decoded_.insert(decoded_.end(), r + 5, r + 5 + len);
      at += 5 + len;
    }
    under_.erase(under_.begin(), under_.begin() + at);
    return Status();
  }

  // Needs off_ below decoded_.size(), which Read checks. Once everything is taken, the buffer and
  // the offset are reset together.
  size_t Take(std::span<std::byte> buf) {
    const size_t n = std::min(buf.size(), decoded_.size() - off_);
    std::memcpy(buf.data(), decoded_.data() + off_, n);
    off_ += n;
    if (off_ == decoded_.size()) {
      decoded_.clear();
      off_ = 0;
    }
    return n;
  }

  Base base_;
  std::array<uint8_t, 32> id_;
  Rand rand_;
  lib::runtime::AsyncMutex mu_;
  // 0: nothing sent; 1: hello sent, data is queued; 8: handshake finished, data goes out directly.
  int status_ = 0;
  bool established_ = false;
  std::vector<uint8_t> queued_;
  std::vector<uint8_t> under_;
  std::vector<uint8_t> decoded_;
  size_t off_ = 0;
};

// Each connection gets a copy of the same id_, so all connections of one plug-in show the same
// client id.
class TicketObfs final : public Obfs {
 public:
  TicketObfs(Base base, Rand rand) : base_(std::move(base)), rand_(std::move(rand)) {
    (void)lib::crypto::RandomBytes(id_);
  }
  std::shared_ptr<net::Conn> StreamConn(std::shared_ptr<net::Conn> conn) const override {
    return std::make_shared<TicketConn>(std::move(conn), base_, id_, rand_);
  }

 private:
  Base base_;
  Rand rand_;
  std::array<uint8_t, 32> id_{};
};

}  // namespace

// The id is appended to a copy of the key, so base stays as it was. Both directions use this tag:
// the hello and Finish write it, VerifyFlight recomputes it.
std::array<uint8_t, 10> TicketTag(const Base& base, std::span<const uint8_t> client_id,
                                  std::span<const uint8_t> data) {
  std::vector<uint8_t> key = base.Key;
  key.insert(key.end(), client_id.begin(), client_id.end());
  auto mac = tools::HmacSHA1(key, data);
  std::array<uint8_t, 10> out;
  std::copy_n(mac.begin(), 10, out.begin());
  return out;
}

std::string TicketHost(const Base& base, const Rand& rand) {
  std::string text = base.Param.empty() ? base.Host : base.Param;
  // Only an address literal goes without a name; "cdn1" is a name.
  if (lib::netip::ParseAddr(text)) return "";
  std::vector<std::string> list;
  // "one,two" gives two entries and rand(2) picks the index; text without a comma gives a single
  // entry.
  for (size_t at = 0;;) {
    const size_t next = text.find(',', at);
    list.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return list[rand(list.size())];
}

// Builds from the inside out, because each enclosing length needs the size of what it holds:
// extensions, then the hello body, then the handshake and record headers.
std::vector<uint8_t> EncodeClientHello(const Base& base, std::span<const uint8_t> client_id,
                                       const Rand& rand) {
  const std::string host = TicketHost(base, rand);
  std::vector<uint8_t> ext = {0xFF, 0x01, 0x00, 0x01, 0x00};
  ext.insert(ext.end(), {0x00, 0x00});
  // Nested lengths: a host of 11 bytes gives 16, 14 and 11.
  PutBE(ext, uint32_t(host.size() + 5), 2);
  PutBE(ext, uint32_t(host.size() + 3), 2);
  ext.push_back(0);
  PutBE(ext, uint32_t(host.size()), 2);
  ext.insert(ext.end(), host.begin(), host.end());
  ext.insert(ext.end(), {0x00, 0x17, 0x00, 0x00});
  // A multiple of 16 from 128 to 384 bytes.
  const size_t ticket = 16 * (8 + rand(17));
  ext.insert(ext.end(), {0x00, 0x23});
  PutBE(ext, uint32_t(ticket), 2);
  tools::AppendRandBytes(ext, ticket);
  // 0x16 counts the 0x14 list bytes and their own 2-byte length; a change to the list has to
  // change both.
  ext.insert(ext.end(), {0x00, 0x0D, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01,
                         0x05, 0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01,
                         0x02, 0x03});
  ext.insert(ext.end(), {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
  ext.insert(ext.end(), {0x00, 0x12, 0x00, 0x00});
  ext.insert(ext.end(), {0x75, 0x50, 0x00, 0x00});
  ext.insert(ext.end(), {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
  ext.insert(ext.end(), {0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18});

  std::vector<uint8_t> body = {0x03, 0x03};
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(common::clock::Now().time_since_epoch()).count();
  PutBE(body, uint32_t(now), 4);
  tools::AppendRandBytes(body, 18);
  // The tag covers the 4 time bytes and 18 random bytes after the version and fills the 32-byte
  // random field up. VerifyFlight expects the same 22 + 10 layout from the server.
  auto tag = TicketTag(base, client_id, std::span(body).subspan(2));
  body.insert(body.end(), tag.begin(), tag.end());
  // The length is fixed at 32, so client_id must be 32 bytes long.
  body.push_back(0x20);
  body.insert(body.end(), client_id.begin(), client_id.end());
  // 0x1C is the byte length of the 14 two-byte entries that follow.
  body.insert(body.end(), {0x00, 0x1C, 0xC0, 0x2B, 0xC0, 0x2F, 0xCC, 0xA9, 0xCC, 0xA8, 0xCC, 0x14,
                           0xCC, 0x13, 0xC0, 0x0A, 0xC0, 0x14, 0xC0, 0x09, 0xC0, 0x13, 0x00, 0x9C,
                           0x00, 0x35, 0x00, 0x2F, 0x00, 0x0A});
  body.insert(body.end(), {0x01, 0x00});
  PutBE(body, uint32_t(ext.size()), 2);
  body.insert(body.end(), ext.begin(), ext.end());

  std::vector<uint8_t> out = {0x16, 0x03, 0x01};
  // The 4 extra bytes are the handshake type and its 3-byte length: a body of 500 gives a record
  // length of 504 and 509 bytes in all.
  PutBE(out, uint32_t(body.size() + 4), 2);
  out.push_back(0x01);
  PutBE(out, uint32_t(body.size()), 3);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The id is drawn in the constructor, so calling this again gives a plug-in with another client
// id.
std::shared_ptr<const Obfs> NewTLS12Ticket(const Base& base, Rand rand) {
  if (!rand) rand = &tools::FastRandom;
  return std::make_shared<const TicketObfs>(base, std::move(rand));
}

}  // namespace tarvok::transport::ssr::obfs
