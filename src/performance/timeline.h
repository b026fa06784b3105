#pragma once
// Bounded time-sliced sample stores. Every key keeps a series that covers the
// whole job: each chosen sample stands for `period` consecutive slices, and
// when a key holds `allowed_samples` chosen samples the period doubles and
// neighbouring samples are merged in pairs.
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/checked.h"
#include "core/panic.h"
#include "performance/small_rng.h"
#include "performance/thread_status.h"
#include "python/callstack.h"

namespace korvane::performance {

// The item of the callstack store.
struct CallstackWithStatus {
  enum class Kind : uint8_t { Unstarted = 0, Sampled = 1, Dead = 2 };
  Kind kind = Kind::Unstarted;
  ThreadStatus status = ThreadStatus::Other;           // Sampled only
  std::shared_ptr<const python::Callstack> callstack;  // Sampled only

  static CallstackWithStatus unstarted() { return {}; }
  static CallstackWithStatus dead() { return {Kind::Dead, ThreadStatus::Other, nullptr}; }
  static CallstackWithStatus sampled(ThreadStatus status, std::shared_ptr<const python::Callstack> callstack) {
    return {Kind::Sampled, status, std::move(callstack)};
  }
};

// Filler items: before a key first occurred, and for a slice without it.
template <class Item>
struct LifecycleDefault;

template <>
struct LifecycleDefault<CallstackWithStatus> {
  static CallstackWithStatus unstarted() { return CallstackWithStatus::unstarted(); }
  static CallstackWithStatus dead() { return CallstackWithStatus::dead(); }
};

template <>
struct LifecycleDefault<ThreadStatusCounts> {
  static ThreadStatusCounts unstarted() { return {}; }
  static ThreadStatusCounts dead() { return {}; }
};

// A uniformly random pick; the picked slot is left holding the default.
struct RandomChoice {
  // Draws what a pick among `count` items draws (the pick of a run of equal
  // items that are not stored).
  void skip(size_t count, SmallRng& rng) const { (void)rng.below(count); }

  template <class Item>
  Item summarize(std::span<Item> items, SmallRng& rng) const {
    KV_ASSERT_MSG(!items.empty(), "This should never fail because period is never zero");
    size_t i = rng.below(items.size());
    Item out = std::move(items[i]);
    items[i] = Item{};
    return out;
  }
};

// The per-status mean; the generator is not used.
struct MeanThreadStatusCount {
  void skip(size_t, SmallRng&) const {}

  ThreadStatusCounts summarize(std::span<ThreadStatusCounts> items, SmallRng&) const {
    KV_DEBUG_ASSERT(!items.empty());
    ThreadStatusCounts sum;
    for (const auto& item : items) {
      for (size_t s = 0; s < NUM_THREAD_STATUSES; ++s) sum.counts[s] += item.counts[s];
    }
    float n = float(items.size());
    for (auto& c : sum.counts) c /= n;
    return sum;
  }
};

template <class Key, class Item>
struct Timeline {
  std::vector<std::pair<Key, std::vector<Item>>> data;  // keys in order of first occurrence
  uint32_t period = 1;

  // Slices covered; 0 without keys.
  uint64_t number_of_timeslices() const {
    if (data.empty()) return 0;
    return saturating_mul<uint64_t>(data.front().second.size(), period);
  }
};

// A key whose threads are gone gets a dead item every slice for the rest of
// the job. Those runs are counted rather than stored (`dead_queued` after the
// queued items, `dead_chosen` after the chosen ones), so such a key costs no
// write to its item storage: after a fork every page written in the parent
// is copied. A dead run is stored as soon as it is followed by anything
// else, and before the timeline is handed out.
template <class Item, class Summarizer>
struct Samples {
  std::vector<Item> queued_samples;
  std::vector<Item> chosen_samples;
  Summarizer summarizer{};
  uint64_t last_slice = UINT64_MAX;  // the store's slice serial that last touched this key
  uint32_t dead_queued = 0;
  uint32_t dead_chosen = 0;  // non-zero only while no queued item is stored

