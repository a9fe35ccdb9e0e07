/*
 * Finds the host name a client is asking for in its first bytes and writes it into the
 * connection's metadata. For TCP, TCPSniff filters by address, host, port and earlier failures,
 * SniffDomain peeks at the data, and DomainCanReplace and ReplaceDomain then judge and apply the
 * name. For UDP, UDPSniff either reads the packet directly or passes the sender to a multi-packet
 * sniffer along with a callback that applies the name later. Failures are counted per destination
 * in skip_list_, so that destinations which keep failing stop costing a wait.
 */
#include "component/sniffer/dispatcher.h"

#include <cctype>
#include <chrono>

#include "component/sniffer/parse.h"
#include "lib/netip/netip.h"
#include "log/log.h"

namespace tarvok::component::sniffer {
namespace {

using namespace std::chrono_literals;

// Applies separately to the first byte and to the rest of an incomplete record, so one sniffer can
// hold a connection for close to 2 s.
constexpr auto kFirstByteWait = 1s;
constexpr int kSkipListSize = 128;
constexpr int64_t kSkipListAge = 600;
// A destination is skipped once its count is above this, that is at 6.
constexpr uint8_t kSkipThreshold = 5;

bool IsIP(std::string_view s) { return lib::netip::ParseAddr(s).has_value(); }

// Accepts letters, digits, '-' and '_' in labels of 1 to 63 characters. One final dot is allowed
// and raises the length limit from 253 to 254.
bool IsDNSName(std::string_view name) {
  size_t limit = !name.empty() && name.back() == '.' ? 254 : 253;
  if (name.empty() || name.size() > limit) return false;
  bool non_numeric = false;
  size_t label = 0;
  char last = '.';
  for (char c : name) {
    if (c == '.') {
      // A zero label length means a leading dot or two dots in a row, as in "a..b". A final dot
      // passes because the label before it is not empty.
      if (label == 0 || last == '-') return false;
      label = 0;
    } else {
      // The cast matters: std::isalpha is undefined for negative char values, and these bytes come
      // from the network.
      bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
      bool digit = c >= '0' && c <= '9';
      if (!letter && !digit && c != '_' && c != '-') return false;
      if (c == '-' && label == 0) return false;
      if (letter || c == '_' || c == '-') non_numeric = true;
      if (++label > 63) return false;
    }
    last = c;
  }
  if (last == '-') return false;
  // Names made only of digits and dots are refused, so "123.456" or an IPv4 address never counts
  // as a domain.
  return non_numeric;
}

// The 1 s read time-out and resets; a clean end is not one.
bool IsNetOpError(const Error& err) {
  // Works by exclusion: every error other than these three, the time-out included, makes
  // SniffDomain close the connection.
  return !Is(err, lib::runtime::ErrEOF()) && !Is(err, lib::runtime::ErrUnexpectedEOF()) &&
         !Is(err, common::net::ErrBufferFull());
}

// With exact set, a sniffer that supports kAllNet does not fit; otherwise it fits any wanted
// network.
bool Fits(const Dispatcher::Entry& e, NetWork want, uint16_t port, bool exact) {
  NetWork net = e.sniffer->SupportNetwork();
  bool network_ok = exact ? net == want : (net == want || net == NetWork::kAllNet);
  return network_ok && e.sniffer->SupportPort(port);
}

}  // namespace

bool DomainCanReplace(const std::vector<DomainMatcherPtr>& skip_domain, std::string_view name) {
  if (name == "." || !IsDNSName(name)) return false;
  for (const auto& matcher : skip_domain) {
    if (matcher->MatchDomain(name)) return false;
  }
  return true;
}

void ReplaceDomain(constant::Metadata& m, const std::string& name, bool override_dest) {
  m.SniffHost = name;
  if (override_dest) {
    // Logged before the assignments below, so that the old host and address still appear in the
    // message.
    log::Debugln("[Sniffer] Sniff {} [{}]-->[{}] success, replace domain [{}]-->[{}]", m.NetWork,
                 m.SourceDetail(), m.RemoteAddress(), m.Host, name);
    m.Host = name;
    m.DstIP = lib::netip::Addr();
  }
  m.DNSMode = constant::DNSMode::kDNSNormal;
}

// The skip-domain list starts empty rather than null, because TCPSniff and the UDP callback
// dereference it without a check.
Dispatcher::Dispatcher()
    : skip_domain_(std::make_shared<const std::vector<DomainMatcherPtr>>()),
      skip_list_(std::make_unique<common::lru::LruCache<std::string, uint8_t>>(
          common::lru::WithSize(kSkipListSize), common::lru::WithAge(kSkipListAge))) {}

NewDispatcherResult NewDispatcher(const Config& config) {
  auto d = std::make_shared<Dispatcher>();
  d->enable_ = config.Enable;
  d->force_domain_ = config.ForceDomain;
  d->skip_src_address_ = config.SkipSrcAddress;
  d->skip_dst_address_ = config.SkipDstAddress;
  d->skip_domain_ = std::make_shared<const std::vector<DomainMatcherPtr>>(config.SkipDomain);
  d->force_dns_mapping_ = config.ForceDnsMapping;
  d->parse_pure_ip_ = config.ParsePureIp;
  // The map is ordered by type: TLS, HTTP, QUIC.
  for (const auto& [type, sniffer_config] : config.Sniffers) {
    auto sniffer = NewSniffer(type, sniffer_config.Ports);
    if (!sniffer) {
      log::Errorln("Sniffer name[{}] is error", type);
      // The half-filled d is dropped; the new dispatcher has enable_ false and no sniffers.
      return {std::make_shared<Dispatcher>(), sniffer.error()};
    }
    d->sniffers_.push_back(Dispatcher::Entry{std::move(*sniffer), sniffer_config});
  }
  return {std::move(d), Error()};
}

bool Dispatcher::ForceSniff(const std::string& host) const {
  // An empty host is never forced, even if a matcher would accept the empty string.
  if (host.empty()) return false;
  for (const auto& matcher : force_domain_) {
    if (matcher->MatchDomain(host)) return true;
  }
  return false;
}

// The order decides: a skipped destination or source address wins over everything, even a force
// domain. After that, a record without a host qualifies through parse_pure_ip_, a redir-host
// record through force_dns_mapping_, and any other only through the force list.
bool Dispatcher::ShouldOverride(const constant::Metadata& m) const {
  for (const auto& matcher : skip_dst_address_) {
    if (m.DstIP.IsValid() && matcher->MatchIp(m.DstIP)) return false;
  }
  for (const auto& matcher : skip_src_address_) {
    if (m.SrcIP.IsValid() && matcher->MatchIp(m.SrcIP)) return false;
  }
  if (m.Host.empty() && parse_pure_ip_) return true;
  if (m.DNSMode == constant::DNSMode::kDNSRedirHost && force_dns_mapping_) return true;
  return ForceSniff(m.Host);
}

std::string Dispatcher::SkipKey(const constant::Metadata& m) const {
  // Unmap gives an IPv4-mapped IPv6 address the same key as the plain IPv4 address, so both share
  // one failure count.
  return lib::netip::AddrPort(m.DstIP.Unmap(), m.DstPort).String();
}

uint8_t Dispatcher::FailureCount(const constant::Metadata& m) {
  return skip_list_->Get(SkipKey(m)).value_or(0);
}

void Dispatcher::CacheSniffFailed(const std::string& key) {
  skip_list_->Compute(key, [](const uint8_t& count, bool) {
    // The count stops at kSkipThreshold + 1 = 6, enough to trigger the skip, so it cannot wrap
    // round to 0 however many failures follow.
    return std::pair<uint8_t, bool>(count <= kSkipThreshold ? count + 1 : count, false);
  });
}

// Tries the fitting sniffers in order and returns the first name that is not an IP address. A
// failure on the first byte ends the search, as the other sniffers would face the same silent
// connection; later failures only move on to the next sniffer.
boost::asio::awaitable<Dispatcher::Sniffed> Dispatcher::SniffDomain(
    std::shared_ptr<common::net::BufferedConn> conn, std::shared_ptr<constant::Metadata> m) {
  Sniffed out;
  for (const Entry& entry : sniffers_) {
    if (!Fits(entry, NetWork::kTCP, m->DstPort, /*exact=*/true)) continue;
    const std::string protocol = entry.sniffer->Protocol();

    (void)conn->SetReadDeadline(common::net::DeadlineClock::now() + kFirstByteWait);
    auto first_byte = conn->Peek(1);
    auto first = co_await std::move(first_byte);
    (void)conn->SetReadDeadline(common::net::kNoDeadline);
    if (first.err) {
      if (IsNetOpError(first.err)) {
        // This is counted even for a force domain. For other hosts TCPSniff adds one more when it
        // sees the error, so a silent client raises the count by 2.
        CacheSniffFailed(SkipKey(*m));
        log::Errorln("[Sniffer] [{}] [{}] may not have any sent data, Consider adding skip",
                     m->DstIP, protocol);
        (void)conn->Close();
        out.closed = true;
      }
      out.err = first.err;
      co_return out;
    }

    // Asks for exactly what is already buffered, so this step does not wait for the client.
    auto buffered_bytes = conn->Peek(static_cast<int64_t>(conn->Buffered()));
    auto buffered = co_await std::move(buffered_bytes);
    if (buffered.err) {
      log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}", m->DstIP, protocol,
                   buffered.err);
      continue;
    }
    auto host = entry.sniffer->SniffData(buffered.bytes);
    if (!host && Is(host.error(), ErrNeedAtLeastData())) {
      // The bytes so far are the start of something longer. The needed length is worked out from
      // them, and the sniffer gets one more try once that much has arrived.
      size_t need = NeededLength(buffered.bytes);
      (void)conn->SetReadDeadline(common::net::DeadlineClock::now() + kFirstByteWait);
      auto whole_record = conn->Peek(static_cast<int64_t>(need));
      auto record = co_await std::move(whole_record);
      (void)conn->SetReadDeadline(common::net::kNoDeadline);
      if (record.err) {
        log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}", m->DstIP,
                     protocol, record.err);
        continue;
      }
      host = entry.sniffer->SniffData(record.bytes);
    }
    // An IP address is no use as a name, so the next sniffer gets its turn.
    if (host && !IsIP(*host)) {
      out.host = std::move(*host);
      out.override_dest = entry.config.OverrideDest;
      co_return out;
    }
  }
  out.err = Error::New("all sniffer failed");
  co_return out;
}

