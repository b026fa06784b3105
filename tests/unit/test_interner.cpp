/*
 * Tests the callstack interner. Ids are dense and follow first-seen order, and the action runs
 * once for each new id. A cached id field does not change a stack's identity, and ids hold while
 * the table grows to 5000 stacks.
 */
#include <gtest/gtest.h>

#include "memory/callstack_interner.h"

using namespace korvane;
using korvane::memory::CallstackInterner;

namespace {

// Each frame's bytecode index equals its function id.
python::Callstack stack(std::initializer_list<uint64_t> functions) {
  std::vector<python::CallSiteId> calls;
  for (uint64_t f : functions)
    calls.push_back({python::FunctionId{f}, python::LineNumberInfo::bytecode_index(int32_t(f))});
  return python::Callstack::from_vec(calls);
}

// a and b hold the same frames in opposite order and still get distinct ids. The empty stack gets
// its own id as well. The reverse map is indexed by id.
TEST(CallstackInterner, DenseIdsInFirstSeenOrderWithActionPerNewId) {
  CallstackInterner interner(HashSeeds{1, 2, 3, 4});
  int actions = 0;
  auto count = [&] { actions++; };
  python::Callstack a = stack({1, 2}), b = stack({2, 1}), empty;
  EXPECT_EQ(interner.get_or_insert_id(a, count), 0u);
  EXPECT_EQ(interner.get_or_insert_id(b, count), 1u);
  EXPECT_EQ(interner.get_or_insert_id(a, count), 0u);
  EXPECT_EQ(interner.get_or_insert_id(empty, count), 2u);
  EXPECT_EQ(actions, 3);
  ASSERT_EQ(interner.get_reverse_map().size(), 3u);
  EXPECT_EQ(interner.get_reverse_map()[1], b);
}

TEST(CallstackInterner, CachedIdDoesNotMakeADifferentCallstack) {
  CallstackInterner interner(HashSeeds{1, 2, 3, 4});
  python::Callstack a = stack({5});
  python::Callstack cached = a;
  cached.cached_callstack_id = std::make_pair(1u, 2u);
  EXPECT_EQ(interner.get_or_insert_id(a, [] {}), interner.get_or_insert_id(cached, [] {}));
}

TEST(CallstackInterner, ManyCallstacksSurviveGrowth) {
  CallstackInterner interner(HashSeeds{9, 9, 9, 9});
  // The second pass must find each stack at the id it got in the first.
  for (uint64_t i = 0; i < 5000; ++i) ASSERT_EQ(interner.get_or_insert_id(stack({i, i + 1}), [] {}), i);
  for (uint64_t i = 0; i < 5000; ++i) ASSERT_EQ(interner.get_or_insert_id(stack({i, i + 1}), [] {}), i);
}

}  // namespace
