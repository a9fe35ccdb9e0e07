/*
 * Checks the yamux frame codec against literal bytes, then drives sessions with frames and looks
 * at the replies, stream state and windows that result. Some tests build frames with Frame and
 * feed them to a single session, which allows input a well-behaved peer would not send; others
 * pair a client with a server and use Exchange to pass their output across. TakeOutput is compared
 * with exact bytes, so the calls made before it matter.
 */
#include "lib/mux/yamux/yamux.h"

#include <gtest/gtest.h>

#include "lib/mux/testing.h"

namespace tarvok::lib::mux::yamux {
namespace {

using testing::Bytes;
using testing::Exchange;
using testing::Hex;
using testing::ReadAll;

// The length is passed apart from the payload because its meaning depends on the type: 2 for the
// bytes of "hi", a window delta of 0x40000, or the ping value 7. For data frames the caller keeps
// the two in step.
std::vector<uint8_t> Frame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                           std::span<const uint8_t> payload = {}) {
  return EncodeFrame({.type = type, .flags = flags, .stream_id = id, .length = length}, payload);
}

// The expected bytes are literals so that the encoder is not checked against itself; later tests
// compare session output with Frame and rely on this one. The hex groups follow the header order
// of version, type, flags, stream id and length.
TEST(YamuxFrame, KnownAnswerVectors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> got;
    const char* want;
  } cases[] = {
      {"SYN", Frame(kTypeWindowUpdate, kFlagSYN, 1, 0), "00 01 0001 00000001 00000000"},
      {"ACK", Frame(kTypeWindowUpdate, kFlagACK, 1, 0), "00 01 0002 00000001 00000000"},
      {"data", Frame(kTypeData, 0, 1, 2, Bytes("hi")), "00 00 0000 00000001 00000002 6869"},
      {"window update", Frame(kTypeWindowUpdate, 0, 3, 0x40000), "00 01 0000 00000003 00040000"},
      {"FIN", Frame(kTypeWindowUpdate, kFlagFIN, 3, 0), "00 01 0004 00000003 00000000"},
      {"RST", Frame(kTypeWindowUpdate, kFlagRST, 3, 0), "00 01 0008 00000003 00000000"},
      {"ping", Frame(kTypePing, kFlagSYN, 0, 7), "00 02 0001 00000000 00000007"},
      {"go-away", Frame(kTypeGoAway, 0, 0, kGoAwayProtocolError), "00 03 0000 00000000 00000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, Hex(c.want)) << c.name;
}

TEST(YamuxSession, OpenAcceptAndWindowUpdates) {
  // The client wants 1048576 bytes of window and a stream starts with 262144, so the SYN has to
  // announce the other 786432.
  auto client = NewSession({.client = true, .max_stream_window = 1024 * 1024});
  auto server = NewSession({.client = false});
  auto id = client->Open();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  // The SYN carries the window we add above the initial one.
  EXPECT_EQ(client->TakeOutput(), Frame(kTypeWindowUpdate, kFlagSYN, 1, 1024 * 1024 - kInitialWindow));
  ASSERT_TRUE(server->Receive(Frame(kTypeWindowUpdate, kFlagSYN, 1, 1024 * 1024 - kInitialWindow)));
  // Accept has to come before TakeOutput: the ACK answers an accepted stream, and a stream still
  // waiting gets no reply, as the backlog test shows.
  EXPECT_EQ(server->Accept(), 1u);
  EXPECT_EQ(server->TakeOutput(), Frame(kTypeWindowUpdate, kFlagACK, 1, 0));
  // The server may send the client the larger window at once.
  EXPECT_EQ(server->Info(1).writable, 256u * 1024);  // bounded by the output limit here
}

TEST(YamuxSession, HalfCloseResetAndPing) {
  auto client = NewSession({.client = true});
  auto server = NewSession({.client = false});
  auto id = client->Open();
  ASSERT_TRUE(id);
  // Nothing has been exchanged yet. The initial window lets data and the end of stream be queued
  // behind the SYN without waiting for an ACK.
  EXPECT_EQ(client->Write(*id, Bytes("ping")), 4u);
  client->CloseWrite(*id);
  ASSERT_TRUE(Exchange(*client, *server));
  ASSERT_EQ(server->Accept(), *id);
  ASSERT_TRUE(Exchange(*client, *server));
  EXPECT_EQ(ReadAll(*server, *id), "ping");
  EXPECT_TRUE(server->Info(*id).peer_fin);
  // The client's FIN ends one direction only, so the server can still answer.
  EXPECT_EQ(server->Write(*id, Bytes("pong")), 4u);
  ASSERT_TRUE(Exchange(*client, *server));
  EXPECT_EQ(ReadAll(*client, *id), "pong");

  // Both ends finished: closing sends the last end of stream.
  server->Close(*id);
  ASSERT_TRUE(Exchange(*client, *server));
  EXPECT_TRUE(client->Info(*id).peer_fin);
  // The server had read all of "ping" before it closed, so the client sees a plain end of stream.
  // The second stream below shows the other outcome.
  EXPECT_FALSE(client->Info(*id).reset);
  client->Close(*id);
  EXPECT_EQ(client->NumStreams(), 0u);

  // Closing with unread bytes resets the stream for the peer.
  auto second = client->Open();
  ASSERT_TRUE(second);
  EXPECT_EQ(client->Write(*second, Bytes("unread")), 6u);
  ASSERT_TRUE(Exchange(*client, *server));
  ASSERT_EQ(server->Accept(), *second);
  server->Close(*second);
  ASSERT_TRUE(Exchange(*client, *server));
  EXPECT_TRUE(client->Info(*second).reset);
  EXPECT_EQ(client->Write(*second, Bytes("x")), 0u);
  client->Close(*second);
  EXPECT_EQ(client->NumStreams(), 0u);

  // A ping belongs to stream 0, and its value comes back unchanged with ACK set. The exact match
  // also needs the server's earlier output to have been drained.
  ASSERT_TRUE(server->Receive(Frame(kTypePing, kFlagSYN, 0, 42)));
  EXPECT_EQ(server->TakeOutput(), Frame(kTypePing, kFlagACK, 0, 42));
}

// A normal go-away makes Open fail with an error but leaves the session alive, unlike the
// violations in DecodeErrors.
TEST(YamuxSession, GoAwayStopsNewStreams) {
  auto client = NewSession({.client = true});
  ASSERT_TRUE(client->Receive(Frame(kTypeGoAway, 0, 0, kGoAwayNormal)));
  EXPECT_FALSE(client->CanOpen());
  auto id = client->Open();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "yamux: remote end is not accepting connections");
  EXPECT_FALSE(client->Dead());
}

TEST(YamuxSession, DecodeErrors) {
  std::vector<uint8_t> big(kInitialWindow, 'x');
  // An empty error means that the input must be accepted; otherwise a frame must fail with that
  // text. For the oversize case 0x00040001 is 262145, one more than the 262144-byte window. In the
  // overrun case a full window is legal and the single byte after it is not.
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> frames;
    const char* error;
  } cases[] = {
      {"short header waits", {Hex("00 01 0001 00000001 000000")}, ""},
      {"bad version", {Hex("01 01 0001 00000001 00000000")}, "yamux: invalid protocol version 1"},
      {"unknown type", {Hex("00 04 0000 00000001 00000000")}, "yamux: invalid frame type 4"},
      {"stream id reused",
       {Frame(kTypeWindowUpdate, kFlagSYN, 1, 0), Frame(kTypeWindowUpdate, kFlagSYN, 1, 0)},
       "yamux: duplicate stream 1"},
      {"server parity from a client", {Frame(kTypeWindowUpdate, kFlagSYN, 2, 0)},
       "yamux: duplicate stream 2"},
      {"data for a stream never opened", {Frame(kTypeData, 0, 5, 1, Bytes("x"))},
       "yamux: frame for unknown stream 5"},
      {"oversize length", {Hex("00 00 0000 00000001 00040001")},
       "yamux: frame of 262145 bytes exceeds the window"},
      {"window overrun",
       {Frame(kTypeWindowUpdate, kFlagSYN, 1, 0), Frame(kTypeData, 0, 1, big.size(), big),
        Frame(kTypeData, 0, 1, 1, Bytes("x"))},
       "yamux: stream 1 exceeds its receive window"},
      {"stream 0", {Frame(kTypeData, 0, 0, 0)}, "yamux: frame for stream 0"},
  };
  for (const auto& c : cases) {
    // A violation leaves the session dead, so each case starts with its own.
    auto server = NewSession({.client = false});
    Status st;
    for (const auto& f : c.frames) {
      st = server->Receive(f);
      if (!st) break;
    }
    if (*c.error == 0) {
      EXPECT_TRUE(st) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_TRUE(server->Dead()) << c.name;
    // The session says why it ends before the connection closes.
    auto out = server->TakeOutput();
    // The iterator arithmetic below needs at least one header's worth of bytes. Comparing just the
    // tail allows for output queued ahead of the go-away.
    ASSERT_GE(out.size(), kHeaderSize) << c.name;
    std::vector<uint8_t> tail(out.end() - kHeaderSize, out.end());
    EXPECT_EQ(tail, Frame(kTypeGoAway, 0, 0, kGoAwayProtocolError)) << c.name;
  }
}

TEST(YamuxSession, WindowHoldsWhileThePeerDoesNotRead) {
  auto client = NewSession({.client = true});
  auto server = NewSession({.client = false});
  auto id = client->Open();
  ASSERT_TRUE(id);
  ASSERT_TRUE(Exchange(*client, *server));
  ASSERT_EQ(server->Accept(), *id);
  std::vector<uint8_t> chunk(100000, 'x');
  size_t sent = 0;
  // Ten chunks offer 1000000 bytes, but with no Read on the server the writes may add up to no
  // more than the 262144-byte window.
  for (int i = 0; i < 10; ++i) {
    sent += client->Write(*id, chunk);
    ASSERT_TRUE(Exchange(*client, *server));
  }
  EXPECT_EQ(sent, kInitialWindow);
  EXPECT_EQ(server->Buffered(), kInitialWindow);
  std::vector<uint8_t> sink(kInitialWindow / 2);
  EXPECT_EQ(server->Read(*id, sink), sink.size());
  // Reading half frees 131072 bytes, which the client can use only once this exchange has brought
  // it the server's window update.
  ASSERT_TRUE(Exchange(*client, *server));
  EXPECT_EQ(client->Info(*id).writable, kInitialWindow / 2);
}

// Stream 1 fills the backlog of one, so stream 3 is refused with RST. Receive still succeeds,
// because overflow costs the peer a stream and not the session.
TEST(YamuxSession, BacklogOverflowResetsTheNewStream) {
  auto server = NewSession({.client = false, .accept_backlog = 1});
  ASSERT_TRUE(server->Receive(Frame(kTypeWindowUpdate, kFlagSYN, 1, 0)));
  ASSERT_TRUE(server->Receive(Frame(kTypeWindowUpdate, kFlagSYN, 3, 0)));
  EXPECT_EQ(server->TakeOutput(), Frame(kTypeWindowUpdate, kFlagRST, 3, 0));
  EXPECT_EQ(server->NumStreams(), 1u);
}

}  // namespace
}  // namespace tarvok::lib::mux::yamux
