#pragma once
// The byte encoding shared by the process channel and every record inside it:
// fixed-width little-endian integers and 32-bit floats, booleans as one byte,
// u32 variant indexes, u64 length prefixes for texts, sequences and maps,
// one-byte option markers. No size limit; bytes after a value are ignored.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::wire {

static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

// A decoding or encoding failure. `eof` marks a payload that ended early
// (callers treat it like a closed connection); otherwise `message` is the
// decoder's text.
struct WireError {
  bool eof = false;
  std::string message;
};

// Room reserved before reading a sequence, whatever its count says.
inline constexpr uint64_t MAX_PREALLOCATION = 4096;

class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u32(uint32_t v) { raw(&v, 4); }
  void i32(int32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void i64(int64_t v) { raw(&v, 8); }
  void f32(float v) { raw(&v, 4); }
  void variant(uint32_t index) { u32(index); }
  void length(uint64_t n) { u64(n); }
  void str(std::string_view s) {
    length(s.size());
    raw(s.data(), s.size());
  }
  void bytes(const std::vector<uint8_t>& b) {
    length(b.size());
    raw(b.data(), b.size());
  }
  void option_marker(bool present) { u8(present ? 1 : 0); }
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }

 private:
  std::vector<uint8_t>& out_;
};

class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  explicit Decoder(const std::vector<uint8_t>& v) : Decoder(v.data(), v.size()) {}

  uint8_t u8() {
    need(1);
    return *p_++;
  }
  bool boolean() {
    uint8_t b = u8();
    if (b > 1) throw WireError{false, "invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b)};
    return b == 1;
  }
  uint32_t u32() { return fixed<uint32_t>(); }
  int32_t i32() { return fixed<int32_t>(); }
  uint64_t u64() { return fixed<uint64_t>(); }
  int64_t i64() { return fixed<int64_t>(); }
  float f32() { return fixed<float>(); }
  uint64_t length() { return u64(); }
  // Reads a variant index and checks it against the number of variants.
  uint32_t variant(uint32_t count) {
    uint32_t index = u32();
    if (index >= count) {
      throw WireError{false, "invalid value: integer `" + std::to_string(index) +
                                 "`, expected variant index 0 <= i < " + std::to_string(count)};
    }
    return index;
  }
  bool option_marker() {
    uint8_t b = u8();
    if (b > 1) throw WireError{false, "tag for enum is not valid, found " + std::to_string(b)};
    return b == 1;
  }
  std::string str();
  std::vector<uint8_t> bytes() {
    uint64_t n = length();
    need(n);
    std::vector<uint8_t> out(p_, p_ + n);
    p_ += n;
    return out;
  }
  size_t remaining() const { return size_t(end_ - p_); }

 private:
  template <class T>
  T fixed() {
    need(sizeof(T));
    T v;
    memcpy(&v, p_, sizeof(T));
    p_ += sizeof(T);
    return v;
  }
  void need(uint64_t n) {
    if (n > uint64_t(end_ - p_)) throw WireError{true, "unexpected end of file"};
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// Checks UTF-8 as the decoder must: the text of the error, or nothing.
std::optional<std::string> utf8_error(std::string_view s);

inline std::string Decoder::str() {
  uint64_t n = length();
  need(n);
  std::string out(reinterpret_cast<const char*>(p_), size_t(n));
  p_ += n;
  if (auto err = utf8_error(out)) throw WireError{false, "string is not valid utf8: " + *err};
  return out;
}

}  // namespace korvane::wire
