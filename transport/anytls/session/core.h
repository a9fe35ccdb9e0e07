// What a session does with each frame it receives, apart from moving bytes:
// the settings exchange, scheme updates, heartbeats, alerts and open
// results. Plain state, no I/O; the session's receive loop feeds it decoded
// frames and carries out the reaction.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transport/anytls/padding/padding.h"
#include "transport/anytls/session/frame.h"

namespace tarvok::transport::anytls::session {

struct Reaction {
  enum Kind {
    kNothing,
    kNewStream,   // the peer opened `stream` (ignore when it is already open)
    kData,        // `data` is for `stream` (drop when it is not open)
    kPeerClose,   // close `stream` locally, send nothing back
    kOpenFailed,  // close `stream` with the error `text` ("remote: ...")
    kEnd,         // end the session; `text` is empty for an orderly end
  };
  Kind kind = kNothing;
  uint32_t stream = 0;
  std::span<const uint8_t> data;  // into the frame given to OnFrame
  std::string text;
  // Control frames to send first (each under the control write deadline);
  // a failed write ends the session.
  std::vector<uint8_t> reply;
  // Stop the open-result watchdog.
  bool cancel_watchdog = false;
  // A line for the log, already safe to print.
  enum Level { kNone, kDebug, kWarning, kError } log_level = kNone;
  std::string log;
};

class SessionCore {
 public:
  // slot: the client's or listener's current scheme; it outlives the core.
  SessionCore(bool is_client, padding::Slot& slot) : is_client_(is_client), slot_(slot) {}

  Reaction OnFrame(const Frame& f);

  // The protocol version the peer announced; 0 until known.
  uint8_t peer_version() const { return peer_version_; }

 private:
  bool is_client_;
  padding::Slot& slot_;
  bool settings_received_ = false;
  uint8_t peer_version_ = 0;
};

// Peer text made safe for one log line: control bytes and backslashes
// become \xNN escapes.
std::string EscapeForLog(std::string_view text);

}  // namespace tarvok::transport::anytls::session
