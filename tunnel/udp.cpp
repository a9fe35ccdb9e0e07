/*
 * Carries UDP datagrams from the local side to an outbound connection and brings the replies back.
 * HandleUDPPacket hashes a packet's key to pick a worker queue, and the worker finds or creates
 * the sender for that key in the shared NAT table. A new key also starts FlowTask, which picks and
 * dials the outbound while packets wait in the sender's queue. After the dial, two coroutines
 * share the connection: Process sends queued packets out and HandleUDPToLocal returns replies. The
 * reply side owns the teardown, since closing the sender is what ends Process.
 */
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>

#include "common/atomic/typed.h"
#include "common/utils/hash.h"
#include "component/nat/nat.h"
#include "lib/runtime/channel.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"
#include "tunnel/internal.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace tarvok::tunnel {

namespace net = common::net;
using constant::Metadata;
using constant::PacketAdapter;
using lib::runtime::Context;
using lib::runtime::Error;

namespace {

constexpr size_t kQueueDepth = 64;
// Room for packets that arrive while the flow is still dialing; once 128 are waiting, further ones
// are dropped.
constexpr size_t kSenderDepth = 128;

using Queue = lib::runtime::Channel<std::shared_ptr<PacketAdapter>>;

class WriteBackProxyImpl final : public constant::WriteBackProxy {
 public:
  explicit WriteBackProxyImpl(std::shared_ptr<constant::WriteBacker> wb) : wb_(std::move(wb)) {}
  void UpdateWriteBack(std::shared_ptr<constant::WriteBacker> target) override {
    wb_.Store(std::move(target));
  }
  boost::asio::awaitable<Result<size_t>> WriteBack(std::span<const std::byte> data,
                                                   net::Address from) override {
    // The local shared_ptr keeps this target alive across the await, even if UpdateWriteBack swaps
    // in another meanwhile.
    auto wb = wb_.Load();
    if (!wb) co_return lib::runtime::Fail("no write-back");
    auto write_back = wb->WriteBack(data, std::move(from));
    auto out = co_await std::move(write_back);
    co_return out;
  }

