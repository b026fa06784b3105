/*
 * Tests the sampled allocation constructors and the checks that guard their results. The sampled
 * constructors are expected to return blocks whose usable size is at least 16 KiB, and
 * `is_probably_sampled` must agree with the platform's usable size on both sides of that limit.
 * `saturating_product` is expected to stop at the maximum instead of wrapping. The `*_violation`
 * checks return nullptr when a block passes and the text of the broken rule when it fails.
 * `check_valid` turns that text into a `korvane::Panic` that names the constructor.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/panic.h"
#include "memory/allocation.h"

using namespace korvane::memory::allocation;

namespace {

// Checks every byte of the first `size` bytes. The calloc tests use it to show that zeroing covers
// the padded size, not only the requested one.
bool zero_over(const void* block, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TEST(SampledConstructors, PadToSixteenKiBAndKeepTheirPromises) {
  Allocation small = Allocation::malloc_sampled(10);
  EXPECT_GE(small.usable_size(), 16384u);
  EXPECT_TRUE(small.is_probably_sampled());
  small.free();

  // Below 16 KiB in total: one element of 16 KiB; above: the caller's shape.
  Allocation padded = Allocation::calloc_sampled(4, 1000);
  // 4 × 1000 = 4000 bytes, which is below 16384, so the block must be usable and zeroed over a
  // whole 16384 bytes.
  EXPECT_GE(padded.usable_size(), 16384u);
  EXPECT_TRUE(zero_over(padded.into_raw(), 16384));
  padded.free();
  // 4 × 10000 = 40000 bytes, which is above the limit, so the caller's size is kept and must be
  // zeroed in full.
  Allocation large = Allocation::calloc_sampled(4, 10000);
  EXPECT_GE(large.usable_size(), 40000u);
  EXPECT_TRUE(zero_over(large.into_raw(), 40000));
  large.free();

  // Alignment and padding have to hold at the same time.
  Allocation aligned = Allocation::aligned_alloc_sampled(64, 100);
  EXPECT_EQ(aligned.get_address() % 64, 0u);
  EXPECT_GE(aligned.usable_size(), 16384u);
  aligned.free();
}

TEST(SampledConstructors, PosixMemalignWritesResultOnlyOnSuccess) {
  void* result = nullptr;
  ASSERT_EQ(posix_memalign_sampled(&result, 128, 10), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(result) % 128, 0u);
  EXPECT_GE(Allocation::wrap(result).usable_size(), 16384u);
  Allocation::wrap(result).free();

  // A sentinel value shows that a failed call leaves `*out` untouched. An alignment of 3 is not a
  // power of two, so the result is EINVAL. A size of SIZE_MAX - 4096 cannot be served, so the
  // result is ENOMEM.
  void* untouched = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(posix_memalign_sampled(&untouched, 3, 10), EINVAL);
  EXPECT_EQ(posix_memalign_sampled(&untouched, 64, SIZE_MAX - 4096), ENOMEM);
  EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
}

// The size word gives the same answer as the allocator's own usable size,
// around the limit, for aligned blocks and for blocks mapped on their own.
TEST(SampledConstructors, SizeWordAgreesWithUsableSize) {
  // The expected answer comes from the allocator's own usable size compared with
  // SAMPLED_BLOCK_MIN_SIZE. The size word must give the same verdict.
  auto agrees = [](void* block) {
    bool expected = korvane::platform::usable_size(block) >= SAMPLED_BLOCK_MIN_SIZE;
    return Allocation::wrap(block).is_probably_sampled() == expected;
  };
  // Sweeps 64 bytes either side of 16384, where the verdict flips, for plain blocks and for blocks
  // aligned to 256.
  for (size_t size = 16384 - 64; size <= 16384 + 64; ++size) {
    void* plain = korvane::platform::real_malloc(size);
    void* aligned = korvane::platform::real_aligned_alloc(256, size);
    EXPECT_TRUE(agrees(plain)) << size;
    EXPECT_TRUE(agrees(aligned)) << size;
    korvane::platform::real_free(plain);
    korvane::platform::real_free(aligned);
  }
  // Sizes far from the limit, up to 4 MiB (1 << 22).
  for (size_t size : {size_t(1), size_t(4000), size_t(100000), size_t(1) << 22}) {
    void* block = korvane::platform::real_malloc(size);
    EXPECT_TRUE(agrees(block)) << size;
    korvane::platform::real_free(block);
  }
}

// Every accessor on a wrapped null gives zero, false or null. `free` on it is a no-op that the
// test survives.
TEST(EmptyAllocation, IsHarmless) {
  Allocation empty = Allocation::wrap(nullptr);
  EXPECT_EQ(empty.get_address(), 0u);
  EXPECT_EQ(empty.usable_size(), 0u);
  EXPECT_FALSE(empty.is_probably_sampled());
  empty.free();
  EXPECT_EQ(empty.into_raw(), nullptr);
  // A failed system call gives the empty block; the checks let it pass.
  EXPECT_EQ(Allocation::malloc_sampled(UINT64_MAX).into_raw(), nullptr);
  // UINT64_MAX × 2 overflows 64 bits. It must still give the empty block and not a block sized by
  // a wrapped-around small product.
  EXPECT_EQ(Allocation::calloc_sampled(UINT64_MAX, 2).into_raw(), nullptr);
}

// (UINT64_MAX / 2) × 3 exceeds 64 bits and saturates. A zero factor gives 0 even when the other
// factor is the maximum.
TEST(SaturatingProduct, StopsAtMax) {
  EXPECT_EQ(saturating_product(4, 1000), 4000u);
  EXPECT_EQ(saturating_product(UINT64_MAX / 2, 3), UINT64_MAX);
  EXPECT_EQ(saturating_product(0, UINT64_MAX), 0u);
}

// A plain block of 200 bytes that is not required to be sampled passes. Only its first and last
// bytes are cleared; the inner bytes keep 0xAB.
TEST(BlockChecks, PlainBlockComesBackWithProbeBytesCleared) {
  void* raw = korvane::platform::real_malloc(200);
  memset(raw, 0xAB, 200);
  EXPECT_EQ(valid_violation(raw, 200, false), nullptr);
  const unsigned char* bytes = static_cast<const unsigned char*>(raw);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[199], 0);
  EXPECT_EQ(bytes[1], 0xAB);
  EXPECT_EQ(bytes[198], 0xAB);
  korvane::platform::real_free(raw);
}

TEST(BlockChecks, ViolationsAreNamed) {
  void* small = korvane::platform::real_malloc(10);
  void* zeroed = korvane::platform::real_calloc(1, 4096);
  unsigned char* z = static_cast<unsigned char*>(zeroed);

  // A null block passes the validity check even when a sampled block is required.
  EXPECT_EQ(valid_violation(nullptr, 100, true), nullptr);
  // A 10-byte block cannot be usable for the 100 bytes asked for.
  EXPECT_STREQ(valid_violation(small, 100, false), "usable size of the block is at least the requested size");
  EXPECT_STREQ(valid_violation(small, 10, true), "usable size of a sampled block is at least 16384");

  // Large sizes are probed every 64 bytes, small ones at every byte.
  EXPECT_EQ(zero_filled_violation(nullptr, 100), nullptr);
  // Offset 65 is not a multiple of 64. At 4096 bytes, where probes fall every 64 bytes, it is
  // missed; at 1000 bytes, where every byte is probed, it is caught.
  z[65] = 1;
  EXPECT_EQ(zero_filled_violation(zeroed, 4096), nullptr);
  EXPECT_STREQ(zero_filled_violation(zeroed, 1000), "block is zero-filled");
  z[65] = 0;
  // Offset 4032 is 63 × 64, so it is probed when the size is 4096. A size of 4032 ends just before
  // it, so the same byte is outside the check.
  z[4032] = 1;
  EXPECT_STREQ(zero_filled_violation(zeroed, 4096), "block is zero-filled");
  EXPECT_EQ(zero_filled_violation(zeroed, 4032), nullptr);

  // An alignment of 0 asks for nothing, and a null block passes any alignment.
  EXPECT_EQ(aligned_violation(z + 1, 0), nullptr);
  EXPECT_EQ(aligned_violation(nullptr, 64), nullptr);
  // Eight bytes past the start of a block is not a multiple of 16.
  EXPECT_STREQ(aligned_violation(z + 8, 16), "block address is a multiple of the alignment");
  // An alignment that is not a power of two (glibc rounds 24 up to 32) asks
  // for its largest power of two not above it.
  alignas(64) static unsigned char aligned_buffer[128];
  // For 24 the rule uses 16, so offsets 32 and 16 pass and offset 8 fails.
  EXPECT_EQ(aligned_violation(aligned_buffer + 32, 24), nullptr);
  EXPECT_EQ(aligned_violation(aligned_buffer + 16, 24), nullptr);
  EXPECT_STREQ(aligned_violation(aligned_buffer + 8, 24), "block address is a multiple of the alignment");

  korvane::platform::real_free(small);
  korvane::platform::real_free(zeroed);
}

// The panic message puts "Post-condition of <constructor> violated: " in front of the violation
// text.
TEST(BlockChecks, FailedCheckPanicsWithConstructorName) {
  void* small = korvane::platform::real_malloc(10);
  try {
    check_valid("malloc_sampled", small, 10, true);
    FAIL() << "expected a panic";
  } catch (const korvane::Panic& panic) {
    EXPECT_EQ(panic.message,
              "Post-condition of malloc_sampled violated: usable size of a sampled block is at least 16384");
  }
  korvane::platform::real_free(small);
}

}  // namespace
