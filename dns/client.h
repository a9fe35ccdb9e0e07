// Upstream DNS clients as the resolver sees them, and the factory that builds
// them from the configured name servers. Internal to dns/.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "component/resolver/resolver.h"
#include "lib/dns/message.h"
#include "lib/netip/netip.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::constant {
class ProxyAdapter;
}

namespace tarvok::dns {

using lib::dns::Message;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;
template <typename T>
using Awaitable = boost::asio::awaitable<T>;

// One upstream. Any number of tasks may exchange through a client at once.
class DnsClient {
 public:
  virtual ~DnsClient() = default;
  // A printable address for logs and error texts.
  virtual std::string Address() const = 0;
  // Sends one query and returns the upstream's reply. The query is the
  // client's own copy: a client may change it freely.
  virtual Awaitable<Result<Message>> ExchangeContext(Context ctx, Message query) = 0;
  // Drops cached connections; a no-op for connectionless kinds.
  virtual void ResetConnection() = 0;
};
using Client = std::shared_ptr<DnsClient>;

// One configured upstream server.
struct NameServer {
  std::string Net;   // transport kind: "udp", "tcp", "tcp-tls", "https", "quic", "rcode", ...
  std::string Addr;  // host and port, URL, interface or response-code name
  std::shared_ptr<constant::ProxyAdapter> ProxyAdapter;
  std::string ProxyName;  // a proxy, "RULES", an interface name, or empty
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  // Same fields and parameters (in any order). Adapters are equal only when
  // they are the same object.
  bool Equal(const NameServer& other) const;
};

// The reply form of request (id, response flag, opcode, RD and CD for QUERY,
// first question) with NOERROR, AA and RA set and no records.
Message HandleMsgWithEmptyAnswer(const Message& request);

// The response-code pseudo-server: answers every query at once with a fixed
// code and no records, without network traffic.
class RCodeClient final : public DnsClient {
 public:
  // "success", "format_error", "server_failure", "name_error",
  // "not_implemented", "refused"; anything else is a bug
  // (std::invalid_argument "unsupported RCode type: <name>").
  explicit RCodeClient(const std::string& name);
  std::string Address() const override { return addr_; }
  Awaitable<Result<Message>> ExchangeContext(Context ctx, Message query) override;
  void ResetConnection() override {}
  uint16_t Rcode() const { return rcode_; }

 private:
  uint16_t rcode_;
  std::string addr_;
};

// The code of a response-code name, or nullopt.
std::optional<uint16_t> RCodeFromName(std::string_view name);

// Answers queries of one type (A or AAAA) locally with an empty reply.
class ClientWithDisableType final : public DnsClient {
 public:
  ClientWithDisableType(Client inner, uint16_t qtype) : inner_(std::move(inner)), qtype_(qtype) {}
  std::string Address() const override { return inner_->Address(); }
  Awaitable<Result<Message>> ExchangeContext(Context ctx, Message query) override;
  void ResetConnection() override { inner_->ResetConnection(); }
  const Client& Inner() const { return inner_; }

 private:
  Client inner_;
  uint16_t qtype_;
};

// Puts a client-subnet option into every outgoing query.
class ClientWithEdns0Subnet final : public DnsClient {
 public:
  ClientWithEdns0Subnet(Client inner, lib::netip::Prefix prefix, bool override)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), override_(override) {}
  std::string Address() const override { return inner_->Address(); }
  Awaitable<Result<Message>> ExchangeContext(Context ctx, Message query) override;
  void ResetConnection() override { inner_->ResetConnection(); }
  const lib::netip::Prefix& Prefix() const { return prefix_; }
  bool Override() const { return override_; }
  const Client& Inner() const { return inner_; }

 private:
  Client inner_;
  lib::netip::Prefix prefix_;
  bool override_;
};

// The client itself, or a ClientWithEdns0Subnet around it when params has a
// valid "ecs" (a prefix, or an address taken as a full-length prefix).
Client WarpClientWithEdns0Subnet(Client client, const std::map<std::string, std::string>& params);
// Inserts or updates the client-subnet option in the RFC 7871 form (address
// cut to the prefix length); false when an existing option was left alone.
bool SetEdns0Subnet(Message& msg, const lib::netip::Prefix& prefix, bool override);

// One client per server, in order; never fails. resolver resolves the
// servers' own host names (may be null).
std::vector<Client> Transform(const std::vector<NameServer>& servers,
                              std::shared_ptr<component::resolver::Resolver> resolver);

}  // namespace tarvok::dns
