/*
 * Checks Decode and AppendHeader against fixed byte strings: valid headers must decode to the
 * expected address and encode back to the same bytes, and broken ones must give the exact error
 * text.
 */
#include "transport/packetaddr/packetaddr.h"

#include <gtest/gtest.h>

namespace tarvok::transport::packetaddr {
namespace {

using common::net::Address;

// Takes ints so that numbers and characters such as 'x' can be mixed in one list.
std::vector<std::byte> Bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}

TEST(PacketAddr, HeaderTable) {
  struct Case {
    std::vector<std::byte> bytes;
    std::string address;  // empty: the error below
    std::string error;
  };
  const Case cases[] = {
      {Bytes({1, 127, 0, 0, 1, 0, 53, 'x'}), "127.0.0.1:53", ""},
      {Bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187}), "[::1]:443", ""},
      {Bytes({1, 127, 0, 0, 1, 0}), "", "packet address: short datagram"},
      {Bytes({}), "", "packet address: short datagram"},
      {Bytes({3, 1, 'a', 0, 80}), "", "packet address: bad family"},
  };
  for (const auto& c : cases) {
    auto d = Decode(c.bytes);
    if (c.address.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->address.String(), c.address);
    std::vector<std::byte> again;
    ASSERT_TRUE(AppendHeader(again, d->address));
    // Only the header is compared: in the first case 7 of the 8 bytes, leaving out the payload
    // 'x'.
    EXPECT_EQ(again, std::vector<std::byte>(c.bytes.begin(), c.bytes.begin() + d->header_size));
  }
  std::vector<std::byte> out;
  // The refused domain must leave out empty; the mapped address below is appended to the same
  // vector and compared whole.
  EXPECT_FALSE(AppendHeader(out, Address::Domain("udp", "example.com", 53)));
  EXPECT_TRUE(out.empty());
  // Mapped IPv4 goes out as IPv4.
  ASSERT_TRUE(AppendHeader(out, Address::IP("udp", "::ffff:10.0.0.1", 7)));
  EXPECT_EQ(out, Bytes({1, 10, 0, 0, 1, 0, 7}));
}

}  // namespace
}  // namespace tarvok::transport::packetaddr
