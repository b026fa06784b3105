// Rules of the time-sliced sample stores.
#include <gtest/gtest.h>

#include <set>

#include "performance/timeline.h"

using namespace korvane;
using namespace korvane::performance;

namespace {

using Store = CallstackSamples;
using Kind = CallstackWithStatus::Kind;

// Two thread keys that differ only in their second field. The tests add them as separate keys,
// each with its own list of items.
const ThreadKey K{1, 100};
const ThreadKey L{1, 200};

// An item that remembers the slice it came from (as its only function id).
CallstackWithStatus from_slice(uint64_t slice) {
  // The slice number is stored as the single function id, so slice_of can tell which slice a pick
  // came from.
  auto cs = std::make_shared<const python::Callstack>(
      python::Callstack::from_vec({{python::FunctionId{slice}, python::LineNumberInfo{}}}));
  return CallstackWithStatus::sampled(ThreadStatus::Running, cs);
}

uint64_t slice_of(const CallstackWithStatus& item) {
  EXPECT_EQ(item.kind, Kind::Sampled);
  // Any kind other than Sampled fails the check above and reads as slice 0.
  return item.callstack ? item.callstack->calls.at(0).function.value : 0;
}

// One time slice in which every listed key gets an item made from that slice.
void add(Store& store, uint64_t slice, std::vector<ThreadKey> keys) {
  std::vector<std::pair<ThreadKey, CallstackWithStatus>> items;
  for (auto k : keys) items.emplace_back(k, from_slice(slice));
  store.add_time_slice(std::move(items));
}

// Checks that a pick lies in the given run of slices, both ends inclusive.
void expect_picked_from(const CallstackWithStatus& item, uint64_t first, uint64_t last) {
  uint64_t s = slice_of(item);
  EXPECT_GE(s, first);
  EXPECT_LE(s, last);
}

}  // namespace

TEST(TimelineStore, WorkedExampleWithFourAllowedSamples) {
  // With 4 allowed samples, the period doubles whenever the chosen list would reach 4 items. The
  // chosen items are then merged in pairs.
  Store store(4, SmallRng(7));
  struct Row {
    uint64_t after_slice;
    uint32_t period;
    size_t chosen;
    size_t queued;
  };
  // Traced through: at slice 4 the fourth chosen item triggers doubling to period 2, leaving 2
  // items. Slice 5 waits in the queue for its partner. At slice 8 the period doubles again to 4,
  // and slices 9 to 11 are still queued at slice 11.
  const Row rows[] = {{1, 1, 1, 0}, {3, 1, 3, 0}, {4, 2, 2, 0}, {5, 2, 2, 1},
                      {6, 2, 3, 0}, {8, 4, 2, 0}, {11, 4, 2, 3}};
  uint64_t slice = 0;
  for (const Row& row : rows) {
    while (slice < row.after_slice) {
      ++slice;
      // L joins at slice 7. The rows for slices 8 and 11 show that a second key does not change
      // K's counts.
      add(store, slice, slice >= 7 ? std::vector{K, L} : std::vector{K});
    }
    SCOPED_TRACE(row.after_slice);
    EXPECT_EQ(store.period(), row.period);
    EXPECT_EQ(store.past_timeslices(), row.after_slice);
    const auto* k = store.find(K);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->chosen_samples.size(), row.chosen);
    EXPECT_EQ(k->queued_samples.size(), row.queued);
    // At period 2, each chosen item is one pick from its own pair of slices.
    if (row.after_slice == 6) {
      expect_picked_from(k->chosen_samples[0], 1, 2);
      expect_picked_from(k->chosen_samples[1], 3, 4);
      expect_picked_from(k->chosen_samples[2], 5, 6);
    }
    if (row.after_slice == 11) {
      expect_picked_from(k->chosen_samples[0], 1, 4);
      expect_picked_from(k->chosen_samples[1], 5, 8);
      // Queued items keep slice order until they fill a period of four.
      EXPECT_EQ(slice_of(k->queued_samples[0]), 9u);
      EXPECT_EQ(slice_of(k->queued_samples[2]), 11u);
    }
  }
}

TEST(TimelineStore, LateKeyIsBackFilledWithUnstartedSamples) {
  // At slice 7, K has 3 chosen items covering slices 1 to 6, so L is back-filled with 3 unstarted
  // items. Its slice 7 item waits in the queue like K's.
  Store store(4, SmallRng(3));
  for (uint64_t s = 1; s <= 6; ++s) add(store, s, {K});
  add(store, 7, {K, L});
  const auto* l = store.find(L);
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->chosen_samples.size(), 3u);
  for (const auto& item : l->chosen_samples) EXPECT_EQ(item.kind, Kind::Unstarted);
  ASSERT_EQ(l->queued_samples.size(), 1u);
  EXPECT_EQ(slice_of(l->queued_samples[0]), 7u);

  // Slice 8 completes a fourth item, so the period doubles to 4 and items merge in pairs. The pair
  // of two unstarted items stays unstarted.
  add(store, 8, {K, L});
  ASSERT_EQ(store.period(), 4u);
  ASSERT_EQ(l->chosen_samples.size(), 2u);
  EXPECT_EQ(l->chosen_samples[0].kind, Kind::Unstarted);
  // The second was picked from (unstarted, pick(s7, s8)).
  if (l->chosen_samples[1].kind == Kind::Sampled) expect_picked_from(l->chosen_samples[1], 7, 8);
}

