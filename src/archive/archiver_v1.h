#pragma once
// Version 1 of the report archive: a tar stream, compressed with zstd level
// 19 into memory, written at `finish` as "ZIB1" followed by ChaCha20-Poly1305
// segments (archive/segments.h).
#include <memory>
#include <string>
#include <string_view>

#include "archive/archiver.h"
#include "archive/io.h"
#include "archive/segments.h"
#include "core/error.h"

typedef struct ZSTD_CCtx_s ZSTD_CCtx;

namespace korvane::archive {

inline constexpr std::string_view MAGIC_V1 = "ZIB1";
inline constexpr int COMPRESSION_LEVEL = 19;

class ArchiverV1 final : public Archiver {
 public:
  // `output` must outlive the archiver. The key is decoded only by `finish`.
  static Result<std::unique_ptr<ArchiverV1>> create(Output& output, std::string combo_key);
  ~ArchiverV1() override;

  Status add_file(const std::string& path, std::string_view bytes) override;
  // Completes the archive and writes it out; the archiver takes no files after.
  Status finish() override;

  // Threads that libzstd may start to compress a large archive (0 or 1: the
  // calling thread alone). They are started by libzstd through
  // pthread_create during `finish`, which the caller runs as the profiler's
  // own work (see jobs/store.cpp).
  void set_compression_workers(unsigned workers) { workers_ = workers; }
  // Whether `finish` would use workers at all: the stream is large enough.
  bool wants_compression_workers() const;

  // The compressed bytes so far (tests).
  const std::string& compressed() const { return compressed_; }

 private:
  ArchiverV1(Output& output, std::string combo_key, ZSTD_CCtx* cctx);
  Status compress_all(std::string_view bytes);
  Status use_workers_for(size_t input_size);

  ZSTD_CCtx* cctx_;
  std::string tar_;  // the whole tar stream, compressed at finish
  std::string compressed_;
  Output& output_;
  std::string key_;
  bool finished_ = false;
  unsigned workers_ = 0;
};

// Below this much tar stream one thread compresses: starting workers costs
// more than it saves, and every worker's job loses matches across its start.
inline constexpr size_t PARALLEL_COMPRESSION_MIN_BYTES = 6 << 20;

// Writes the segments of `plaintext` (never empty: a zstd frame has a header).
Status encrypt_v1(std::string_view combo_key, std::string_view plaintext, Output& output);

// The seconds since the epoch that new tar headers carry.
uint64_t current_mtime_seconds();

}  // namespace korvane::archive
