// Byte encoding of process samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "performance/sample_wire.h"

using namespace korvane;
using namespace korvane::performance;

namespace {

// Encodes into a fresh vector through a wire::Encoder that appends to it, so the result holds the
// bytes of exactly one sample.
std::vector<uint8_t> encode(const ProcessPerformanceSample& sample) {
  std::vector<uint8_t> bytes;
  wire::Encoder out(bytes);
  encode_process_sample(sample, out);
  return bytes;
}

// Copies the integer's in-memory bytes, so the expected vectors below match the encoder's
// little-endian output only on a little-endian host.
std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  memcpy(b.data(), &v, 8);
  return b;
}

// Joins the parts in the given order; a braced byte list stands for raw bytes placed between the
// eight-byte fields.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ProcessPerformanceSample decode_all(const std::vector<uint8_t>& bytes, size_t* consumed = nullptr) {
  wire::Decoder in(bytes);
  auto sample = decode_process_sample(in);
  // remaining() is what the decoder left unread, so consumed equals the input size only when
  // decoding stops exactly at the last byte.
  if (consumed) *consumed = bytes.size() - in.remaining();
  return sample;
}

}  // namespace

TEST(SampleWire, ByteVectors) {
  ProcessPerformanceSample native_only;
  native_only.pid = 42;
  // Expected layout: pid, python thread count 0, native entry count 1, function id 3, then four
  // 4-byte floats, one per status in Running, Waiting, Uninterruptible, Other order.
  native_only.native_threads[python::FunctionId{3}][ThreadStatus::Running] = 1.0f;

  ProcessPerformanceSample one_python_thread;
  one_python_thread.pid = 42;
  one_python_thread.python_thread_callstacks.push_back(
      {0x7000, python::Callstack::from_vec({{python::FunctionId{5}, python::LineNumberInfo::bytecode_index(12)}}),
       ThreadStatus::Waiting});

  ProcessPerformanceSample empty;
  empty.pid = 42;

  const std::vector<uint8_t> zero4 = {0, 0, 0, 0};
  struct Case {
    const char* name;
    ProcessPerformanceSample sample;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"native only", native_only,
       cat({le64(42), le64(0), le64(1), le64(3), {0x00, 0x00, 0x80, 0x3F}, zero4, zero4, zero4})},
      {"one python thread", one_python_thread,
       cat({le64(42),
            le64(1),
            le64(0x7000),
            // the callstack: one call, function 5, BytecodeIndex 12, no cached id
            le64(1),
            le64(5),
            {1, 0, 0, 0},
            {12, 0, 0, 0},
            {0},
            {1, 0, 0, 0},
            le64(0)})},
      {"no threads", empty, cat({le64(42), le64(0), le64(0)})},
  };
  // Each case must encode to its exact bytes, decode back to an equal sample, and use up every
  // byte it was given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode(c.sample);
    EXPECT_EQ(bytes, c.expected);
    size_t consumed = 0;
    EXPECT_EQ(decode_all(bytes, &consumed), c.sample);
    EXPECT_EQ(consumed, bytes.size());
  }
  // 48 is four eight-byte fields plus 16 bytes of counts; 61 is five eight-byte fields, 4 + 4 + 1
  // + 4 bytes for line kind, line value, cached-id flag and status, and the final eight-byte
  // native count.
  EXPECT_EQ(encode(native_only).size(), 48u);
  EXPECT_EQ(encode(one_python_thread).size(), 61u);
}

TEST(SampleWire, RoundTripKeepsEveryFloatBitAndIgnoresLabelOrder) {
  ProcessPerformanceSample sample;
  sample.pid = 7;
  ThreadStatusCounts odd;
  // A NaN with a payload, an infinity and negative zero: float equality would miss a lost payload
  // or sign, hence the memcmp of all 16 bytes below.
  odd.counts = {0.33333334f, std::nanf("0x123"), INFINITY, -0.0f};
  sample.native_threads[python::FunctionId{1}] = odd;
  sample.native_threads[python::FunctionId{2}][ThreadStatus::Other] = 2.0f;
  python::Callstack cached =
      python::Callstack::from_vec({{python::FunctionId{9}, python::LineNumberInfo::line_number(3)}});
  // Exercises a present cached id, which the byte vectors above leave out.
  cached.cached_callstack_id = std::make_pair(4u, 5u);
  sample.python_thread_callstacks.push_back({1, cached, ThreadStatus::Uninterruptible});

  auto decoded = decode_all(encode(sample));
  ASSERT_EQ(decoded.native_threads.size(), 2u);
  EXPECT_EQ(memcmp(decoded.native_threads.at(python::FunctionId{1}).counts.data(), odd.counts.data(), 16), 0);
  EXPECT_EQ(decoded.python_thread_callstacks.at(0).callstack.cached_callstack_id, cached.cached_callstack_id);

  // The same labels written in the other order decode to an equal map.
  auto reordered = cat({le64(7),
                        le64(0),
                        le64(2),
                        le64(2),
                        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
                        le64(1),
                        {0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
  // Key 2 is written before key 1; the lookups below expect Other of 2 and Running of 1, the slots
  // its two 16-byte blocks fill.
  auto decoded_reordered = decode_all(reordered);
  EXPECT_EQ(decoded_reordered.native_threads.at(python::FunctionId{2})[ThreadStatus::Other], 2.0f);
  EXPECT_EQ(decoded_reordered.native_threads.at(python::FunctionId{1})[ThreadStatus::Running], 1.0f);
}

TEST(SampleWire, DecodingErrors) {
  // Pid, one python thread, thread id 1, a callstack with no calls and no cached id, then status
  // index 4, one past the four statuses, so decoding fails on a bad value rather than at end of
  // input.
  auto bad_status = cat({le64(42), le64(1), le64(1), le64(0), {0}, {4, 0, 0, 0}, le64(0)});
  try {
    decode_all(bad_status);
    FAIL();
  } catch (const wire::WireError& e) {
    EXPECT_FALSE(e.eof);
    EXPECT_EQ(e.message, "invalid value: integer `4`, expected variant index 0 <= i < 4");
  }
  // A huge count with nothing behind it ends in end-of-file, not in a huge reservation.
  auto truncated = cat({le64(42), le64(~uint64_t(0))});
  try {
    decode_all(truncated);
    FAIL();
  } catch (const wire::WireError& e) {
    EXPECT_TRUE(e.eof);
  }
  // One native entry whose 16 bytes of counts are cut to 2.
  auto short_counts = cat({le64(42), le64(0), le64(1), le64(3), {0, 0}});
  EXPECT_THROW(decode_all(short_counts), wire::WireError);
}
