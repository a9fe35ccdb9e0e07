// The name servers of the machine itself (resolv.conf), which every lookup
// falls back to when no usable resolver is configured.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dns/client.h"

namespace tarvok::dns {

// The "nameserver" addresses of a resolv.conf text as host:port, in order,
// with IPv6 zones kept and anything unparsable skipped.
std::vector<std::string> ParseResolvConf(std::string_view text);

// Sends each query to the servers of a resolv.conf file, racing them like the
// resolver races its main servers. The file is read again when it changes
// (checked at most once a second), so a network change is picked up without
// a restart. Servers the engine serves itself (the system-DNS blacklist) are
// skipped, so a TUN device that answers DNS cannot loop queries back.
class SystemClient final : public DnsClient {
 public:
  explicit SystemClient(std::string path = "/etc/resolv.conf",
                        std::chrono::milliseconds recheck = std::chrono::seconds(1));

  std::string Address() const override { return "system://" + path_; }
  Awaitable<Result<Message>> ExchangeContext(Context ctx, Message query) override;
  void ResetConnection() override;

  // The servers currently in use, after the blacklist.
  std::vector<std::string> Servers();

 private:
  std::vector<Client> Current();

  const std::string path_;
  const std::chrono::milliseconds recheck_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point checked_{};
  std::filesystem::file_time_type mtime_{};
  bool loaded_ = false;
  std::vector<std::string> servers_;
  std::vector<Client> clients_;
};

// Installs the process-wide system resolver over SystemClient once; later
// calls do nothing. The engine's start-up calls it before any lookup.
void InitSystemResolver();

}  // namespace tarvok::dns
