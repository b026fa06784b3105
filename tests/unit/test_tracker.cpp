/*
 * Tests the allocation tracker, its address map, callstack clean-up and function registry, mostly
 * by checking totals after a scripted sequence of calls. The tracker keeps per-process records of
 * allocations and anonymous mappings, a per-callstack current usage vector, a running total and a
 * peak snapshot. Frees, replacements and process removals take the peak before they subtract,
 * while adds do not, so a test that ends on adds calls check_if_new_peak itself. Most tests end
 * with validate, which checks the tracker's own bookkeeping. The model test replays random
 * operations against a std::map and requires the same totals and the same peak snapshot.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <unordered_map>

#include "memory/address_map.h"
#include "memory/tracker.h"
#include "python/pyweak.h"

using namespace korvane;
using namespace korvane::memory;

namespace {

// Fixed hash seeds for the tracker's address maps, shared by every tracker in these tests.
constexpr HashSeeds SEEDS{11, 12, 13, 14};
constexpr ProcessUid P0{0};
constexpr ProcessUid P1{1};

// A one-frame callstack keyed by function id; get_callstack_id returns the same id for an equal
// stack, as ResetKeepsCallstackIds checks.
python::Callstack stack_of(uint64_t function) {
  return python::Callstack::from_vec(
      {python::CallSiteId{python::FunctionId{function}, python::LineNumberInfo::bytecode_index(0)}});
}

// Each test gets a fresh tracker. Ids are handed out from 0 in order of first registration, so in
// the usage vectors below callstack 1 is index 0 and callstack 2 is index 1.
struct TrackerTest : ::testing::Test {
  AllocationTracker tracker{DEFAULT_REPORT_PATH, HashingFunctionLocations(), SEEDS};
  uint32_t id(uint64_t function) { return tracker.get_callstack_id(stack_of(function)); }
};

// The free takes the peak first: 100 + 200 = 300 bytes, split {100, 200}. Only afterwards is a's
// 100 subtracted, leaving 200 current.
TEST_F(TrackerTest, PeakIsTakenBeforeAFree) {
  uint32_t a = id(1), b = id(2);
  tracker.add_allocation(P0, 0xA000, 100, a);
  tracker.add_allocation(P0, 0xB000, 200, b);
  EXPECT_EQ(tracker.free_allocation(P0, 0xA000), 100u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 300u);
  EXPECT_EQ(tracker.peak_memory_usage(), (std::vector<uint64_t>{100, 200}));
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 200u);
  EXPECT_EQ(tracker.current_memory_usage(), (std::vector<uint64_t>{0, 200}));
  tracker.validate();
}

// The free takes a peak of 100 under a. The later 100 under b only equals it, and a new peak must
// be strictly greater, so the snapshot stays {100, 0}.
TEST_F(TrackerTest, EqualTotalKeepsTheEarlierSnapshot) {
  uint32_t a = id(1), b = id(2);
  tracker.add_allocation(P0, 0xA000, 100, a);
  tracker.free_allocation(P0, 0xA000);
  tracker.add_allocation(P0, 0xB000, 100, b);
  tracker.check_if_new_peak();
  EXPECT_EQ(tracker.peak_memory_usage(), (std::vector<uint64_t>{100, 0}));
}

// Sizes below 2^31 are stored as they are. From 2^31 up, the top bit is set and the low bits hold
// the size in MiB, rounded half up. For example, 3000000000 / 1048576 = 2861.02 gives 2861, which
// decodes to 2861 * 1048576 = 2999975936.
TEST(AllocationCompression, SizesFrom2GiBAreKeptAsRoundedMiB) {
  struct Case {
    uint64_t size, decoded;
    uint32_t stored;
  };
  // 2147483647 is the largest size kept exactly. 2^31 is exactly 2048 MiB, and the two 5 GiB cases
  // sit one byte either side of the half-MiB rounding point.
  const Case cases[] = {
      {0, 0, 0},
      {2147483647, 2147483647, 2147483647},
      {2147483648, 2147483648, 0x80000000u | 2048},
      {3000000000, 2999975936, 0x80000000u | 2861},
      {(uint64_t(5) << 30) + (1 << 19), (uint64_t(5) << 30) + (1 << 20), 0x80000000u | 5121},  // half rounds up
      {(uint64_t(5) << 30) + (1 << 19) - 1, uint64_t(5) << 30, 0x80000000u | 5120},
      {~uint64_t(0), 0, 0x80000000u},  // the count wraps, and the addition does not overflow
  };
  for (const auto& c : cases) {
    Allocation a = Allocation::make(c.size, 3);
    EXPECT_EQ(a.compressed_size, c.stored) << c.size;
    EXPECT_EQ(a.size(), c.decoded) << c.size;
  }
}

// Totals and the value returned by free use the decoded size, not the size passed in. The 24064
// bytes lost to rounding never enter the total, so the free brings it back to 0.
TEST_F(TrackerTest, TotalsCountTheDecodedSize) {
  tracker.add_allocation(P0, 0x1000, 3000000000, id(1));
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 2999975936u);
  EXPECT_EQ(tracker.free_allocation(P0, 0x1000), 2999975936u);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  tracker.validate();
}

// The second add drops the 500-byte record under a and counts only 300 under b. The peak of 500
// was taken just before the old record was dropped.
TEST_F(TrackerTest, SecondAddAtAnAddressReplacesTheRecord) {
  uint32_t a = id(1), b = id(2);
  tracker.add_allocation(P0, 0x1000, 500, a);
  tracker.add_allocation(P0, 0x1000, 300, b);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 300u);
  EXPECT_EQ(tracker.current_memory_usage(), (std::vector<uint64_t>{0, 300}));
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 500u);  // the replacement counted as a free
  tracker.validate();
}

// A free in a process that does not hold the address, or in a process never seen, returns nullopt
// and leaves every count unchanged.
TEST_F(TrackerTest, ProcessesAreSeparate) {
  tracker.add_allocation(P1, 0x1000, 500, id(1));
  EXPECT_EQ(tracker.free_allocation(P0, 0x1000), std::nullopt);
  EXPECT_EQ(tracker.free_allocation(ProcessUid{99}, 0x1000), std::nullopt);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 500u);
  // Unmapping the same range in P0 does not touch P1's allocation.
  tracker.free_anon_mmap(P0, 0x1000, 500);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 500u);
  tracker.validate();
}

TEST_F(TrackerTest, MappingsCanBeUnmappedInParts) {
  uint32_t a = id(1);
  // One mapping of four 0x1000 pages, all under callstack a.
  tracker.add_anon_mmap(P0, 0x10000, 0x4000, a);
  tracker.add_anon_mmap(P0, 0x90000, 0, a);  // adds nothing
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0x4000u);
  // Unmapping one page out of the middle removes only that page's bytes, after taking the 0x4000
  // peak.
  tracker.free_anon_mmap(P0, 0x11000, 0x1000);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0x3000u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 0x4000u);
  // Unmapping the whole original range over the hole removes the remaining 0x3000 and nothing
  // more.
  tracker.free_anon_mmap(P0, 0x10000, 0x4000);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  tracker.validate();
}

// A remap replaces what the process held of the old span by the new span,
// under the remapping callstack; a span it did not hold stays unrecorded.
TEST_F(TrackerTest, RemapMovesHeldMappingsOnly) {
  // Each case starts from a 0x4000 mapping at 0x10000 under a, then remaps. A callstack of nullopt
  // means the remap carries no registered callstack.
  struct Case {
    const char* name;
    uint64_t old_address, old_size, new_address, new_size;
    std::optional<uint32_t> callstack;
    std::vector<uint64_t> usage;  // callstacks 1 and 2 after the remap
  };
  // For example, "front part moved" releases 0x1000 of a's 0x4000 (leaving 0x3000) and records
  // 0x2000 under b. With no callstack, the held span is released and the new span is not recorded,
  // giving {0, 0}.
  const Case cases[] = {
      {"grown and moved", 0x10000, 0x4000, 0x80000, 0x8000, 1, {0, 0x8000}},
      {"shrunk in place", 0x10000, 0x4000, 0x10000, 0x1000, 1, {0, 0x1000}},
      {"front part moved", 0x10000, 0x1000, 0x80000, 0x2000, 1, {0x3000, 0x2000}},
      {"not held", 0x40000, 0x4000, 0x80000, 0x8000, 1, {0x4000, 0}},
      {"registration missing", 0x10000, 0x4000, 0x80000, 0x8000, std::nullopt, {0, 0}},
  };
  for (const auto& c : cases) {
    AllocationTracker t{DEFAULT_REPORT_PATH, HashingFunctionLocations(), SEEDS};
    uint32_t a = t.get_callstack_id(stack_of(1)), b = t.get_callstack_id(stack_of(2));
    t.add_anon_mmap(P0, 0x10000, 0x4000, a);
    t.remap_anon_mmap(P0, c.old_address, c.old_size, c.new_address, c.new_size,
                      c.callstack ? std::optional(b) : std::nullopt);
    EXPECT_EQ(t.current_memory_usage(), c.usage) << c.name;
    // Takes the peak so that validate sees it taken, as the model test also does before
    // validating.
    t.check_if_new_peak();
    t.validate();
    // The mapping is gone once the new span is unmapped (and the old one, which
    // a move leaves empty).
    t.free_anon_mmap(P0, c.new_address, c.new_size);
    t.free_anon_mmap(P0, c.old_address, c.old_size);
    // Frees whatever is left of the original mapping, such as the 0x3000 remaining in "front part
    // moved" or all of it in "not held".
    t.free_anon_mmap(P0, 0x10000, 0x4000);
    EXPECT_EQ(t.get_current_allocated_bytes(), 0u) << c.name;
  }
}

// Child 1 holds an allocation and a mapping when it ends; process 0 goes on.
TEST_F(TrackerTest, RemovingAProcessDropsEverythingItHeldAfterAPeakCheck) {
  // P1 holds 500 under a and 0x4000 under b; P0 holds 300 under a at the same address, which is a
  // separate record.
  uint32_t a = id(1), b = id(2);
  tracker.add_allocation(P1, 0x1000, 500, a);
  tracker.add_anon_mmap(P1, 0x10000, 0x4000, b);
  tracker.add_allocation(P0, 0x1000, 300, a);
  // The removal takes the peak first: a holds 500 + 300 = 800 and b holds 0x4000. Then only P1's
  // holdings are subtracted, leaving P0's 300.
  tracker.remove_process(P1);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 800u + 0x4000);
  EXPECT_EQ(tracker.peak_memory_usage(), (std::vector<uint64_t>{800, 0x4000}));
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 300u);
  EXPECT_EQ(tracker.current_memory_usage(), (std::vector<uint64_t>{300, 0}));
  // Nothing of it is left to free, and a process of the same id starts afresh.
  EXPECT_EQ(tracker.free_allocation(P1, 0x1000), std::nullopt);
  // Unmapping P1's old mapping and removing an unknown process change nothing, as the later total
  // of 300 shows.
  tracker.free_anon_mmap(P1, 0x10000, 0x4000);
  tracker.remove_process(ProcessUid{99});
  tracker.add_allocation(P1, 0x2000, 40, b);
  EXPECT_EQ(tracker.free_allocation(P1, 0x2000), 40u);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 300u);
  tracker.validate();
}

// A resize that failed takes back the release it reported: only the newest
// release of that address counts, once, and not across a new job.
TEST_F(TrackerTest, RestorePutsBackWhatTheNewestReleaseOfTheAddressTook) {
  // Same address in two processes: only P0's release of 0x1000 is restored below.
  uint32_t a = id(1), b = id(2);
  tracker.add_allocation(P0, 0x1000, 500, a);
  tracker.add_allocation(P1, 0x1000, 70, b);
  EXPECT_EQ(tracker.free_allocation(P0, 0x1000), 500u);
  tracker.free_allocation(P1, 0x1000);
  // The two frees of 0x1000 plus these CAPACITY - 2 frees of unheld addresses make exactly
  // CAPACITY releases. P0's release is the oldest of them and is still kept.
  for (uint64_t other = 1; other < RecentReleases::CAPACITY - 1; ++other) tracker.free_allocation(P0, other << 20);
  // Puts back P0's 500 under a, but not P1's 70, which was released in the other process.
  tracker.restore_allocation(P0, 0x1000);
  EXPECT_EQ(tracker.current_memory_usage(), (std::vector<uint64_t>{500, 0}));
  // A release is restored at most once, so a second restore adds nothing.
  tracker.restore_allocation(P0, 0x1000);
  EXPECT_EQ(tracker.current_memory_usage(), (std::vector<uint64_t>{500, 0}));

  // The address was freed and made again unrecorded: its newest release took
  // nothing, so the older record stays gone.
  EXPECT_EQ(tracker.free_allocation(P0, 0x1000), 500u);
  tracker.free_allocation(P0, 0x1000);
  tracker.restore_allocation(P0, 0x1000);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);

  // Pushed out by later releases, and forgotten by a reset.
  tracker.add_allocation(P0, 0x2000, 30, a);
  tracker.free_allocation(P0, 0x2000);
  // CAPACITY later releases, even of unheld addresses, push the release of 0x2000 out, so its
  // restore does nothing.
  for (uint64_t other = 1; other <= RecentReleases::CAPACITY; ++other) tracker.free_allocation(P0, other << 20);
  tracker.restore_allocation(P0, 0x2000);
  tracker.add_allocation(P0, 0x3000, 40, a);
  tracker.free_allocation(P0, 0x3000);
  // The reset forgets the release of 0x3000 as well; the final total of 0 covers both addresses.
  tracker.reset(DEFAULT_REPORT_PATH);
  tracker.restore_allocation(P0, 0x3000);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  tracker.validate();
}

// Only absurd sizes (from a peer) get there: the total and every count stay exact.
TEST_F(TrackerTest, AddsThatWouldCarryTheTotalPast64BitsAreDropped) {
  uint32_t a = id(1), b = id(2);
  // 2^63 under a fits into an empty total.
  tracker.add_anon_mmap(P1, 0x1000, uint64_t(1) << 63, a);
  // A second 2^63 would carry the total to 2^64, so it is dropped whole, and b gets nothing from
  // it.
  tracker.add_anon_mmap(P1, 0x2000, uint64_t(1) << 63, b);
  // 2^63 - 1 fits exactly, bringing the total to UINT64_MAX.
  tracker.add_anon_mmap(P1, 0x3000, (uint64_t(1) << 63) - 1, b);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), UINT64_MAX);
  // With the total at UINT64_MAX, any further add would carry past it, so both of these are
  // dropped, whatever the process.
  tracker.add_allocation(P1, 0x4000, uint64_t(1) << 50, a);
  tracker.add_allocation(P0, 0x5000, 1, a);
  EXPECT_EQ(tracker.current_memory_usage(), (std::vector<uint64_t>{uint64_t(1) << 63, (uint64_t(1) << 63) - 1}));
  tracker.check_if_new_peak();
  tracker.validate();
}

TEST_F(TrackerTest, ResetKeepsCallstackIds) {
  uint32_t a = id(1), b = id(2);
  tracker.add_allocation(P1, 0x1000, 500, a);
  tracker.add_anon_mmap(P0, 0x10000, 0x4000, b);
  tracker.free_allocation(P1, 0x1000);
  // The reset clears every record, the totals and the peak snapshot. It keeps the registered
  // callstacks, so the usage vector still has two zero entries and id(2) still returns b.
  tracker.reset("elsewhere");
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.current_memory_usage(), (std::vector<uint64_t>{0, 0}));
  EXPECT_TRUE(tracker.peak_memory_usage().empty());
  EXPECT_EQ(tracker.default_report_path(), "elsewhere");
  EXPECT_EQ(id(2), b);
  // The address held before the reset now has no record, so this counts as a fresh add with
  // nothing replaced.
  tracker.add_allocation(P1, 0x1000, 700, b);   // the old record is gone, not replaced
  // The mapping is gone, so nothing is subtracted. The unmap still takes the peak first, which is
  // how the peak becomes 700 with snapshot {0, 700}.
  tracker.free_anon_mmap(P0, 0x10000, 0x4000);  // the old mapping is gone
  EXPECT_EQ(tracker.current_memory_usage(), (std::vector<uint64_t>{0, 700}));
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 700u);
  EXPECT_EQ(tracker.peak_memory_usage(), (std::vector<uint64_t>{0, 700}));
  tracker.validate();
}

// The adds take no peak. With its first argument true, combine_callstacks reports the current
// weights of 500 and 300 and leaves the peak at the current 800. A callstack with no bytes is left
// out of the weights.
TEST_F(TrackerTest, CombineWithPeakAfterAddsOnlyReportsTheCurrentState) {
  tracker.add_allocation(P0, 0x1000, 500, id(1));
  tracker.add_allocation(P0, 0x2000, 300, id(2));
  id(3);  // no bytes: not reported
  CallstackCleanup cleanup;
  auto combined = tracker.combine_callstacks(true, cleanup);
  EXPECT_EQ(combined.weights,
            (std::vector<std::pair<python::Callstack, uint64_t>>{{stack_of(1), 500}, {stack_of(2), 300}}));
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 800u);
}

// Random operations against a plain model; the peak snapshot (kept from a
// log of changes) must equal a full copy taken at every new peak.
// Now and then a reset, like a new job, or the end of a process.
TEST(TrackerModel, RandomOperationsMatchAPlainModel) {
  AllocationTracker tracker(DEFAULT_REPORT_PATH, HashingFunctionLocations(), SEEDS);
  std::mt19937_64 rng(42);
  // The model keys live allocations by (pid, address) and stores the callstack id and the decoded
  // size, mirroring the tracker's records.
  std::map<std::pair<uint32_t, uint64_t>, std::pair<uint32_t, uint64_t>> live;  // (pid, addr) -> (id, size)
  std::vector<uint64_t> current, peak;
  uint64_t total = 0, peak_total = 0;
  // Mirrors the tracker's rule: the snapshot is replaced only when the total is strictly greater
  // than the last peak.
  auto check_peak = [&] {
    if (total > peak_total) {
      peak_total = total;
      peak = current;
    }
  };
  for (int step = 0; step < 20000; ++step) {
    uint32_t pid = uint32_t(rng() % 3);
    uint64_t address = (rng() % 512) * 16;  // address 0 included
    int op = int(rng() % 10);
    // Every 5000th step resets. Callstack ids survive the reset, so current keeps its length with
    // zeros.
    if (step % 5000 == 4999) {  // a new job: every process's table goes
      tracker.reset(DEFAULT_REPORT_PATH);
      live.clear();
      current.assign(current.size(), 0);
      peak.clear();
      total = peak_total = 0;
    } else if (op < 1) {
      uint32_t id = tracker.get_callstack_id(stack_of(rng() % 300));
      // Ids are handed out from 0 in order, so a new id is always the next index and the vector
      // grows by one.
      if (id >= current.size()) current.resize(id + 1, 0);
    } else if (op < 6 && !current.empty()) {
      uint32_t id = uint32_t(rng() % current.size());
      // Sizes range up to 2^33, so they cross the 2^31 boundary. The model therefore adds the
      // decoded size, as the tracker does.
      uint64_t size = rng() % (uint64_t(1) << (rng() % 34));
      uint64_t decoded = Allocation::make(size, id).size();
      auto key = std::make_pair(pid, address);
      // A replacing add takes the peak before the old record is subtracted; a plain add takes
      // none.
      if (auto it = live.find(key); it != live.end()) {
        check_peak();
        current[it->second.first] -= it->second.second;
        total -= it->second.second;
      }
      live[key] = {id, decoded};
      current[id] += decoded;
      total += decoded;
      tracker.add_allocation(ProcessUid{pid}, address, size, id);
    } else if (op < 9) {
      // A free takes the peak even when nothing is held at the address.
      check_peak();
      auto it = live.find({pid, address});
      std::optional<uint64_t> expected;
      if (it != live.end()) {
        expected = it->second.second;
        current[it->second.first] -= it->second.second;
        total -= it->second.second;
        live.erase(it);
      }
      ASSERT_EQ(tracker.free_allocation(ProcessUid{pid}, address), expected);
    } else if (rng() % 4 == 0) {  // a process ends
      check_peak();
      for (auto it = live.begin(); it != live.end();) {
        if (it->first.first != pid) {
          ++it;
          continue;
        }
        current[it->second.first] -= it->second.second;
        total -= it->second.second;
        it = live.erase(it);
      }
      tracker.remove_process(ProcessUid{pid});
    } else {
      check_peak();
      tracker.check_if_new_peak();
    }
    ASSERT_EQ(tracker.get_current_allocated_bytes(), total);
    ASSERT_EQ(tracker.get_peak_allocated_bytes(), peak_total);
    if (step % 97 == 0) {
      check_peak();  // adds do not take the peak, and validate wants it taken
      tracker.check_if_new_peak();
      tracker.validate();
      std::vector<uint64_t> tracked_peak = tracker.peak_memory_usage();
      // The two snapshots may differ in length when ids were registered after the peak was taken.
      // Both are padded with zeros to the longer length before comparing.
      tracked_peak.resize(peak.size() > tracked_peak.size() ? peak.size() : tracked_peak.size(), 0);
      std::vector<uint64_t> model_peak = peak;
      model_peak.resize(tracked_peak.size(), 0);
      ASSERT_EQ(tracked_peak, model_peak) << "step " << step;
      ASSERT_EQ(tracker.current_memory_usage(), current);
    }
  }
  // After the last step the tracker must hold exactly as many records as the model.
  EXPECT_EQ(tracker.live_allocation_count(), live.size());
}

// Addresses take 4096 distinct values, so inserts often overwrite and removes often hit. insert
// must return the value it replaced and remove the value it removed, or nullopt when there was
// none.
TEST(AddressMap, MatchesAStandardMapUnderRandomInsertsAndRemovals) {
  AddressMap map(SEEDS);
  std::unordered_map<uint64_t, Allocation> model;
  std::mt19937_64 rng(7);
  for (int step = 0; step < 200000; ++step) {
    uint64_t address = (rng() % 4096) << 4;
    Allocation a{uint32_t(rng()), uint32_t(rng())};
    if (rng() % 2) {
      auto it = model.find(address);
      std::optional<Allocation> expected = it == model.end() ? std::nullopt : std::optional(it->second);
      ASSERT_EQ(map.insert(address, a), expected);
      model[address] = a;
    } else {
      auto it = model.find(address);
      std::optional<Allocation> expected = it == model.end() ? std::nullopt : std::optional(it->second);
      ASSERT_EQ(map.remove(address), expected);
      model.erase(address);
    }
    ASSERT_EQ(map.size(), model.size());
  }
  // Every surviving entry must still be readable with its last value.
  for (const auto& [address, allocation] : model) ASSERT_EQ(map.get(address), allocation);
}

// Large blocks come from their own mappings: page-aligned plus a fixed header,
// so their low bits are all equal. Under every seed, a fixed PYTHONHASHSEED
// included, they must still spread over the table.
TEST(AddressMap, LargeBlockAddressesSpreadUnderEverySeed) {
  // Each seed string goes through parse_hash_seed and hashmap_seeds_from.
  for (const char* seed : {"0", "1", "-5", "random"}) {
    AddressMap map(hashmap_seeds_from(parse_hash_seed(seed)));
    std::vector<uint64_t> addresses;
    // Blocks are 1 MiB + 4 KiB apart, each at offset 16, so the addresses differ only in high
    // bits.
    for (uint64_t i = 0; i < 20000; ++i) addresses.push_back(0x7f3a00000000 + i * ((1 << 20) + 4096) + 16);
    for (uint64_t a : addresses) map.insert(a, Allocation{1, 1 << 20});
    size_t total = 0, longest = 0;
    for (uint64_t a : addresses) {
      size_t distance = map.probe_distance(a).value();
      total += distance;
      longest = std::max(longest, distance);
    }
    // Average probe distance below 2 and longest below 100 over 20000 keys.
    EXPECT_LT(double(total) / double(addresses.size()), 2.0) << "PYTHONHASHSEED=" << seed;
    EXPECT_LT(longest, 100u) << "PYTHONHASHSEED=" << seed;
  }
}

// --- function registry and callstack clean-up ---

python::CallSiteId bytecode(uint64_t function, int32_t index) {
  return python::CallSiteId{python::FunctionId{function}, python::LineNumberInfo::bytecode_index(index)};
}
python::CallSiteId line(uint64_t function, uint32_t number) {
  return python::CallSiteId{python::FunctionId{function}, python::LineNumberInfo::line_number(number)};
}

// Frames before the first entry point are dropped, and later entry points stay. A stack with no
// entry point, or an empty one, comes back unchanged.
TEST(CallstackCleanup, DropsFramesBeforeTheFirstEntryPoint) {
  CallstackCleanup cleanup;
  cleanup.insert_entrypoint_function(python::FunctionId{100});
  cleanup.insert_entrypoint_function(python::FunctionId{200});
  auto cleaned = [&](std::vector<python::CallSiteId> calls) {
    return cleanup.cleanup(python::Callstack::from_vec(calls)).calls;
  };
  EXPECT_EQ(cleaned({line(1, 1), line(2, 2), line(100, 3), line(3, 4), line(4, 5)}),
            (std::vector<python::CallSiteId>{line(100, 3), line(3, 4), line(4, 5)}));
  EXPECT_EQ(cleaned({line(1, 1), line(100, 2), line(2, 3), line(200, 4)}),
            (std::vector<python::CallSiteId>{line(100, 2), line(2, 3), line(200, 4)}));
  EXPECT_EQ(cleaned({line(1, 1), line(2, 2)}), (std::vector<python::CallSiteId>{line(1, 1), line(2, 2)}));
  EXPECT_EQ(cleaned({}), std::vector<python::CallSiteId>{});
}

TEST(CallstackCleanup, BytecodeIndexesBecomeLines) {
  CallstackCleanup cleanup;
  // Two code units on line 10, then two on line 12.
  cleanup.insert_function_linetable(python::FunctionId{1}, python::Linetable{{4, 0, 4, 2}, 10});
  // A table that walks below zero.
  cleanup.insert_function_linetable(python::FunctionId{3}, python::Linetable{{4, uint8_t(-20)}, 10});
  python::Callstack cleaned = cleanup.cleanup(
      python::Callstack::from_vec({bytecode(1, 2), bytecode(2, 2), bytecode(3, 0), line(1, 77), bytecode(1, 1000)}));
  EXPECT_EQ(cleaned.calls,
            (std::vector<python::CallSiteId>{line(1, 12), line(2, 0), line(3, 0), line(1, 77), line(1, 12)}));
}

TEST(FunctionRegistry, ReaderGivesNamesUnknownAndTheLastRegistration) {
  HashingFunctionLocations registry;
  registry.add_function(python::FunctionId{1}, "a.py", "f");
  // A second registration of the same id replaces the first, so the reader gives g in b.py.
  registry.add_function(python::FunctionId{1}, "b.py", "g");
  HashingFunctionLocations clone = registry.cheap_clone();
  registry.add_function(python::FunctionId{2}, "c.py", "h");  // not seen by the clone
  // The reader comes from the clone, taken before id 2 was added. Id 2 therefore reads as UNKNOWN
  // in all three fields.
  FunctionLocationsReader reader = std::move(clone).to_reader();
  auto known = reader.get_function_and_filename_and_display_filename(python::FunctionId{1});
  EXPECT_EQ(known.function, "g");
  EXPECT_EQ(known.filename, "b.py");
  // With no display name, the display filename falls back to the filename.
  EXPECT_EQ(known.display_filename, "b.py");
  auto unknown = reader.get_function_and_filename_and_display_filename(python::FunctionId{2});
  EXPECT_EQ(unknown.function, "UNKNOWN");
  EXPECT_EQ(unknown.filename, "UNKNOWN");
  EXPECT_EQ(unknown.display_filename, "UNKNOWN");
}

// The notebook code runs in the interpreter: outside a shell no display
// names; with a shell, the formatter's parts joined by spaces, whether
// `get_ipython` lies in __main__ or, as a shell puts it, in the builtins; a
// failing formatter leaves every file with its own name.
TEST(FunctionRegistry, DisplayNamesComeFromTheInteractiveShell) {
  Py_Initialize();
  FunctionMap functions{{1, {"/tmp/ipykernel_1/123.py", "f"}}, {2, {"plain.py", "g"}}};
  // With no get_ipython in the interpreter, no display names are produced.
  EXPECT_TRUE(compute_display_names(functions).empty());

  PyGILState_STATE gil = PyGILState_Ensure();
  ASSERT_EQ(PyRun_SimpleString("class _Compile:\n"
                               "    def format_code_name(self, name):\n"
                               "        return ('Cell', 'In [3]') if 'ipykernel' in name else None\n"
                               "class _Shell:\n"
                               "    compile = _Compile()\n"
                               "def get_ipython():\n"
                               "    return _Shell()\n"),
            0);
  PyGILState_Release(gil);
  const std::unordered_map<std::string, std::string> cells{{"/tmp/ipykernel_1/123.py", "Cell In [3]"}};
  // Only the notebook file gets a display name. plain.py, for which the formatter returns None, is
  // left out of the map.
  EXPECT_EQ(compute_display_names(functions), cells);

  gil = PyGILState_Ensure();
  ASSERT_EQ(PyRun_SimpleString("import builtins\n"
                               "builtins.get_ipython = get_ipython\n"
                               "del get_ipython\n"),
            0);
  PyGILState_Release(gil);
  // The same result when get_ipython is found in builtins instead of __main__.
  EXPECT_EQ(compute_display_names(functions), cells);
  gil = PyGILState_Ensure();
  ASSERT_EQ(PyRun_SimpleString("del builtins.get_ipython\n"), 0);
  PyGILState_Release(gil);
  // Once get_ipython is gone from both places, the map is empty again.
  EXPECT_TRUE(compute_display_names(functions).empty());

  gil = PyGILState_Ensure();
  ASSERT_EQ(PyRun_SimpleString("def get_ipython():\n    raise RuntimeError('boom')\n"), 0);
  PyGILState_Release(gil);
  // A get_ipython that raises yields no display names.
  EXPECT_TRUE(compute_display_names(functions).empty());
}

}  // namespace
