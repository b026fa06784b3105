#pragma once
// The encrypted layer of a version-1 archive: ChaCha20-Poly1305 in the STREAM
// construction (1000-byte chunks, each sealed as one segment under the nonce
// 7-byte prefix, 32-bit big-endian counter, last-chunk flag byte). Both sides
// take one segment at a time, so neither holds the compressed report whole.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/combo_key.h"
#include "archive/io.h"
#include "core/error.h"

namespace korvane::archive {

inline constexpr size_t CHUNK_LEN = 1000;
inline constexpr size_t TAG_LEN = 16;
inline constexpr size_t SEGMENT_LEN = CHUNK_LEN + TAG_LEN;

// Encrypts a byte stream as it arrives. A full chunk is sealed only once a
// byte after it has arrived, so that `finish` seals the last chunk (1 to 1000
// bytes) with the last flag.
class SegmentWriter {
 public:
  // `output` must outlive the writer. The key is decoded when the first
  // segment is sealed.
  SegmentWriter(std::string combo_key, Output& output) : key_text_(std::move(combo_key)), output_(output) {}
  ~SegmentWriter();
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  Status write(std::string_view plaintext);
  // Seals what is left as the last segment (a segment of the tag alone when
  // nothing was written).
  Status finish();

 private:
  Status seal(bool last);

  std::string key_text_;
  std::optional<ComboKey> key_;
  Output& output_;
  std::array<unsigned char, CHUNK_LEN> chunk_{};
  size_t chunk_len_ = 0;
  uint32_t counter_ = 0;
};

// Decrypts the segments of an archive file one at a time.
class SegmentReader {
 public:
  // `fd` is positioned after the magic; everything from there to the end of
  // the file is segments.
  static Result<SegmentReader> open(std::string_view combo_key, int fd);
  ~SegmentReader();
  SegmentReader(SegmentReader&&) = default;
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;

  // The next chunk's plaintext, valid until the next call. After the last
  // segment, `finished` is true and further calls give nothing.
  Result<std::string_view> next();
  bool finished() const { return finished_; }

 private:
  SegmentReader(ComboKey key, int fd, uint64_t left) : key_(std::move(key)), fd_(fd), left_(left) {}

  ComboKey key_;
  int fd_;
  uint64_t left_;  // bytes of the file not yet read
  uint32_t counter_ = 0;
  bool finished_ = false;
  std::array<unsigned char, CHUNK_LEN> chunk_{};
};

}  // namespace korvane::archive
