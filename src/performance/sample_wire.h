#pragma once
// Byte encoding of process samples on the process channel. Decoding throws
// wire::WireError, as every decoder of the channel does.
#include "core/wire.h"
#include "performance/process_sample.h"

namespace korvane::performance {

void encode_thread_status(ThreadStatus status, wire::Encoder& out);
ThreadStatus decode_thread_status(wire::Decoder& in);

void encode_process_sample(const ProcessPerformanceSample& sample, wire::Encoder& out);
ProcessPerformanceSample decode_process_sample(wire::Decoder& in);

}  // namespace korvane::performance
