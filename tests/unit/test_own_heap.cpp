/*
 * Checks the process's own allocator: how request sizes map to size classes, alignment and usable
 * size for small, large and explicitly aligned blocks, reuse of a released block, refusal of
 * impossible sizes and of pointers it did not hand out, zeroing and reallocation, and use from
 * many threads at once. Allocation goes through own_allocate, own_allocate_aligned,
 * own_allocate_zeroed or own_reallocate. Any block obtained this way is given back with
 * own_release. own_usable_size reports how much of a block may be written, and 0 for pointers the
 * heap does not own.
 */
#include "platform/own_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace korvane::platform;

// Pointer as an integer, so that alignment can be tested with %.
uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(OwnHeapClasses, EveryGrossSizeFitsItsClassAndTheClassBelowIsTooSmall) {
  size_t last_class = 0;
  // Every gross size from 1 byte up to the largest class is tried, so no size falls into a gap
  // between classes.
  for (size_t gross = 1; gross <= OWN_HEAP_LARGEST_CLASS; ++gross) {
    size_t size_class = own_heap_class_of(gross);
    ASSERT_GE(own_heap_class_size(size_class), gross) << gross;
    if (size_class > 0) {
      // The class just below must be too small, so each size gets the tightest class that fits it.
      ASSERT_LT(own_heap_class_size(size_class - 1), gross) << gross;
    }
    // Class sizes are multiples of the heap alignment, so the next block in a run stays aligned.
    ASSERT_EQ(own_heap_class_size(size_class) % OWN_HEAP_ALIGNMENT, 0u);
    // Class numbers never go down as sizes grow, so classes are ordered by size.
    ASSERT_GE(size_class, last_class);
    last_class = size_class;
  }
  // The last class reached by the loop is exactly the largest class size, with no class beyond it.
  EXPECT_EQ(own_heap_class_size(last_class), OWN_HEAP_LARGEST_CLASS);
  // A quarter of a power of two at most is wasted above 128 bytes.
  EXPECT_EQ(own_heap_class_size(own_heap_class_of(129)), 160u);
  // Worked: 1025 is just over 1024, and 1024 + 1024 / 4 = 1280, as 128 + 128 / 4 = 160 for 129.
  EXPECT_EQ(own_heap_class_size(own_heap_class_of(1025)), 1280u);
}

TEST(OwnHeap, BlocksOfEverySizeAreAlignedUsableAndDisjoint) {
  // Size 0 must still give a non-null block that can be released. The larger entries reach past
  // the size-class table.
  const size_t sizes[] = {0,       1,
                          15,      16,
                          17,      100,
                          112,     113,
                          1000,    4096,
                          65536,   262128,
                          262129,  OWN_HEAP_LARGEST_CLASS,
                          1 << 20, (1 << 20) + 1,
                          5 << 20};
  std::vector<std::pair<char*, size_t>> blocks;
  for (size_t size : sizes) {
    auto* p = static_cast<char*>(own_allocate(size));
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(address(p) % OWN_HEAP_ALIGNMENT, 0u) << size;
    EXPECT_GE(own_usable_size(p), size) << size;
    // Each block is filled with the low byte of its size. If two blocks overlapped, the later fill
    // would show up as a wrong byte in the earlier block.
    std::memset(p, int(size & 0xFF), size);
    blocks.emplace_back(p, size);
  }
  // Contents are checked only after all blocks are live, so this loop also proves the blocks are
  // disjoint. Every 97th byte is sampled, and a size-0 block checks nothing.
  for (auto [p, size] : blocks) {
    for (size_t i = 0; i < size; i += 97) ASSERT_EQ(p[i], char(size & 0xFF)) << size;
    own_release(p);
  }
}

TEST(OwnHeap, AlignedBlocksMeetTheirAlignment) {
  // The alignments run from 1 to 1 << 21, and each is paired with sizes small enough for a class
  // and large enough for a mapping of their own.
  for (size_t alignment : {1, 8, 16, 32, 64, 4096, 65536, 1 << 21}) {
    for (size_t size : {1, 100, 5000, 300000}) {
      void* p = own_allocate_aligned(alignment, size);
      ASSERT_NE(p, nullptr) << alignment << " " << size;
      EXPECT_EQ(address(p) % alignment, 0u) << alignment << " " << size;
      // Even a weaker alignment, such as 1 or 8, still yields a block aligned to the heap's own
      // alignment.
      EXPECT_EQ(address(p) % OWN_HEAP_ALIGNMENT, 0u);
      EXPECT_GE(own_usable_size(p), size);
      std::memset(p, 1, size);
      own_release(p);
    }
  }
  // 24 and 0 are not powers of two, so both requests are refused with nullptr rather than rounded.
  EXPECT_EQ(own_allocate_aligned(24, 10), nullptr);
  EXPECT_EQ(own_allocate_aligned(0, 10), nullptr);
}

