#pragma once
// The reading side of the report archive.
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvane::archive {

// Reads the archive from `fd` (positioned at its first byte), decrypts and
// decompresses it, and extracts every regular-file entry beneath `directory`
// (created when missing). Entries that are absolute, hold "..", or are not
// regular files are skipped. Files are created without following links (a
// link in the way is replaced) with mode 0644 less the umask. The archive is
// read one segment at a time: when a later segment is damaged or missing,
// the entries before it have been extracted (and stay) when the error comes.
Status unpack(std::string_view combo_key, int fd, const std::string& directory);
Status unpack_v1(std::string_view combo_key, int fd, const std::string& directory);
// From `fd` positioned after the magic: the whole plaintext (the zstd stream).
Result<std::string> decrypt_v1(std::string_view combo_key, int fd);

}  // namespace korvane::archive