  size_t queued_count() const { return queued_samples.size() + dead_queued; }
  size_t chosen_count() const { return chosen_samples.size() + dead_chosen; }

  // A key first seen after slices have passed, back-filled so that it holds
  // as many items as every other key.
  static Samples create(uint32_t allowed_samples, uint32_t past_timeslices, uint32_t period) {
    KV_DEBUG_ASSERT(period > 0);
    KV_DEBUG_ASSERT(past_timeslices / period <= allowed_samples);
    Samples s;
    s.queued_samples.reserve(period);
    s.chosen_samples.reserve(allowed_samples);
    for (uint32_t i = 0; i < past_timeslices % period; ++i) {
      s.queued_samples.push_back(LifecycleDefault<Item>::unstarted());
    }
    for (uint32_t i = 0; i < past_timeslices / period; ++i) {
      s.chosen_samples.push_back(LifecycleDefault<Item>::unstarted());
    }
#ifdef KORVANE_DEBUG
    s.validate(allowed_samples, past_timeslices, period);
#endif
    return s;
  }

  size_t add_sample_for_time_slice(Item item) {
    store_dead_runs();
    queued_samples.push_back(std::move(item));
    return queued_samples.size();
  }

  size_t add_dead_sample_for_time_slice() {
    ++dead_queued;
    return queued_count();
  }

  void choose_from_queued(SmallRng& rng) {
    if (queued_samples.empty() && dead_queued > 0) {
      // Every queued item is dead, and so is the pick.
      summarizer.skip(dead_queued, rng);
      dead_queued = 0;
      ++dead_chosen;
      return;
    }
    store_dead_runs();
    chosen_samples.push_back(summarizer.summarize(std::span<Item>(queued_samples), rng));
    queued_samples.clear();
  }

  void double_period(SmallRng& rng) {
    if (dead_chosen > 0 && chosen_samples.size() % 2 == 1) {
      chosen_samples.push_back(LifecycleDefault<Item>::dead());  // no pair straddles the dead run
      --dead_chosen;
    }
    size_t half = chosen_samples.size() / 2;
    for (size_t i = 0; i < half; ++i) {
      Item merged = summarizer.summarize(std::span<Item>(chosen_samples.data() + 2 * i, 2), rng);
      chosen_samples[i] = std::move(merged);
    }
    chosen_samples.resize(half);
    for (uint32_t pair = 0; pair < dead_chosen / 2; ++pair) summarizer.skip(2, rng);
    dead_chosen /= 2;
  }

  void store_dead_runs() {
    chosen_samples.insert(chosen_samples.end(), dead_chosen, LifecycleDefault<Item>::dead());
    dead_chosen = 0;
    queued_samples.insert(queued_samples.end(), dead_queued, LifecycleDefault<Item>::dead());
    dead_queued = 0;
  }

  void validate(uint32_t allowed_samples, uint32_t past_timeslices, uint32_t period) const {
    KV_ASSERT_MSG(queued_count() <= period, "assertion failed: self.queued_samples.len() <= period");
    KV_ASSERT_MSG(chosen_count() <= allowed_samples, "assertion failed: self.chosen_samples.len() <= allowed_samples");
    KV_ASSERT_MSG(dead_chosen == 0 || queued_samples.empty(), "a dead run of chosen items is followed by nothing");
    uint32_t covered = uint32_t(chosen_count()) * period + uint32_t(queued_count());
    KV_ASSERT_MSG(covered == past_timeslices,
                  "assertion failed: chosen_samples.len() * period + queued_samples.len() == past_timeslices");
  }
};

template <class Key, class Item, class Summarizer, class KeyHash>
class JobSamples {
 public:
  explicit JobSamples(uint32_t allowed_samples, SmallRng rng = system_seeded_rng())
      : rng_(rng), allowed_samples_(allowed_samples) {
    KV_ASSERT(allowed_samples >= 2 && allowed_samples % 2 == 0);
  }

