#include "dns/server.h"

#include <cstring>
#include <mutex>

#include "common/atomic/typed.h"
#include "common/net/tcp.h"
#include "common/sockopt/sockopt.h"
#include "dns/dialer.h"
#include "lib/dns/types.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"

namespace tarvok::dns {

namespace net = common::net;
using lib::runtime::Fail;

Awaitable<Result<Message>> Service::ServeMsg(Context ctx, Message request) {
  if (request.Questions().empty()) co_return Fail("at least one question is required");
  auto dctx = std::make_shared<context::DNSContext>(std::move(ctx));
  co_return co_await handler_(std::move(dctx), std::move(request));
}

Awaitable<Service::Served> Service::ServeForServer(Context ctx, Message request) {
  if (request.Questions().empty()) co_return Served{Fail("at least one question is required"), {}};
  auto dctx = std::make_shared<context::DNSContext>(std::move(ctx));
  dctx->SetWantWire(true);
  auto reply = co_await handler_(dctx, std::move(request));
  if (reply && dctx->Wire()) co_return Served{std::move(reply), std::move(dctx->Wire())};
  co_return Served{std::move(reply), {}};
}

std::shared_ptr<Service> NewService(Handler handler) { return std::make_shared<Service>(std::move(handler)); }

Awaitable<Result<std::vector<uint8_t>>> AnswerQuery(std::shared_ptr<component::resolver::Service> service,
                                                    Message request, size_t limit) {
  Result<Message> reply = Fail("no DNS service");
  if (auto* ours = dynamic_cast<Service*>(service.get())) {
    auto served = co_await ours->ServeForServer(Context(), request);
    if (served.wire && (limit == 0 || served.wire->size() <= limit)) co_return std::move(*served.wire);
    if (served.wire) {
      // Too long for the client: cut it like any other reply.
      reply = Message::Parse(*served.wire);
    } else {
      reply = std::move(served.reply);
    }
  } else if (service) {
    reply = co_await service->ServeMsg(Context(), request);
  }
  Message out;
  if (reply) {
    out = std::move(*reply);
  } else {
    out.SetRcode(request, lib::dns::kRcodeServerFailure);
  }
  if (limit > 0) co_return out.PackTruncated(limit);
  co_return out.Pack();
}

namespace {

struct Record {
  common::atomic::TypedValue<std::shared_ptr<component::resolver::Service>> service;
  std::shared_ptr<net::PacketConn> udp;
  std::shared_ptr<net::Listener> tcp;
};

std::mutex g_mu;  // guards the two below
std::shared_ptr<Record> g_record = std::make_shared<Record>();
std::string g_addr;

Awaitable<void> AnswerDatagram(std::shared_ptr<Record> rec, std::shared_ptr<net::PacketConn> pc,
                               std::vector<uint8_t> query, net::Address from) {
  auto request = Message::Parse(query);
  if (!request) co_return;
  // A UDP client takes no more than it announced: 512 bytes without EDNS.
  const size_t limit = lib::dns::UdpSizeLimit(*request);
  auto wire = co_await AnswerQuery(rec->service.Load(), std::move(*request), limit);
  if (!wire) co_return;
  (void)co_await pc->WriteTo(std::as_bytes(std::span(*wire)), from);
}

Awaitable<void> ServeUDP(std::shared_ptr<Record> rec, std::shared_ptr<net::PacketConn> pc) {
  auto ex = pc->Executor();
  std::vector<std::byte> buf(lib::dns::kMaxMessageSize);
  for (;;) {
    auto got = co_await pc->ReadFrom(buf);
    if (!got) {
      if (Is(got.error(), lib::runtime::ErrClosed())) co_return;
      continue;
    }
    std::vector<uint8_t> query(got->size);
    std::memcpy(query.data(), buf.data(), got->size);
    lib::runtime::Spawn(ex, AnswerDatagram(rec, pc, std::move(query), got->from));
  }
}

Awaitable<Status> ReadFull(std::shared_ptr<net::Conn> conn, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await conn->Read(buf.subspan(got));
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return Status();
}

Awaitable<void> ServeTCPConn(std::shared_ptr<Record> rec, std::shared_ptr<net::Conn> conn) {
  for (;;) {
    (void)conn->SetReadDeadline(net::DeadlineClock::now() + kTCPIdleTimeout);
    std::byte prefix[2];
    if (!co_await ReadFull(conn, prefix)) break;
    std::vector<uint8_t> query((std::to_integer<size_t>(prefix[0]) << 8) | std::to_integer<size_t>(prefix[1]));
    if (!co_await ReadFull(conn, std::as_writable_bytes(std::span(query)))) break;
    auto request = Message::Parse(query);
    if (!request) break;
    auto wire = co_await AnswerQuery(rec->service.Load(), std::move(*request), 0);
    if (!wire) continue;
    std::vector<std::byte> frame(wire->size() + 2);
    frame[0] = static_cast<std::byte>(wire->size() >> 8);
    frame[1] = static_cast<std::byte>(wire->size() & 0xff);
    std::memcpy(frame.data() + 2, wire->data(), wire->size());
    if (!co_await conn->Write(frame)) break;
  }
  (void)conn->Close();
}

Awaitable<void> ServeTCP(std::shared_ptr<Record> rec, std::shared_ptr<net::Listener> l) {
  for (;;) {
    auto c = co_await l->Accept(lib::runtime::Runtime::Default().Next());
    if (!c) {
      if (Is(c.error(), lib::runtime::ErrClosed())) co_return;
      continue;
    }
    lib::runtime::Spawn((*c)->Executor(), ServeTCPConn(rec, *c));
  }
}

bool SplitListen(const std::string& addr, std::string& host, std::string& port) {
  if (!SplitHostPort(addr, host, port)) return false;
  return true;
}

Result<lib::netip::Addr> ListenHost(const std::string& host) {
  if (host.empty()) return lib::netip::Addr::IPv6Unspecified();
  if (host == "localhost") return lib::netip::MustParseAddr("127.0.0.1");
  return lib::netip::ParseAddr(host);
}

}  // namespace

void ReCreateServer(const std::string& addr, std::shared_ptr<component::resolver::Service> service) {
  std::lock_guard lock(g_mu);
  if (addr == g_addr && service) {
    g_record->service.Store(std::move(service));
    return;
  }
  if (g_record->tcp) (void)g_record->tcp->Close();
  if (g_record->udp) (void)g_record->udp->Close();
  g_record->tcp.reset();
  g_record->udp.reset();
  g_record->service.Store(nullptr);
  g_addr.clear();
  if (addr.empty() || !service) return;

  std::string host, port_text;
  if (!SplitListen(addr, host, port_text)) {
    log::Errorln("Start DNS server error: {}", fmt::format("address {}: missing port in address", addr));
    return;
  }
  if (port_text.empty() || port_text == "0") return;

  g_addr = addr;
  auto rec = std::make_shared<Record>();
  rec->service.Store(std::move(service));
  g_record = rec;

  uint16_t port = 0;
  try {
    const int p = std::stoi(port_text);
    if (p < 0 || p > 65535) throw std::out_of_range(port_text);
    port = static_cast<uint16_t>(p);
  } catch (const std::exception&) {
    log::Errorln("Start DNS server(UDP) error: {}", fmt::format("listen udp {}: invalid port", addr));
    log::Errorln("Start DNS server(TCP) error: {}", fmt::format("listen tcp {}: invalid port", addr));
    return;
  }
  auto ip = ListenHost(host);
  if (!ip) {
    log::Errorln("Start DNS server(UDP) error: {}", ip.error());
    log::Errorln("Start DNS server(TCP) error: {}", ip.error());
    return;
  }
  auto& rt = lib::runtime::Runtime::Default();

  auto ex = rt.Next();
  auto udp = net::ListenUDP(ex, net::Address::IP("udp", *ip, port));
  if (!udp && host.empty()) udp = net::ListenUDP(ex, net::Address::IP("udp", lib::netip::Addr::IPv4Unspecified(), port));
  if (!udp) {
    log::Errorln("Start DNS server(UDP) error: {}", udp.error());
  } else {
    if (auto st = common::sockopt::UDPReuseaddr(**udp); !st) log::Warnln("{}", common::sockopt::ReuseWarning(st.error()));
    log::Infoln("DNS server(UDP) listening at: {}", (*udp)->LocalAddr().String());
    rec->udp = *udp;
    lib::runtime::Spawn((*udp)->Executor(), ServeUDP(rec, *udp));
  }

  auto tex = rt.Next();
  auto tcp = net::ListenTCP(tex, net::Address::IP("tcp", *ip, port));
  if (!tcp && host.empty()) tcp = net::ListenTCP(tex, net::Address::IP("tcp", lib::netip::Addr::IPv4Unspecified(), port));
  if (!tcp) {
    log::Errorln("Start DNS server(TCP) error: {}", tcp.error());
  } else {
    log::Infoln("DNS server(TCP) listening at: {}", (*tcp)->Addr().String());
    rec->tcp = *tcp;
    lib::runtime::Spawn(tex, ServeTCP(rec, *tcp));
  }
}

ServerAddrs CurrentServerAddrs() {
  std::lock_guard lock(g_mu);
  ServerAddrs out;
  if (g_record->udp) out.udp = g_record->udp->LocalAddr().String();
  if (g_record->tcp) out.tcp = g_record->tcp->Addr().String();
  return out;
}

}  // namespace tarvok::dns
