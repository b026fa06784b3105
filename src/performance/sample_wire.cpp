#include "performance/sample_wire.h"

#include <algorithm>

namespace korvane::performance {

namespace {

void encode_callstack(const Callstack& callstack, wire::Encoder& out) {
  out.length(callstack.calls.size());
  for (const auto& call : callstack.calls) {
    out.u64(call.function.value);
    out.variant(uint32_t(call.line_number.kind));
    out.u32(call.line_number.bits);
  }
  out.option_marker(callstack.cached_callstack_id.has_value());
  if (callstack.cached_callstack_id) {
    out.u32(callstack.cached_callstack_id->first);
    out.u32(callstack.cached_callstack_id->second);
  }
}

Callstack decode_callstack(wire::Decoder& in) {
  Callstack callstack;
  uint64_t count = in.length();
  callstack.calls.reserve(size_t(std::min(count, wire::MAX_PREALLOCATION)));
  for (uint64_t i = 0; i < count; ++i) {
    CallSiteId call;
    call.function = FunctionId{in.u64()};
    call.line_number.kind = LineNumberInfo::Kind(in.variant(2));
    call.line_number.bits = in.u32();
    callstack.calls.push_back(call);
  }
  if (in.option_marker()) {
    uint32_t first = in.u32();
    uint32_t second = in.u32();
    callstack.cached_callstack_id = std::make_pair(first, second);
  }
  return callstack;
}

}  // namespace

void encode_thread_status(ThreadStatus status, wire::Encoder& out) { out.variant(uint32_t(status)); }

ThreadStatus decode_thread_status(wire::Decoder& in) { return ThreadStatus(in.variant(NUM_THREAD_STATUSES)); }

void encode_process_sample(const ProcessPerformanceSample& sample, wire::Encoder& out) {
  out.u64(sample.pid);
  out.length(sample.python_thread_callstacks.size());
  for (const auto& thread : sample.python_thread_callstacks) {
    out.u64(thread.thread);
    encode_callstack(thread.callstack, out);
    encode_thread_status(thread.status, out);
  }
  out.length(sample.native_threads.size());
  for (const auto& [label, counts] : sample.native_threads) {
    out.u64(label.value);
    for (float c : counts.counts) out.f32(c);
  }
}

ProcessPerformanceSample decode_process_sample(wire::Decoder& in) {
  ProcessPerformanceSample sample;
  sample.pid = in.u64();
  uint64_t threads = in.length();
  sample.python_thread_callstacks.reserve(size_t(std::min(threads, wire::MAX_PREALLOCATION)));
  for (uint64_t i = 0; i < threads; ++i) {
    PythonThreadSample thread;
    thread.thread = in.u64();
    thread.callstack = decode_callstack(in);
    thread.status = decode_thread_status(in);
    sample.python_thread_callstacks.push_back(std::move(thread));
  }
  uint64_t labels = in.length();
  sample.native_threads.reserve(size_t(std::min(labels, wire::MAX_PREALLOCATION)));
  for (uint64_t i = 0; i < labels; ++i) {
    FunctionId label{in.u64()};
    ThreadStatusCounts counts;
    for (float& c : counts.counts) c = in.f32();
    sample.native_threads[label] = counts;  // a repeated label: the later entry wins
  }
  return sample;
}

}  // namespace korvane::performance
