#pragma once
// Version 1 of the report archive: "ZIB1", then a tar stream compressed with
// zstd level 19 into one frame and encrypted in ChaCha20-Poly1305 segments
// (archive/segments.h). Files are compressed and written as they are added,
// with the compressor's tables capped: the memory it takes stays the same
// whatever the size of the report.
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
// Level 19 would take a window of 8 MiB, a chain table of 64 MiB and a hash
// table of 16 MiB (90 MiB in all); capped, the compressor takes 18 MiB.
inline constexpr int COMPRESSION_WINDOW_LOG = 22;
inline constexpr int COMPRESSION_CHAIN_LOG = 21;
inline constexpr int COMPRESSION_HASH_LOG = 20;
// A tar stream this short is compressed in one go at `finish`, its size
// known, so that zstd sizes its tables to it: small reports stay cheap.
inline constexpr size_t HELD_TAR_BYTES = 1 << 20;
// A longer one is cut into jobs of 4 MiB that two of libzstd's worker
// threads compress while the report is still being written, each job
// starting with the last MiB before it (a quarter of the window). Their
// number is fixed, so that memory does not grow with the machine.
inline constexpr int COMPRESSION_WORKERS = 2;
inline constexpr int COMPRESSION_JOB_BYTES = 4 << 20;
inline constexpr int COMPRESSION_OVERLAP_LOG = 7;

class ArchiverV1 final : public Archiver {
 public:
  // `output` must outlive the archiver; the magic goes to it at once. The
  // key is decoded when the first segment is encrypted.
  static Result<std::unique_ptr<ArchiverV1>> create(Output& output, std::string combo_key);
  ~ArchiverV1() override;

  Status add_file(const std::string& path, std::string_view bytes) override;
  // Completes the archive and frees the compressor; the archiver takes no
  // files after.
  Status finish() override;

 private:
  ArchiverV1(Output& output, std::string combo_key, ZSTD_CCtx* cctx);
  Status append(std::string_view tar_bytes);
  Status start_streaming();
  Status compress(std::string_view tar_bytes, bool end);
  void free_compressor();

  ZSTD_CCtx* cctx_;
  std::string held_;  // the tar stream while it is shorter than HELD_TAR_BYTES
  bool streaming_ = false;
  std::unique_ptr<char[]> compressed_;  // one output buffer's worth
  SegmentWriter segments_;
  Output& output_;
  bool finished_ = false;
  bool broken_ = false;  // a failure left the stream unusable
};

// The compressor's settings, shared with bench/archive.sh: level 19 with the
// capped tables; and, for a stream of unknown length, the workers and jobs.
Status set_compression_parameters(ZSTD_CCtx* cctx);
Status set_compression_workers(ZSTD_CCtx* cctx);

// Writes the segments of `plaintext` (never empty: a zstd frame has a header).
Status encrypt_v1(std::string_view combo_key, std::string_view plaintext, Output& output);

// The seconds since the epoch that new tar headers carry.
uint64_t current_mtime_seconds();

}  // namespace korvane::archive
