#include "archive/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "archive/archiver_v1.h"
#include "archive/io.h"
#include "archive/segments.h"
#include "archive/tar.h"
#include "archive/zstd_memory.h"
#include "core/failpoint.h"
#include "platform/fd.h"

namespace korvane::archive {

namespace {

using platform::Fd;

// Decompresses the zstd stream that the segments carry, on demand: one
// segment and one output buffer at a time.
class ZstdSource {
 public:
  explicit ZstdSource(SegmentReader& segments)
      : segments_(segments),
        dctx_(ZSTD_createDCtx_advanced(own_heap_for_zstd())),
        buffer_size_(ZSTD_DStreamOutSize()),
        buffer_(new char[buffer_size_]) {}  // not zero-filled: only decompressed bytes are read
  ~ZstdSource() { ZSTD_freeDCtx(dctx_); }
  ZstdSource(const ZstdSource&) = delete;
  ZstdSource& operator=(const ZstdSource&) = delete;

  bool valid() const { return dctx_ != nullptr; }

  // Exactly `len` bytes, or an end-of-file error.
  Status read_exact(char* out, size_t len) {
    while (len > 0) {
      if (pos_ == end_) {
        auto filled = refill();
        if (!filled) return filled.take_error();
        if (!filled.value()) return unexpected_eof();
      }
      size_t n = std::min(len, end_ - pos_);
      std::memcpy(out, buffer_.get() + pos_, n);
      pos_ += n;
      out += n;
      len -= n;
    }
    return ok_status();
  }

  // True when at least one more byte is available.
  Result<bool> has_more() {
    if (pos_ < end_) return true;
    return refill();
  }

  // Reads what is left, so that a stream cut after the data still fails.
  Status drain() {
    while (true) {
      pos_ = end_;
      auto more = refill();
      if (!more) return more.take_error();
      if (!more.value()) return ok_status();
    }
  }

 private:
  // False only at the end of the input with the last frame complete: a
  // stream that stops inside a frame is an error, not a short report.
  Result<bool> refill() {
    pos_ = end_ = 0;
    while (end_ == 0) {
      while (in_.pos == in_.size && !segments_.finished()) {
        auto chunk = segments_.next();
        if (!chunk) return chunk.take_error();
        in_ = ZSTD_inBuffer{chunk.value().data(), chunk.value().size(), 0};
      }
      if (in_.pos == in_.size && frame_complete_) return false;
      size_t consumed_before = in_.pos;
      ZSTD_outBuffer out{buffer_.get(), buffer_size_, 0};
      size_t rc = ZSTD_decompressStream(dctx_, &out, &in_);
      if (ZSTD_isError(rc)) return Error(ZSTD_getErrorName(rc));
      frame_complete_ = rc == 0;
      end_ = out.pos;
      if (end_ == 0 && in_.pos == consumed_before && !frame_complete_) {
        return Error("the compressed report ends inside a zstd frame");
      }
    }
    return true;
  }

