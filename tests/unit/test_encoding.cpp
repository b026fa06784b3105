/*
 * Checks how tracking commands are written to the wire. It covers fixed expected bytes for each
 * encodable variant, call stacks with and without a cached id, and variants that refuse to encode.
 * It also covers decoding errors and a seeded random round trip through one concatenated stream.
 * The helpers wrap encode_command into a fresh vector, turn a failed decode into "EOF" or its
 * message, and build expected bytes from byte lists and little-endian 64-bit values. The decoding
 * checks confirm that each command uses exactly its own bytes.
 */
#include <gtest/gtest.h>

#include <random>

#include "memory/encoding.h"

using namespace korvane;
using namespace korvane::memory;

namespace {

// Any wire::WireError thrown by encode_command passes straight to the caller, which the test of
// unencodable variants relies on.
std::vector<uint8_t> encoded(const TrackingCommandEnum& command) {
  std::vector<uint8_t> out;
  wire::Encoder e(out);
  encode_command(e, command);
  return out;
}

// A wire error at the end of the input becomes "EOF" whatever its message, any other error becomes
// its message, and a successful decode gives "decoded". Bytes left after the command are not
// checked here.
std::string decode_error(const std::vector<uint8_t>& bytes) {
  wire::Decoder d(bytes);
  try {
    decode_command(d);
  } catch (const wire::WireError& error) {
    return error.eof ? "EOF" : error.message;
  }
  return "decoded";
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Least significant byte first: 0x2000 becomes {0, 0x20, 0, 0, 0, 0, 0, 0}.
std::vector<uint8_t> u64le(uint64_t v) {
  std::vector<uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[size_t(i)] = uint8_t(v >> (8 * i));
  return out;
}

TEST(CommandEncoding, GoldenBytes) {
  // One call of function 5 at bytecode index 12. The register callstack case expects it as count
  // 1, function id 5, line variant 1, the four-byte value 12, and a zero byte for no cached id.
  python::Callstack one_call = python::Callstack::from_vec(
      {python::CallSiteId{python::FunctionId{5}, python::LineNumberInfo::bytecode_index(12)}});
  struct Case {
    const char* name;
    TrackingCommandEnum command;
    std::vector<uint8_t> bytes;
  };
  // Each command opens with its variant index in four little-endian bytes. Process ids take four
  // bytes; fingerprint halves, addresses and sizes take eight. Texts and the line table are an
  // eight-byte length followed by their bytes, and the function line number -1 is four 0xFF bytes.
  Case cases[] = {
      {"remove allocation",
       RemoveAllocationCommand{ProcessUid{7}, 0x1000},
       {1, 0, 0, 0, 7, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0}},
      {"add allocation", AddAllocationCommand{ProcessUid{7}, {1, 2}, 0x2000, 1048576},
       cat({{0, 0, 0, 0, 7, 0, 0, 0}, u64le(1), u64le(2), u64le(0x2000), u64le(1048576)})},
      {"add mmap", AddMmapCommand{ProcessUid{7}, {1, 2}, 0x2000, 10000},
       cat({{2, 0, 0, 0, 7, 0, 0, 0}, u64le(1), u64le(2), u64le(0x2000), u64le(10000)})},
      {"remove mmap", RemoveMmapCommand{ProcessUid{7}, 0x2000, 10000},
       cat({{3, 0, 0, 0, 7, 0, 0, 0}, u64le(0x2000), u64le(10000)})},
      {"register callstack", RegisterCallstackCommand{{1, 2}, one_call},
       cat({{5, 0, 0, 0}, u64le(1), u64le(2), u64le(1), u64le(5), {1, 0, 0, 0, 12, 0, 0, 0, 0}})},
      {"register function", RegisterFunctionCommand{python::FunctionId{9}, "a.py", "", python::Linetable{{6, 1}, -1}},
       cat({{4, 0, 0, 0},
            u64le(9),
            u64le(4),
            {'a', '.', 'p', 'y'},
            u64le(0),
            u64le(2),
            {6, 1},
            {0xFF, 0xFF, 0xFF, 0xFF}})},
      {"reset", ResetCommand{}, {6, 0, 0, 0}},
      {"noop", Noop{0}, cat({{7, 0, 0, 0}, u64le(0)})},
      {"remap mmap", RemapMmapCommand{ProcessUid{7}, {1, 2}, 0x2000, 10000, 0x8000, 20000},
       cat({{8, 0, 0, 0, 7, 0, 0, 0}, u64le(1), u64le(2), u64le(0x2000), u64le(10000), u64le(0x8000), u64le(20000)})},
      {"restore allocation",
       RestoreAllocationCommand{ProcessUid{7}, 0x1000},
       {9, 0, 0, 0, 7, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0}},
  };
  // Each case must encode to exactly its bytes, decode to an equal command, and leave no byte
  // unread.
  for (auto& c : cases) {
    EXPECT_EQ(encoded(c.command), c.bytes) << c.name;
    wire::Decoder d(c.bytes);
    EXPECT_TRUE(decode_command(d) == c.command) << c.name;
    EXPECT_EQ(d.remaining(), 0u) << c.name;
  }
}

TEST(CommandEncoding, CallstackRecords) {
  auto bytes_of = [](const python::Callstack& callstack) {
    std::vector<uint8_t> out;
    wire::Encoder e(out);
    encode_callstack(e, callstack);
    return out;
  };
  // An empty stack is only the zero call count and the zero marker for no cached id, 9 bytes in
  // all.
  EXPECT_EQ(bytes_of(python::Callstack{}), cat({u64le(0), {0}}));
  python::Callstack minus_one = python::Callstack::from_vec(
      {python::CallSiteId{python::FunctionId{1}, python::LineNumberInfo::bytecode_index(-1)}});
  EXPECT_EQ(bytes_of(minus_one), cat({u64le(1), u64le(1), {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {0}}));

  python::Callstack cached = minus_one;
  cached.cached_callstack_id = std::make_pair(3u, 4u);
  auto bytes = bytes_of(cached);
  // The stack without an id is 25 bytes: call count, function id, line and marker. The cached id
  // adds its two 32-bit halves, 8 bytes, for 33.
  EXPECT_EQ(bytes.size(), 17u + 16u);
  wire::Decoder d(bytes);
  python::Callstack decoded = decode_callstack(d);
  EXPECT_EQ(decoded.cached_callstack_id, cached.cached_callstack_id);
  EXPECT_EQ(decoded, minus_one);  // equality ignores the cached id
}

TEST(CommandEncoding, CommandsOfOneProcessCannotBeEncoded) {
  // Returns the message of the wire error thrown while encoding, or "encoded" if nothing was
  // thrown.
  auto error_of = [](TrackingCommandEnum command) {
    try {
      encoded(command);
    } catch (const wire::WireError& error) {
      return error.message;
    }
    return std::string("encoded");
  };
  EXPECT_EQ(error_of(DumpCommand{nullptr, nullptr}),
            "the enum variant TrackingCommandEnum::DumpCommand cannot be serialized");
  EXPECT_EQ(error_of(GetCurrentAllocatedMemoryCommand{nullptr}),
            "the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be serialized");
  EXPECT_EQ(error_of(RemoveProcessCommand{ProcessUid{7}}),
            "the enum variant TrackingCommandEnum::RemoveProcessCommand cannot be serialized");
}

TEST(CommandEncoding, DecodingErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // Each input is well formed up to the field under test. Index 10 lies past the ten variants 0 to
  // 9, and the line variant allows only 0 and 1. The marker after the calls is rejected at 2. The
  // text declares one byte, 0xFF, that is not UTF-8. The short case stops inside the process id.
  const Case cases[] = {
      {"command index", {10, 0, 0, 0}, "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"line index", cat({{5, 0, 0, 0}, u64le(1), u64le(2), u64le(1), u64le(5), {2, 0, 0, 0, 0, 0, 0, 0, 0}}),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"cached id marker", cat({{5, 0, 0, 0}, u64le(1), u64le(2), u64le(0), {2}}),
       "tag for enum is not valid, found 2"},
      {"text not utf-8", cat({{4, 0, 0, 0}, u64le(9), u64le(1), {0xFF}}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"short fixed field", {1, 0, 0, 0, 7, 0}, "EOF"},
      {"empty input", {}, "EOF"},
      // Lengths far beyond the input fail at the end of the input, reserving nothing.
      {"huge text length", cat({{4, 0, 0, 0}, u64le(9), u64le(~uint64_t(0) / 2)}), "EOF"},
      {"huge line table", cat({{4, 0, 0, 0}, u64le(9), u64le(0), u64le(0), u64le(uint64_t(1) << 60)}), "EOF"},
      {"huge call count", cat({{5, 0, 0, 0}, u64le(1), u64le(2), u64le(uint64_t(1) << 60), u64le(5)}), "EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.name;
}

// Chooses one of the ten encodable variants with rng() % 10, in the order of their variant
// indices, and fills every field from the generator. A fixed seed therefore yields a fixed
// sequence of commands.
TrackingCommandEnum random_command(std::mt19937_64& rng) {
  // Texts of 0 to 11 lowercase letters; a quarter end in a two-byte UTF-8 character, so the
  // decoder's UTF-8 check also sees multibyte text.
  auto text = [&] {
    std::string s(rng() % 12, 'x');
    for (char& c : s) c = char('a' + rng() % 26);
    if (rng() % 4 == 0) s += "\xc3\xa9";  // é
    return s;
  };
  auto fingerprint = [&] { return python::CallstackFingerprint{rng(), rng()}; };
  // Stacks of 0 to 5 calls, each line either a line number or a bytecode index. About a third
  // carry a cached id, which the encoding keeps.
  auto callstack = [&] {
    python::Callstack c;
    for (uint64_t i = 0, n = rng() % 6; i < n; ++i) {
      auto line = rng() % 2 ? python::LineNumberInfo::line_number(uint32_t(rng()))
                            : python::LineNumberInfo::bytecode_index(int32_t(rng()));
      c.calls.push_back({python::FunctionId{rng()}, line});
    }
    if (rng() % 3 == 0) c.cached_callstack_id = std::make_pair(uint32_t(rng()), uint32_t(rng()));
    return c;
  };
  ProcessUid pid{uint32_t(rng())};
  switch (rng() % 10) {
    case 0: return AddAllocationCommand{pid, fingerprint(), rng(), rng()};
    case 1: return RemoveAllocationCommand{pid, rng()};
    case 2: return AddMmapCommand{pid, fingerprint(), rng(), rng()};
    case 3: return RemoveMmapCommand{pid, rng(), rng()};
    case 4: {
      python::Linetable table;
      for (uint64_t i = 0, n = rng() % 10; i < n; ++i) table.table.push_back(uint8_t(rng()));
      table.function_line_number = int32_t(rng());
      return RegisterFunctionCommand{python::FunctionId{rng()}, text(), text(), table};
    }
    case 5: return RegisterCallstackCommand{fingerprint(), callstack()};
    case 6: return ResetCommand{};
    case 7: return Noop{rng()};
    case 8: return RemapMmapCommand{pid, fingerprint(), rng(), rng(), rng(), rng()};
    default: return RestoreAllocationCommand{pid, rng()};
  }
}

TEST(CommandEncoding, RandomCommandsRoundTripAndConsumeExactlyTheirBytes) {
  std::mt19937_64 rng(2024);
  std::vector<uint8_t> stream;
  std::vector<TrackingCommandEnum> commands;
  for (int i = 0; i < 2000; ++i) {
    commands.push_back(random_command(rng));
    // Each new Encoder appends to the shared stream, so the 2000 commands lie back to back with no
    // separators.
    wire::Encoder e(stream);
    encode_command(e, commands.back());
  }
  wire::Decoder d(stream);
  // A command read one byte too far or too short would misalign every later one, so the loop stops
  // at the first mismatch and prints the expected command.
  for (const auto& command : commands) ASSERT_TRUE(decode_command(d) == command) << debug_text(command);
  EXPECT_EQ(d.remaining(), 0u);
}

}  // namespace
