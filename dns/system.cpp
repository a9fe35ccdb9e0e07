/*
 * Answers DNS queries through the name servers listed in a resolv.conf-style file and follows that
 * file as it changes. Each usable line becomes an address, each address a UDP client, and
 * SystemClient keeps these clients in a map guarded by mu_. Address(), Servers() and
 * ExchangeContext() all go through Current(), which rereads the file when due and returns the
 * clients in use. The default servers step in only when that list is empty. InitSystemResolver()
 * installs a resolver built on such a client for /etc/resolv.conf.
 */
#include "dns/system.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/net/hostport.h"
#include "common/utils/slice.h"
#include "dns/resolver.h"
#include "lib/netip/netip.h"
#include "log/log.h"

namespace tarvok::dns {

namespace {

// In bytes. A longer line ends the reading, and the servers found before it still count.
constexpr size_t kMaxLine = 64 * 1024;
// A server missing from this many readings in a row is still remembered;
// one more and its client goes.
constexpr uint32_t kMaxDisableTimes = 12;
// How often the file's change time is looked at between full readings.
constexpr auto kChangeCheck = std::chrono::seconds(1);

// The address of one line, if it names a server.
std::optional<std::string> ServerOf(std::string_view line) {
  if (line.starts_with(';') || line.starts_with('#')) return std::nullopt;
  auto f = common::utils::Fields(line);
  if (f.size() < 2 || f[0] != "nameserver") return std::nullopt;
  std::string_view value = f[1];
  std::string_view zone;
  // The zone is cut off before parsing and put back after: fe80::1%eth0 is parsed as fe80::1 with
  // zone eth0.
  if (size_t pct = value.find('%'); pct != std::string_view::npos) {
    zone = value.substr(pct + 1);
    value = value.substr(0, pct);
  }
  auto ip = lib::netip::ParseAddr(std::string(value));
  if (!ip) return std::nullopt;
  if (!zone.empty()) {
    // Only IPv6 addresses carry a zone.
    if (!ip->Is6() || ip->Is4In6()) return std::nullopt;
    return ip->String() + "%" + std::string(zone);
  }
  return ip->String();
}

// The record of a learned server: plain UDP on port 53.
NameServer UDPServer(const std::string& addr) {
  NameServer ns;
  ns.Net = "udp";
  ns.Addr = (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":53";
  return ns;
}

Result<std::vector<std::string>> DnsReadConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return Fail(lib::runtime::Errorf("failed to read {}: {}", path,
                                     lib::runtime::Error::FromErrno(errno ? errno : ENOENT)));
  }
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
    if (auto s = ServerOf(line)) out.push_back(std::move(*s));
  }
  return out;
}

std::string Joined(const std::vector<Client>& clients) {
  std::string out;
  for (const auto& c : clients) {
    if (!out.empty()) out += ",";
    out += c->Address();
  }
  return out;
}

}  // namespace

std::vector<std::string> ParseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() > kMaxLine) break;
    if (auto s = ServerOf(line)) out.push_back(std::move(*s));
  }
  return out;
}

SystemClient::SystemClient(std::string path, std::vector<Client> default_ns, std::chrono::nanoseconds reread)
    : path_(std::move(path)), default_ns_(std::move(default_ns)), reread_(reread) {}

