// The name servers of the machine itself (resolv.conf), which every lookup
// falls back to when no usable resolver is configured.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dns/client.h"

namespace tarvok::dns {

// The "nameserver" addresses of a resolv.conf text, in canonical form and
// in order: lines starting with ";" or "#" are comments, the first field
// must be exactly "nameserver", and a second field that is not an IP
// address (a zone is allowed) is skipped. A line over 64 KiB ends the
// reading with what came before it.
std::vector<std::string> ParseResolvConf(std::string_view text);

// Sends each query to every server of a resolv.conf file at once, taking
// the first good answer. The file is read again every 300 seconds, and
// sooner when it changes (checked at most once a second), so a network
// change is picked up without a restart. A server missing from the file is
// not asked from the first reading without it, and its client is forgotten
// after 13 such readings in a row. Servers the engine serves itself (the
// system-DNS blacklist) are skipped, so a TUN device that answers DNS cannot
// loop queries back. When the file lists no server, default_ns (if any)
// answers instead.
class SystemClient final : public DnsClient {
 public:
  explicit SystemClient(std::string path = "/etc/resolv.conf", std::vector<Client> default_ns = {},
                        std::chrono::nanoseconds reread = std::chrono::seconds(300));

  // "system(udp://192.0.2.53:53,...)", or "system[defaultNS](...)" while the
  // default servers stand in. May read the file.
  std::string Address() const override;
  Awaitable<Result<Message>> ExchangeContext(Context ctx, Message query) override;
  void ResetConnection() override {}

  // The addresses of the servers in use, and their clients.
  std::vector<std::string> Servers() const;
  std::vector<Client> Clients() const { return Current().first; }

 private:
  struct Entry {
    uint32_t disable_times = 0;  // readings in a row that lacked the server
    Client client;
  };
  // The enabled clients, and the reading error when there are none.
  std::pair<std::vector<Client>, Error> Current() const;

  const std::string path_;
  const std::vector<Client> default_ns_;
  const std::chrono::nanoseconds reread_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Entry> clients_;
  mutable std::chrono::steady_clock::time_point last_flush_{};
  mutable bool flushed_ = false;
  // The file-change trigger.
  mutable std::chrono::steady_clock::time_point checked_{};
  mutable std::filesystem::file_time_type mtime_{};
};

// The public servers the process-wide system resolver falls back to when
// resolv.conf lists none (host:port). Tests replace them before
// InitSystemResolver, so that they never reach a public address.
extern std::vector<std::string> SystemDefaultServers;

// A resolver whose only main server is a SystemClient over path, with the
// given default servers.
std::shared_ptr<component::resolver::Resolver> NewSystemResolver(std::string path,
                                                                 const std::vector<std::string>& default_servers);

// Installs the process-wide system resolver (over /etc/resolv.conf and
// SystemDefaultServers) once; later calls do nothing. The engine's
// start-up calls it before any lookup.
void InitSystemResolver();

}  // namespace tarvok::dns
