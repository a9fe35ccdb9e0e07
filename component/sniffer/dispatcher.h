// The sniffer dispatcher: decides which connections and flows are sniffed,
// runs the sniffers over their first bytes, and applies a found name to the
// connection's record. Built once per configuration and shared read-only by
// every connection task; only the skip list changes, under its own lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/lru/lru.h"
#include "common/net/bufio.h"
#include "component/sniffer/sniffer.h"
#include "constant/dispatch.h"
#include "constant/matcher.h"
#include "constant/metadata.h"

namespace tarvok::component::sniffer {

struct SnifferConfig {
  bool OverrideDest = false;
  sniffer::Ports Ports;
};

using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;

struct Config {
  bool Enable = false;
  std::map<constant::sniffer::Type, SnifferConfig> Sniffers;
  std::vector<DomainMatcherPtr> ForceDomain;
  std::vector<IpMatcherPtr> SkipSrcAddress;
  std::vector<IpMatcherPtr> SkipDstAddress;
  std::vector<DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

enum class TCPSniffResult {
  kUnchanged,  // the record is as it was
  kReplaced,   // a sniffed name was applied
  // The client sent nothing in time and the connection was closed: it must
  // not be dialled.
  kClosed,
};

// A syntactically valid DNS name that is not "." and matches no skip entry.
bool DomainCanReplace(const std::vector<DomainMatcherPtr>& skip_domain, std::string_view name);
// Records name as the sniffed host; with override it also becomes the host
// and the destination address is cleared. The DNS mode becomes normal.
void ReplaceDomain(constant::Metadata& m, const std::string& name, bool override_dest);

class Dispatcher;

// On a sniffer that cannot be made: logs "Sniffer name[%s] is error" and
// returns a new, empty dispatcher together with the error.
struct NewDispatcherResult {
  std::shared_ptr<Dispatcher> dispatcher;
  Error err;
};
NewDispatcherResult NewDispatcher(const Config& config);

class Dispatcher {
 public:
  // Sniffers are tried in a fixed order, TLS, HTTP, QUIC, so which one finds
  // a name never depends on hash order.
  struct Entry {
    std::shared_ptr<constant::sniffer::Sniffer> sniffer;
    SnifferConfig config;
  };

  Dispatcher();
  bool Enable() const { return enable_; }

  boost::asio::awaitable<TCPSniffResult> TCPSniff(std::shared_ptr<common::net::BufferedConn> conn,
                                                  std::shared_ptr<constant::Metadata> m);
  std::shared_ptr<constant::PacketSender> UDPSniff(std::shared_ptr<constant::PacketAdapter> packet,
                                                   std::shared_ptr<constant::PacketSender> sender);

  // The failure count of an address and port (for tests).
  uint8_t FailureCount(const constant::Metadata& m);

 private:
  friend NewDispatcherResult NewDispatcher(const Config& config);

  struct Sniffed {
    std::string host;
    bool override_dest = false;
    Error err;
    bool closed = false;
  };

  bool ShouldOverride(const constant::Metadata& m) const;
  bool ForceSniff(const std::string& host) const;
  std::string SkipKey(const constant::Metadata& m) const;
  void CacheSniffFailed(const std::string& key);
  boost::asio::awaitable<Sniffed> SniffDomain(std::shared_ptr<common::net::BufferedConn> conn,
                                              std::shared_ptr<constant::Metadata> m);

  bool enable_ = false;
  std::vector<Entry> sniffers_;
  std::vector<DomainMatcherPtr> force_domain_;
  std::vector<IpMatcherPtr> skip_src_address_;
  std::vector<IpMatcherPtr> skip_dst_address_;
  std::shared_ptr<const std::vector<DomainMatcherPtr>> skip_domain_;
  std::unique_ptr<common::lru::LruCache<std::string, uint8_t>> skip_list_;
  bool force_dns_mapping_ = false;
  bool parse_pure_ip_ = false;
};


}  // namespace tarvok::component::sniffer