  // Files one slice. A key named twice in one slice (only a malformed child
  // message can do that) keeps its first item, so every series stays aligned.
  void add_time_slice(std::vector<std::pair<Key, Item>> slice) {
    size_t last_queued_length = 0;
    for (auto& [key, item] : slice) {
      SamplesT& samples = samples_for(key);
      if (samples.last_slice == slice_serial_) continue;
      samples.last_slice = slice_serial_;
      last_queued_length = samples.add_sample_for_time_slice(std::move(item));
    }
    for (auto& [key, samples] : by_key_) {
      if (samples.last_slice == slice_serial_) continue;
      samples.last_slice = slice_serial_;
      last_queued_length = samples.add_dead_sample_for_time_slice();
    }
    ++slice_serial_;

    // Every key starts its pick from the same state, so all keys keep the
    // sample of the same slice and the timelines stay aligned.
    SmallRng working = rng_;
    if (last_queued_length == period_) {
      for (auto& entry : by_key_) {
        working = rng_;
        entry.second.choose_from_queued(working);
      }
    }
    rng_ = working;
    past_timeslices_ = checked_add<uint32_t>(past_timeslices_, 1);
    if (past_timeslices_ == checked_mul<uint32_t>(allowed_samples_, period_)) {
      period_ = checked_mul<uint32_t>(period_, 2);
      for (auto& entry : by_key_) {
        working = rng_;
        entry.second.double_period(working);
      }
      rng_ = working;
    }
#ifdef KORVANE_DEBUG
    validate();
#endif
  }

  Timeline<Key, Item> finish() && {
#ifdef KORVANE_DEBUG
    validate();
#endif
    Timeline<Key, Item> timeline;
    timeline.period = period_;
    timeline.data.reserve(by_key_.size());
    for (auto& [key, samples] : by_key_) {
      samples.store_dead_runs();
      timeline.data.emplace_back(key, std::move(samples.chosen_samples));
    }
    return timeline;
  }

  void validate() const {
    for (const auto& entry : by_key_) entry.second.validate(allowed_samples_, past_timeslices_, period_);
  }

  uint32_t period() const { return period_; }
  uint32_t past_timeslices() const { return past_timeslices_; }
  size_t key_count() const { return by_key_.size(); }
  const Samples<Item, Summarizer>* find(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &by_key_[it->second].second;
  }

 private:
  using SamplesT = Samples<Item, Summarizer>;

  SamplesT& samples_for(const Key& key) {
    auto [it, inserted] = index_.try_emplace(key, by_key_.size());
    if (inserted) {
      by_key_.emplace_back(key, SamplesT::create(allowed_samples_, past_timeslices_, period_));
    }
    return by_key_[it->second].second;
  }

  SmallRng rng_;
  std::vector<std::pair<Key, SamplesT>> by_key_;  // in order of first occurrence
  std::unordered_map<Key, size_t, KeyHash> index_;
  uint32_t allowed_samples_;
  uint32_t period_ = 1;
  uint32_t past_timeslices_ = 0;
  uint64_t slice_serial_ = 0;
};

// Keys of the two stores: (process, thread) and (process, native label).
using ThreadKey = std::pair<ProcessUid, python::ThreadId>;
using NativeKey = std::pair<ProcessUid, python::FunctionId>;

struct TimelineKeyHash {
  static uint64_t mix(uint64_t a, uint64_t b) {
    uint64_t h = a * 0x9e3779b97f4a7c15ULL ^ (b + 0x632be59bd9b4e019ULL + (a << 6) + (a >> 2));
    return h ^ (h >> 29);
  }
  size_t operator()(const ThreadKey& k) const { return mix(k.first, k.second); }
  size_t operator()(const NativeKey& k) const { return mix(k.first, k.second.value); }
};

inline constexpr uint32_t TIMELINE_ALLOWED_SAMPLES = 1000;

using CallstackSamples = JobSamples<ThreadKey, CallstackWithStatus, RandomChoice, TimelineKeyHash>;
using NativeSamples = JobSamples<NativeKey, ThreadStatusCounts, MeanThreadStatusCount, TimelineKeyHash>;
using CallstackTimeline = Timeline<ThreadKey, CallstackWithStatus>;
using NativeTimeline = Timeline<NativeKey, ThreadStatusCounts>;

}  // namespace korvane::performance