 private:
  common::atomic::TypedValue<std::shared_ptr<constant::WriteBacker>> wb_;
};

struct AddrHash {
  size_t operator()(const lib::netip::Addr& a) const { return a.Hash(); }
};

class PacketSenderImpl final : public constant::PacketSender,
                               public std::enable_shared_from_this<PacketSenderImpl> {
 public:
  PacketSenderImpl() : queue_(kSenderDepth) {
    std::tie(ctx_, cancel_) = lib::runtime::WithCancel(Context::Background());
  }

  // The first valid entry wins in both directions, so a flow stays on the address it first
  // resolved to. If origin A resolves to B, one map gives A to B for sending and the other B to A
  // for replies. An invalid address stored earlier, as when the dial left a host unresolved, may
  // still be replaced.
  void AddMapping(const Metadata& origin, const Metadata& target) override {
    std::unique_lock lock(mu_);
    auto key = origin.String();
    auto it = origin_to_target_.find(key);
    if (it == origin_to_target_.end() || !it->second.IsValid()) {
      origin_to_target_[key] = target.DstIP;
    }
    auto jt = target_to_origin_.find(target.DstIP);
    if (jt == target_to_origin_.end() || !jt->second.IsValid()) {
      target_to_origin_[target.DstIP] = origin.DstIP;
    }
  }

  // Cancelling first makes Send drop new packets and wakes a Receive waiting on ctx_. The loop
  // then drops what is still queued, so that those packets are released too.
  void Close() override {
    cancel_();
    queue_.Close();
    while (auto p = queue_.TryReceive()) (*p)->Drop();
  }

  boost::asio::awaitable<Status> DoSniff(std::shared_ptr<Metadata>) override { co_return Status{}; }

  boost::asio::awaitable<void> Process(std::shared_ptr<constant::PacketConn> conn,
                                       std::shared_ptr<constant::WriteBackProxy> proxy) override {
    for (;;) {
      auto next_packet = queue_.Receive(ctx_);
      auto next = co_await std::move(next_packet);
      if (!next) co_return;
      auto packet = *next;
      // Done before the packet is sent, so a reply that comes straight back already goes through
      // the newest packet.
      proxy->UpdateWriteBack(packet);
      auto processing = ProcessPacket(packet, conn);
      co_await std::move(processing);
      // Dropped only after ProcessPacket finishes, because WriteTo reads the packet's data until
      // then.
      packet->Drop();
    }
  }

  // Undoes AddMapping for a reply's source, so the client sees the address it sent to. An address
  // with no valid mapping comes back unchanged.
  lib::netip::Addr RestoreReadFrom(lib::netip::Addr ip) const override {
    std::shared_lock lock(mu_);
    auto it = target_to_origin_.find(ip);
    if (it != target_to_origin_.end() && it->second.IsValid()) return it->second;
    return ip;
  }

  boost::asio::awaitable<void> Send(std::shared_ptr<PacketAdapter> packet) override {
    if (ctx_.Err() || !queue_.TrySend(packet)) packet->Drop();
    co_return;
  }

 private:
  // Uses the mapped address when there is one; otherwise resolves the destination and records it,
  // so later packets with the same origin skip that work.
  boost::asio::awaitable<void> ProcessPacket(std::shared_ptr<PacketAdapter> packet,
                                             std::shared_ptr<constant::PacketConn> conn) {
    auto m = packet->Metadata();
    net::Address to;
    {
      // The lock ends with this block and is never held across a co_await. AddMapping below also
      // needs it exclusively.
      std::shared_lock lock(mu_);
      auto it = origin_to_target_.find(m->String());
      if (it != origin_to_target_.end() && it->second.IsValid()) {
        to = net::Address::IP("udp", it->second.Unmap(), m->DstPort);
      }
    }
    if (!to.Valid()) {
      // Work on a clone, because m must keep its original destination to serve as the origin in
      // AddMapping.
      auto copy = m->Clone();
      (void)detail::PreHandleMetadata(*copy);
      auto pure = Metadata::Pure(copy);
      if (!pure->Host.empty()) {
        auto resolve = conn->ResolveUDP(ctx_, pure);
        if (auto s = co_await std::move(resolve); !s) {
          log::Warnln("[UDP] Resolve Ip error: {}", s.error());
          co_return;
        }
      }
      if (!pure->DstIP.IsValid()) {
        log::Warnln("[UDP] Destination ip not valid: {}", m->MarshalJSON());
        co_return;
      }
      AddMapping(*m, *pure);
      to = pure->UDPAddr();
      if (!to.Valid()) to = net::Address::IP("udp", pure->DstIP.Unmap(), pure->DstPort);
    }
    auto sending = conn->WriteTo(packet->Data(), to);
    auto sent = co_await std::move(sending);
    // A successful send also pushes the read deadline out, so a flow that sends without getting
    // replies is not closed as idle.
    if (sent) (void)conn->SetReadDeadline(net::DeadlineClock::now() + detail::GetTiming().udp_timeout);
  }

  Queue queue_;
  Context ctx_;
  lib::runtime::CancelFunc cancel_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, lib::netip::Addr> origin_to_target_;
  std::unordered_map<lib::netip::Addr, lib::netip::Addr, AddrHash> target_to_origin_;
};

struct Workers {
  std::vector<std::unique_ptr<Queue>> queues;
};

Workers& GetWorkers();

// Returns replies until a read fails, which includes udp_timeout passing with no traffic to extend
// the deadline, or until a write-back fails. It then tears the flow down.
boost::asio::awaitable<void> HandleUDPToLocal(std::shared_ptr<constant::WriteBackProxy> wb,
                                              std::shared_ptr<constant::PacketConn> pc,
                                              std::shared_ptr<constant::PacketSender> sender,
                                              std::string key, lib::netip::AddrPort target) {
  bool warned = false;  // one warning per flow, however many replies misbehave
  for (;;) {
    (void)pc->SetReadDeadline(net::DeadlineClock::now() + detail::GetTiming().udp_timeout);
    auto next_reply = pc->WaitReadFrom();
    auto r = co_await std::move(next_reply);
    if (!r) break;
    auto from = r->From();
    lib::netip::AddrPort ap;
    if (!from.IsIP()) {
      if (!warned) {
        log::Warnln(
            "[UDP] server returned a non-UDP address {}, replaced with the flow target {}; the "
            "server may be implemented wrongly",
            from.String(), target.String());
        warned = true;
      }
      ap = target;
    } else if (!from.AddrPort().Addr().IsValid()) {
      if (!warned) {
        log::Warnln(
            "[UDP] server returned an empty address, replaced with the flow target {}; the "
            "server may be implemented wrongly",
            target.String());
        warned = true;
      }
      ap = target;
    } else {
      ap = from.AddrPort();
    }
    // Only the IP is mapped back; the port stays as the server reported it.
    auto ip = sender->RestoreReadFrom(ap.Addr().Unmap()).Unmap();
    auto reply_from = net::Address::IP("udp", ip, ap.Port());
    auto write_back = wb->WriteBack(r->Data(), reply_from);
    auto w = co_await std::move(write_back);
    // The reply is released after the write-back has finished reading its data.
    r->Put();
    if (!w) break;
  }
  // Closing the sender ends Process. The table entry goes last, and after that the next packet
  // with this key starts a new flow.
  sender->Close();
  (void)pc->Close();
  auto table = detail::NatTable();
  table->RangeForLocalConn(key, [&key](const std::string& rkey,
                                       const std::shared_ptr<net::PacketConn>& c) {
    log::Debugln("Closing TProxy local conn... lAddr={} rAddr={}", key, rkey);
    (void)c->Close();
    return true;
  });
  table->Delete(key);
}

// Dials the flow's outbound once, then sends the flow's datagrams on it.
boost::asio::awaitable<void> FlowTask(std::shared_ptr<PacketAdapter> first,
                                      std::shared_ptr<constant::PacketSender> sender,
                                      std::string key) {
  auto table = detail::NatTable();
  // Removing the entry as well as closing the sender lets a later packet with the same key try
  // again with a fresh flow.
  auto fail = [&] {
    sender->Close();
    table->Delete(key);
  };
  // Cloned so that the steps below leave the first packet's metadata alone; it is needed unchanged
  // as the mapping origin after the dial.
  auto m = first->Metadata()->Clone();
  auto sniffing = sender->DoSniff(m);
  if (auto s = co_await std::move(sniffing); !s) {
    log::Warnln("[UDP] DoSniff error: {}", s.error());
    fail();
    co_return;
  }
  (void)detail::PreHandleMetadata(*m);
  auto deciding = detail::ResolveMetadata(m);
  auto decision = co_await std::move(deciding);
  if (!decision) {
    log::Warnln("[UDP] Parse metadata failed: {}", decision.error());
    fail();
    co_return;
  }
  auto proxy = decision->proxy;
  auto rule = decision->rule;
  auto dial_m = Metadata::Pure(m);
  auto [ctx, cancel] =
      lib::runtime::WithTimeout(Context::Background(), detail::GetTiming().dial_budget);
  detail::Attempt<constant::PacketConn> attempt = [proxy, dial_m](Context c) {
    return proxy->ListenPacketContext(std::move(c), dial_m);
  };
  detail::ErrorCallback on_error = [m, rule, proxy](const Error& e) {
    detail::LogMetadataErr(*m, rule.get(), *proxy, e);
  };
  auto dialing = detail::RetryPacketConn(ctx, std::move(attempt), std::move(on_error));
  auto pc = co_await std::move(dialing);
  // The dial is over, so the timeout context is released now instead of running out its budget.
  cancel();
  if (!pc) {
    fail();
    co_return;
  }
  detail::LogMetadata(*m, rule.get(), **pc);
  auto tracked = statistic::NewUDPTracker(*pc, statistic::GlobalManager(), m, rule.get(), 0, 0,
                                          true);
  // Must come before the reader and the send loop start: the reader needs it to restore the source
  // of the first reply, and the send loop to skip resolving again.
  sender->AddMapping(*first->Metadata(), *dial_m);
  lib::netip::AddrPort target(dial_m->DstIP.Unmap(), dial_m->DstPort);
  // Starts with the first packet as target, so a reply that arrives before Process has taken a
  // packet still has somewhere to go.
  auto wb = std::make_shared<WriteBackProxyImpl>(first);
  auto ex = co_await boost::asio::this_coro::executor;
  lib::runtime::Spawn(ex,
                      HandleUDPToLocal(wb, tracked, sender, key, target));
  auto send_loop = sender->Process(tracked, wb);
  co_await std::move(send_loop);
}

boost::asio::awaitable<void> HandleUDPConn(std::shared_ptr<PacketAdapter> packet) {
  auto m = packet->Metadata();
  if (!detail::IsHandle(m->Type)) {
    packet->Drop();
    co_return;
  }
  if (!m->Valid()) {
    packet->Drop();
    log::Warnln("[Metadata] not valid: {}", m->MarshalJSON());
    co_return;
  }
  detail::FixMetadata(*m);
  {
    // Tried on a copy to reject bad packets early; FlowTask applies the real change to its own
    // clone.
    Metadata check = *m;
    if (auto s = detail::PreHandleMetadata(check); !s) {
      packet->Drop();
      log::Debugln("[Metadata PreHandle] error: {}", s.error());
      co_return;
    }
  }
  const std::string& key = packet->Key();
  auto [sender, existed] = detail::NatTable()->GetOrCreate(key, [&packet] {
    std::shared_ptr<constant::PacketSender> s = std::make_shared<PacketSenderImpl>();
    if (IsSniffing()) {
      if (auto d = detail::Sniffer(); d && d->Enable()) s = d->UDPSniff(packet, s);
    }
    return s;
  });
  // Only the packet that created the entry starts a FlowTask, so one entry is dialed by one task.
  // That packet is also queued below like the others.
  if (!existed) {
    lib::runtime::Spawn(lib::runtime::Runtime::Default().Next(), FlowTask(packet, sender, key));
  }
  // Send never waits for room, so the worker is not held up.
  auto queueing = sender->Send(packet);
  co_await std::move(queueing);
}

// Handles one packet at a time, which keeps packets of the same key in arrival order.
boost::asio::awaitable<void> ProcessUDP(Queue* q) {
  for (;;) {
    auto next_packet = q->Receive();
    auto p = co_await std::move(next_packet);
    if (!p) co_return;
    auto handling = HandleUDPConn(*p);
    co_await std::move(handling);
  }
}

Workers& GetWorkers() {
  static Workers* w = [] {
    auto* workers = new Workers();  // lives for the process with its tasks
    size_t n = detail::QueueCountFor(std::thread::hardware_concurrency());
    // Each task gets a raw pointer to its queue. It stays valid as the vector grows, because only
    // the unique_ptrs move.
    for (size_t i = 0; i < n; ++i) {
      workers->queues.push_back(std::make_unique<Queue>(kQueueDepth));
      lib::runtime::Spawn(lib::runtime::Runtime::Default().Next(),
                          ProcessUDP(workers->queues.back().get()));
    }
    return workers;
  }();
  return *w;
}

}  // namespace

namespace detail {

// At least four queues, which also covers hardware_concurrency returning 0 when the count is
// unknown: 0 and 2 both give 4, while 16 gives 16.
size_t QueueCountFor(size_t processors) { return std::max<size_t>(processors, 4); }
// Starts the workers if nothing has done so yet.
size_t UDPQueueCount() { return GetWorkers().queues.size(); }

std::shared_ptr<constant::NatTable> NatTable() {
  static auto table = component::nat::New();
  return table;
}

}  // namespace detail

void HandleUDPPacket(std::shared_ptr<constant::UDPPacket> packet, std::shared_ptr<Metadata> m) {
  auto& workers = GetWorkers();
  auto adapter = constant::NewPacketAdapter(std::move(packet), std::move(m));
  uint64_t h = common::utils::MapHash(adapter->Key());
  // Equal keys always land on the same queue: with 4 queues, a hash of 13 gives index 1. The queue
  // count is never zero, so the modulo is defined.
  auto& q = *workers.queues[h % workers.queues.size()];
  // A full queue costs this packet instead of making the caller wait.
  if (!q.TrySend(adapter)) adapter->Drop();
}

}  // namespace tarvok::tunnel