  SegmentReader& segments_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  ZSTD_DCtx* dctx_;
  size_t buffer_size_;
  std::unique_ptr<char[]> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool frame_complete_ = false;  // no frame begun counts as incomplete
};

Status skip_bytes(ZstdSource& source, uint64_t len) {
  char scratch[4096];
  while (len > 0) {
    size_t n = size_t(std::min<uint64_t>(len, sizeof scratch));
    if (auto s = source.read_exact(scratch, n); !s) return s;
    len -= n;
  }
  return ok_status();
}

// The path's components; nullopt when the entry must not be extracted.
std::optional<std::vector<std::string>> safe_components(const std::string& path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool is_symlink_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens (creating when missing) a subdirectory without following a link; a
// link found in its place is removed first.
Result<Fd> open_subdirectory(int dir, const std::string& name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = platform::openat_own(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) return Fd(fd);
    int err = errno;
    if ((err == ELOOP || err == ENOTDIR) && is_symlink_at(dir, name)) {
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return os_error(errno);
    } else if (err != ENOENT) {
      return os_error(err);
    }
    if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return os_error(errno);
  }
  return os_error(ELOOP);
}

// Replaces whatever non-directory lies at `name` with a new regular file.
Result<Fd> create_file(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return os_error(errno);
  int fd = platform::openat_own(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (fd < 0) return os_error(errno);
  return Fd(fd);
}

Status copy_to_file(ZstdSource& source, int fd, uint64_t len) {
  char chunk[64 * 1024];
  while (len > 0) {
    size_t n = size_t(std::min<uint64_t>(len, sizeof chunk));
    if (auto s = source.read_exact(chunk, n); !s) return s;
    if (auto s = platform::write_all(fd, {chunk, n}); !s) return s;
    len -= n;
  }
  return ok_status();
}

Status extract_entry(int root, const std::vector<std::string>& parts, ZstdSource& source, uint64_t size) {
  std::optional<Fd> owned;
  int dir = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto sub = open_subdirectory(dir, parts[i]);
    if (!sub) return sub.take_error();
    owned.emplace(std::move(sub.value()));
    dir = owned->get();
  }
  auto file = create_file(dir, parts.back());
  if (!file) return file.take_error();
  return copy_to_file(source, file.value().get(), size);
}

Result<Fd> open_target_directory(const std::string& directory) {
  int fd = platform::open_own(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0 && errno == ENOENT) {
    // Create the missing folders, outermost first.
    for (size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
      std::string prefix = directory.substr(0, slash);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return os_error(errno);
      if (slash == std::string::npos) break;
    }
    fd = platform::open_own(directory.c_str(), O_RDONLY | O_DIRECTORY);
  }
  if (fd < 0) return os_error(errno);
  return Fd(fd);
}

// Debug builds: a disk that fills after a few files.
bool disk_full_after(size_t extracted) {
  constexpr size_t FILES_BEFORE_FULL = 3;
  return extracted == FILES_BEFORE_FULL && KV_FAILPOINT_ACTIVE("unpack_disk_full");
}

Status extract_all(ZstdSource& source, int root) {
  size_t extracted = 0;
  while (true) {
    if (disk_full_after(extracted)) return os_error(ENOSPC);
    auto more = source.has_more();
    if (!more) return more.take_error();
    // The writer always ends the tar stream with zero blocks: without them
    // the report is incomplete.
    if (!more.value()) return Error("the report's tar stream ends before its end-of-archive marker");
    TarHeader block;
    if (auto s = source.read_exact(block.data(), TAR_BLOCK); !s) return s;
    auto parsed = parse_tar_header(block);
    if (!parsed) return parsed.take_error();
    if (!parsed.value()) return source.drain();
    const TarEntryHeader& entry = *parsed.value();
    auto parts = safe_components(entry.path);
    if (entry.regular_file && parts) {
      if (auto s = extract_entry(root, *parts, source, entry.size); !s) return s;
      ++extracted;
    } else if (auto s = skip_bytes(source, entry.size); !s) {
      return s;
    }
    if (auto s = skip_bytes(source, tar_padding(entry.size)); !s) return s;
  }
}

}  // namespace

Result<std::string> decrypt_v1(std::string_view combo_key, int fd) {
  auto segments = SegmentReader::open(combo_key, fd);
  if (!segments) return segments.take_error();
  std::string plaintext;
  while (!segments.value().finished()) {
    auto chunk = segments.value().next();
    if (!chunk) return chunk.take_error();
    plaintext.append(chunk.value());
  }
  return plaintext;
}

Status unpack_v1(std::string_view combo_key, int fd, const std::string& directory) {
  auto segments = SegmentReader::open(combo_key, fd);
  if (!segments) return segments.take_error();
  ZstdSource source(segments.value());
  if (!source.valid()) return Error("could not create the zstd decompressor");
  // The first segment is read before anything is created: a wrong key or a
  // file that holds no report leaves the directory alone.
  if (auto first = source.has_more(); !first) return first.take_error();
  auto root = open_target_directory(directory);
  if (!root) return root.take_error();
  return extract_all(source, root.value().get());
}

Status unpack(std::string_view combo_key, int fd, const std::string& directory) {
  char magic[4];
  auto got = read_fd_up_to(fd, magic, sizeof magic);
  if (!got) return got.take_error();
  if (got.value() < sizeof magic) return unexpected_eof();
  if (std::string_view(magic, sizeof magic) != MAGIC_V1) {
    return Error("Unrecognizable archive; perhaps it was corrupted somehow?");
  }
  return unpack_v1(combo_key, fd, directory);
}

}  // namespace korvane::archive