boost::asio::awaitable<TCPSniffResult> Dispatcher::TCPSniff(
    std::shared_ptr<common::net::BufferedConn> conn, std::shared_ptr<constant::Metadata> m) {
  if (!ShouldOverride(*m)) co_return TCPSniffResult::kUnchanged;
  bool any = false;
  for (const Entry& entry : sniffers_) any = any || Fits(entry, NetWork::kTCP, m->DstPort, false);
  // Leaving here spares connections on unwatched ports the wait for a first byte, which matters
  // for protocols where the server speaks first.
  if (!any) co_return TCPSniffResult::kUnchanged;

  const bool force = ForceSniff(m->Host);
  const std::string key = SkipKey(*m);
  // Force domains ignore the failure count and, below, do not add to it.
  if (!force) {
    if (auto count = skip_list_->Get(key); count && *count > kSkipThreshold) {
      log::Debugln("[Sniffer] Skip sniffing[{}] due to multiple failures", key);
      co_return TCPSniffResult::kUnchanged;
    }
  }

  auto sniff = SniffDomain(conn, m);
  Sniffed sniffed = co_await std::move(sniff);
  if (sniffed.err) {
    if (!force) CacheSniffFailed(key);
    log::Debugln("[Sniffer] All sniffing sniff failed with from [{}:{}] to [{}:{}]", m->SrcIP,
                 m->SrcPort, m->String(), m->DstPort);
    co_return sniffed.closed ? TCPSniffResult::kClosed : TCPSniffResult::kUnchanged;
  }
  // A name that is refused here neither adds a failure nor clears earlier ones.
  if (!DomainCanReplace(*skip_domain_, sniffed.host)) {
    log::Debugln("[Sniffer] Skip sni[{}]", sniffed.host);
    co_return TCPSniffResult::kUnchanged;
  }
  skip_list_->Delete(key);
  ReplaceDomain(*m, sniffed.host, sniffed.override_dest);
  co_return TCPSniffResult::kReplaced;
}