TEST(TimelineStore, EmptySlicesStillDoubleThePeriodAndBackFillNewKeys) {
  // With TIMELINE_ALLOWED_SAMPLES, the 1000th slice doubles the period to 2. Empty slices count
  // toward that even though no key exists yet.
  Store store(TIMELINE_ALLOWED_SAMPLES, SmallRng(1));
  for (int i = 0; i < 1000; ++i) store.add_time_slice({});
  EXPECT_EQ(store.period(), 2u);
  EXPECT_EQ(store.key_count(), 0u);
  add(store, 1001, {K});
  const auto* k = store.find(K);
  ASSERT_NE(k, nullptr);
  // The late key is back-filled to match the 500 periods already past, and slice 1001 waits for
  // its partner.
  EXPECT_EQ(k->chosen_samples.size(), 500u);
  EXPECT_EQ(k->queued_samples.size(), 1u);
}

TEST(TimelineStore, PeriodDoublesAtOneThousandSlicesAndFinishDropsPartialPeriod) {
  Store store(TIMELINE_ALLOWED_SAMPLES, SmallRng(5));
  for (uint64_t s = 1; s <= 999; ++s) add(store, s, {K});
  EXPECT_EQ(store.period(), 1u);
  add(store, 1000, {K});
  EXPECT_EQ(store.period(), 2u);
  // 1000 slices at period 1 merge into 500 items of period 2.
  EXPECT_EQ(store.find(K)->chosen_samples.size(), 500u);

  add(store, 1001, {K});
  // finish drops the lone queued slice 1001, so 500 items * period 2 = 1000 slices remain.
  auto timeline = std::move(store).finish();
  ASSERT_EQ(timeline.data.size(), 1u);
  EXPECT_EQ(timeline.data[0].second.size(), 500u);
  EXPECT_EQ(timeline.period, 2u);
  EXPECT_EQ(timeline.number_of_timeslices(), 1000u);
}

TEST(TimelineStore, TenMinuteJob) {
  Store store(TIMELINE_ALLOWED_SAMPLES, SmallRng(9));
  for (uint64_t s = 1; s <= 12766; ++s) add(store, s, {K});
  // 797 items * 16 = 12752 slices chosen, and 12766 - 12752 = 14 queued. finish drops the queued
  // 14.
  EXPECT_EQ(store.period(), 16u);
  EXPECT_EQ(store.find(K)->chosen_samples.size(), 797u);
  EXPECT_EQ(store.find(K)->queued_samples.size(), 14u);
  auto timeline = std::move(store).finish();
  EXPECT_EQ(timeline.number_of_timeslices(), 12752u);
}

TEST(TimelineStore, KeysKeepTheSampleOfTheSameSlice) {
  // Whatever the seed, every key picks the same position of each period.
  for (uint64_t seed : {1u, 2u, 3u, 42u}) {
    Store store(4, SmallRng(seed));
    // 23 slices leave period 8 with 2 items covering slices 1 to 16. The 7 queued slices are
    // dropped by finish.
    for (uint64_t s = 1; s <= 23; ++s) add(store, s, {K, L, ThreadKey{2, 300}});
    auto timeline = std::move(store).finish();
    // All three keys appear from slice 1, so none of them is back-filled.
    ASSERT_EQ(timeline.data.size(), 3u);
    for (size_t i = 0; i < timeline.data[0].second.size(); ++i) {
      uint64_t s = slice_of(timeline.data[0].second[i]);
      EXPECT_EQ(slice_of(timeline.data[1].second[i]), s);
      EXPECT_EQ(slice_of(timeline.data[2].second[i]), s);
    }
  }
}

TEST(TimelineStore, PicksVaryWithTheSeed) {
  std::set<uint64_t> picks;
  for (uint64_t seed = 0; seed < 32; ++seed) {
    Store store(4, SmallRng(seed));
    // After 8 slices the period is 4, and the first chosen item is a pick from slices 1 to 4.
    for (uint64_t s = 1; s <= 8; ++s) add(store, s, {K});
    picks.insert(slice_of(store.find(K)->chosen_samples[0]));
  }
  EXPECT_GT(picks.size(), 2u);  // not always the first or the last of the period
}

TEST(TimelineStore, MissingKeyGetsDeadSamplesAndIsSampledAgainLater) {
  // Three slices stay at period 1, so each slice is one item. Here L is at index 1 of data.
  Store store(TIMELINE_ALLOWED_SAMPLES, SmallRng(1));
  add(store, 1, {K, L});
  add(store, 2, {K});
  add(store, 3, {K, L});
  auto timeline = std::move(store).finish();
  const auto& l = timeline.data[1].second;
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(slice_of(l[0]), 1u);
  EXPECT_EQ(l[1].kind, Kind::Dead);
  EXPECT_EQ(slice_of(l[2]), 3u);
}

