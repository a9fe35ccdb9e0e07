/*
 * Turns one decoded frame into a Reaction that tells the session what to do, what to send back and
 * what to log. OnFrame branches on the command and on which side the core serves, so a frame meant
 * for the other side falls through with kNothing. Between frames the core remembers whether
 * settings came and which version the peer named; the padding scheme lives in the shared slot. On
 * a server, non-empty client settings must come before the first open, or the session ends with an
 * alert.
 */
#include "transport/anytls/session/core.h"

#include <charconv>

#include <fmt/format.h>

#include "lib/crypto/hash.h"
#include "transport/anytls/session/preamble.h"
#include "transport/anytls/util/string_map.h"

namespace tarvok::transport::anytls::session {

namespace {

// Copies nothing, so the view is valid only while the frame's bytes are.
std::string_view Text(std::span<const uint8_t> p) {
  return {reinterpret_cast<const char*>(p.data()), p.size()};
}

// The "v" setting when it is a decimal integer.
std::optional<int64_t> Version(const util::StringMap& m) {
  auto it = m.find("v");
  if (it == m.end()) return std::nullopt;
  int64_t v = 0;
  const std::string& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing must reach the end of the value: "2x" reads a 2 but stops before the x and gives
  // nothing, as does a number too large for int64_t.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The backslash is escaped as well, so peer text that spells out \x0a is logged as \x5cx0a and
    // cannot pass for an escaped newline. The unsigned type of c keeps bytes from 0x80 up out of
    // the first comparison.
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Reaction SessionCore::OnFrame(const Frame& f) {
  Reaction r;
  r.stream = f.stream;
  switch (f.cmd) {
    case CmdOpen:
      if (!is_client_ && !settings_received_) {
        AppendFrame(r.reply, CmdAlert, 0, std::string_view("client did not send its settings"));
        r.kind = Reaction::kEnd;
        return r;
      }
      r.kind = Reaction::kNewStream;
      return r;
    case CmdData:
      if (!f.payload.empty()) {
        r.kind = Reaction::kData;
        r.data = f.payload;
      }
      return r;
    case CmdClose:
      r.kind = Reaction::kPeerClose;
      return r;
    case CmdClientSettings: {
      // Returning here leaves settings_received_ false, so an open after an empty settings frame
      // is still refused.
      if (f.payload.empty() || is_client_) return r;
      auto m = util::StringMapFromBytes(Text(f.payload));
      // Loaded once, so the name compared and the text sent belong to the same scheme even if the
      // slot is replaced meanwhile.
      auto scheme = slot_.Load();
      auto md5 = m.find("padding-md5");
      if (scheme && (md5 == m.end() || md5->second != scheme->Md5)) {
        AppendFrame(r.reply, CmdUpdatePadding, 0, scheme->RawScheme);
      }
      if (auto v = Version(m); v && *v >= 2) {
        peer_version_ = static_cast<uint8_t>(*v);
        AppendFrame(r.reply, CmdServerSettings, 0, ServerSettingsText());
      }
      settings_received_ = true;
      return r;
    }
    case CmdAlert:
      if (f.payload.empty()) return r;
      if (is_client_) {
        r.log_level = Reaction::kError;
        r.log = "[Alert from server] " + EscapeForLog(Text(f.payload));
      }
      r.kind = Reaction::kEnd;
      return r;
    case CmdUpdatePadding: {
      if (f.payload.empty() || !is_client_) return r;
      // Taken from the payload, not the slot, so the log names a refused scheme too.
      auto digest = lib::crypto::Md5(f.payload);
      std::string hex = fmt::format("{:02x}", fmt::join(digest, ""));
      if (padding::UpdatePaddingScheme(Text(f.payload), slot_)) {
        r.log_level = Reaction::kDebug;
        r.log = "[Update padding succeed] " + hex;
      } else {
        r.log_level = Reaction::kWarning;
        r.log = "[Update padding failed] " + hex;
      }
      return r;
    }
    case CmdOpenResult:
      // Success and failure both answer the open, so both stop the watchdog; only a non-empty
      // payload means failure.
      r.cancel_watchdog = true;
      if (!f.payload.empty()) {
        r.kind = Reaction::kOpenFailed;
        r.text = "remote: " + std::string(Text(f.payload));
      }
      return r;
    case CmdHeartbeat:
      AppendFrame(r.reply, CmdHeartbeatReply, f.stream);
      return r;
    case CmdServerSettings:
      if (f.payload.empty() || !is_client_) return r;
      if (auto v = Version(util::StringMapFromBytes(Text(f.payload)))) {
        peer_version_ = static_cast<uint8_t>(*v);
      }
      return r;
    default:  // padding, heartbeat replies and unknown commands
      return r;
  }
}

}  // namespace tarvok::transport::anytls::session
