/*
 * Builds one upstream client per configured name server and implements the small clients that
 * answer or alter a query before a transport sees it. Transform picks the client from Net and then
 * wraps it: the client-subnet layer innermost, then the A filter, then the AAAA filter. A query
 * therefore meets the type filters first, and one that they answer gets no subnet option and goes
 * no further. The wrappers hold only settings fixed at construction, so exchanges running at once
 * share no changing state in them.
 */
#include "dns/client.h"

#include <stdexcept>

#include "dns/dhcp.h"
#include "dns/doh.h"
#include "dns/doq.h"
#include "dns/plain.h"
#include "dns/system.h"
#include "lib/dns/types.h"
#include "log/log.h"

namespace tarvok::dns {

using lib::runtime::Fail;

bool NameServer::Equal(const NameServer& o) const {
  return Net == o.Net && Addr == o.Addr && ProxyName == o.ProxyName && PreferH3 == o.PreferH3 &&
         ProxyAdapter == o.ProxyAdapter && Params == o.Params;
}

Message HandleMsgWithEmptyAnswer(const Message& request) {
  Message msg;
  msg.SetReply(request);
  msg.SetAuthoritative(true);
  msg.SetRecursionAvailable(true);
  return msg;
}

std::optional<uint16_t> RCodeFromName(std::string_view name) {
  if (name == "success") return lib::dns::kRcodeSuccess;
  if (name == "format_error") return lib::dns::kRcodeFormatError;
  if (name == "server_failure") return lib::dns::kRcodeServerFailure;
  if (name == "name_error") return lib::dns::kRcodeNameError;
  if (name == "not_implemented") return lib::dns::kRcodeNotImplemented;
  if (name == "refused") return lib::dns::kRcodeRefused;
  return std::nullopt;
}

RCodeClient::RCodeClient(const std::string& name) : addr_("rcode://" + name) {
  auto code = RCodeFromName(name);
  // The configuration parser refuses unknown names before any client exists.
  if (!code) throw std::invalid_argument("unsupported RCode type: " + name);
  rcode_ = *code;
}

Awaitable<Result<Message>> RCodeClient::ExchangeContext(Context, Message query) {
  // The query is this client's own copy, so turning it into the reply
  // cannot disturb the other clients of a batch that still hold theirs.
  query.SetResponse(true);
  query.SetRcode(rcode_);
  co_return std::move(query);
}

Awaitable<Result<Message>> ClientWithDisableType::ExchangeContext(Context ctx, Message query) {
  // Only the first question decides. A query without questions is passed on, and the empty check
  // has to come first because the index needs an element.
  if (!query.Questions().empty() && query.Questions()[0].type == qtype_) {
    co_return HandleMsgWithEmptyAnswer(query);
  }
  auto exchanging = inner_->ExchangeContext(std::move(ctx), std::move(query));
  co_return co_await std::move(exchanging);
}

bool SetEdns0Subnet(Message& msg, const lib::netip::Prefix& prefix, bool override) {
  // lib/dns writes the option in the RFC 7871 form: only the prefix's
  // significant bytes, host bits cleared. Sending the full address would leak
  // the bits the prefix length was meant to hide, and strict servers answer
  // such an option with FORMERR.
  return msg.SetClientSubnet(prefix, override, 0);
}

// The result of the edit is ignored because both outcomes let the query go on: with an option
// already present and override off, it leaves with the subnet it came with.
Awaitable<Result<Message>> ClientWithEdns0Subnet::ExchangeContext(Context ctx, Message query) {
  (void)SetEdns0Subnet(query, prefix_, override_);
  auto exchanging = inner_->ExchangeContext(std::move(ctx), std::move(query));
  co_return co_await std::move(exchanging);
}

Client WarpClientWithEdns0Subnet(Client client, const std::map<std::string, std::string>& params) {
  auto it = params.find("ecs");
  if (it == params.end() || it->second.empty()) return client;
  lib::netip::Prefix prefix;
  if (auto p = lib::netip::ParsePrefix(it->second)) {
    prefix = *p;
  } else if (auto a = lib::netip::ParseAddr(it->second)) {
    // The zone is dropped because the client-subnet option has no field for one: "2001:db8::1%en0"
    // becomes 2001:db8::1/128.
    const auto ip = a->WithZone("");
    prefix = lib::netip::Prefix(ip, ip.BitLen());
  } else {
    // A bad value costs only the option: the client comes back unwrapped and the caller sees no
    // error.
    log::Warnln("DNS [{}] config with invalid ecs: {}", client->Address(), it->second);
    return client;
  }
  log::Debugln("DNS [{}] config with ecs: {}", client->Address(), prefix);
  auto ov = params.find("ecs-override");
  const bool override = ov != params.end() && ov->second == "true";
  return std::make_shared<ClientWithEdns0Subnet>(std::move(client), prefix, override);
}

namespace {

// Only the exact text "true" turns a parameter on; "True", "1" and a missing key all count as off.
bool ParamOn(const std::map<std::string, std::string>& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->second == "true";
}

}  // namespace

std::vector<Client> Transform(const std::vector<NameServer>& servers,
                              std::shared_ptr<component::resolver::Resolver> resolver) {
  std::vector<Client> out;
  out.reserve(servers.size());
  for (const NameServer& s : servers) {
    Client c;
    if (s.Net == "rcode") {
      c = std::make_shared<RCodeClient>(s.Addr);
    } else if (s.Net == "https") {
      c = std::make_shared<DnsOverHttps>(s.Addr, resolver, s.PreferH3, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "system") {
      c = std::make_shared<SystemClient>();
    } else if (s.Net == "dhcp") {
      c = std::make_shared<DhcpClient>(s.Addr);
    } else if (s.Net == "quic") {
      c = std::make_shared<DnsOverQuic>(s.Addr, resolver, s.Params, s.ProxyAdapter, s.ProxyName);
    } else {
      // Takes every other Net, the empty one included, so an unknown kind yields a plain client
      // and not an error.
      c = std::make_shared<PlainClient>(s.Addr, resolver, s.Net, s.Params, s.ProxyAdapter, s.ProxyName);
    }
    c = WarpClientWithEdns0Subnet(std::move(c), s.Params);
    if (ParamOn(s.Params, "disable-ipv4")) c = std::make_shared<ClientWithDisableType>(std::move(c), lib::dns::kTypeA);
    if (ParamOn(s.Params, "disable-ipv6")) c = std::make_shared<ClientWithDisableType>(std::move(c), lib::dns::kTypeAAAA);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tarvok::dns
