#include "dns/system.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "dns/resolver.h"
#include "lib/netip/netip.h"

namespace tarvok::dns {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> ParseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (size_t c = line.find_first_of("#;"); c != std::string_view::npos) line = line.substr(0, c);
    line = Trim(line);
    constexpr std::string_view kKey = "nameserver";
    if (!line.starts_with(kKey) || line.size() == kKey.size()) continue;
    if (line[kKey.size()] != ' ' && line[kKey.size()] != '\t') continue;
    std::string_view value = Trim(line.substr(kKey.size()));
    value = value.substr(0, value.find_first_of(" \t"));
    // A zone (fe80::1%eth0) is not part of the address grammar; keep it aside.
    std::string_view zone;
    if (size_t pct = value.find('%'); pct != std::string_view::npos) {
      zone = value.substr(pct);
      value = value.substr(0, pct);
    }
    auto ip = lib::netip::ParseAddr(std::string(value));
    if (!ip) continue;
    if (ip->Is4() || ip->Is4In6()) {
      out.push_back(ip->Unmap().String() + ":53");
    } else {
      out.push_back("[" + ip->String() + std::string(zone) + "]:53");
    }
  }
  return out;
}

SystemClient::SystemClient(std::string path, std::chrono::milliseconds recheck)
    : path_(std::move(path)), recheck_(recheck) {}

std::vector<Client> SystemClient::Current() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (loaded_ && now - checked_ < recheck_) return clients_;
  checked_ = now;
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(path_, ec);
  auto stamp = ec ? std::filesystem::file_time_type{} : mtime;
  if (loaded_ && stamp == mtime_) return clients_;
  mtime_ = stamp;
  loaded_ = true;
  std::ifstream in(path_);
  std::stringstream text;
  if (in) text << in.rdbuf();
  std::vector<std::string> servers;
  std::vector<NameServer> records;
  for (std::string& s : ParseResolvConf(text.str())) {
    std::string host = s.substr(0, s.rfind(':'));
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    if (component::resolver::IsSystemDnsBlacklisted({host})) continue;
    NameServer record;
    record.Net = "udp";
    record.Addr = s;
    records.push_back(std::move(record));
    servers.push_back(std::move(s));
  }
  servers_ = std::move(servers);
  // The servers are addresses: nothing to resolve, so no resolver.
  clients_ = Transform(records, nullptr);
  return clients_;
}

std::vector<std::string> SystemClient::Servers() {
  (void)Current();
  std::lock_guard lock(mu_);
  return servers_;
}

Awaitable<Result<Message>> SystemClient::ExchangeContext(Context ctx, Message query) {
  std::vector<Client> clients = Current();
  if (clients.empty()) {
    co_return Fail(lib::runtime::Errorf("no system name server in {}", path_));
  }
  BatchResult b = co_await BatchExchange(std::move(ctx), std::move(clients), std::move(query));
  co_return std::move(b.reply);
}

void SystemClient::ResetConnection() {
  for (const Client& c : Current()) c->ResetConnection();
}

void InitSystemResolver() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (component::resolver::SystemResolver.Load()) return;
    ResolverParts parts;
    parts.main.push_back(std::make_shared<SystemClient>());
    component::resolver::SystemResolver.Store(NewResolverFromParts(std::move(parts)));
  });
}

}  // namespace tarvok::dns
