/*
 * Carries out one SNTP exchange, from the server's text to a clock offset. Query parses the
 * address, dials, sends a request holding a random nonce and reads until a reply echoes that
 * nonce; DecodeReply only unpacks fields, and Evaluate then decides whether they can be used and
 * does the arithmetic. Local times are taken right around the network calls, because any delay
 * there goes into the result.
 */
#include "ntp/ntp/sntp.h"

#include <cstring>

#include "common/net/hostport.h"
#include "lib/crypto/secret.h"
#include "lib/netip/netip.h"

namespace tarvok::ntp::ntp {
namespace {

namespace net = common::net;
using namespace std::chrono_literals;

// Seconds from 1900-01-01 to 1970-01-01.
constexpr int64_t kUnixToNTP = 2208988800LL;
// The 32-bit seconds field wraps after this many seconds, about 136 years.
constexpr int64_t kEra = int64_t{1} << 32;

// The span must hold at least 8 bytes; the callers cut exactly 8.
uint64_t Be64(std::span<const uint8_t> p) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void PutBe64(std::span<uint8_t> p, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) p[7 - i] = static_cast<uint8_t>(v >> (8 * i));
}


}  // namespace

Packet EncodeRequest(uint64_t nonce) {
  Packet p{};
  // The byte is 35. Fields not set here stay zero.
  p[0] = 0 << 6 | 4 << 3 | 3;  // no leap warning, version 4, client
  PutBe64(std::span(p).subspan(40, 8), nonce);
  return p;
}

Result<Reply> DecodeReply(std::span<const uint8_t> d) {
  // Longer datagrams are accepted and the bytes after the first 48 ignored.
  if (d.size() < kPacketSize) return Fail("invalid NTP reply: too short");
  Reply r;
  r.leap = d[0] >> 6;
  r.version = (d[0] >> 3) & 7;
  r.mode = d[0] & 7;
  r.stratum = d[1];
  r.origin = Be64(d.subspan(24, 8));
  r.receive = Be64(d.subspan(32, 8));
  r.transmit = Be64(d.subspan(40, 8));
  if (r.stratum == 0) {
    for (size_t i = 12; i < 16; ++i) {
      // Only printable ASCII is kept, so padding and control bytes do not get into the error text.
      if (d[i] >= 0x20 && d[i] < 0x7f) r.kiss_code.push_back(static_cast<char>(d[i]));
    }
  }
  return r;
}

SysTime FromNTP(uint64_t stamp) {
  int64_t sec = static_cast<int64_t>(stamp >> 32);
  // Era 0 covers 1900-2036; seconds with the top bit clear are taken as era
  // 1, so that 1968-2104 is covered without gaps.
  if ((sec & 0x80000000LL) == 0) sec += kEra;
  uint64_t frac = stamp & 0xffffffffULL;
  // The fraction is below 2^32, so the product stays below 2^62 and cannot overflow. For example,
  // 0x40000000 gives 250000000 ns.
  auto ns = static_cast<int64_t>((frac * 1000000000ULL) >> 32);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(sec - kUnixToNTP) + std::chrono::nanoseconds(ns)));
}

uint64_t ToNTP(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000 + kUnixToNTP;
  int64_t rem = ns % 1000000000;
  // Division truncates towards zero, so times before 1970 leave a negative remainder. At -0.25 s
  // the remainder becomes 750000000 and the second before is used.
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  uint64_t frac = (static_cast<uint64_t>(rem) << 32) / 1000000000ULL;
  // The modulo drops the era, which FromNTP recovers from the top bit.
  return static_cast<uint64_t>(sec % kEra) << 32 | frac;
}