// Returns the sender the caller should go on with: the given one, or a wrapper around it. The
// first sniffer that supports several packets ends the search, as does the first that finds a
// name, even if that name is then refused.
std::shared_ptr<constant::PacketSender> Dispatcher::UDPSniff(
    std::shared_ptr<constant::PacketAdapter> packet, std::shared_ptr<constant::PacketSender> sender) {
  std::shared_ptr<constant::Metadata> m = packet->Metadata();
  if (!ShouldOverride(*m)) return sender;
  for (const Entry& entry : sniffers_) {
    if (!Fits(entry, NetWork::kUDP, m->DstPort, false)) continue;
    // The callback may run after this call has returned, so it shares ownership of the skip list
    // and copies the override flag instead of referring to the dispatcher.
    constant::sniffer::ReplaceDomain replace = [skip = skip_domain_,
                                                override_dest = entry.config.OverrideDest](
                                                   constant::Metadata& md, std::string host) {
      if (DomainCanReplace(*skip, host)) {
        ReplaceDomain(md, host, override_dest);
      } else {
        log::Debugln("[Sniffer] Skip sni[{}]", host);
      }
    };
    if (auto* multi = dynamic_cast<constant::sniffer::MultiPacketSniffer*>(entry.sniffer.get())) {
      return multi->WrapperSender(std::move(sender), std::move(replace));
    }
    if (auto host = entry.sniffer->SniffData(packet->Data())) {
      replace(*m, std::move(*host));
      return sender;
    }
  }
  return sender;
}

}  // namespace tarvok::component::sniffer
