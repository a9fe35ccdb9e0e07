/*
 * Feeds frames to a SessionCore without a connection and checks the Reaction that comes back. Make
 * builds each input by encoding and decoding it, and Frames takes a reply apart again, so the
 * tests also rely on the frame codec. The core keeps state between calls, so the order of frames
 * within a test matters, as with settings before open. Scheme updates are checked through the slot
 * that the fixture shares with the core.
 */
#include "transport/anytls/session/core.h"

#include <gtest/gtest.h>

#include "transport/anytls/session/preamble.h"

namespace tarvok::transport::anytls::session {
namespace {

using Bytes = std::vector<uint8_t>;

// The returned frame's payload points into storage, and so does any data in the reaction to it.
// Both are valid only until the next Make with the same buffer.
Frame Make(Bytes& storage, uint8_t cmd, uint32_t stream, std::string_view payload = {}) {
  storage.clear();
  AppendFrame(storage, cmd, stream, payload);
  return std::get<Frame>(DecodeFrame(storage));
}

std::vector<std::pair<int, std::string>> Frames(const Bytes& reply) {
  std::vector<std::pair<int, std::string>> out;
  std::span<const uint8_t> rest(reply);
  while (!rest.empty()) {
    // On a truncated reply std::get throws, which fails the test instead of looping on bytes that
    // make no frame.
    auto f = std::get<Frame>(DecodeFrame(rest));
    out.emplace_back(f.cmd, std::string(f.payload.begin(), f.payload.end()));
    rest = rest.subspan(f.consumed);
  }
  return out;
}

// SessionCore holds a reference to the slot, so a test creates the fixture before the core and it
// is destroyed after it.
struct Fixture {
  padding::Slot slot;
  Fixture() { padding::UpdatePaddingScheme(padding::kDefaultScheme, slot); }
};

TEST(AnyTLSServerCore, OpenBeforeSettingsIsAlerted) {
  Fixture fx;
  SessionCore core(false, fx.slot);
  Bytes b;
  // An empty settings frame does not count as settings.
  EXPECT_EQ(core.OnFrame(Make(b, CmdClientSettings, 0)).kind, Reaction::kNothing);
  auto r = core.OnFrame(Make(b, CmdOpen, 1));
  EXPECT_EQ(r.kind, Reaction::kEnd);
  EXPECT_EQ(Frames(r.reply),
            (std::vector<std::pair<int, std::string>>{{CmdAlert, "client did not send its settings"}}));
}

TEST(AnyTLSServerCore, SettingsDecideUpdateAndVersion) {
  // A version of 0 means that none was accepted: v=1 is below 2 and v=x is no number, so neither
  // gets server settings back. With v=3 the peer's number is stored as 3, while the answer still
  // states v=2.
  struct Case {
    std::string settings;
    bool update;
    uint8_t version;
  } cases[] = {
      {ClientSettingsText(padding::kDefaultSchemeMd5), false, 2},
      {ClientSettingsText("0123456789abcdef0123456789abcdef"), true, 2},
      {"v=2", true, 2},  // no name counts as a different one
      {"v=1\npadding-md5=" + std::string(padding::kDefaultSchemeMd5), false, 0},
      {"v=x\npadding-md5=" + std::string(padding::kDefaultSchemeMd5), false, 0},
      {"v=3\npadding-md5=" + std::string(padding::kDefaultSchemeMd5), false, 3},
  };
  for (const auto& c : cases) {
    Fixture fx;
    SessionCore core(false, fx.slot);
    Bytes b;
    auto r = core.OnFrame(Make(b, CmdClientSettings, 0, c.settings));
    std::vector<std::pair<int, std::string>> want;
    // The comparison is ordered: the scheme update comes before the server settings in the reply.
    if (c.update) want.emplace_back(CmdUpdatePadding, std::string(padding::kDefaultScheme));
    if (c.version >= 2) want.emplace_back(CmdServerSettings, "v=2");
    EXPECT_EQ(Frames(r.reply), want) << c.settings;
    EXPECT_EQ(core.peer_version(), c.version) << c.settings;
    // Settings with an unusable version still count as settings, so the open is accepted in every
    // case.
    EXPECT_EQ(core.OnFrame(Make(b, CmdOpen, 1)).kind, Reaction::kNewStream);
  }
}

TEST(AnyTLSCore, HeartbeatIsAnsweredWithItsId) {
  for (bool client : {false, true}) {
    Fixture fx;
    SessionCore core(client, fx.slot);
    Bytes b;
    auto r = core.OnFrame(Make(b, CmdHeartbeat, 5));
    // The command, the id 5 in four big-endian bytes, then a zero length: the id must come back
    // unchanged.
    EXPECT_EQ(r.reply, (Bytes{CmdHeartbeatReply, 0, 0, 0, 5, 0, 0}));
    // A reply must not be answered, or the two sides would keep answering each other without end.
    EXPECT_EQ(core.OnFrame(Make(b, CmdHeartbeatReply, 5)).reply, Bytes{});
  }
}

TEST(AnyTLSClientCore, ServerFramesReachTheClient) {
  Fixture fx;
  SessionCore core(true, fx.slot);
  Bytes b;
  core.OnFrame(Make(b, CmdServerSettings, 0, "v=2"));
  EXPECT_EQ(core.peer_version(), 2);

  auto failed = core.OnFrame(Make(b, CmdOpenResult, 3, "dial failed"));
  EXPECT_EQ(failed.kind, Reaction::kOpenFailed);
  EXPECT_EQ(failed.stream, 3u);
  EXPECT_EQ(failed.text, "remote: dial failed");
  EXPECT_TRUE(failed.cancel_watchdog);
  auto ok = core.OnFrame(Make(b, CmdOpenResult, 4));
  // Success has no kind of its own; the stopped watchdog is the only sign of it.
  EXPECT_EQ(ok.kind, Reaction::kNothing);
  EXPECT_TRUE(ok.cancel_watchdog);

  auto data = core.OnFrame(Make(b, CmdData, 4, "abc"));
  EXPECT_EQ(data.kind, Reaction::kData);
  // Read at once, since the next Make overwrites the bytes this span points to.
  EXPECT_EQ(std::string(data.data.begin(), data.data.end()), "abc");
  EXPECT_EQ(core.OnFrame(Make(b, CmdClose, 4)).kind, Reaction::kPeerClose);

  // The alert text is logged with its control bytes escaped.
  auto alert = core.OnFrame(Make(b, CmdAlert, 0, "bad\n[fake] line\x1b"));
  EXPECT_EQ(alert.kind, Reaction::kEnd);
  EXPECT_EQ(alert.log_level, Reaction::kError);
  // Only the control bytes change: the newline becomes the four characters \x0a and the escape
  // byte \x1b, while brackets and spaces stay.
  EXPECT_EQ(alert.log, "[Alert from server] bad\\x0a[fake] line\\x1b");
  EXPECT_EQ(core.OnFrame(Make(b, CmdAlert, 0)).kind, Reaction::kNothing);
}

TEST(AnyTLSClientCore, SchemeUpdateInstallsOrKeeps) {
  Fixture fx;
  SessionCore core(true, fx.slot);
  Bytes b;
  auto before = fx.slot.Load();
  // The carriage return stays in the value, so "8\r" is not a decimal integer and the text is
  // refused.
  auto bad = core.OnFrame(Make(b, CmdUpdatePadding, 0, "stop=8\r"));
  EXPECT_EQ(bad.log_level, Reaction::kWarning);
  EXPECT_TRUE(bad.log.starts_with("[Update padding failed] "));
  EXPECT_EQ(fx.slot.Load(), before);
  // A packet-0 size the preamble cannot carry is refused too.
  EXPECT_EQ(core.OnFrame(Make(b, CmdUpdatePadding, 0, "stop=8\n0=20000-20000")).log_level,
            Reaction::kWarning);
  auto good = core.OnFrame(Make(b, CmdUpdatePadding, 0, "stop=2\n1=50-50"));
  EXPECT_EQ(good.log_level, Reaction::kDebug);
  // The logged digest is computed from the payload and Md5 from the installed text. They match
  // only if the slot holds exactly the bytes that were sent.
  EXPECT_EQ(good.log, "[Update padding succeed] " + fx.slot.Load()->Md5);
  EXPECT_EQ(fx.slot.Load()->Stop, 2u);

  // A server ignores updates and client-only frames.
  SessionCore server(false, fx.slot);
  EXPECT_EQ(server.OnFrame(Make(b, CmdUpdatePadding, 0, "stop=1")).log_level, Reaction::kNone);
  // Still 2 from the client's update above, since both cores share this slot.
  EXPECT_EQ(fx.slot.Load()->Stop, 2u);
}

TEST(AnyTLSCore, UnknownAndPaddingFramesChangeNothing) {
  Fixture fx;
  SessionCore core(false, fx.slot);
  Bytes b;
  // 11 and 200 lie above the last known command, 10, so they stand for commands a newer peer might
  // send.
  for (uint8_t cmd : {uint8_t(CmdPadding), uint8_t(11), uint8_t(200)}) {
    auto r = core.OnFrame(Make(b, cmd, 0));
    EXPECT_EQ(r.kind, Reaction::kNothing);
    EXPECT_TRUE(r.reply.empty());
  }
}

}  // namespace
}  // namespace tarvok::transport::anytls::session
