// The DNS-over-QUIC client (RFC 9250): one QUIC connection per upstream,
// ALPN "doq", shared by all queries, each on its own bidirectional stream
// with a 2-byte length before the message and message id 0. The connection
// is opened on first use and again after a failure; a query that failed on
// a reused connection for a reason a new connection cures is tried again.
// Internal to dns/.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/quic/stream.h"
#include "dns/client.h"
#include "dns/dialer.h"
#include "dns/quic_dial.h"
#include "lib/runtime/sync.h"

namespace tarvok::dns {

// Application error codes of a DoQ connection close (RFC 9250 4.3).
inline constexpr uint64_t kDoQNoError = 0;
inline constexpr uint64_t kDoQInternalError = 1;

class DnsOverQuic final : public DnsClient {
 public:
  // addr: host:port as configured. params: "skip-cert-verify" = "true".
  DnsOverQuic(const std::string& addr, std::shared_ptr<component::resolver::Resolver> resolver,
              const std::map<std::string, std::string>& params,
              std::shared_ptr<constant::ProxyAdapter> proxy_adapter, const std::string& proxy_name);
  ~DnsOverQuic() override;

  std::string Address() const override { return addr_; }
  Awaitable<Result<Message>> ExchangeContext(Context ctx, Message query) override;
  // Closes the connection cleanly; the next query opens a new one.
  void ResetConnection() override;
  // Closes the connection with code 0; it is not forgotten.
  Status Close();

  bool SkipCertVerify() const { return skip_cert_verify_; }

 private:
  using ConnPtr = std::shared_ptr<common::quic::Connection>;
  struct Sent {
    Result<Message> reply;
    ConnPtr conn;  // the connection the query went on, if one was had
  };
  Awaitable<Sent> ExchangeOnce(Context ctx, const Message& query);
  Awaitable<Result<ConnPtr>> GetConnection(Context ctx, ConnPtr failed);
  Awaitable<Result<std::shared_ptr<common::quic::Stream>>> OpenStream(Context ctx, ConnPtr& conn);
  Awaitable<Result<Message>> ReadReply(Context ctx, common::quic::Stream& s);
  Awaitable<Result<ConnPtr>> OpenConnection(Context ctx);
  // Closes used (the current connection when null) with code 1 when err is
  // set, 0 otherwise, and forgets it when it is the current one.
  void CloseConnection(const Error& err, const ConnPtr& used);

  std::string addr_;
  std::shared_ptr<DNSDialer> dialer_;
  bool skip_cert_verify_ = false;
  QUICSettings quic_;
  // Held while a connection is opened (handshake included): one upstream
  // opens one connection at a time and the others wait for it.
  lib::runtime::AsyncMutex open_mu_;
  mutable std::mutex mu_;  // guards conn_ and streams_
  ConnPtr conn_;
  // As many queries at once as the server's first connection let us open
  // streams: the rest wait their turn here, not in a retry loop.
  std::shared_ptr<lib::runtime::Semaphore> streams_;
};

}  // namespace tarvok::dns
