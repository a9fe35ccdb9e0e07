// The built-in DNS server: UDP and TCP on one address, answering through the
// Service, which runs a request through the handler chain.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/resolver/resolver.h"
#include "dns/middleware.h"

namespace tarvok::dns {

class Service final : public component::resolver::Service {
 public:
  explicit Service(Handler handler, Probe probe = {})
      : handler_(std::move(handler)), probe_(std::move(probe)) {}

  // Fails with "at least one question is required" for a request without a
  // question; otherwise the chain's reply or error.
  Awaitable<Result<Message>> ServeMsg(Context ctx, Message request) override;

  // The same for the DNS server, which also takes the reply in packed form
  // (then `reply` is empty and `wire` holds it).
  struct Served {
    Result<Message> reply;
    std::optional<std::vector<uint8_t>> wire;
  };
  Awaitable<Served> ServeForServer(Context ctx, Message request);

  // The probe's answer (see NewProbe): true with the packed reply in out,
  // false when the query must go through ServeForServer. Never awaits.
  bool ServeCached(const lib::dns::PlainQuery& query, std::vector<uint8_t>& out) const {
    return probe_ && probe_(query, out);
  }

 private:
  Handler handler_;
  // Empty: every query takes the chain.
  Probe probe_;
};

// The probe must stand for the handler: NewProbe with the arguments that
// made it (or nothing).
std::shared_ptr<Service> NewService(Handler handler, Probe probe = {});

// The reply bytes for a UDP query that the service answers from its cache
// (ServeCached), cut to the query's UDP size as AnswerQuery cuts: the very
// bytes AnswerQuery would give. False leaves the query to AnswerQuery.
bool AnswerCachedQuery(const Service& service, std::span<const uint8_t> datagram,
                       lib::dns::PlainQuery& query, std::vector<uint8_t>& out);

// The reply bytes for one query: the service's answer in the reply form of
// the request, or a SERVFAIL with the request's id and first question when
// the service fails (or there is none). With a limit the reply is cut to
// that many bytes and flagged truncated. ctx bounds the service's work.
Awaitable<Result<std::vector<uint8_t>>> AnswerQuery(Context ctx, std::shared_ptr<component::resolver::Service> service,
                                                    Message request, size_t limit);

// (Re)starts the server. The same address with a service only swaps the
// service: the sockets stay and later queries use the new one. Anything else
// stops the running listeners first, closes the clients' TCP connections
// and, unless called on a worker thread, waits until every task of the old
// server has ended; an empty address or no service ends there. An address
// whose port is empty or "0" starts nothing.
void ReCreateServer(const std::string& addr, std::shared_ptr<component::resolver::Service> service);

// The bound addresses of the running listeners (for tests and logs).
struct ServerAddrs {
  std::string udp;
  std::string tcp;
};
ServerAddrs CurrentServerAddrs();

// The running server's UDP queries being answered, those dropped because
// kMaxUDPQueriesInFlight were already being answered, and how many of its
// sockets take new queries (the load decides; those that take none answer
// what they had queued).
struct UDPStats {
  int in_flight = 0;
  uint64_t dropped = 0;
  size_t serving = 0;
};
UDPStats CurrentUDPStats();

// UDP queries answered at once; datagrams past it are dropped (and counted)
// until answers finish, those the cache would answer too.
inline constexpr int kMaxUDPQueriesInFlight = 1024;

// Idle time a TCP client may leave between queries.
inline constexpr auto kTCPIdleTimeout = std::chrono::seconds(8);

}  // namespace tarvok::dns
