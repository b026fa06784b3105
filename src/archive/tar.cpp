/*
 * Builds and parses single 512-byte tar header blocks. make_gnu_header fills the magic, mtime,
 * name and size fields, then the checksum, which must come last because it sums every other byte.
 * parse_tar_header verifies that checksum before it trusts the size, type and name fields. Numbers
 * are written as fixed-width octal and read back as octal or GNU base-256, with overflow checked
 * before each shift.
 */
#include "archive/tar.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace korvane::archive {

namespace {

// Field offsets and sizes of a tar header.
constexpr size_t NAME = 0, NAME_LEN = 100;
constexpr size_t SIZE = 124, SIZE_LEN = 12;
constexpr size_t MTIME = 136, MTIME_LEN = 12;
constexpr size_t CHECKSUM = 148, CHECKSUM_LEN = 8;
constexpr size_t TYPE = 156;
constexpr size_t MAGIC = 257;
constexpr size_t PREFIX = 345, PREFIX_LEN = 155;

// Right-aligned octal digits, zero-padded, ending in NUL; false when the value
// needs more digits than the field holds.
bool put_octal(TarHeader& h, size_t offset, size_t len, uint64_t value) {
  // One byte is kept for the NUL. The range check is skipped at 22 or more digits, where the shift
  // would reach 64 bits and any uint64_t fits anyway. Example: the 12-byte size field holds 11
  // digits, so at most 8^11-1 bytes.
  size_t digits = len - 1;
  if (digits < 22 && value >> (3 * digits) != 0) return false;
  h[offset + len - 1] = '\0';
  for (size_t i = 0; i < digits; ++i) {
    h[offset + digits - 1 - i] = char('0' + (value & 7));
    value >>= 3;
  }
  return true;
}

uint64_t header_checksum(const TarHeader& h) {
  uint64_t sum = 0;
  for (size_t i = 0; i < TAR_BLOCK; ++i) {
    // The checksum field counts as eight spaces, both when making a header (before the field is
    // filled) and when checking a stored one.
    bool in_field = i >= CHECKSUM && i < CHECKSUM + CHECKSUM_LEN;
    sum += in_field ? uint64_t(' ') : uint64_t(uint8_t(h[i]));
  }
  return sum;
}

Status check_entry_path(std::string_view path) {
  if (path.empty()) return Error("paths in archives must not be empty");
  if (path.front() == '/') return Error(fmt::format("paths in archives must be relative: {}", path));
  if (path.find('\0') != std::string_view::npos) return Error("paths in archives must not hold NUL");
  size_t start = 0;
  // The `<=` also visits the empty piece after a trailing slash. `end` is clamped from npos to the
  // size, so `start` ends at size+1 and the loop stops. Example: "a/.." splits into "a" and "..".
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") {
      return Error(fmt::format("paths in archives must not have `..`: {}", path));
    }
    start = end + 1;
  }
  if (path.size() > NAME_LEN) {
    return Error(fmt::format("provided value is too long when setting path for {}", path));
  }
  return ok_status();
}

// Octal digits with optional leading spaces, ending at NUL or space; a first
// byte with the high bit set starts a big-endian base-256 number (GNU).
Result<uint64_t> parse_number(const TarHeader& h, size_t offset, size_t len) {
  auto byte = [&](size_t i) { return uint8_t(h[offset + i]); };
  if (byte(0) & 0x80) {
    uint64_t value = byte(0) & 0x7f;
    for (size_t i = 1; i < len; ++i) {
      // Checked before shifting, so the eight-bit shift cannot push set bits past 64.
      if (value >> 56) return Error("numeric field in archive header is too large");
      value = (value << 8) | byte(i);
    }
    return value;
  }
  size_t i = 0;
  while (i < len && byte(i) == ' ') ++i;
  uint64_t value = 0;
  for (; i < len && byte(i) != 0 && byte(i) != ' '; ++i) {
    if (byte(i) < '0' || byte(i) > '7') return Error("numeric field in archive header is not octal");
    // Above 2^61, multiplying by 8 would overflow.
    if (value >> 61) return Error("numeric field in archive header is too large");
    value = value * 8 + (byte(i) - '0');
  }
  return value;
}

std::string field_text(const TarHeader& h, size_t offset, size_t len) {
  const char* begin = h.data() + offset;
  // strnlen takes the whole field when it fills all its bytes with no NUL.
  return std::string(begin, strnlen(begin, len));
}

}  // namespace

// Example: 1000 bytes gives 1000 % 512 = 488, so 24 bytes of padding. For a multiple of 512, the
// outer modulo turns 512 into 0.
size_t tar_padding(uint64_t size) { return size_t((TAR_BLOCK - size % TAR_BLOCK) % TAR_BLOCK); }

Result<TarHeader> make_gnu_header(std::string_view path, uint64_t size, uint64_t mtime_seconds) {
  TarHeader h{};
  std::memcpy(h.data() + MAGIC, "ustar  ", 8);  // GNU magic "ustar " and version " \0"
  if (!put_octal(h, MTIME, MTIME_LEN, mtime_seconds)) return Error("modification time too large");
  if (auto s = check_entry_path(path); !s) return s.take_error();
  std::memcpy(h.data() + NAME, path.data(), path.size());
  if (!put_octal(h, SIZE, SIZE_LEN, size)) {
    return Error(fmt::format("file too large for an archive entry: {} bytes", size));
  }
  // Seven octal digits hold any sum, since at most 512*255 is below 8^7.
  put_octal(h, CHECKSUM, CHECKSUM_LEN, header_checksum(h));
  return h;
}

Result<std::optional<TarEntryHeader>> parse_tar_header(const TarHeader& block) {
  if (std::all_of(block.begin(), block.end(), [](char c) { return c == 0; })) {
    return std::optional<TarEntryHeader>();
  }
  auto stored = parse_number(block, CHECKSUM, CHECKSUM_LEN);
  if (!stored) return stored.take_error();
  if (stored.value() != header_checksum(block)) return Error("archive header checksum mismatch");
  auto size = parse_number(block, SIZE, SIZE_LEN);
  if (!size) return size.take_error();

  TarEntryHeader entry;
  entry.size = size.value();
  entry.regular_file = block[TYPE] == '\0' || block[TYPE] == '0';
  entry.path = field_text(block, NAME, NAME_LEN);
  // Only the POSIX magic "ustar\0" joins the prefix. The GNU magic written above differs in its
  // sixth byte, so prefix bytes in such headers are ignored.
  bool ustar = std::memcmp(block.data() + MAGIC, "ustar\0", 6) == 0;
  if (ustar && block[PREFIX] != '\0') {
    entry.path = field_text(block, PREFIX, PREFIX_LEN) + "/" + entry.path;
  }
  return std::optional<TarEntryHeader>(std::move(entry));
}

}  // namespace korvane::archive
