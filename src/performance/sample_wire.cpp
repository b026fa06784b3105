/*
 * Serialises a process sample as its pid, a length-prefixed list of Python threads (id, callstack,
 * status) and a length-prefixed list of native groups, each a function id followed by one f32 per
 * thread status in enum order. Decoding reads the same fields back in the same order.
 */
#include "performance/sample_wire.h"

#include <algorithm>

#include "memory/encoding.h"

namespace korvane::performance {

void encode_thread_status(ThreadStatus status, wire::Encoder& out) { out.variant(uint32_t(status)); }

// The number of statuses is passed to variant() as its bound.
ThreadStatus decode_thread_status(wire::Decoder& in) { return ThreadStatus(in.variant(NUM_THREAD_STATUSES)); }

void encode_process_sample(const ProcessPerformanceSample& sample, wire::Encoder& out) {
  out.u64(sample.pid);
  out.length(sample.python_thread_callstacks.size());
  for (const auto& thread : sample.python_thread_callstacks) {
    out.u64(thread.thread);
    memory::encode_callstack(out, thread.callstack);
    encode_thread_status(thread.status, out);
  }
  out.length(sample.native_threads.size());
  for (const auto& [label, counts] : sample.native_threads) {
    memory::encode_function_id(out, label);
    // No count prefix is written: the decoder reads exactly NUM_THREAD_STATUSES floats back.
    for (float c : counts.counts) out.f32(c);
  }
}

ProcessPerformanceSample decode_process_sample(wire::Decoder& in) {
  ProcessPerformanceSample sample;
  sample.pid = in.u64();
  uint64_t threads = in.length();
  // The reservation is capped at MAX_PREALLOCATION, so a large declared length allocates nothing
  // up front; the loop still reads every declared entry.
  sample.python_thread_callstacks.reserve(size_t(std::min(threads, wire::MAX_PREALLOCATION)));
  for (uint64_t i = 0; i < threads; ++i) {
    PythonThreadSample thread;
    thread.thread = in.u64();
    thread.callstack = memory::decode_callstack(in);
    thread.status = decode_thread_status(in);
    sample.python_thread_callstacks.push_back(std::move(thread));
  }
  uint64_t labels = in.length();
  sample.native_threads.reserve(size_t(std::min(labels, wire::MAX_PREALLOCATION)));
  for (uint64_t i = 0; i < labels; ++i) {
    python::FunctionId label = memory::decode_function_id(in);
    ThreadStatusCounts counts;
    for (float& c : counts.counts) c = in.f32();
    sample.native_threads[label] = counts;  // a repeated label: the later entry wins
  }
  return sample;
}

}  // namespace korvane::performance
