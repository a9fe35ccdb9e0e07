#include "common/buf/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace tarvok::common::buf {
namespace {

std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s)); }
std::string S(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
void Fill(std::span<std::byte> dst, std::string_view s) {
  ASSERT_EQ(dst.size(), s.size());
  std::memcpy(dst.data(), s.data(), s.size());
}

TEST(Buffer, HeadersAndTrailersWrapThePayloadInPlace) {
  auto alloc = pool::NewAllocator();
  Buffer b = Buffer::New(1500, *alloc);
  EXPECT_EQ(b.Cap(), 2048u);
  b.ReserveHeader(64);
  b.ReserveTrailer(16);
  EXPECT_EQ(b.Headroom(), 64u);
  EXPECT_EQ(b.FreeLen(), 2048u - 64 - 16);
  EXPECT_EQ(b.TrailerRoom(), 2048u - 64);

  // A read lands in the free space and is committed with Extend.
  auto room = b.FreeBytes();
  std::memcpy(room.data(), "payload", 7);
  const std::byte* payload_at = room.data();
  b.Extend(7);
  EXPECT_EQ(S(b.Bytes()), "payload");

  // Outer layers prepend their headers; inner first.
  Fill(b.ExtendHeader(3), "L2:");
  Fill(b.ExtendHeader(3), "L1:");
  Fill(b.ExtendTrailer(4), ":TAG");
  EXPECT_EQ(S(b.Bytes()), "L1:L2:payload:TAG");
  EXPECT_EQ(b.Bytes().data() + 6, payload_at);  // nothing was copied
  EXPECT_EQ(b.Headroom(), 58u);
  EXPECT_EQ(b.Len(), 17u);
  // The trailer follows the data directly; the reserve only kept it room.
  EXPECT_EQ(b.FreeLen(), 2048u - 64 - 16 - 7 - 4);
  EXPECT_EQ(b.TrailerRoom(), 2048u - 64 - 7 - 4);

  // A decoder strips them again.
  b.Advance(6);
  b.Truncate(7);
  EXPECT_EQ(S(b.Bytes()), "payload");
  EXPECT_EQ(b.Headroom(), 64u);
  // What Advance dropped is headroom again.
  Fill(b.ExtendHeader(6), "L1:L2:");
  EXPECT_EQ(S(b.Bytes()), "L1:L2:payload");
}

TEST(Buffer, OutOfBoundsRequestsAreRefusedAndChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(Buffer&)> op;
  };
  // Each case starts from: capacity 64, 8 bytes headroom, "abcd", 4 reserved.
  const std::vector<Case> cases = {
      {"ExtendHeader", [](Buffer& b) { b.ExtendHeader(9); }},
      {"Extend", [](Buffer& b) { b.Extend(64 - 8 - 4 - 4 + 1); }},
      {"ExtendTrailer", [](Buffer& b) { b.ExtendTrailer(64 - 8 - 4 + 1); }},
      {"ReserveTrailer", [](Buffer& b) { b.ReserveTrailer(64 - 8 - 4 - 4 + 1); }},
      {"ReserveHeader", [](Buffer& b) { b.ReserveHeader(1); }},  // not empty
      {"Advance", [](Buffer& b) { b.Advance(5); }},
      {"Truncate", [](Buffer& b) { b.Truncate(5); }},
  };
  for (const auto& c : cases) {
    Buffer b = Buffer::New(64);
    b.ReserveHeader(8);
    b.ReserveTrailer(4);
    ASSERT_TRUE(b.Write(B("abcd")));
    try {
      c.op(b);
      ADD_FAILURE() << c.name << " did not throw";
    } catch (const std::out_of_range& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
    EXPECT_EQ(S(b.Bytes()), "abcd") << c.name;
    EXPECT_EQ(b.Headroom(), 8u) << c.name;
    EXPECT_EQ(b.FreeLen(), 48u) << c.name;
    EXPECT_EQ(b.TrailerRoom(), 52u) << c.name;
  }

  // Exactly at the bounds is fine.
  Buffer b = Buffer::New(64);
  b.ReserveHeader(8);
  b.ExtendHeader(8);
  b.Extend(b.FreeLen());
  EXPECT_EQ(b.Len(), 64u);
  EXPECT_EQ(b.FreeLen(), 0u);
  EXPECT_NO_THROW(b.Extend(0));
  EXPECT_NO_THROW(b.ExtendTrailer(0));
  EXPECT_THROW(b.ExtendTrailer(1), std::out_of_range);
  b.Advance(64);
  EXPECT_TRUE(b.IsEmpty());

  // A buffer without storage has no room at all.
  Buffer none;
  EXPECT_EQ(none.Cap(), 0u);
  EXPECT_TRUE(none.Bytes().empty());
  EXPECT_NO_THROW(none.Extend(0));
  EXPECT_THROW(none.Extend(1), std::out_of_range);
  EXPECT_THROW(none.ExtendHeader(1), std::out_of_range);
}

TEST(Buffer, WriteIsAllOrNothing) {
  Buffer b = Buffer::New(64);
  b.ReserveTrailer(60);
  ASSERT_TRUE(b.Write(B("abc")));
  auto st = b.Write(B("de"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), lib::runtime::ErrShortBuffer()));
  EXPECT_EQ(S(b.Bytes()), "abc");
  EXPECT_TRUE(b.Write(B("d")));
  EXPECT_TRUE(b.Write({}));
  EXPECT_EQ(S(b.Bytes()), "abcd");
  // Free space used up: the trailer still fits in the reserve.
  EXPECT_EQ(b.FreeLen(), 0u);
  EXPECT_EQ(b.ExtendTrailer(60).size(), 60u);
  EXPECT_EQ(b.Len(), 64u);
  EXPECT_EQ(b.TrailerRoom(), 0u);
}