Result<Sample> Evaluate(const Reply& reply, uint64_t nonce, SysTime sent, SysTime received) {
  if (reply.mode != 4) return Fail(fmt::format("invalid NTP reply: mode {}", reply.mode));
  if (reply.version < 1 || reply.version > 4) {
    return Fail(fmt::format("invalid NTP reply: version {}", reply.version));
  }
  // Tested before the stratum, so a kiss of death counts only if it answers this request.
  if (reply.origin != nonce) return Fail("invalid NTP reply: origin time stamp does not match");
  if (reply.stratum == 0) return Fail(fmt::format("kiss of death received: {}", reply.kiss_code));
  if (reply.stratum > 15) return Fail(fmt::format("invalid NTP reply: stratum {}", reply.stratum));
  if (reply.leap == 3) return Fail("invalid NTP reply: server clock not synchronized");
  if (reply.transmit == 0 || reply.receive == 0) return Fail("invalid NTP reply: zero time stamp");
  SysTime t2 = FromNTP(reply.receive);
  SysTime t3 = FromNTP(reply.transmit);
  using std::chrono::nanoseconds;
  auto d = [](SysTime a, SysTime b) { return std::chrono::duration_cast<nanoseconds>(a - b); };
  Sample s;
  // Each difference holds the true offset plus or minus one leg's delay; halving the sum cancels
  // the delays when both legs take equally long.
  s.offset = (d(t2, sent) + d(t3, received)) / 2;
  s.rtt = d(received, sent) - d(t3, t2);
  // The server's stamps may claim more processing time than passed locally, which would make the
  // round trip negative.
  if (s.rtt < nanoseconds(0)) s.rtt = nanoseconds(0);
  s.transmit = t3;
  return s;
}

Result<net::Address> ParseServer(std::string_view text) {
  auto hp = net::SplitHostPort(text);
  if (!hp) return Fail(hp.error());
  auto port = net::ParsePort(hp->port);
  if (!port) return Fail(fmt::format("address {}: invalid port", text));
  if (hp->host.empty()) return Fail(fmt::format("address {}: missing host in address", text));
  // Literal addresses are tried first; any other host is passed on as a domain name.
  if (auto ip = lib::netip::ParseAddr(hp->host)) return net::Address::IP("udp", *ip, *port);
  return net::Address::Domain("udp", hp->host, *port);
}

boost::asio::awaitable<Result<Sample>> Query(Context ctx, std::shared_ptr<Dialer> dialer,
                                             std::string server, std::chrono::nanoseconds timeout) {
  auto dest = ParseServer(server);
  if (!dest) co_return Fail(dest.error());
  if (!dialer) co_return Fail("no dialer");
  // One timeout covers both the dial and the exchange.
  auto [qctx, cancel] = lib::runtime::WithTimeout(ctx, timeout);
  auto dialing = dialer->DialContext(qctx, "udp", *dest);
  auto conn = co_await std::move(dialing);

  if (!conn) {
    cancel();
    co_return Fail(conn.error());
  }
  auto c = std::move(*conn);
  // Ending the context closes the connection, which ends a pending read.
  auto reg = qctx.OnCancel([c] { (void)c->Close(); });
  (void)c->SetDeadline(net::DeadlineClock::now() +
                       std::chrono::duration_cast<net::DeadlineClock::duration>(timeout));

  uint64_t nonce = 0;
  if (auto st = lib::crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&nonce), sizeof nonce)); !st) {
    cancel();
    co_return Fail(st.error());
  }
  auto req = EncodeRequest(nonce);
  SysTime sent = std::chrono::system_clock::now();
  Result<Sample> out = Fail("no reply");
  auto writing = c->Write(std::as_bytes(std::span(req)));
  auto w = co_await std::move(writing);
  if (!w) {
    out = Fail(w.error());
  } else {
    std::array<std::byte, 512> buf;
    // Replies that do not answer this request (late, forged) are skipped
    // until the deadline.
    for (;;) {
      auto reading = c->Read(buf);
      auto r = co_await std::move(reading);
      // Taken before decoding, so that parsing time is not counted as network delay.
      SysTime received = std::chrono::system_clock::now();
      if (!r) {
        // If only the derived context has ended, the timeout was the cause; if the caller's
        // context has ended, its own error replaces this on the next line.
        out = Fail(qctx.Err() && !ctx.Err() ? lib::runtime::ErrTimeout() : r.error());
        if (ctx.Err()) out = Fail(ctx.Err());
        break;
      }
      auto data = std::span(reinterpret_cast<const uint8_t*>(buf.data()), *r);
      auto reply = DecodeReply(data);
      if (reply && reply->origin != nonce) continue;
      if (!reply) {
        out = Fail(reply.error());
        break;
      }
      out = Evaluate(*reply, nonce, sent, received);
      break;
    }
  }
  reg.Reset();
  (void)c->Close();
  cancel();
  co_return out;
}

}  // namespace tarvok::ntp::ntp
