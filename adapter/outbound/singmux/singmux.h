// The stream-multiplexing wrapper: an outbound whose streams and UDP flows
// travel as streams of multiplexing sessions over a few connections that the
// wrapped outbound opens to its server. Everything but dialling, UDP support
// and the proxy information is the wrapped outbound's own; a dial through a
// caller-given dialer (a relay chain) is not multiplexed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/structure/record.h"
#include "constant/outbound.h"
#include "lib/runtime/error.h"

namespace tarvok::adapter::outbound {

struct BrutalOption {
  bool Enabled = false;
  std::string Up;    // bandwidth text
  std::string Down;  // bandwidth text
};
TARVOK_RECORD(BrutalOption,
              (Enabled, "enabled,omitempty"),
              (Up, "up,omitempty"),
              (Down, "down,omitempty"))

// The "smux" map of a proxy entry.
struct SingMuxOption {
  bool Enabled = false;
  std::string Protocol;  // "smux", "yamux", "h2mux"; empty: "h2mux"
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;  // list the underlying connections among the open ones
  bool OnlyTcp = false;    // UDP goes through the wrapped outbound as before
  BrutalOption BrutalOpts;
};
TARVOK_RECORD(SingMuxOption,
              (Enabled, "enabled,omitempty"),
              (Protocol, "protocol,omitempty"),
              (MaxConnections, "max-connections,omitempty"),
              (MinStreams, "min-streams,omitempty"),
              (MaxStreams, "max-streams,omitempty"),
              (Padding, "padding,omitempty"),
              (Statistic, "statistic,omitempty"),
              (OnlyTcp, "only-tcp,omitempty"),
              (BrutalOpts, "brutal-opts,omitempty"))

// The rates the wrapper passes to the multiplexing client, in bytes per
// second; fails for a bandwidth text that does not read.
struct BrutalRates {
  uint64_t send_bps = 0;
  uint64_t receive_bps = 0;
};
lib::runtime::Result<BrutalRates> ParseBrutalRates(const BrutalOption& o);

// Fails with "unknown protocol: <text>" and for unreadable bandwidth texts.
// After Close, dials and packet listens fail with "multiplexing client
// closed" and open nothing.
lib::runtime::Result<std::shared_ptr<constant::ProxyAdapter>> NewSingMux(
    const SingMuxOption& option, std::shared_ptr<constant::ProxyAdapter> adapter);

}  // namespace tarvok::adapter::outbound