TEST(Buffer, ResetDropsReservations) {
  Buffer b = Buffer::New(128);
  b.ReserveHeader(10);
  b.ReserveTrailer(10);
  b.Extend(5);
  b.Reset();
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Headroom(), 0u);
  EXPECT_EQ(b.FreeLen(), 128u);
  EXPECT_EQ(b.Cap(), 128u);
}

TEST(Buffer, StorageGoesBackToItsAllocator) {
  auto alloc = pool::NewAllocator();
  const std::byte* first = nullptr;
  {
    Buffer b = Buffer::New(1000, *alloc);
    first = b.FreeBytes().data();
  }  // destructor gives it back
  Buffer b = Buffer::New(600, *alloc);
  EXPECT_EQ(b.FreeBytes().data(), first);
  EXPECT_EQ(b.Cap(), 1024u);

  // Moving hands the storage over; the source is left without any.
  Buffer moved = std::move(b);
  EXPECT_EQ(b.Cap(), 0u);
  EXPECT_EQ(moved.FreeBytes().data(), first);

  // Assigning over a buffer releases what it held.
  Buffer other = Buffer::New(1024, *alloc);
  const std::byte* second = other.FreeBytes().data();
  other = Buffer::New(64, *alloc);
  EXPECT_EQ(Buffer::New(1024, *alloc).FreeBytes().data(), second);

  moved.Release();
  EXPECT_EQ(moved.Cap(), 0u);
  moved.Release();  // idempotent
  EXPECT_EQ(Buffer::New(1024, *alloc).FreeBytes().data(), first);

  // Larger than every class: its own storage, dropped on release.
  Buffer big = Buffer::New(100000, *alloc);
  EXPECT_EQ(big.Cap(), 100000u);
}

TEST(Buffer, MultiBuffer) {
  MultiBuffer list;
  for (std::string_view part : {"hello", ", ", "world"}) {
    Buffer b = Buffer::New(64);
    ASSERT_TRUE(b.Write(B(part)));
    list.push_back(std::move(b));
  }
  list.push_back(Buffer());
  EXPECT_EQ(TotalLen(list), 12u);
  std::string out(12, '?');
  EXPECT_EQ(CopyTo(list, std::as_writable_bytes(std::span(out))), 12u);
  EXPECT_EQ(out, "hello, world");
  std::string small(7, '?');
  EXPECT_EQ(CopyTo(list, std::as_writable_bytes(std::span(small))), 7u);
  EXPECT_EQ(small, "hello, ");
}

}  // namespace
}  // namespace tarvok::common::buf
