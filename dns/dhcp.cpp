/*
 * Learns an interface's name servers by DHCP and sends queries through the clients built from
 * them. Each query passes through Resolve, which decides under the lock whether a learning is due,
 * starts it as a task of its own, and then returns the clients already known or waits for the
 * first ones. The changing state sits behind one mutex in a State that the learning task shares,
 * so the task may outlive the DhcpClient. Queries also drive the timing: the interface is checked
 * at most every 20 seconds, and a changed address or a passed hour starts a new learning.
 */
#include "dns/dhcp.h"

#include <mutex>
#include <optional>

#include "common/net/hostport.h"
#include "component/dhcp/dhcp.h"
#include "component/iface/iface.h"
#include "dns/resolver.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "log/log.h"

namespace tarvok::dns {

using lib::runtime::Errorf;
using lib::runtime::Fail;
using Clock = DhcpDeps::Clock;

namespace {

constexpr auto kIfaceCheckInterval = std::chrono::seconds(20);
constexpr auto kRelearnInterval = std::chrono::hours(1);

DhcpDeps WithDefaults(DhcpDeps d) {
  if (!d.discover) d.discover = component::dhcp::ResolveDNSFromDHCP;
  if (!d.iface_addr) {
    d.iface_addr = [](const std::string& name) -> Result<lib::netip::Prefix> {
      auto iface = component::iface::ResolveInterface(name);
      if (!iface) return Fail(iface.error());
      return iface->PickIPv4Addr(lib::netip::Addr());
    };
  }
  if (!d.now) d.now = [] { return Clock::now(); };
  if (!d.transform) {
    d.transform = [](const std::vector<NameServer>& records) { return Transform(records, nullptr); };
  }
  return d;
}

}  // namespace

struct DhcpClient::State {
  std::string iface;
  DhcpDeps deps;
  std::mutex lock;
  // Both times start at zero, which counts as long past, so the first query checks the interface
  // and learns.
  Clock::time_point iface_invalidate{};
  Clock::time_point dns_invalidate{};
  std::optional<lib::netip::Prefix> iface_addr;
  // Present while a learning runs; set when it ends.
  std::optional<lib::runtime::Event> done;
  std::optional<std::vector<Client>> clients;
  Error learn_err;  // of the last learning
  Error iface_err;  // of the last interface check

  // Under lock: whether a learning is due now.
  bool Invalidate() {
    const auto now = deps.now();
    if (now < iface_invalidate) return false;
    // Moved on before the lookup, so a failing interface is also asked only once per 20 seconds.
    iface_invalidate = now + kIfaceCheckInterval;
    auto addr = deps.iface_addr(iface);
    if (!addr) {
      iface_err = addr.error();
      return false;
    }
    iface_err = Error();
    // With servers learned at minute 0, a check at minute 10 learns again only if the address has
    // changed, while one at minute 60 does so in any case.
    if (now >= dns_invalidate || !iface_addr || *iface_addr != *addr) {
      dns_invalidate = now + kRelearnInterval;
      iface_addr = *addr;
      return !done.has_value();
    }
    return false;
  }

  static Awaitable<void> Learn(std::shared_ptr<State> st) {
    // The learning's own time limit, whatever the queries waiting for it.
    auto [ctx, cancel] = lib::runtime::WithTimeout(Context(), st->deps.learn_timeout);
    auto discover = st->deps.discover(ctx, st->iface);
    auto found = co_await std::move(discover);
    cancel();
    Result<std::vector<Client>> learned = std::vector<Client>{};
    if (!found) {
      learned = Fail(found.error());
    } else if (found->empty()) {
      learned = Fail(Errorf("the DHCP server on {} offered no usable name server", st->iface));
    } else {
      std::vector<NameServer> records;
      for (const auto& ip : *found) {
        // Net stays empty, which Transform's last branch hands to PlainClient, where it means UDP.
        NameServer ns;
        ns.Addr = common::net::JoinHostPort(ip.String(), "53");
        // Plain UDP bound to the interface (unless a proxy bears its name).
        ns.ProxyName = st->iface;
        records.push_back(std::move(ns));
      }
      learned = st->deps.transform(records);
    }
    std::optional<lib::runtime::Event> done;
    {
      std::lock_guard lock(st->lock);
      done = std::move(st->done);
      // A moved-from optional still counts as present. Without the reset Invalidate would take the
      // learning for a running one and refuse every later one.
      st->done.reset();
      if (learned) {
        st->clients = std::move(*learned);
        st->learn_err = Error();
      } else {
        // The servers learned before stay in use, and the next interface
        // check learns again instead of waiting out the hour.
        st->learn_err = learned.error();
        st->dns_invalidate = Clock::time_point{};
        log::Warnln("[DNS] dhcp://{}: {}", st->iface, learned.error());
      }
    }
    // Set only after the result is stored and the lock released, so a woken query finds the
    // clients or the error in place.
    if (done) done->Set();
  }
};

DhcpClient::DhcpClient(std::string iface_name, DhcpDeps deps) : st_(std::make_shared<State>()) {
  st_->iface = std::move(iface_name);
  st_->deps = WithDefaults(std::move(deps));
}

DhcpClient::~DhcpClient() = default;

std::string DhcpClient::Address() const {
  std::lock_guard lock(st_->lock);
  std::string out;
  if (!st_->clients) return out;
  for (const auto& c : *st_->clients) out += (out.empty() ? "" : ",") + c->Address();
  return out;
}

void DhcpClient::ResetConnection() {
  // The copy lets the clients be reset without holding the lock, and its shared pointers keep them
  // alive if a learning replaces the list meanwhile.
  std::vector<Client> clients;
  {
    std::lock_guard lock(st_->lock);
    if (st_->clients) clients = *st_->clients;
  }
  for (const auto& c : clients) c->ResetConnection();
}

Awaitable<Result<std::vector<Client>>> DhcpClient::Resolve(Context ctx) {
  bool learn = false;
  {
    std::lock_guard lock(st_->lock);
    learn = st_->Invalidate();
    if (learn) {
      st_->done.emplace();
      // Clears the error of the last attempt; otherwise the loop below could return it instead of
      // waiting for the new one.
      st_->learn_err = Error();
    }
  }
  // Outside the lock: the task may run at once, right here.
  if (learn) {
    auto ex = lib::runtime::CurrentExecutor().value_or(lib::runtime::Runtime::Default().Next());
    lib::runtime::Spawn(ex, State::Learn(st_));
  }
  for (;;) {
    std::optional<lib::runtime::Event> done;
    {
      std::lock_guard lock(st_->lock);
      // Known clients come before errors and before a running learning, so only queries made
      // before the first success ever wait or fail here.
      if (st_->clients) co_return *st_->clients;
      if (st_->learn_err) co_return Fail(st_->learn_err);
      if (st_->iface_err) co_return Fail(st_->iface_err);
      if (!st_->done) co_return Fail(Errorf("no name server learned from DHCP on {}", st_->iface));
      done = st_->done;
    }
    auto wait = done->Wait(ctx);
    auto waited = co_await std::move(wait);
    // A context that ends stops only this query's wait; the learning goes on for the others.
    if (!waited) co_return Fail(waited.error());
  }
}

Awaitable<Result<Message>> DhcpClient::ExchangeContext(Context ctx, Message query) {
  auto resolve = Resolve(ctx);
  auto clients = co_await std::move(resolve);
  if (!clients) co_return Fail(clients.error());
  auto batch = BatchExchange(std::move(ctx), std::move(*clients), std::move(query));
  BatchResult b = co_await std::move(batch);
  co_return std::move(b.reply);
}

}  // namespace tarvok::dns
