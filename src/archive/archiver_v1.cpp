/*
 * Builds version-1 report archives. Each added file becomes a GNU tar header, its bytes and zero
 * padding. This tar stream passes through append into one zstd frame, and SegmentWriter encrypts
 * the frame's output into segments on the Output. Short streams are held in memory and compressed
 * at finish with their size pledged. Once the held bytes would pass HELD_TAR_BYTES, workers are
 * switched on and every later append is compressed at once. The order of calls is create, then
 * add_file any number of times, then finish once; after a failed append, later calls only report
 * that failure.
 */
#include "archive/archiver_v1.h"

#include <chrono>
#include <memory>

#include "archive/tar.h"
#include "archive/zstd_memory.h"

namespace korvane::archive {

namespace {

Error zstd_error(size_t code) { return Error(ZSTD_getErrorName(code)); }

Status set_parameter(ZSTD_CCtx* cctx, ZSTD_cParameter parameter, int value) {
  size_t rc = ZSTD_CCtx_setParameter(cctx, parameter, value);
  if (ZSTD_isError(rc)) return zstd_error(rc);
  return ok_status();
}

// END_OF_TAR is value-initialized and read only as a source of padding and end-of-archive blocks.
const TarHeader END_OF_TAR{};

}  // namespace

Status set_compression_parameters(ZSTD_CCtx* cctx) {
  for (auto [parameter, value] :
       {std::pair{ZSTD_c_compressionLevel, COMPRESSION_LEVEL}, std::pair{ZSTD_c_windowLog, COMPRESSION_WINDOW_LOG},
        std::pair{ZSTD_c_chainLog, COMPRESSION_CHAIN_LOG}, std::pair{ZSTD_c_hashLog, COMPRESSION_HASH_LOG}}) {
    // The first parameter zstd rejects stops the loop, and its error name is returned.
    if (auto s = set_parameter(cctx, parameter, value); !s) return s;
  }
  return ok_status();
}

// libzstd starts its workers with pthread_create from the calling thread;
// the archive is written on the state thread, one of the profiler's own, so
// they never track.
Status set_compression_workers(ZSTD_CCtx* cctx) {
  size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, COMPRESSION_WORKERS);
  if (ZSTD_isError(rc)) return ok_status();  // a libzstd without threads: the calling thread compresses
  // jobSize and overlapLog are set only when nbWorkers was accepted; a libzstd without threads
  // skips both.
  if (auto s = set_parameter(cctx, ZSTD_c_jobSize, COMPRESSION_JOB_BYTES); !s) return s;
  return set_parameter(cctx, ZSTD_c_overlapLog, COMPRESSION_OVERLAP_LOG);
}

uint64_t current_mtime_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before the epoch clamps to 0 instead of wrapping the unsigned mtime.
  return seconds < 0 ? 0 : uint64_t(seconds);
}

Result<std::unique_ptr<ArchiverV1>> ArchiverV1::create(Output& output, std::string combo_key) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx_advanced(own_heap_for_zstd());
  if (cctx == nullptr) {
    // Each failure path wipes the key text, since no archiver is built to own and later wipe it.
    wipe(combo_key);
    return Error("could not create the zstd compressor");
  }
  Status ready = set_compression_parameters(cctx);
  // The magic is written only after every parameter was accepted, so a rejected setting leaves the
  // output untouched.
  if (ready) ready = output.write_all(MAGIC_V1);
  if (!ready) {
    ZSTD_freeCCtx(cctx);
    wipe(combo_key);
    return ready.take_error();
  }
  return std::unique_ptr<ArchiverV1>(new ArchiverV1(output, std::move(combo_key), cctx));
}

ArchiverV1::ArchiverV1(Output& output, std::string combo_key, ZSTD_CCtx* cctx)
    : cctx_(cctx), segments_(std::move(combo_key), output), output_(output) {
  held_.reserve(HELD_TAR_BYTES);  // only the pages written to take memory
}

ArchiverV1::~ArchiverV1() { free_compressor(); }

// This is called by finish and again by the destructor; nulling cctx_ makes the second
// ZSTD_freeCCtx a no-op. Swapping with an empty string releases held_'s reserved capacity, which
// clear would keep.
void ArchiverV1::free_compressor() {
  ZSTD_freeCCtx(cctx_);
  cctx_ = nullptr;
  std::string().swap(held_);
  compressed_.reset();
}

