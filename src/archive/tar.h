#pragma once
// A small tar writer and reader. The writer makes GNU-format headers whose
// mode, owner, group and type fields stay zero bytes (a zero type is a
// regular file); numeric fields are octal digits ending in NUL.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvane::archive {

inline constexpr size_t TAR_BLOCK = 512;
using TarHeader = std::array<char, TAR_BLOCK>;

// Errors: a path that is empty, absolute, holds ".." or NUL, or does not fit
// the 100-byte name field; a size too large for the size field.
Result<TarHeader> make_gnu_header(std::string_view path, uint64_t size, uint64_t mtime_seconds);

// Zero bytes that pad `size` bytes of data to whole blocks.
size_t tar_padding(uint64_t size);

struct TarEntryHeader {
  std::string path;  // name field, with the ustar prefix when one is set
  uint64_t size = 0;
  bool regular_file = false;
};

// Parses one header block; nullopt for an all-zero block (end of archive).
Result<std::optional<TarEntryHeader>> parse_tar_header(const TarHeader& block);

}  // namespace korvane::archive