// A key that stops being sampled keeps its dead items in step with the live
// keys through period doublings: each item is dead exactly when the live
// key's pick for that item comes from after the key's last slice, and the
// live key's picks are those of a store without it.
TEST(TimelineStore, KeyGoneForGoodStaysAlignedThroughDoublings) {
  for (uint64_t seed : {1u, 2u, 7u, 42u}) {
    SCOPED_TRACE(seed);
    // Both stores use the same seed. K must pick the same slices with or without L, so L's dead
    // items must not change any pick.
    Store with_gone_key(4, SmallRng(seed)), alone(4, SmallRng(seed));
    for (uint64_t s = 1; s <= 45; ++s) {
      add(with_gone_key, s, s <= 5 ? std::vector{K, L} : std::vector{K});
      add(alone, s, {K});
    }
    auto timeline = std::move(with_gone_key).finish();
    auto reference = std::move(alone).finish();
    ASSERT_EQ(timeline.period, reference.period);
    ASSERT_EQ(timeline.data.size(), 2u);
    const auto& k = timeline.data[0].second;
    const auto& l = timeline.data[1].second;
    const auto& k_alone = reference.data[0].second;
    ASSERT_EQ(k.size(), k_alone.size());
    ASSERT_EQ(l.size(), k.size());
    for (size_t i = 0; i < k.size(); ++i) {
      EXPECT_EQ(slice_of(k[i]), slice_of(k_alone[i]));
      // Slice 5 is L's last, so L's item is dead exactly when K's pick lies after it.
      if (slice_of(k[i]) <= 5) {
        EXPECT_EQ(slice_of(l[i]), slice_of(k[i]));
      } else {
        EXPECT_EQ(l[i].kind, Kind::Dead);
      }
    }
  }
}

TEST(TimelineStore, KeyNamedTwiceInOneSliceKeepsItsFirstItem) {
  Store store(TIMELINE_ALLOWED_SAMPLES, SmallRng(1));
  add(store, 1, {K});
  std::vector<std::pair<ThreadKey, CallstackWithStatus>> slice;
  slice.emplace_back(K, from_slice(2));
  slice.emplace_back(L, from_slice(2));
  // This second item for K is ignored; K keeps the slice-2 item listed first.
  slice.emplace_back(K, from_slice(99));
  store.add_time_slice(std::move(slice));
  add(store, 3, {K, L});
  auto timeline = std::move(store).finish();
  ASSERT_EQ(timeline.data.size(), 2u);
  // Every key still holds one item per slice, so the duplicate adds none.
  for (const auto& [key, items] : timeline.data) EXPECT_EQ(items.size(), 3u);
  EXPECT_EQ(slice_of(timeline.data[0].second[1]), 2u);
}

TEST(TimelineStore, NativeStoreAveragesOverEachPeriod) {
  // The native store summarizes each period by averaging counts rather than by picking one sample.
  NativeSamples store(4, SmallRng(1));
  const NativeKey key{1, python::FunctionId::unknown()};
  auto counts = [](float running, float waiting) {
    ThreadStatusCounts c;
    c[ThreadStatus::Running] = running;
    c[ThreadStatus::Waiting] = waiting;
    return c;
  };
  const float running[] = {1, 3, 2, 2, 0, 0, 4, 4};
  for (float r : running) store.add_time_slice({{key, counts(r, 1)}});
  store.add_time_slice({});  // missing: a dead (all zero) sample
  auto timeline = std::move(store).finish();
  // Eight slices double the period at slices 4 and 8. The ninth, empty slice only starts a new
  // period, which finish drops.
  ASSERT_EQ(timeline.period, 4u);
  const auto& items = timeline.data[0].second;
  ASSERT_EQ(items.size(), 2u);
  // Running averages are (1+3+2+2)/4 = 2 and (0+0+4+4)/4 = 2. Waiting is 1 in every slice, and a
  // status never set averages to 0.
  EXPECT_FLOAT_EQ(items[0][ThreadStatus::Running], 2.0f);
  EXPECT_FLOAT_EQ(items[1][ThreadStatus::Running], 2.0f);
  EXPECT_FLOAT_EQ(items[0][ThreadStatus::Waiting], 1.0f);
  EXPECT_FLOAT_EQ(items[1][ThreadStatus::Other], 0.0f);
}

TEST(TimelineStore, EmptyTimelineCoversNoSlices) {
  Store store(TIMELINE_ALLOWED_SAMPLES, SmallRng(1));
  for (int i = 0; i < 5; ++i) store.add_time_slice({});
  // Only slices covered by kept items count. With no key there are none, though five slices went
  // by.
  EXPECT_EQ(std::move(store).finish().number_of_timeslices(), 0u);
}

TEST(TimelineStore, RandomPickFromNothingPanics) {
  SmallRng rng(1);
  std::vector<CallstackWithStatus> none;
  // Summarizing an empty span has nothing to pick from and throws Panic.
  EXPECT_THROW(RandomChoice{}.summarize(std::span<CallstackWithStatus>(none), rng), Panic);
}
