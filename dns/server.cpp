#include "dns/server.h"

#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include <boost/asio/ip/udp.hpp>

#include "common/atomic/typed.h"
#include "common/net/accept.h"
#include "common/net/hostport.h"
#include "common/net/socket.h"
#include "common/net/tcp.h"
#include "common/sockopt/sockopt.h"
#include "dns/dialer.h"
#include "dns/serving.h"
#include "dns/udp.h"
#include "lib/dns/types.h"
#include "lib/netip/asio.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"

namespace tarvok::dns {

namespace net = common::net;
using lib::runtime::Fail;

Awaitable<Result<Message>> Service::ServeMsg(Context ctx, Message request) {
  if (request.Questions().empty()) co_return Fail("at least one question is required");
  auto dctx = std::make_shared<context::DNSContext>(std::move(ctx));
  auto handling = handler_(std::move(dctx), std::move(request));
  co_return co_await std::move(handling);
}

Awaitable<Service::Served> Service::ServeForServer(Context ctx, Message request) {
  if (request.Questions().empty()) co_return Served{Fail("at least one question is required"), {}};
  auto dctx = std::make_shared<context::DNSContext>(std::move(ctx));
  dctx->SetWantWire(true);
  auto handling = handler_(dctx, std::move(request));
  auto reply = co_await std::move(handling);
  if (reply && dctx->Wire()) co_return Served{std::move(reply), std::move(dctx->Wire())};
  co_return Served{std::move(reply), {}};
}

std::shared_ptr<Service> NewService(Handler handler, Probe probe) {
  return std::make_shared<Service>(std::move(handler), std::move(probe));
}

bool AnswerCachedQuery(const Service& service, std::span<const uint8_t> datagram,
                       lib::dns::PlainQuery& query, std::vector<uint8_t>& out) {
  if (!lib::dns::ReadPlainQuery(datagram, query) || !service.ServeCached(query, out)) return false;
  if (out.size() <= query.udp_limit) return true;
  // Too long for the client: cut as AnswerQuery does. Where that would fail,
  // AnswerQuery gives its own answer to the failure.
  auto reply = Message::Parse(out);
  if (!reply) return false;
  auto cut = reply->PackTruncated(query.udp_limit);
  if (!cut) return false;
  out = std::move(*cut);
  return true;
}

Awaitable<Result<std::vector<uint8_t>>> AnswerQuery(Context ctx,
                                                    std::shared_ptr<component::resolver::Service> service,
                                                    Message request, size_t limit) {
  Result<Message> reply = Fail("no DNS service");
  if (auto* ours = dynamic_cast<Service*>(service.get())) {
    auto serve_for_server = ours->ServeForServer(ctx, request);
    auto served = co_await std::move(serve_for_server);
    if (served.wire && (limit == 0 || served.wire->size() <= limit)) co_return std::move(*served.wire);
    if (served.wire) {
      // Too long for the client: cut it like any other reply.
      reply = Message::Parse(*served.wire);
    } else {
      reply = std::move(served.reply);
    }
  } else if (service) {
    auto serve_msg = service->ServeMsg(ctx, request);
    reply = co_await std::move(serve_msg);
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

// One running server: its sockets and everything that runs for it. A
// shutdown closes the sockets and the clients' connections, cancels the
// answers in flight and waits until every task has ended, so that none
// outlives the server (or the process's static objects).
struct Record {
  Record() {
    auto [c, cancel_fn] = lib::runtime::WithCancel(Context());
    ctx = std::move(c);
    cancel = std::move(cancel_fn);
  }

  common::atomic::TypedValue<std::shared_ptr<component::resolver::Service>> service;
  // Raised after every store into service, so that a read loop loads the
  // service (which takes a lock shared by every worker) only when it changed.
  std::atomic<uint64_t> service_version{0};
  void SetService(std::shared_ptr<component::resolver::Service> s) {
    service.Store(std::move(s));
    service_version.fetch_add(1, std::memory_order_release);
  }
  // One socket per worker on the same port, so that queries can be read
  // and answered on every worker when the load needs them all; the first is
  // the one reported.
  std::vector<std::shared_ptr<net::PacketConn>> udp;
  // Which of them take new queries; null with a single socket.
  std::unique_ptr<detail::ServingSockets> serving;
  std::shared_ptr<net::Listener> tcp;
  Context ctx;
  lib::runtime::CancelFunc cancel;

  // UDP queries being answered, and those dropped because the bound was
  // reached.
  std::atomic<int> udp_in_flight{0};
  std::atomic<uint64_t> udp_dropped{0};

  std::mutex mu;  // guards the three below
  std::condition_variable idle;
  int tasks = 0;
  std::set<std::shared_ptr<net::Conn>> conns;
};

// Counts one task of a record for as long as it lives. Made before the task
// is spawned, so that a shutdown cannot miss it.
class Task {
 public:
  explicit Task(std::shared_ptr<Record> rec) : rec_(std::move(rec)) {
    std::lock_guard lock(rec_->mu);
    ++rec_->tasks;
  }
  Task(Task&& other) noexcept = default;
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (!rec_) return;
    std::lock_guard lock(rec_->mu);
    if (--rec_->tasks == 0) rec_->idle.notify_all();
  }
  const std::shared_ptr<Record>& rec() const { return rec_; }

 private:
  std::shared_ptr<Record> rec_;
};

void Shutdown(const std::shared_ptr<Record>& rec) {
  if (rec->tcp) (void)rec->tcp->Close();
  for (auto& u : rec->udp) (void)u->Close();
  rec->cancel();
  std::set<std::shared_ptr<net::Conn>> conns;
  {
    std::lock_guard lock(rec->mu);
    conns = rec->conns;
  }
  for (auto& c : conns) (void)c->Close();
  // A worker cannot wait here: the tasks may need this very worker to end.
  if (lib::runtime::CurrentExecutor()) return;
  std::unique_lock lock(rec->mu);
  rec->idle.wait(lock, [&] { return rec->tasks == 0; });
}

std::mutex g_mu;  // guards the two below
std::shared_ptr<Record> g_record = std::make_shared<Record>();
std::string g_addr;

// Counts one UDP query in flight for as long as it lives.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<Record> rec) : rec_(std::move(rec)) {}
  InFlight(InFlight&& other) noexcept = default;
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() {
    if (rec_) rec_->udp_in_flight.fetch_sub(1);
  }

 private:
  std::shared_ptr<Record> rec_;
};

// `counted` is held, not read: it counts the query out when the task ends.
Awaitable<void> AnswerDatagram(Task task, [[maybe_unused]] InFlight counted,
                               std::shared_ptr<component::resolver::Service> service,
                               std::shared_ptr<net::PacketConn> pc, std::vector<uint8_t> query,
                               net::Address from) {
  auto& rec = task.rec();
  auto request = Message::Parse(query);
  if (!request) co_return;
  // A UDP client takes no more than it announced: 512 bytes without EDNS.
  const size_t limit = lib::dns::UdpSizeLimit(*request);
  auto answer_query = AnswerQuery(rec->ctx, std::move(service), std::move(*request), limit);
  auto wire = co_await std::move(answer_query);
  if (!wire) co_return;
  auto sent = pc->WriteTo(std::as_bytes(std::span(*wire)), from);
  (void)co_await std::move(sent);
}

// A read loop's copy of its record's service, reloaded when it changes.
class LoopService {
 public:
  explicit LoopService(const Record& rec) : rec_(rec) { Reload(); }
  const std::shared_ptr<component::resolver::Service>& Get() {
    if (rec_.service_version.load(std::memory_order_acquire) != version_) Reload();
    return service_;
  }
  // Ours, when the service is; only ours answers from the read loop.
  const Service* Ours() const { return ours_; }

