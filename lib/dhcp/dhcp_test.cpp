/*
 * Checks the discover that BuildDiscover encodes, both byte by byte and through Parse, then runs
 * DiscoverCodec over a table of received datagrams. Reply lays out the server's side by hand, so
 * the parsing is tested on bytes the library did not write. Each table row gets a fresh codec for
 * transaction 7 and is driven as a caller's receive loop would: flush the discover, copy a
 * datagram into Buffer, Commit its length, stop once Finished.
 */
#include "lib/dhcp/dhcp.h"

#include <gtest/gtest.h>

namespace tarvok::lib::dhcp {
namespace {

const std::vector<uint8_t> kHw = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};

// A server's reply: BOOTREPLY for xid with the given options (code, data)
// in order, then the end option.
std::vector<uint8_t> Reply(uint32_t xid, std::vector<std::pair<uint8_t, std::vector<uint8_t>>> options) {
  // The fixed BOOTP header is 236 bytes; the fields not set below stay zero, and the options have
  // to start right behind it.
  std::vector<uint8_t> w(236, 0);
  w[0] = 2;
  w[1] = 1;
  w[2] = 6;
  // The transaction id goes out big-endian: xid 7 becomes 0, 0, 0, 7.
  w[4] = uint8_t(xid >> 24);
  w[5] = uint8_t(xid >> 16);
  w[6] = uint8_t(xid >> 8);
  w[7] = uint8_t(xid);
  w[16] = 192, w[17] = 0, w[18] = 2, w[19] = 50;  // yiaddr
  for (size_t i = 0; i < kHw.size(); ++i) w[28 + i] = kHw[i];
  for (uint8_t b : {99, 130, 83, 99}) w.push_back(b);
  for (auto& [code, data] : options) {
    // Repeated codes are written as given, not merged, which is what lets the split option row
    // send option 6 twice.
    w.push_back(code);
    w.push_back(uint8_t(data.size()));
    w.insert(w.end(), data.begin(), data.end());
  }
  w.push_back(255);
  return w;
}

TEST(Dhcp, DiscoverAsksForNameServersOnBroadcast) {
  auto w = BuildDiscover(kHw, 0xdeadbeef);
  ASSERT_EQ(w.size(), 300u);
  EXPECT_EQ(w[0], 1);  // request
  EXPECT_EQ(w[1], 1);  // Ethernet
  EXPECT_EQ(w[2], 6);
  EXPECT_EQ((std::vector<uint8_t>{w[4], w[5], w[6], w[7]}), (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
  // The flags word is at offsets 10 and 11, big-endian, so its top bit shows up in the first of
  // them.
  EXPECT_EQ(w[10], 0x80);  // broadcast flag
  EXPECT_EQ(std::vector<uint8_t>(w.begin() + 28, w.begin() + 34), kHw);
  auto m = Parse(w);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->MessageType(), kDiscover);
  EXPECT_EQ(m->xid, 0xdeadbeefu);
  const auto& asked = m->options.at(kOptionParameterRequest);
  EXPECT_NE(std::find(asked.begin(), asked.end(), kOptionDNS), asked.end());
}

TEST(Dhcp, TheCodecTakesTheFirstOfferForItsTransaction) {
  const std::vector<uint8_t> type_offer = {kOffer};
  const std::vector<uint8_t> two_servers = {192, 0, 2, 53, 198, 51, 100, 53};
  auto whole = Reply(7, {{53, type_offer}, {6, {192, 0, 2, 3}}});
  // Takes off the end option and two address bytes: option 6 still announces 4 bytes but only 2
  // follow.
  const std::vector<uint8_t> cut(whole.begin(), whole.end() - 3);  // options without end
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> datagrams;
    bool finished;
    std::optional<std::vector<std::string>> servers;
  };
  const Case cases[] = {
      {"offer with option 6", {Reply(7, {{53, type_offer}, {6, two_servers}})}, true,
       std::vector<std::string>{"192.0.2.53", "198.51.100.53"}},
      {"offer without option 6", {Reply(7, {{53, type_offer}, {3, {192, 0, 2, 1}}})}, true, std::nullopt},
      // Option 6 in two pieces is one option; a trailing partial address is dropped.
      {"split option", {Reply(7, {{53, type_offer}, {6, {192, 0, 2, 53}}, {6, {192, 0, 2, 54, 9}}})}, true,
       std::vector<std::string>{"192.0.2.53", "192.0.2.54"}},
      {"empty option 6", {Reply(7, {{53, type_offer}, {6, {}}})}, true, std::vector<std::string>{}},
      // Skipped: another transaction, an ACK, garbage, a message cut short;
      // then the right one.
      {"skips",
       {Reply(8, {{53, type_offer}, {6, {192, 0, 2, 1}}}), Reply(7, {{53, {5}}, {6, {192, 0, 2, 2}}}),
        {1, 2, 3}, cut,
        Reply(7, {{53, type_offer}, {6, {192, 0, 2, 4}}})},
       true, std::vector<std::string>{"192.0.2.4"}},
      {"only strangers", {Reply(9, {{53, type_offer}, {6, {192, 0, 2, 1}}})}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoverCodec codec(kHw, 7);
    ASSERT_EQ(codec.Output().size(), 300u);
    codec.Flushed();
    EXPECT_TRUE(codec.Output().empty());
    for (const auto& d : c.datagrams) {
      // The loop stops here because a finished codec gives out an empty Buffer, which the size
      // check below would reject.
      if (codec.Finished()) break;
      auto buf = codec.Buffer();
      ASSERT_EQ(buf.size(), kMaxMessageSize);
      ASSERT_LE(d.size(), buf.size());
      std::copy(d.begin(), d.end(), buf.begin());
      codec.Commit(d.size());
    }
    EXPECT_EQ(codec.Finished(), c.finished);
    if (!c.finished) continue;
    EXPECT_TRUE(codec.Buffer().empty());
    // Tells an offer without option 6 (nullopt) from one whose option 6 is empty (an empty list).
    ASSERT_EQ(codec.Servers().has_value(), c.servers.has_value());
    if (!c.servers) continue;
    std::vector<std::string> got;
    for (const auto& a : *codec.Servers()) got.push_back(a.String());
    EXPECT_EQ(got, *c.servers);
  }
}

}  // namespace
}  // namespace tarvok::lib::dhcp
