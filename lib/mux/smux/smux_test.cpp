/*
 * Checks the smux frame codec against fixed bytes, then drives sessions through their public
 * interface. Some tests join a client and a server with Exchange, which carries queued output both
 * ways; others feed a lone server hand-made frames, so that it meets input a well-behaved client
 * would not send. The later ones cover flow control, input pausing, frames cut at awkward places
 * and the output limit.
 */
#include "lib/mux/smux/smux.h"

#include <gtest/gtest.h>

#include "lib/mux/testing.h"

namespace tarvok::lib::mux::smux {
namespace {

using testing::Bytes;
using testing::Exchange;
using testing::Hex;
using testing::ReadAll;

// Multi-byte fields are little-endian: stream id 0x01020305 is expected as 05030201 and a window
// of 0x40000 as 00000400. Hex skips the spaces between the fields.
TEST(SmuxFrame, KnownAnswerVectors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> got;
    const char* want;
  } cases[] = {
      {"v1 SYN", EncodeFrame(1, kCmdSYN, 3), "01 00 0000 03000000"},
      {"v1 PSH", EncodeFrame(1, kCmdPSH, 3, Bytes("hi")), "01 02 0200 03000000 6869"},
      {"v1 FIN", EncodeFrame(1, kCmdFIN, 0x01020305), "01 01 0000 05030201"},
      {"v2 SYN", EncodeFrame(2, kCmdSYN, 2), "02 00 0000 02000000"},
      {"v2 PSH", EncodeFrame(2, kCmdPSH, 2, Bytes("abc")), "02 02 0300 02000000 616263"},
      {"v2 UPD", EncodeUpd(3, 0x100, 0x40000), "02 04 0800 03000000 00010000 00000400"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, Hex(c.want)) << c.name;

  auto h = DecodeHeader(Hex("02 04 0800 03000000"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->version, 2);
  EXPECT_EQ(h->cmd, kCmdUPD);
  EXPECT_EQ(h->length, 8);
  EXPECT_EQ(h->sid, 3u);
  // Seven bytes, one short of a header.
  EXPECT_FALSE(DecodeHeader(Hex("02 04 0800 030000")));
}

TEST(SmuxSession, OpenSendFinishBothVersions) {
  for (uint8_t version : {1, 2}) {
    auto client = NewSession({.version = version, .client = true});
    auto server = NewSession({.version = version, .client = false});
    auto id = client->Open();
    ASSERT_TRUE(id);
    EXPECT_EQ(*id % 2, 1u);
    // TakeOutput empties the queue, so the SYN compared here has to be handed to the server
    // separately.
    ASSERT_EQ(client->TakeOutput(), EncodeFrame(version, kCmdSYN, *id));
    ASSERT_TRUE(server->Receive(EncodeFrame(version, kCmdSYN, *id)));
    EXPECT_EQ(server->Accept(), *id);
    EXPECT_FALSE(server->Accept());

    const auto hello = Bytes("hello");
    EXPECT_EQ(client->Write(*id, hello), hello.size());
    client->CloseWrite(*id);
    ASSERT_TRUE(Exchange(*client, *server));
    EXPECT_EQ(ReadAll(*server, *id), "hello");
    EXPECT_TRUE(server->Info(*id).peer_fin);
    // Our half close: the other side may still answer.
    EXPECT_EQ(server->Write(*id, Bytes("back")), 4u);
    ASSERT_TRUE(Exchange(*client, *server));
    EXPECT_EQ(ReadAll(*client, *id), "back");
    // The server's Close queues a FIN, while the client already sent its own in CloseWrite and
    // adds none. The server's FIN reaches a client that has dropped the stream, and must be
    // ignored rather than end the session.
    server->Close(*id);
    client->Close(*id);
    ASSERT_TRUE(Exchange(*client, *server));
    EXPECT_EQ(client->NumStreams(), 0u);
    EXPECT_EQ(server->NumStreams(), 0u);
  }
}

TEST(SmuxSession, DecodeErrors) {
  struct Case {
    const char* name;
    uint8_t version;
    std::vector<std::vector<uint8_t>> frames;  // fed in order to a server
    const char* error;                         // "" for none
  } cases[] = {
      {"short header waits", 1, {Hex("01 00 0000 030000")}, ""},
      {"bad version", 1, {EncodeFrame(2, kCmdSYN, 1)}, "smux: invalid protocol version 2"},
      {"unknown command", 1, {EncodeFrame(1, 7, 1)}, "smux: unknown command 7"},
      {"UPD in version 1", 1, {EncodeUpd(1, 0, 0)}, "smux: invalid protocol version 2"},
      {"SYN with payload", 1, {EncodeFrame(1, kCmdSYN, 1, Bytes("x"))},
       "smux: bad length 1 of command 0"},
      {"UPD of wrong size", 2, {EncodeFrame(2, kCmdUPD, 1, Bytes("1234"))},
       "smux: bad length 4 of command 4"},
      {"stream id reused", 1, {EncodeFrame(1, kCmdSYN, 3), EncodeFrame(1, kCmdSYN, 3)},
       "smux: stream id 3 reused"},
      {"openings out of order", 1, {EncodeFrame(1, kCmdSYN, 5), EncodeFrame(1, kCmdSYN, 3)}, ""},
      {"a skipped id reused", 1,
       {EncodeFrame(1, kCmdSYN, 5), EncodeFrame(1, kCmdSYN, 3), EncodeFrame(1, kCmdSYN, 3)},
       "smux: stream id 3 reused"},
      {"data for a skipped id", 1, {EncodeFrame(1, kCmdSYN, 5), EncodeFrame(1, kCmdPSH, 3, Bytes("x"))},
       "smux: frame for unknown stream 3"},
      {"server parity from a client", 1, {EncodeFrame(1, kCmdSYN, 2)},
       "smux: stream id 2 reused"},
      {"data for a stream never opened", 1, {EncodeFrame(1, kCmdPSH, 9, Bytes("x"))},
       "smux: frame for unknown stream 9"},
      {"stream 0", 1, {EncodeFrame(1, kCmdFIN, 0)}, "smux: frame for stream 0"},
      {"data after end", 1,
       {EncodeFrame(1, kCmdSYN, 1), EncodeFrame(1, kCmdFIN, 1), EncodeFrame(1, kCmdPSH, 1, Bytes("x"))},
       "smux: data after end of stream 1"},
      {"NOP is ignored", 1, {EncodeFrame(1, kCmdNOP, 0)}, ""},
  };
  // Each case gets a new server, since a violation is final. UPD in version 1 expects the version
  // error because EncodeUpd writes version 2 and that check runs before the one on the command.
  // Wrong id parity shares the message for reused ids.
  for (const auto& c : cases) {
    auto server = NewSession({.version = c.version, .client = false});
    Status st;
    for (const auto& f : c.frames) {
      st = server->Receive(f);
      // Another Receive would replace the first failure in st with the closed-session error.
      if (!st) break;
    }
    if (*c.error == 0) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
      EXPECT_FALSE(server->Dead()) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
      EXPECT_TRUE(server->Dead()) << c.name;
      EXPECT_FALSE(server->Open()) << c.name;
    }
  }
}

TEST(SmuxSession, FramesForClosedStreamsAreIgnored) {
  auto server = NewSession({.version = 1, .client = false});
  ASSERT_TRUE(server->Receive(EncodeFrame(1, kCmdSYN, 1)));
  ASSERT_EQ(server->Accept(), 1u);
  server->Close(1);
  // Id 1 was opened once, so these count as frames that crossed with the close, and their payload
  // is not buffered.
  EXPECT_TRUE(server->Receive(EncodeFrame(1, kCmdPSH, 1, Bytes("late"))));
  EXPECT_TRUE(server->Receive(EncodeFrame(1, kCmdFIN, 1)));
  EXPECT_EQ(server->Buffered(), 0u);
}

TEST(SmuxSession, VersionTwoWindowHoldsWhileThePeerDoesNotRead) {
  auto client = NewSession({.version = 2, .client = true});
  auto server = NewSession({.version = 2, .client = false});
  auto id = client->Open();
  ASSERT_TRUE(id);
  ASSERT_TRUE(Exchange(*client, *server));
  ASSERT_EQ(server->Accept(), *id);

  std::vector<uint8_t> chunk(100000, 'x');
  size_t sent = 0;
  // The writes take 100000, 100000 and 62144 bytes and then nothing, since the server does not
  // read and so sends no UPD. Exchange empties the client's output each round, which leaves the
  // stream window as the limit that counts.
  for (int i = 0; i < 20; ++i) {
    sent += client->Write(*id, chunk);
    ASSERT_TRUE(Exchange(*client, *server));
  }
  EXPECT_EQ(sent, 262144u);
  EXPECT_EQ(server->Buffered(), 262144u);
  EXPECT_EQ(client->Info(*id).writable, 0u);

  // Reading half a window sends an update and opens the window again.
  std::vector<uint8_t> sink(131072);
  // The UPD reports 131072 consumed and a window of 262144. Of the 262144 bytes written, 131072
  // are then still in flight, which leaves 131072 to write.
  EXPECT_EQ(server->Read(*id, sink), sink.size());
  ASSERT_TRUE(Exchange(*client, *server));
  EXPECT_EQ(client->Info(*id).writable, 131072u);
}

TEST(SmuxSession, VersionTwoPeerOverrunningTheWindowKillsTheSession) {
  auto server = NewSession({.version = 2, .client = false});
  ASSERT_TRUE(server->Receive(EncodeFrame(2, kCmdSYN, 1)));
  std::vector<uint8_t> chunk(65535, 'x');
  Status st;
  // Four frames make 262140 bytes, just inside the default window of 262144; the fifth brings
  // 327675 and fails.
  for (int i = 0; i < 5 && st; ++i) st = server->Receive(EncodeFrame(2, kCmdPSH, 1, chunk));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "smux: stream 1 exceeds its window");
}

TEST(SmuxSession, VersionOneInputPausesWhenTheBufferIsFull) {
  auto server = NewSession({.version = 1, .client = false, .max_receive_buffer = 100000});
  ASSERT_TRUE(server->Receive(EncodeFrame(1, kCmdSYN, 1)));
  std::vector<uint8_t> chunk(60000, 'x');
  ASSERT_TRUE(server->Receive(EncodeFrame(1, kCmdPSH, 1, chunk)));
  EXPECT_TRUE(server->WantsInput());
  // Receive still takes this frame although it lifts the total from 60000 to 120000, past the
  // limit of 100000; what changes is WantsInput. Reading 50000 then leaves 70000, and input
  // resumes.
  ASSERT_TRUE(server->Receive(EncodeFrame(1, kCmdPSH, 1, chunk)));
  EXPECT_FALSE(server->WantsInput());
  std::vector<uint8_t> sink(50000);
  server->Read(1, sink);
  EXPECT_TRUE(server->WantsInput());
}

TEST(SmuxSession, FramesSplitAcrossReceiveCalls) {
  auto server = NewSession({.version = 1, .client = false});
  std::vector<uint8_t> wire = EncodeFrame(1, kCmdSYN, 1);
  auto psh = EncodeFrame(1, kCmdPSH, 1, Bytes("split me"));
  wire.insert(wire.end(), psh.begin(), psh.end());
  // One byte per call sends each frame through in_: first its header grows to 8 bytes, then its
  // payload follows.
  for (uint8_t b : wire) ASSERT_TRUE(server->Receive(std::span<const uint8_t>(&b, 1)));
  ASSERT_EQ(server->Accept(), 1u);
  EXPECT_EQ(ReadAll(*server, 1), "split me");
}

TEST(SmuxSession, FramesCutAtAnyTwoPointsReadTheSame) {
  std::vector<uint8_t> wire;
  for (const auto& f : {EncodeFrame(1, kCmdSYN, 1), EncodeFrame(1, kCmdPSH, 1, Bytes("first frame")),
                        EncodeFrame(1, kCmdSYN, 3), EncodeFrame(1, kCmdPSH, 3, Bytes("second")),
                        EncodeFrame(1, kCmdNOP, 0), EncodeFrame(1, kCmdPSH, 1, Bytes(", third")),
                        EncodeFrame(1, kCmdFIN, 3)}) {
    wire.insert(wire.end(), f.begin(), f.end());
  }
  const std::span<const uint8_t> all(wire);
  // The frames come to 80 bytes, and each pair of cuts with a <= b is tried, 3321 in all. Cuts at
  // the ends or at the same place hand Receive an empty span, which has to succeed without effect.
  for (size_t a = 0; a <= wire.size(); ++a) {
    for (size_t b = a; b <= wire.size(); ++b) {
      auto server = NewSession({.version = 1, .client = false});
      ASSERT_TRUE(server->Receive(all.first(a)));
      ASSERT_TRUE(server->Receive(all.subspan(a, b - a)));
      ASSERT_TRUE(server->Receive(all.subspan(b)));
      ASSERT_EQ(server->Accept(), 1u) << a << "," << b;
      ASSERT_EQ(server->Accept(), 3u) << a << "," << b;
      EXPECT_EQ(ReadAll(*server, 1), "first frame, third") << a << "," << b;
      EXPECT_EQ(ReadAll(*server, 3), "second") << a << "," << b;
      EXPECT_TRUE(server->Info(3).peer_fin) << a << "," << b;
    }
  }
  // A bad frame behind a cut one still ends the session.
  auto server = NewSession({.version = 1, .client = false});
  auto tail = EncodeFrame(1, 9, 1);
  // The first 20 bytes hold the SYN of 8 and 12 of the 19 bytes of the first PSH frame. The next 7
  // complete it, so the bad frame follows a finished one within the same call.
  std::vector<uint8_t> bad(wire.begin(), wire.begin() + 20);
  ASSERT_TRUE(server->Receive(bad));
  bad.assign(wire.begin() + 20, wire.begin() + 27);
  bad.insert(bad.end(), tail.begin(), tail.end());
  auto st = server->Receive(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "smux: unknown command 9");
}

TEST(SmuxSession, WritesStopAtTheOutputLimit) {
  auto client = NewSession({.version = 1, .client = true, .max_output = 40000});
  auto id = client->Open();
  ASSERT_TRUE(id);
  std::vector<uint8_t> chunk(100000, 'x');
  // The SYN already takes 8 of the 40000 bytes, so 39992 are accepted, as frames of 32768 and
  // 7224. Their two headers bring the queue to 40016, which leaves no room for the second Write
  // and makes the output larger than n.
  const size_t n = client->Write(*id, chunk);
  EXPECT_LT(n, chunk.size());
  EXPECT_EQ(client->Write(*id, chunk), 0u);
  EXPECT_EQ(client->SharedOutputRoom(), 0u);
  EXPECT_GT(client->TakeOutput().size(), n);
  // Room depends on what is queued, so taking the output restores the full limit.
  EXPECT_EQ(client->SharedOutputRoom(), 40000u);
  EXPECT_GT(client->Write(*id, chunk), 0u);
}

}  // namespace
}  // namespace tarvok::lib::mux::smux