 private:
  void Reload() {
    version_ = rec_.service_version.load(std::memory_order_acquire);
    service_ = rec_.service.Load();
    ours_ = dynamic_cast<const Service*>(service_.get());
  }
  const Record& rec_;
  uint64_t version_ = 0;
  std::shared_ptr<component::resolver::Service> service_;
  const Service* ours_ = nullptr;
};

// Queries taken from the socket without waiting before the loop waits once
// through the connection (after handing out those already taken), which
// lets the worker's other tasks (the misses' answers among them) have their
// turn.
constexpr int kQueuedQueriesInARow = 32;

Awaitable<void> ServeUDP(Task task, std::shared_ptr<net::PacketConn> pc, size_t index) {
  auto rec = task.rec();
  detail::ServingSockets* serving = rec->serving.get();
  if (serving) serving->Enter(index);
  auto ex = pc->Executor();
  std::vector<std::byte> buf(lib::dns::kMaxMessageSize);
  LoopService service(*rec);
  detail::NoWaitSocket socket(*pc);
  // Kept across queries with their capacity, so that a cached answer
  // allocates nothing.
  lib::dns::PlainQuery plain;
  std::vector<uint8_t> reply;
  // Cached answers, sent together once kMax of them are ready or the
  // queries of one read are all handed out (before the loop could wait).
  detail::ReplyBatch replies;
  std::vector<size_t> refused;
  refused.reserve(detail::ReplyBatch::kMax);
  detail::Peer peer;
  int in_a_row = 0;
  // Datagrams the awaited reads brought since the loop last reported.
  uint32_t awaited = 0;
  for (;;) {
    if (!replies.Empty() && (replies.Full() || !socket.Pending())) {
      refused.clear();
      socket.Send(replies, refused);
      // What the socket would not take at once goes through the connection,
      // which waits for room or reports the one reply's error.
      for (size_t i : refused) {
        auto sent = pc->WriteTo(std::as_bytes(replies.Bytes(i)), net::FromEndpoint("udp", replies.To(i)));
        (void)co_await std::move(sent);
      }
      replies.Clear();
    }
    // The sender as the connection names it; empty while only peer has it.
    std::optional<net::Address> from;
    bool peer_known = true;
    std::optional<std::span<const std::byte>> queued;
    if (in_a_row < kQueuedQueriesInARow || socket.Pending()) queued = socket.Receive(peer);
    std::span<const std::byte> bytes;
    if (queued) {
      ++in_a_row;
      bytes = *queued;
    } else {
      in_a_row = 0;
      if (serving) {
        const auto batches = socket.TakeBatches();
        serving->Took(index, batches.taken, batches.full, batches.datagrams + std::exchange(awaited, 0));
      }
      auto next_query = pc->ReadFrom(buf);
      auto got = co_await std::move(next_query);
      if (serving) serving->Tick(detail::ServingSockets::Clock::now());
      if (!got) {
        if (Is(got.error(), lib::runtime::ErrClosed())) co_return;
        continue;
      }
      ++awaited;
      bytes = std::span<const std::byte>(buf).first(got->size);
      from = got->from;
      peer_known = from->IsIP();
      if (peer_known) peer = lib::netip::ToEndpoint<boost::asio::ip::udp>(from->AddrPort());
    }
    // An empty datagram holds no query (and copying it would read through
    // a null pointer).
    if (bytes.empty()) continue;
    const std::span<const uint8_t> datagram(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            bytes.size());
    const auto& current = service.Get();
    // The bound holds for every query, those the cache answers included.
    if (rec->udp_in_flight.load(std::memory_order_relaxed) >= kMaxUDPQueriesInFlight) {
      rec->udp_dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // A query the cache answers is answered here, with no task: its reply
    // joins the batch's.
    if (service.Ours() && peer_known && AnswerCachedQuery(*service.Ours(), datagram, plain, replies.Next())) {
      replies.Add(peer);
      continue;
    }
    if (service.Ours() && !peer_known && AnswerCachedQuery(*service.Ours(), datagram, plain, reply)) {
      if (!from) from = net::FromEndpoint("udp", peer);
      auto sent = pc->WriteTo(std::as_bytes(std::span(reply)), *from);
      (void)co_await std::move(sent);
      continue;
    }
    // Each query may wait seconds for its upstream: without a bound, a flood
    // of datagrams grows tasks and memory without end.
    if (rec->udp_in_flight.fetch_add(1) >= kMaxUDPQueriesInFlight) {
      rec->udp_in_flight.fetch_sub(1);
      rec->udp_dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    InFlight counted(rec);
    if (!from) from = net::FromEndpoint("udp", peer);
    std::vector<uint8_t> query(datagram.begin(), datagram.end());
    lib::runtime::Spawn(ex, AnswerDatagram(Task(rec), std::move(counted), current, pc,
                                           std::move(query), std::move(*from)));
  }
}

Awaitable<void> ServeTCPConn(Task task, std::shared_ptr<net::Conn> conn) {
  auto rec = task.rec();
  {
    std::lock_guard lock(rec->mu);
    rec->conns.insert(conn);
  }
  // A shutdown that came before the connection was registered has already
  // closed the others.
  if (rec->ctx.Err()) (void)conn->Close();
  for (;;) {
    (void)conn->SetReadDeadline(net::DeadlineClock::now() + kTCPIdleTimeout);
    std::byte prefix[2];
    auto next_prefix = net::ReadFull(*conn, prefix);
    if (!co_await std::move(next_prefix)) break;
    std::vector<uint8_t> query((std::to_integer<size_t>(prefix[0]) << 8) | std::to_integer<size_t>(prefix[1]));
    auto next_query = net::ReadRest(*conn, std::span(query));
    if (!co_await std::move(next_query)) break;
    auto request = Message::Parse(query);
    if (!request) break;
    auto answer_query = AnswerQuery(rec->ctx, rec->service.Load(), std::move(*request), 0);
    auto wire = co_await std::move(answer_query);
    if (!wire) continue;
    std::vector<std::byte> frame(wire->size() + 2);
    frame[0] = static_cast<std::byte>(wire->size() >> 8);
    frame[1] = static_cast<std::byte>(wire->size() & 0xff);
    std::memcpy(frame.data() + 2, wire->data(), wire->size());
    auto writing = conn->Write(frame);
    if (!co_await std::move(writing)) break;
  }
  (void)conn->Close();
  std::lock_guard lock(rec->mu);
  rec->conns.erase(conn);
}

Awaitable<void> ServeTCP(Task task, std::shared_ptr<net::Listener> l) {
  auto rec = task.rec();
  // Out of descriptors every accept fails until one is released: pause
  // instead of spinning a core.
  net::AcceptBackoff backoff;
  for (;;) {
    auto next_conn = l->Accept(lib::runtime::Runtime::Default().Next());
    auto c = co_await std::move(next_conn);
    if (!c) {
      if (Is(c.error(), lib::runtime::ErrClosed())) co_return;
      auto pause = lib::runtime::Sleep(backoff.Failed());
      (void)co_await std::move(pause);
      continue;
    }
    backoff.Succeeded();
    lib::runtime::Spawn((*c)->Executor(), ServeTCPConn(Task(rec), *c));
  }
}

Result<lib::netip::Addr> ListenHost(const std::string& host) {
  if (host.empty()) return lib::netip::Addr::IPv6Unspecified();
  if (host == "localhost") return lib::netip::MustParseAddr("127.0.0.1");
  return lib::netip::ParseAddr(host);
}

// Opens sockets on the first socket's address, one on each other worker,
// which the kernel then hands datagrams to by their sender. Stops at the
// first that cannot be had: the first socket serves alone if need be.
void AddReusingSockets(Record& rec, lib::runtime::Runtime& rt) {
  const auto first = rec.udp.front()->LocalAddr().AddrPort();
  const auto ep = lib::netip::ToEndpoint<boost::asio::ip::udp>(first);
  const auto first_ex = rec.udp.front()->Executor();
  for (size_t i = 0; i < rt.Size(); ++i) {
    auto ex = rt.Executor(i);
    if (ex == first_ex) continue;
    boost::asio::ip::udp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    if (!ec) sock.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) sock.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    if (!ec) sock.bind(ep, ec);
    if (ec) return;
    rec.udp.push_back(net::NewUDPConn(std::move(sock)));
  }
}

}  // namespace

void ReCreateServer(const std::string& addr, std::shared_ptr<component::resolver::Service> service) {
  std::lock_guard lock(g_mu);
  if (addr == g_addr && service) {
    g_record->SetService(std::move(service));
    return;
  }
  Shutdown(g_record);
  g_record->tcp.reset();
  g_record->udp.clear();
  g_record->SetService(nullptr);
  g_addr.clear();
  if (addr.empty() || !service) return;

  auto split = net::SplitHostPort(addr);
  if (!split) {
    log::Errorln("Start DNS server error: {}", split.error());
    return;
  }
  const std::string host = split->host;
  const std::string port_text = split->port;
  if (port_text.empty() || port_text == "0") return;

  g_addr = addr;
  auto rec = std::make_shared<Record>();
  rec->SetService(std::move(service));
  g_record = rec;

  auto port = net::ParsePort(port_text);
  if (!port) {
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
  auto udp = net::ListenUDP(ex, net::Address::IP("udp", *ip, *port));
  if (!udp && host.empty()) udp = net::ListenUDP(ex, net::Address::IP("udp", lib::netip::Addr::IPv4Unspecified(), *port));
  if (!udp) {
    log::Errorln("Start DNS server(UDP) error: {}", udp.error());
  } else {
    rec->udp.push_back(*udp);
    if (auto st = common::sockopt::UDPReuseaddr(**udp); !st) {
      log::Warnln("{}", common::sockopt::ReuseWarning(st.error()));
    } else {
      AddReusingSockets(*rec, rt);
    }
    log::Infoln("DNS server(UDP) listening at: {}", (*udp)->LocalAddr().String());
    if (rec->udp.size() > 1) rec->serving = std::make_unique<detail::ServingSockets>(rec->udp);
    for (size_t i = 0; i < rec->udp.size(); ++i) {
      lib::runtime::Spawn(rec->udp[i]->Executor(), ServeUDP(Task(rec), rec->udp[i], i));
    }
  }

  auto tex = rt.Next();
  auto tcp = net::ListenTCP(tex, net::Address::IP("tcp", *ip, *port));
  if (!tcp && host.empty()) tcp = net::ListenTCP(tex, net::Address::IP("tcp", lib::netip::Addr::IPv4Unspecified(), *port));
  if (!tcp) {
    log::Errorln("Start DNS server(TCP) error: {}", tcp.error());
  } else {
    log::Infoln("DNS server(TCP) listening at: {}", (*tcp)->Addr().String());
    rec->tcp = *tcp;
    lib::runtime::Spawn(tex, ServeTCP(Task(rec), *tcp));
  }
}

UDPStats CurrentUDPStats() {
  std::lock_guard lock(g_mu);
  const auto& rec = *g_record;
  return UDPStats{rec.udp_in_flight.load(), rec.udp_dropped.load(std::memory_order_relaxed),
                  rec.udp.empty() ? 0 : rec.serving ? rec.serving->Serving() : rec.udp.size()};
}

ServerAddrs CurrentServerAddrs() {
  std::lock_guard lock(g_mu);
  ServerAddrs out;
  if (!g_record->udp.empty()) out.udp = g_record->udp.front()->LocalAddr().String();
  if (g_record->tcp) out.tcp = g_record->tcp->Addr().String();
  return out;
}

}  // namespace tarvok::dns
