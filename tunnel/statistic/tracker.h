// Counting wrappers around the connections the dispatcher relays. Each one
// registers in a Manager while it is open and counts its bytes into itself
// and, when asked to, into the manager.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/json/fwd.hpp>

#include "constant/metadata.h"
#include "constant/outbound.h"
#include "constant/routing.h"
#include "common/utils/uuid.h"

namespace tarvok::tunnel::statistic {

class Manager;

struct TrackerInfo {
  common::utils::UUID UUID;
  std::shared_ptr<constant::Metadata> Metadata;
  std::atomic<int64_t> UploadTotal{0};
  std::atomic<int64_t> DownloadTotal{0};
  std::chrono::system_clock::time_point Start;
  constant::Chain Chain;
  std::string Rule;
  std::string RulePayload;

  // Keys in order: "id", "metadata", "upload", "download", "start",
  // "chains", "rule", "rulePayload".
  boost::json::object ToJSON() const;
  // The bytes of ToJSON() serialized, appended to out without building it.
  void AppendJSON(std::string& out) const;
};

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void AppendToChains(const constant::ProxyAdapter& adapter) = 0;
  virtual constant::Chain Chains() const = 0;
  // Leaves the manager, then closes the wrapped connection.
  virtual lib::runtime::Status Close() = 0;
  virtual std::string ID() const = 0;
  virtual std::shared_ptr<TrackerInfo> Info() const = 0;
  virtual std::string RemoteDestination() const = 0;
};

// rule may be null. initial_upload/initial_download are bytes already moved
// (the TCP road passes what it forwarded during the dial).
std::shared_ptr<constant::Conn> NewTCPTracker(std::shared_ptr<constant::Conn> conn,
                                              Manager& manager,
                                              std::shared_ptr<constant::Metadata> metadata,
                                              const constant::Rule* rule, int64_t initial_upload,
                                              int64_t initial_download, bool push_to_manager);
std::shared_ptr<constant::PacketConn> NewUDPTracker(std::shared_ptr<constant::PacketConn> conn,
                                                    Manager& manager,
                                                    std::shared_ptr<constant::Metadata> metadata,
                                                    const constant::Rule* rule,
                                                    int64_t initial_upload,
                                                    int64_t initial_download,
                                                    bool push_to_manager);

}  // namespace tarvok::tunnel::statistic
