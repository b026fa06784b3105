#include "archive/archiver_v1.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "archive/combo_key.h"
#include "archive/tar.h"
#include "archive/zstd_memory.h"

namespace korvane::archive {

namespace {

constexpr size_t INITIAL_CAPACITY = 1'000'000;
constexpr unsigned MAX_COMPRESSION_WORKERS = 8;
constexpr size_t MIN_JOB_BYTES = 3 << 20;
constexpr size_t MAX_JOB_BYTES = 16 << 20;
constexpr int OVERLAP_LOG = 6;  // an eighth of the window

Error zstd_error(size_t code) { return Error(ZSTD_getErrorName(code)); }

}  // namespace

uint64_t current_mtime_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds < 0 ? 0 : uint64_t(seconds);
}

Result<std::unique_ptr<ArchiverV1>> ArchiverV1::create(Output& output, std::string combo_key) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx_advanced(own_heap_for_zstd());
  if (cctx == nullptr) {
    wipe(combo_key);
    return Error("could not create the zstd compressor");
  }
  size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, COMPRESSION_LEVEL);
  if (ZSTD_isError(rc)) {
    ZSTD_freeCCtx(cctx);
    wipe(combo_key);
    return zstd_error(rc);
  }
  return std::unique_ptr<ArchiverV1>(new ArchiverV1(output, std::move(combo_key), cctx));
}

ArchiverV1::ArchiverV1(Output& output, std::string combo_key, ZSTD_CCtx* cctx)
    : cctx_(cctx), output_(output), key_(std::move(combo_key)) {
  tar_.reserve(INITIAL_CAPACITY);
}

ArchiverV1::~ArchiverV1() {
  ZSTD_freeCCtx(cctx_);
  wipe(key_);
}

// The whole stream in one call sequence, into an output buffer that holds
// the worst case: no buffer grows per call, and with workers the calls only
// wait for them. The buffer is not zero-filled, so that only the pages the
// output reaches are touched; the output is then copied out of it.
Status ArchiverV1::compress_all(std::string_view bytes) {
  size_t capacity = ZSTD_compressBound(bytes.size());
  std::unique_ptr<char[]> buffer(new char[capacity]);
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  ZSTD_outBuffer out{buffer.get(), capacity, 0};
  size_t remaining = 1;
  while (remaining != 0) {
    remaining = ZSTD_compressStream2(cctx_, &out, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) break;
    if (remaining != 0 && out.pos == out.size) {
      // Cannot happen within the bound; keep what is done and go on.
      compressed_.append(buffer.get(), out.pos);
      out.pos = 0;
    }
  }
  compressed_.append(buffer.get(), out.pos);
  if (ZSTD_isError(remaining)) return zstd_error(remaining);
  return ok_status();
}

Status ArchiverV1::add_file(const std::string& path, std::string_view bytes) {
  if (finished_) return Error("the archive is already finished");
  auto header = make_gnu_header(path, bytes.size(), current_mtime_seconds());
  if (!header) return header.take_error();
  tar_.append(header.value().data(), TAR_BLOCK);
  tar_.append(bytes);
  tar_.append(tar_padding(bytes.size()), '\0');
  return ok_status();
}

bool ArchiverV1::wants_compression_workers() const {
  return tar_.size() + 2 * TAR_BLOCK >= PARALLEL_COMPRESSION_MIN_BYTES;
}

// A large stream is cut into jobs that libzstd's worker threads compress in
// parallel, still as one frame at level 19. Each job is preceded by a short
// overlap of the data before it, which keeps most long-range matches (a
// full-window overlap would make every worker index megabytes twice).
Status ArchiverV1::use_workers_for(size_t input_size) {
  if (workers_ < 2 || input_size < PARALLEL_COMPRESSION_MIN_BYTES) return ok_status();
  size_t rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, int(std::min(workers_, MAX_COMPRESSION_WORKERS)));
  if (ZSTD_isError(rc)) return ok_status();  // a libzstd without threads: one thread it is
  // One job per worker, but at least 3 MiB each: every job of level 19
  // starts by setting up tables of tens of MiB (about half a second of CPU),
  // so smaller jobs cost more than they save.
  size_t job = std::clamp(input_size / workers_, MIN_JOB_BYTES, MAX_JOB_BYTES);
  rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_jobSize, int(job));
  if (ZSTD_isError(rc)) return zstd_error(rc);
  rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_overlapLog, OVERLAP_LOG);
  if (ZSTD_isError(rc)) return zstd_error(rc);
  return ok_status();
}

// The tar stream is compressed in one go once its size is known: told the
// size, zstd sizes its tables to the input instead of to level 19's full
// window, which makes small reports several times cheaper to pack.
Status ArchiverV1::finish() {
  if (finished_) return Error("the archive is already finished");
  finished_ = true;
  tar_.append(2 * TAR_BLOCK, '\0');
  if (auto s = use_workers_for(tar_.size()); !s) return s;
  size_t rc = ZSTD_CCtx_setPledgedSrcSize(cctx_, tar_.size());
  if (ZSTD_isError(rc)) return zstd_error(rc);
  if (auto s = compress_all(tar_); !s) return s;
  std::string().swap(tar_);
  if (auto s = output_.write_all(MAGIC_V1); !s) return s;
  if (auto s = encrypt_v1(key_, compressed_, output_); !s) return s;
  wipe(key_);
  return output_.flush();
}

Status encrypt_v1(std::string_view combo_key, std::string_view plaintext, Output& output) {
  SegmentWriter segments{std::string(combo_key), output};
  if (auto s = segments.write(plaintext); !s) return s;
  return segments.finish();
}

}  // namespace korvane::archive
