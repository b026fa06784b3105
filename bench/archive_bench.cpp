// Time to pack and encrypt a 20 MB report, relative to the archive's own zstd
// settings (level 19 with capped tables, its two workers) alone on the same
// bytes (built and run by bench/archive.sh). Level 19 without the caps, on
// one thread, is shown beside them for what the caps cost.
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "archive/archiver_v1.h"
#include "archive/combo_key.h"
#include "archive/io.h"

using namespace korvane::archive;
using Clock = std::chrono::steady_clock;

namespace {

// Flamegraph-like SVG text: repetitive markup, varied names and numbers.
std::string fake_svg(size_t bytes, uint32_t seed) {
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\">\n";
  while (out.size() < bytes) {
    // A linear congruential step with unsigned 32-bit wraparound, so each seed always yields the
    // same text and every round compresses identical bytes.
    seed = seed * 1664525u + 1013904223u;
    char line[256];
    snprintf(line, sizeof line,
             "<g><title>module_%u.py:function_%u (%u bytes, %.2f%%)</title><rect x=\"%u.%u\" y=\"%u\" "
             "width=\"%u.%u\" height=\"21\" fill=\"rgb(%u,%u,%u)\"/><text x=\"%u\">fn_%u</text></g>\n",
             seed % 97, (seed >> 8) % 1000, seed >> 4, (seed % 10000) / 100.0, (seed >> 3) % 1200, seed % 10,
             (seed >> 5) % 900, (seed >> 7) % 400, seed % 7, 200 + seed % 56, (seed >> 9) % 256, (seed >> 11) % 100,
             (seed >> 2) % 1200, (seed >> 13) % 1000);
    out += line;
  }
  // The last line usually overshoots, so the text is cut to exactly `bytes`; a 4,000,000-byte
  // request ends partway through an element.
  out.resize(bytes);
  return out;
}

// Four 4 MB views, eight 500 KB thread views and a 20 KB index: 16,000,000 + 4,000,000 + 20,000 =
// 20.02 MB in 13 files, the figure main prints.
std::vector<std::pair<std::string, std::string>> report_files() {
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("peak-memory.svg", fake_svg(4'000'000, 1));
  files.emplace_back("peak-memory-reversed.svg", fake_svg(4'000'000, 2));
  files.emplace_back("performance.svg", fake_svg(4'000'000, 3));
  files.emplace_back("performance-reversed.svg", fake_svg(4'000'000, 4));
  for (int i = 0; i < 8; ++i) {
    files.emplace_back("performance/thread-" + std::to_string(i) + ".svg", fake_svg(500'000, 10 + i));
  }
  files.emplace_back("index.html", fake_svg(20'000, 99));
  return files;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The timing spans create (context setup and the magic write) through finish (frame end, last
// segment sealed, output flushed), so it covers the whole pack-and-encrypt path; any failure
// aborts instead of reporting a time.
double time_archive(const std::vector<std::pair<std::string, std::string>>& files, const std::string& key,
                    size_t& out_size) {
  auto start = Clock::now();
  StringOutput out;
  auto archiver = ArchiverV1::create(out, key).value();
  for (const auto& [path, bytes] : files) {
    if (!archiver->add_file(path, bytes).ok()) std::abort();
  }
  if (!archiver->finish().ok()) std::abort();
  out_size = out.data.size();
  return seconds_since(start);
}

// zstd alone over the concatenated file bytes, streamed the same way: with
// the archive's settings, or at plain level 19 on the calling thread.
double time_zstd(const std::vector<std::pair<std::string, std::string>>& files, bool archive_settings,
                 size_t& out_size) {
  auto start = Clock::now();
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // The archive branch applies the same level, capped tables and two workers through the
  // archiver's own functions; the other sets only level 19, so zstd chooses its own table sizes
  // and, with its default of no workers, compresses on this thread.
  if (archive_settings) {
    if (!set_compression_parameters(cctx).ok() || !set_compression_workers(cctx).ok()) std::abort();
  } else {
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, COMPRESSION_LEVEL);
  }
  std::string out;
  std::vector<char> buf(ZSTD_CStreamOutSize());
  // One buffer is pushed through the stream, and the fixed output buffer is drained into `out` on
  // every pass. ZSTD_e_continue stops once all input is consumed. ZSTD_e_end loops until
  // ZSTD_compressStream2 returns 0, meaning the frame is fully flushed.
  auto feed = [&](const std::string& bytes, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    size_t remaining;
    do {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      remaining = ZSTD_compressStream2(cctx, &o, &in, mode);
      if (ZSTD_isError(remaining)) std::abort();
      out.append(buf.data(), o.pos);
    } while (mode == ZSTD_e_end ? remaining != 0 : in.pos < in.size);
  };
  for (const auto& file : files) feed(file.second, ZSTD_e_continue);
  // An empty input with ZSTD_e_end closes the single frame that spans all the files.
  feed(std::string(), ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  out_size = out.size();
  return seconds_since(start);
}

}  // namespace

int main() {
  auto files = report_files();
  size_t total = 0;
  for (const auto& f : files) total += f.second.size();
  std::string key = generate_combo_key();
  double best_archive = 1e9, best_zstd = 1e9, best_uncapped = 1e9;
  size_t archive_size = 0, zstd_size = 0, uncapped_size = 0;
  // The fastest of three rounds is kept for each, to damp noise; zstd and the archive alternate
  // within a round so both run under similar load.
  for (int round = 0; round < 3; ++round) {
    best_zstd = std::min(best_zstd, time_zstd(files, true, zstd_size));
    best_archive = std::min(best_archive, time_archive(files, key, archive_size));
  }
  // The uncapped run happens once and is only printed; it does not enter the ratio.
  best_uncapped = time_zstd(files, false, uncapped_size);
  std::printf("report: %zu files, %.1f MB\n", files.size(), total / 1e6);
  std::printf("zstd -19, uncapped, one thread: %.3f s -> %zu bytes (not the reference)\n", best_uncapped,
              uncapped_size);
  std::printf("zstd alone, archive settings:   %.3f s -> %zu bytes\n", best_zstd, zstd_size);
  std::printf("archive (tar+zstd+enc):         %.3f s -> %zu bytes\n", best_archive, archive_size);
  // The archive passes within 5% of zstd: best times of 1.00 s and 0.96 s give 1.042 and exit 0;
  // 1.02 s and 0.96 s give 1.0625, MISSED and exit 1.
  double ratio = best_archive / best_zstd;
  std::printf("ratio archive / zstd: %.3f (target <= 1.05)%s\n", ratio, ratio <= 1.05 ? "" : " MISSED");
  return ratio <= 1.05 ? 0 : 1;
}
