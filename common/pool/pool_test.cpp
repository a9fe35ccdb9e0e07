/*
 * Checks the pool by buffer address and capacity: storage that Put kept comes back at the same
 * address from a later Get of its class. Tests that depend on what the free lists hold make their
 * own allocator, so they start empty; the misuse, death and concurrency tests go through the
 * process-wide Get and Put. The last two cover the separate byte-buffer pool and the read position
 * inside one buffer.
 */
#include "common/pool/pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace tarvok::common::pool {
namespace {

// The address as a number, which can still be compared once the buffer has been moved away; 0 when
// it has no storage.
uintptr_t Addr(const Bytes& b) { return reinterpret_cast<uintptr_t>(b.data()); }

TEST(PoolAllocator, GetPicksTheSmallestClass) {
  struct Case {
    int64_t size;
    size_t cap;
  };
  // Sizes on and just past the class edges: 64 fits the first class while 65 needs 128, and 65537
  // leaves the classes and gets exactly its own size.
  const std::vector<Case> cases = {
      {0, 0},         {1, 64},        {64, 64},       {65, 128},      {128, 128},
      {129, 256},     {1500, 2048},   {16384, 16384}, {16385, 32768}, {17408, 32768},
      {32769, 65536}, {65536, 65536}, {65537, 65537}, {200000, 200000},
  };
  auto alloc = NewAllocator();
  for (const auto& c : cases) {
    Bytes b = alloc->Get(c.size);
    EXPECT_EQ(b.size(), size_t(c.size)) << c.size;
    EXPECT_EQ(b.capacity(), c.cap) << c.size;
    if (c.size == 0) {
      EXPECT_EQ(b.data(), nullptr);
    } else {
      // New storage is zero-filled over the whole capacity.
      std::vector<std::byte> zeros(b.capacity());
      EXPECT_EQ(std::memcmp(b.data(), zeros.data(), zeros.size()), 0) << c.size;
    }
    // A later case of the same class may get this storage (1, then 64). The zero check still holds
    // then, because no case writes to its buffer.
    EXPECT_TRUE(alloc->Put(std::move(b))) << c.size;
  }
}

TEST(PoolAllocator, PutKeepsClassSizesAndReusesThemUncleared) {
  auto alloc = NewAllocator();
  Bytes b = alloc->Get(4096);
  std::memset(b.data(), 0x5a, b.size());
  uintptr_t where = Addr(b);
  ASSERT_TRUE(alloc->Put(std::move(b)));
  EXPECT_EQ(b.capacity(), 0u);  // given away

  Bytes again = alloc->Get(4000);
  EXPECT_EQ(Addr(again), where);
  EXPECT_EQ(again.size(), 4000u);
  EXPECT_EQ(again.capacity(), 4096u);
  EXPECT_EQ(again.data()[0], std::byte{0x5a});
  // Past the length of 4000 but within the capacity, so the whole 4096 bytes came back as they
  // were filled.
  EXPECT_EQ(again.data()[4095], std::byte{0x5a});

  // A shortened buffer goes back at its full capacity.
  again.Resize(10);
  ASSERT_TRUE(alloc->Put(std::move(again)));
  // 2049 is the smallest size that needs the 4096 class, so this finds the buffer only if Put
  // filed it by capacity and not by its length of 10.
  Bytes third = alloc->Get(2049);
  EXPECT_EQ(Addr(third), where);
  EXPECT_EQ(third.capacity(), 4096u);

  // Buffers that did not come from Get are accepted into their class.
  Bytes foreign = Bytes::Make(0, 256);
  uintptr_t foreign_at = Addr(foreign);
  ASSERT_TRUE(alloc->Put(std::move(foreign)));
  EXPECT_EQ(Addr(alloc->Get(200)), foreign_at);
}

TEST(PoolAllocator, PutJudgesByCapacity) {
  struct Case {
    size_t len, cap;
    bool refused;
  };
  const std::vector<Case> cases = {
      {96, 96, true},        // not a power of two
      {0, 100000, false},    // above the classes: ignored, power of two or not
      {32, 32, false},       // power of two below the classes: dropped
      {1, 1, false},
      {0, 0, false},
      {65537, 65537, false},  // above the classes: dropped
      {0, 131072, false},
  };
  auto alloc = NewAllocator();
  for (const auto& c : cases) {
    Bytes b = Bytes::Make(c.len, c.cap);
    // Read before the move below, which leaves b without storage.
    uintptr_t where = Addr(b);
    Status st = alloc->Put(std::move(b));
    if (c.refused) {
      ASSERT_FALSE(st) << c.cap;
      EXPECT_EQ(st.error().Message(), "allocator Put() incorrect buffer size");
    } else {
      EXPECT_TRUE(st) << c.cap;
    }
    // Nothing of these joins a class: the smallest class stays empty.
    if (where != 0) {
      EXPECT_NE(Addr(alloc->Get(1)), where) << c.cap;
    }
  }
  // Each refusal is a new error value.
  Status a = alloc->Put(Bytes::Make(0, 96));
  Status b = alloc->Put(Bytes::Make(0, 96));
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_FALSE(a.error() == b.error());
}

TEST(PoolAllocator, SubViewsAreJudgedByWhatIsLeft) {
  auto alloc = NewAllocator();
  Bytes b = alloc->Get(128);
  b.Advance(32);
  EXPECT_EQ(b.size(), 96u);
  EXPECT_EQ(b.capacity(), 96u);
  Status st = alloc->Put(std::move(b));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "allocator Put() incorrect buffer size");

