// The DNS-over-HTTPS client (RFC 8484, GET form): one long-lived HTTP
// client per upstream, made on first use and made again after failures.
// The HTTP transport sits behind DoHTransport, so the kind of transport is
// chosen in one place (newTransport) each time the client is made.
// Internal to dns/.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/url/url.hpp>

#include "component/ca/config.h"
#include "dns/client.h"
#include "dns/dialer.h"
#include "dns/doh_transport.h"
#include "dns/quic_dial.h"
#include "lib/runtime/sync.h"

namespace tarvok::dns {

// The ALPN names of the HTTP versions an upstream may use.
inline constexpr const char* kHTTPVersion11 = "http/1.1";
inline constexpr const char* kHTTPVersion2 = "h2";
inline constexpr const char* kHTTPVersion3 = "h3";

// The id of a reply that does not answer the query sent.
const Error& ErrDoHIdMismatch();

class DnsOverHttps final : public DnsClient {
 public:
  // addr: the URL text (validated by the configuration parser). params:
  // "h3" = "true" allows HTTP/3 alone; "skip-cert-verify" = "true".
  DnsOverHttps(const std::string& addr, std::shared_ptr<component::resolver::Resolver> resolver,
               bool prefer_h3, const std::map<std::string, std::string>& params,
               std::shared_ptr<constant::ProxyAdapter> proxy_adapter, const std::string& proxy_name);
  ~DnsOverHttps() override;

  std::string Address() const override { return addr_; }
  Awaitable<Result<Message>> ExchangeContext(Context ctx, Message query) override;
  // The next exchange starts on a new client.
  void ResetConnection() override;
  // Closes the current client; it is not forgotten.
  Status Close();

  const std::vector<std::string>& HttpVersions() const { return http_versions_; }
  bool SkipCertVerify() const { return skip_cert_verify_; }
  // The limit of one request, body included (5 s); tests shorten it.
  void SetRequestTimeout(std::chrono::nanoseconds t) { request_timeout_ = t; }

 private:
  struct Got {
    std::shared_ptr<DoHTransport> client;
    bool existed = false;
  };
  Awaitable<Result<Got>> GetClient(Context ctx);
  // Replaces failed (the client an exchange failed on) with a new client,
  // unless another exchange has replaced it already.
  Awaitable<Result<std::shared_ptr<DoHTransport>>> ResetClient(Context ctx, Error reason,
                                                               std::shared_ptr<DoHTransport> failed);
  Awaitable<Result<std::shared_ptr<DoHTransport>>> CreateClient(Context ctx);
  Awaitable<Result<std::shared_ptr<DoHTransport>>> NewTransport(Context ctx);
  Awaitable<Result<std::shared_ptr<DoHTransport>>> NewHTTP3Transport(
      Context ctx, std::shared_ptr<const component::ca::Config> tls, const std::string& host_port);
  Awaitable<Result<Message>> ExchangeHTTPS(Context ctx, std::shared_ptr<DoHTransport> client,
                                           Message query);
  std::shared_ptr<DoHTransport> Current();

  boost::urls::url url_;
  std::vector<std::string> http_versions_;
  std::shared_ptr<DNSDialer> dialer_;
  std::string addr_;
  bool skip_cert_verify_ = false;
  std::chrono::nanoseconds request_timeout_ = std::chrono::seconds(5);
  // Shared by the probe and the HTTP/3 transport.
  std::shared_ptr<QUICSettings> quic_ = std::make_shared<QUICSettings>();
  // Serialises making, re-making and closing the client; held across the
  // making, so one upstream runs one (HTTP/3) race at a time.
  lib::runtime::AsyncMutex client_mu_;
  // Guards client_ itself for the callers that cannot wait.
  mutable std::mutex mu_;
  std::shared_ptr<DoHTransport> client_;
};

}  // namespace tarvok::dns
