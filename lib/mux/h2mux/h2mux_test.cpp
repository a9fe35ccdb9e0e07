/*
 * Drives a client and a server session against each other in memory, with no sockets: what one
 * side's TakeOutput yields is fed to the other's Receive, mostly through Exchange. The cases cover
 * the opening bytes, a request and response with half-close, a reader that stalls, and input that
 * is not HTTP/2. Nothing reaches the peer until an exchange runs, so checks on the far side follow
 * one.
 */
#include "lib/mux/h2mux/h2mux.h"

#include <gtest/gtest.h>

#include "lib/mux/testing.h"

namespace tarvok::lib::mux::h2mux {
namespace {

using testing::Bytes;
using testing::Exchange;
using testing::ReadAll;

struct Pair {
  std::unique_ptr<Session> client = *NewSession({.client = true, .settings = {}});
  std::unique_ptr<Session> server = *NewSession({.client = false, .settings = {}});
};

TEST(H2Mux, ClientStartsWithTheHttp2Preface) {
  Pair p;
  auto out = p.client->TakeOutput();
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  ASSERT_GE(out.size(), preface.size());
  EXPECT_EQ(std::string(out.begin(), out.begin() + preface.size()), preface);
  ASSERT_TRUE(p.server->Receive(out));
}

TEST(H2Mux, StreamsCarryBytesBothWaysWithHalfClose) {
  Pair p;
  auto id = p.client->Open();
  ASSERT_TRUE(id);
  EXPECT_EQ(p.client->Write(*id, Bytes("request")), 7u);
  // Ends only the client's direction, so the server can still answer after it sees peer_fin.
  p.client->CloseWrite(*id);
  ASSERT_TRUE(Exchange(*p.client, *p.server));
  auto accepted = p.server->Accept();
  ASSERT_EQ(accepted, *id);
  ASSERT_TRUE(Exchange(*p.client, *p.server));
  EXPECT_EQ(ReadAll(*p.server, *id), "request");
  EXPECT_TRUE(p.server->Info(*id).peer_fin);
  EXPECT_EQ(p.server->Write(*id, Bytes("response")), 8u);
  p.server->CloseWrite(*id);
  ASSERT_TRUE(Exchange(*p.client, *p.server));
  p.client->TakeChanged();
  EXPECT_EQ(ReadAll(*p.client, *id), "response");
  EXPECT_TRUE(p.client->Info(*id).peer_fin);
  EXPECT_FALSE(p.client->Info(*id).reset);
  p.client->Close(*id);
  p.server->Close(*id);
  ASSERT_TRUE(Exchange(*p.client, *p.server));
  EXPECT_EQ(p.client->NumStreams(), 0u);
  EXPECT_EQ(p.server->NumStreams(), 0u);
  EXPECT_FALSE(p.server->Open());
}

TEST(H2Mux, WindowHoldsWhileThePeerDoesNotRead) {
  Pair p;
  auto id = p.client->Open();
  ASSERT_TRUE(id);
  ASSERT_TRUE(Exchange(*p.client, *p.server));
  ASSERT_TRUE(p.server->Accept());
  std::vector<uint8_t> chunk(100000, 'x');
  // Offers 2,000,000 bytes, more than the 1,048,576 of the window plus the 262,144 of the default
  // send queue, so both must fill.
  for (int i = 0; i < 20; ++i) {
    p.client->Write(*id, chunk);
    ASSERT_TRUE(Exchange(*p.client, *p.server));
  }
  // The stream window holds; the rest waits in the client's bounded queue.
  EXPECT_EQ(p.server->Buffered(), size_t(1) << 20);
  EXPECT_EQ(p.client->Info(*id).writable, 0u);
  std::vector<uint8_t> sink(600000);
  EXPECT_EQ(p.server->Read(*id, sink), sink.size());
  ASSERT_TRUE(Exchange(*p.client, *p.server));
  // Reading alone would leave 448,576 bytes; more than that shows the freed window let queued data
  // through.
  EXPECT_GT(p.server->Buffered(), (size_t(1) << 20) - sink.size());
}

TEST(H2Mux, GarbageEndsTheSession) {
  Pair p;
  std::vector<uint8_t> junk(64, 'x');
  EXPECT_FALSE(p.server->Receive(junk));
  EXPECT_TRUE(p.server->Dead());
}

}  // namespace
}  // namespace tarvok::lib::mux::h2mux