TEST(OwnHeap, ReleasedBlockIsReusedAndASecondReleaseIsIgnored) {
  void* first = own_allocate(200);
  own_release(first);
  void* again = own_allocate(190);  // the same class
  // The block released last is the one handed out next, so the test can compare pointers directly.
  EXPECT_EQ(again, first);
  own_release(again);
  own_release(again);  // the header is gone: nothing happens
  void* a = own_allocate(200);
  void* b = own_allocate(200);
  // Two live blocks never share an address.
  EXPECT_NE(a, b);
  own_release(a);
  own_release(b);
}

TEST(OwnHeap, ImpossibleSizesFailAndForeignOrNullPointersAreLeftAlone) {
  // A size near SIZE_MAX must fail with nullptr. Adding a header or rounding up must not wrap
  // around to a small request.
  EXPECT_EQ(own_allocate(SIZE_MAX), nullptr);
  EXPECT_EQ(own_allocate(SIZE_MAX - 20), nullptr);
  EXPECT_EQ(own_allocate_aligned(64, SIZE_MAX - 70), nullptr);
  // 3 × (SIZE_MAX / 2) overflows size_t, so the count times size product has to be caught before
  // allocating.
  EXPECT_EQ(own_allocate_zeroed(SIZE_MAX / 2, 3), nullptr);
  own_release(nullptr);
  EXPECT_EQ(own_usable_size(nullptr), 0u);
  // This buffer lives in static storage and is not from the heap. The interior pointer at +32 is
  // 16-byte aligned, like a real block, yet the heap must neither release it nor report a size for
  // it.
  alignas(16) static char foreign[64] = {};
  own_release(foreign + 32);
  EXPECT_EQ(own_usable_size(foreign + 32), 0u);
}

TEST(OwnHeap, ZeroedAndReallocatedBlocksKeepTheirContents) {
  // A 300-byte block is dirtied and released first, so the zeroed request of 30 × 10 = 300 bytes
  // can land on recycled memory. The zeroing must clear it even then.
  auto* dirty = static_cast<char*>(own_allocate(300));
  std::memset(dirty, 0x5A, 300);
  own_release(dirty);
  auto* zeroed = static_cast<unsigned char*>(own_allocate_zeroed(30, 10));
  ASSERT_NE(zeroed, nullptr);
  for (size_t i = 0; i < 300; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  own_release(zeroed);

  // Reallocating nullptr acts as a plain allocation.
  auto* text = static_cast<char*>(own_reallocate(nullptr, 10));
  // The 10 bytes are the 9 visible characters plus the terminator, so the string compares below
  // stay within the block.
  std::memcpy(text, "korvane!!", 10);
  text = static_cast<char*>(own_reallocate(text, 500000));  // into a mapping of its own
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "korvane!!");
  // Shrinking keeps the first 20 bytes, terminator included.
  text = static_cast<char*>(own_reallocate(text, 20));
  EXPECT_STREQ(text, "korvane!!");
  own_release(text);
}

// Many threads allocating, writing and releasing blocks of mixed sizes, some
// released by another thread than their own: no block is handed out twice.
TEST(OwnHeap, ThreadsShareTheHeapWithoutHandingABlockOutTwice) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 2000;
  std::vector<std::vector<void*>> kept(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &kept] {
      std::vector<std::pair<unsigned char*, size_t>> live;
      for (int i = 0; i < ROUNDS; ++i) {
        // Sizes cycle through 1, 2, 4 … 4096 (i % 13 gives shifts 0 to 12).
        size_t size = size_t(1) << (i % 13);
        auto* p = static_cast<unsigned char*>(own_allocate(size));
        ASSERT_NE(p, nullptr);
        // Each thread fills its blocks with its own index. A block handed to two threads would be
        // overwritten with the other thread's byte.
        std::memset(p, t, size);
        live.emplace_back(p, size);
        // At most 16 blocks stay live per thread. The oldest is verified and released, so released
        // blocks keep being reused while others are still in use.
        if (live.size() > 16) {
          auto [old, old_size] = live.front();
          for (size_t k = 0; k < old_size; k += 61) ASSERT_EQ(old[k], t);
          own_release(old);
          live.erase(live.begin());
        }
      }
      // The last 16 blocks of each thread stay live past the join, for the distinctness check.
      for (auto [p, size] : live) kept[t].push_back(p);
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<void*> distinct;
  for (auto& blocks : kept) distinct.insert(blocks.begin(), blocks.end());
  // 8 threads × 16 survivors = 128 blocks, and all addresses must differ.
  EXPECT_EQ(distinct.size(), size_t(THREADS) * 16);
  // Released across threads: each goes back to its class's shared list.
  std::thread releaser([&kept] {
    for (auto& blocks : kept) {
      // These blocks were allocated on other threads, so their release goes through the
      // cross-thread path.
      for (void* p : blocks) own_release(p);
    }
  });
  releaser.join();
}

}  // namespace