// Passes `tar_bytes` through the compressor and what comes out on to the
// segments; `end` ends the frame.
Status ArchiverV1::compress(std::string_view tar_bytes, bool end) {
  size_t capacity = ZSTD_CStreamOutSize();
  if (!compressed_) compressed_.reset(new char[capacity]);  // not zero-filled: only written bytes are read
  ZSTD_inBuffer in{tar_bytes.data(), tar_bytes.size(), 0};
  ZSTD_EndDirective directive = end ? ZSTD_e_end : ZSTD_e_continue;
  while (true) {
    ZSTD_outBuffer out{compressed_.get(), capacity, 0};
    size_t remaining = ZSTD_compressStream2(cctx_, &out, &in, directive);
    if (ZSTD_isError(remaining)) return zstd_error(remaining);
    if (auto s = segments_.write({compressed_.get(), out.pos}); !s) return s;
    // With ZSTD_e_continue, zstd may keep input buffered internally, so the loop stops as soon as
    // it has taken all of it. With ZSTD_e_end, it repeats until nothing remains to flush. Empty
    // outputs still reach segments_.write, whose loop does nothing for them.
    bool done = end ? remaining == 0 : in.pos == in.size;
    if (done) return ok_status();
  }
}

// The tar stream is held back until it passes HELD_TAR_BYTES; from then on
// it is compressed as it comes.
Status ArchiverV1::append(std::string_view tar_bytes) {
  // With 900 KiB held, a 100 KiB append still fits (1000 ≤ 1024 KiB) and is kept. A following 200
  // KiB append would pass the limit, so streaming starts: the held bytes are compressed first,
  // then the new ones, which keeps tar order.
  if (!streaming_ && held_.size() + tar_bytes.size() <= HELD_TAR_BYTES) {
    held_.append(tar_bytes);
    return ok_status();
  }
  if (!streaming_) {
    if (auto s = start_streaming(); !s) return s;
  }
  return compress(tar_bytes, false);
}

Status ArchiverV1::start_streaming() {
  streaming_ = true;
  // Workers are enabled only here, once the stream is known to be long; the held path compresses
  // on the calling thread.
  if (auto s = set_compression_workers(cctx_); !s) return s;
  Status passed = compress(held_, false);
  std::string().swap(held_);
  return passed;
}

Status ArchiverV1::add_file(const std::string& path, std::string_view bytes) {
  if (finished_) return Error("the archive is already finished");
  if (broken_) return Error("the archive failed earlier");
  auto header = make_gnu_header(path, bytes.size(), current_mtime_seconds());
  if (!header) return header.take_error();
  Status added = append({header.value().data(), TAR_BLOCK});
  if (added) added = append(bytes);
  if (added) added = append({END_OF_TAR.data(), tar_padding(bytes.size())});
  // A failed append leaves the frame mid-stream, so the archiver refuses further files; a rejected
  // header returns before this line and leaves it usable.
  broken_ = !added;
  return added;
}

Status ArchiverV1::finish() {
  if (finished_) return Error("the archive is already finished");
  // finished_ is set before any work, so a second finish is refused even if this one fails.
  finished_ = true;
  if (broken_) {
    free_compressor();
    return Error("the archive failed earlier");
  }
  Status done = append({END_OF_TAR.data(), TAR_BLOCK});
  if (done) done = append({END_OF_TAR.data(), TAR_BLOCK});
  if (done && !streaming_) {
    // Pledging the held size lets zstd size its tables to this short input.
    size_t rc = ZSTD_CCtx_setPledgedSrcSize(cctx_, held_.size());
    done = ZSTD_isError(rc) ? Status(zstd_error(rc)) : compress(held_, true);
  } else if (done) {
    done = compress({}, true);
  }
  // The compressor is freed on every path here, before the last segment is sealed and the output
  // flushed.
  free_compressor();
  if (done) done = segments_.finish();
  if (done) done = output_.flush();
  return done;
}

Status encrypt_v1(std::string_view combo_key, std::string_view plaintext, Output& output) {
  // The key text is decoded only when the first segment is sealed, and finish always seals a final
  // segment carrying the last flag.
  SegmentWriter segments{std::string(combo_key), output};
  if (auto s = segments.write(plaintext); !s) return s;
  return segments.finish();
}

}  // namespace korvane::archive