// Reads the file when no reading has yet found a server, when reread_ has passed since the last
// that did, or when the change time differs. The lock is held throughout, so concurrent callers
// wait for one reading and then share its result.
std::pair<std::vector<Client>, Error> SystemClient::Current() const {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  bool due = !flushed_ || now - last_flush_ > reread_;
  if (!due && now - checked_ >= kChangeCheck) {
    checked_ = now;
    std::error_code ec;
    auto mtime = std::filesystem::last_write_time(path_, ec);
    if (!ec && mtime != mtime_) due = true;
  }
  Error read_error;
  if (due) {
    std::error_code ec;
    // Taken before the contents are read: a write that lands in between leaves the older time
    // stored, so a later check sees a difference and reads again.
    auto mtime = std::filesystem::last_write_time(path_, ec);
    auto servers = DnsReadConfig(path_);
    if (!servers) {
      // The map and its counts stay as they were, so servers already in use go on serving and the
      // error is returned only when there are none.
      read_error = servers.error();
    } else {
      if (!ec) mtime_ = mtime;
      checked_ = now;
      std::string listed;
      for (const auto& s : *servers) listed += (listed.empty() ? "" : " ") + s;
      log::Debugln("[DNS] system dns update to [{}]", listed);
      for (const auto& s : *servers) {
        // A known server keeps its client, and one listed twice gets a single entry.
        if (component::resolver::IsSystemDnsBlacklisted({s}) || clients_.contains(s)) continue;
        // The servers are addresses: nothing to resolve, so no resolver.
        auto made = Transform({UDPServer(s)}, nullptr);
        clients_[s] = Entry{0, made.front()};
      }
      bool present = false;
      for (auto it = clients_.begin(); it != clients_.end();) {
        if (std::find(servers->begin(), servers->end(), it->first) != servers->end()) {
          it->second.disable_times = 0;
          present = true;
        } else if (it->second.disable_times > kMaxDisableTimes) {
          // Thirteen misses in a row take the count from 0 to 13; the fourteenth finds it above 12
          // and erases the entry.
          it = clients_.erase(it);
          continue;
        } else {
          ++it->second.disable_times;
        }
        ++it;
      }
      // A file without a usable server is read again on every call.
      if (present) {
        // A reading that finds no server leaves last_flush_ alone, so it never postpones the next
        // full reading.
        last_flush_ = now;
        flushed_ = true;
      }
    }
  }
  std::vector<Client> out;
  // A server missing from the latest reading is left out at once; its entry only lets it come back
  // with the same client.
  for (const auto& [addr, e] : clients_) {
    if (e.disable_times == 0) out.push_back(e.client);
  }
  if (!out.empty()) return {std::move(out), Error()};
  return {std::move(out), read_error};
}

std::string SystemClient::Address() const {
  auto [clients, err] = Current();
  const bool defaults = clients.empty() && !default_ns_.empty();
  return fmt::format("system{}({})", defaults ? "[defaultNS]" : "", Joined(defaults ? default_ns_ : clients));
}

std::vector<std::string> SystemClient::Servers() const {
  std::vector<std::string> out;
  // Binding to a member of the returned pair keeps the whole temporary alive for the loop.
  for (const auto& c : Current().first) out.push_back(c->Address());
  return out;
}

Awaitable<Result<Message>> SystemClient::ExchangeContext(Context ctx, Message query) {
  auto [clients, err] = Current();
  // Falling back to the defaults also drops the read error, so an unreadable file fails a query
  // only when there are no defaults.
  if (clients.empty() && !default_ns_.empty()) {
    clients = default_ns_;
    err = Error();
  }
  if (err) co_return Fail(err);
  if (clients.empty()) co_return Fail(lib::runtime::Errorf("no system name server in {}", path_));
  auto batch = BatchExchange(std::move(ctx), std::move(clients), std::move(query));
  BatchResult b = co_await std::move(batch);
  co_return std::move(b.reply);
}

// Read when InitSystemResolver() builds its resolver; later changes do not reach that one.
std::vector<std::string> SystemDefaultServers = {"1.1.1.1:53", "8.8.8.8:53"};

std::shared_ptr<component::resolver::Resolver> NewSystemResolver(std::string path,
                                                                 const std::vector<std::string>& default_servers) {
  std::vector<NameServer> records;
  for (const auto& s : default_servers) {
    NameServer ns;
    ns.Addr = s;
    records.push_back(std::move(ns));
  }
  ResolverParts parts;
  parts.main.push_back(std::make_shared<SystemClient>(std::move(path), Transform(records, nullptr)));
  return NewResolverFromParts(std::move(parts));
}

// A resolver stored before the first call is kept, and later calls do nothing.
void InitSystemResolver() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (component::resolver::SystemResolver.Load()) return;
    component::resolver::SystemResolver.Store(NewSystemResolver("/etc/resolv.conf", SystemDefaultServers));
  });
}

}  // namespace tarvok::dns