  // A view whose capacity is still a class size is accepted.
  Bytes half = alloc->Get(128);
  // 128 - 64 leaves 64 bytes up to the allocation's end, a class size, whereas the 96 left above
  // is no power of two.
  half.Advance(64);
  EXPECT_EQ(half.capacity(), 64u);
  EXPECT_TRUE(alloc->Put(std::move(half)));
  Bytes next = alloc->Get(64);
  EXPECT_EQ(next.capacity(), 64u);
  EXPECT_EQ(next.size(), 64u);
}

TEST(PoolAllocator, MisuseOfBytesIsRefused) {
  EXPECT_THROW(Bytes::Make(65, 64), std::out_of_range);
  Bytes b = Get(100);
  EXPECT_NO_THROW(b.Resize(128));
  EXPECT_THROW(b.Resize(129), std::out_of_range);
  b.Resize(10);
  // Advance is bound by the length, now 10, even though the capacity is 128.
  EXPECT_THROW(b.Advance(11), std::out_of_range);
  // Succeeds only because the refused calls changed nothing: a capacity cut by 11 to 117 would be
  // no class size.
  EXPECT_TRUE(Put(std::move(b)));
}

TEST(PoolAllocatorDeathTest, NegativeSizeStopsTheProcess) {
  // The statement runs in a child process and the pattern is a regular expression matched against
  // its stderr, hence the escaped dot.
  EXPECT_DEATH(Get(-1), "alloc\\.Get: len out of range");
}

TEST(PoolAllocator, ConcurrentUseNeverSharesABuffer) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> clashes{0};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread fills its buffers with its own number, 1 to 4, and checks them only once it
    // holds eight, so a buffer handed to two threads at once shows a foreign byte.
    threads.emplace_back([t, &clashes] {
      std::vector<Bytes> held;
      for (int i = 0; i < kRounds; ++i) {
        Bytes b = Get(1 + (i * 37) % 3000);
        std::memset(b.data(), t + 1, b.size());
        held.push_back(std::move(b));
        if (held.size() == 8) {
          for (auto& h : held) {
            for (size_t j = 0; j < h.size(); ++j) {
              if (h.data()[j] != std::byte(t + 1)) {
                clashes++;
                break;
              }
            }
            if (!Put(std::move(h))) clashes++;
          }
          // The moved-from entries still count in size(); without this it would grow past 8 and
          // the check would never run again.
          held.clear();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
}

TEST(PoolByteBuffer, PutKeepsStorage) {
  ByteBuffer b = GetBuffer();
  EXPECT_EQ(b.Len(), 0u);
  std::vector<std::byte> big(10 * 1024, std::byte{7});
  b.Write(big);
  EXPECT_EQ(b.Len(), big.size());
  size_t cap = b.Cap();
  PutBuffer(std::move(b));

  ByteBuffer again = GetBuffer();
  EXPECT_EQ(again.Len(), 0u);
  // Equal capacity stands for the same storage: a fresh ByteBuffer would not have the room grown
  // for 10 KiB.
  EXPECT_EQ(again.Cap(), cap);
  PutBuffer(std::move(again));
}

TEST(PoolByteBuffer, AppendAndReadFromTheFront) {
  ByteBuffer b;
  b.WriteString("GET / ");
  b.WriteByte('H');
  b.WriteString("TTP/1.1");
  EXPECT_EQ(b.String(), "GET / HTTP/1.1");
  auto head = b.Next(4);
  EXPECT_EQ(head.size(), 4u);
  EXPECT_EQ(b.String(), "/ HTTP/1.1");
  std::byte two[2];
  EXPECT_EQ(b.Read(two), 2u);
  EXPECT_EQ(char(two[0]), '/');
  // "HTTP/1.1" is unread here, and Truncate counts from the read position, so 4 keeps "HTTP" and 5
  // is then out of range.
  b.Truncate(4);
  EXPECT_EQ(b.String(), "HTTP");
  EXPECT_THROW(b.Truncate(5), std::out_of_range);
  EXPECT_EQ(b.Next(100).size(), 4u);
  EXPECT_EQ(b.Len(), 0u);
  std::byte none[1];
  EXPECT_EQ(b.Read(none), 0u);
  // Fully read: the next write starts over at the front of the storage.
  size_t cap = b.Cap();
  b.WriteString("x");
  EXPECT_EQ(b.String(), "x");
  EXPECT_EQ(b.Cap(), cap);
}

}  // namespace
}  // namespace tarvok::common::pool
