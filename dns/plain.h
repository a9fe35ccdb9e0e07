// The plain client: classic DNS to one server over UDP, TCP or TLS, one
// connection per query, retrying over TCP when a UDP reply is truncated.
// Internal to dns/.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "dns/client.h"
#include "dns/dialer.h"

namespace tarvok::component::tls {
class TLSContext;
}

namespace tarvok::dns {

// The exchange time-out of one query, whatever the caller's context says.
inline constexpr auto kExchangeTimeout = std::chrono::seconds(5);
// The largest UDP reply read.
inline constexpr size_t kUDPReceiveSize = 4096;

class PlainClient final : public DnsClient {
 public:
  // address is host:port (a bad one leaves both empty: every exchange then
  // fails at the dial). net: a name beginning with "tcp" gives TCP, and one
  // that also ends with "tls" gives TLS; anything else UDP.
  PlainClient(const std::string& address, std::shared_ptr<component::resolver::Resolver> resolver,
              const std::string& net, const std::map<std::string, std::string>& params,
              std::shared_ptr<constant::ProxyAdapter> proxy_adapter, const std::string& proxy_name);

  // "udp://host:port", "tls://[2001:db8::53]:853".
  std::string Address() const override;
  Awaitable<Result<Message>> ExchangeContext(Context ctx, Message query) override;
  void ResetConnection() override {}

  const std::string& Schema() const { return schema_; }
  bool SkipCertVerify() const { return skip_cert_verify_; }

 private:
  std::string host_;
  std::string port_;
  std::shared_ptr<DNSDialer> dialer_;
  std::string schema_;  // "udp", "tcp" or "tls"
  bool skip_cert_verify_ = false;
  // TLS only: the settings every handshake uses, or why there are none.
  std::shared_ptr<const component::tls::TLSContext> tls_;
  Error tls_error_;
};

// One query over an open connection: a datagram over UDP, the two-byte
// length prefix otherwise. Waits at most kExchangeTimeout; replies with
// another id or other questions than `questions` (names compared without
// regard to case) are skipped, and so are UDP datagrams that do not parse.
Awaitable<Result<Message>> ExchangeOverConn(std::shared_ptr<common::net::Conn> conn,
                                            std::vector<uint8_t> packed_query, uint16_t id,
                                            std::vector<lib::dns::Question> questions, bool udp);

// True when both lists hold the same questions in order, names compared
// without regard to ASCII case.
bool SameQuestions(const std::vector<lib::dns::Question>& a,
                   const std::vector<lib::dns::Question>& b);

}  // namespace tarvok::dns
