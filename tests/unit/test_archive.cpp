// The encrypted report archive: segment layout, failures with their messages,
// the combo key, and unpacking of honest and hostile archives.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "archive/archiver_v1.h"
#include "archive/combo_key.h"
#include "archive/io.h"
#include "archive/tar.h"
#include "archive/temp_file.h"
#include "archive/unpack.h"
#include "platform/fd.h"

namespace fs = std::filesystem;
using namespace korvane;
using namespace korvane::archive;

namespace {

// Deterministic pseudo-random bytes: each byte is the top 8 bits of the seed after one
// multiply-add step. The same `n` and seed always give the same string, so tests can rebuild
// expected contents.
std::string pattern(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = char(seed >> 24);
  }
  return out;
}

// A file holding `bytes`, positioned at its start.
std::unique_ptr<TempArchiveFile> file_with(const std::string& bytes) {
  // Uses EXPECT rather than ASSERT because the helper returns a value. The rewind lets readers
  // start at byte 0.
  auto file = TempArchiveFile::create();
  EXPECT_TRUE(file.ok());
  EXPECT_TRUE(platform::write_all(file.value()->fd(), bytes).ok());
  EXPECT_TRUE(file.value()->rewind().ok());
  return std::move(file.value());
}

// Produces a whole archive file: the magic first, then the segments from encrypt_v1. This is the
// form that unpack and decrypt_result read.
std::string encrypted(const std::string& key, const std::string& plaintext) {
  StringOutput out;
  EXPECT_TRUE(out.write_all(MAGIC_V1).ok());
  EXPECT_TRUE(encrypt_v1(key, plaintext, out).ok());
  return out.data;
}

// Decrypts an archive file (magic included); the error text on failure.
std::string decrypt_result(const std::string& key, const std::string& archive) {
  auto file = file_with(archive);
  char magic[4];
  // decrypt_v1 starts reading after the magic, so the helper skips 4 bytes without checking them.
  // It returns "short" if fewer are present.
  if (::read(file->fd(), magic, 4) != 4) return "short";
  auto plain = decrypt_v1(key, file->fd());
  // Gives a single string per outcome, so each case compares with one EXPECT_EQ.
  return plain.ok() ? "ok:" + plain.value() : plain.error().to_string();
}

// Unlike decrypt_v1, unpack reads and checks the magic itself, so the file is passed from byte 0.
std::string unpack_result(const std::string& key, const std::string& archive, const fs::path& dir) {
  auto file = file_with(archive);
  auto s = unpack(key, file->fd(), dir.string());
  return s.ok() ? "ok" : s.error().to_string();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compresses at level 3 into a buffer of the worst-case bound, then trims the buffer to the length
// zstd returns.
std::string zstd_compress(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// Streams through a 64 KiB buffer. On a decoding error it stops and returns whatever was produced
// so far.
std::string zstd_decompress(const std::string& data) {
  std::string out;
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::vector<char> buf(1 << 16);
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    size_t rc = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(rc)) break;
    out.append(buf.data(), o.pos);
  }
  ZSTD_freeDCtx(d);
  return out;
}

// A tar header with any name and type, checksum recomputed.
TarHeader raw_header(const std::string& name, char type, uint64_t size) {
  // Starts from a valid GNU header, then rewrites the 100-byte name field and the type byte at
  // 156. The checksum at 148 is recomputed as the byte sum with its own 8 bytes counted as spaces,
  // written as 7 octal digits and a NUL. Names longer than 100 bytes are cut to 100.
  TarHeader h = make_gnu_header("x", size, 0).value();
  std::memset(h.data(), 0, 100);
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  h[156] = type;
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += uint8_t(c);
  snprintf(h.data() + 148, 8, "%07o", sum);
  return h;
}

// Pads the data up to the next tar block boundary with zero bytes.
void append_entry(std::string& tar, const TarHeader& h, const std::string& data) {
  tar.append(h.data(), h.size());
  tar.append(data);
  tar.append(tar_padding(data.size()), '\0');
}

// Makes a fresh directory from a mkdtemp template and removes the whole tree on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "archive-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// The plaintext (the zstd stream) of a whole archive; checks its length
// against the segment layout.
std::string compressed_stream(const std::string& key, const std::string& archive) {
  std::string result = decrypt_result(key, archive);
  EXPECT_EQ(result.substr(0, 3), "ok:");
  std::string plain = result.substr(3);
  // Each started 1000-byte segment of plaintext adds a 16-byte tag after the 4-byte magic. For
  // example, 2500 bytes make 3 segments: 4 + 2500 + 48 = 2552 bytes.
  EXPECT_EQ(archive.size(), 4 + plain.size() + 16 * ((plain.size() + 999) / 1000));
  return plain;
}

// Timeline-like text: repetitive markup with varied numbers.
std::string timeline_text(size_t bytes, uint32_t seed) {
  // Markup that compresses well. It grows whole lines until it reaches `bytes`, so it can run past
  // that by up to one line.
  std::string text;
  while (text.size() < bytes) {
    seed = seed * 1103515245u + 12345u;
    text += "<g><title>frame_" + std::to_string(seed >> 22) + " (" + std::to_string(seed % 977) +
            " ms)</title><rect x=\"" + std::to_string(seed % 1200) + "\" width=\"5.87\"/></g>\n";
  }
  return text;
}

}  // namespace

TEST(ArchiveLayout, SegmentSizesFollowTheCompressedLength) {
  std::string key = generate_combo_key();
  struct Case {
    size_t plain;
    size_t file;
    size_t last_segment;
  };
  // 1 byte gives one segment of 1 + 16 = 17. 1000 fills exactly one segment of 1016. 1001 spills 1
  // byte into a second segment of 17. 2000 gives 4 + 2 × 1016 = 2036. 2001 gives two full segments
  // plus 17.
  for (Case c : {Case{1, 4 + 17, 17}, Case{1000, 4 + 1016, 1016}, Case{1001, 4 + 1016 + 17, 17}, Case{2000, 2036, 1016},
                 Case{2001, 4 + 2 * 1016 + 17, 17}}) {
    SCOPED_TRACE(c.plain);
    std::string plain = pattern(c.plain);
    std::string file = encrypted(key, plain);
    EXPECT_EQ(file.size(), c.file);
    // The last segment's length is the remainder modulo 1016, where a remainder of 0 means the
    // last segment is full.
    EXPECT_EQ((file.size() - 4) % 1016 == 0 ? 1016 : (file.size() - 4) % 1016, c.last_segment);
    EXPECT_EQ(decrypt_result(key, file), "ok:" + plain);
  }
}

TEST(ArchiveLayout, NonceIsPrefixCounterAndLastFlag) {
  // Decrypt the second and final segment of a 2000-byte stream by hand.
  std::string key_text = generate_combo_key();
  ComboKey key = decode_combo_key(key_text).value();
  std::string plain = pattern(2000);
  std::string file = encrypted(key_text, plain);
  unsigned char nonce[12];
  // The 12-byte nonce is the key's 7-byte prefix, a 4-byte counter (1 for the second segment, most
  // significant byte first) and a final byte of 1 marking the last segment.
  std::memcpy(nonce, key.nonce_prefix.data(), 7);
  const unsigned char tail[5] = {0, 0, 0, 1, 1};
  std::memcpy(nonce + 7, tail, 5);
  unsigned char out[1000];
  unsigned long long len = 0;
  // The second segment starts after the magic and the first 1016 bytes. It is decrypted with no
  // associated data.
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(out, &len, nullptr,
                                                      reinterpret_cast<const unsigned char*>(file.data() + 4 + 1016),
                                                      1016, nullptr, 0, nonce, key.key.data()),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), plain.substr(1000));
}

TEST(ArchiveLayout, DamagedArchivesFailWithTheirMessages) {
  std::string key = generate_combo_key();
  // 2500 bytes split into 1000, 1000 and 500 of plaintext.
  std::string three = encrypted(key, pattern(2500));  // segments 1016, 1016, 516
  std::string one = encrypted(key, pattern(300));

  std::string tampered_first = three;
  // Byte 10 lies inside the first segment.
  tampered_first[10] ^= 1;
  std::string tampered_last = three;
  tampered_last.back() ^= 1;
  // Each swapped segment is authentic on its own, but it now sits at a counter it was not sealed
  // with.
  std::string reordered =
      three.substr(0, 4) + three.substr(4 + 1016, 1016) + three.substr(4, 1016) + three.substr(4 + 2032);
  // The first segment, read as the final one, fails because it was sealed without the last flag.
  std::string cut_after_first = three.substr(0, 4 + 1016);
  std::string cut_inside_last = three.substr(0, three.size() - 1);

  struct Case {
    const char* name;
    std::string key;
    std::string file;
    std::string message;
  };
  std::string other_key = generate_combo_key();
  // The "last chunk" text appears whenever the failing segment is the one read as final. This
  // covers a cut anywhere, an empty or tag-short body, and a wrong key on a single segment.
  for (const Case& c : {
           Case{"tampered first", key, tampered_first, "decryption failure"},
           Case{"tampered last", key, tampered_last, "decryption failure, last chunk"},
           Case{"reordered", key, reordered, "decryption failure"},
           Case{"cut after first", key, cut_after_first, "decryption failure, last chunk"},
           Case{"cut inside last", key, cut_inside_last, "decryption failure, last chunk"},
           Case{"nothing after magic", key, "ZIB1", "decryption failure, last chunk"},
           Case{"shorter than a tag", key, "ZIB1" + std::string(15, 'x'), "decryption failure, last chunk"},
           Case{"wrong key", other_key, three, "decryption failure"},
           Case{"wrong key, one segment", other_key, one, "decryption failure, last chunk"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decrypt_result(c.key, c.file), c.message);
  }
}

TEST(ArchiveLayout, UnpackChecksTheMagicFirst) {
  TempDir dir;
  std::string key = generate_combo_key();
  // "ZIB2" does not match the magic, so 5000 bytes of anything after it are never read. With fewer
  // than 4 bytes, the failure is the read of the magic itself.
  EXPECT_EQ(unpack_result(key, "ZIB2" + std::string(5000, 'x'), dir.path),
            "Unrecognizable archive; perhaps it was corrupted somehow?");
  EXPECT_EQ(unpack_result(key, "ZIB", dir.path), "failed to fill whole buffer");
  // A bad key is only decoded once the magic matched.
  EXPECT_EQ(unpack_result("!", "ZIB2", dir.path), "Unrecognizable archive; perhaps it was corrupted somehow?");
  // A wrong key fails before the directory is made.
  std::string tar;
  // A valid tar with its end marker, encrypted under `key`, is then unpacked with a fresh,
  // unrelated key.
  append_entry(tar, raw_header("index.html", '0', 4), "page");
  std::string archive = encrypted(key, zstd_compress(tar + std::string(1024, '\0')));
  EXPECT_EQ(unpack_result(generate_combo_key(), archive, dir.path / "out"), "decryption failure, last chunk");
  // Decryption fails before anything is written, so no output directory appears.
  EXPECT_FALSE(fs::exists(dir.path / "out"));
}

TEST(ComboKey, RoundTripsAndReportsDecodingErrors) {
  std::string text = generate_combo_key();
  // 39 raw bytes (a 32-byte key and a 7-byte nonce prefix) encode to 39 / 3 × 4 = 52 base64
  // characters without padding.
  EXPECT_EQ(text.size(), 52u);
  EXPECT_NE(text, generate_combo_key());
  auto key = decode_combo_key(text);
  ASSERT_TRUE(key.ok());
  unsigned char raw[39];
  size_t raw_len = 0;
  ASSERT_EQ(sodium_base642bin(raw, sizeof raw, text.data(), text.size(), nullptr, &raw_len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
            0);
  EXPECT_EQ(std::memcmp(raw, key.value().key.data(), 32), 0);
  EXPECT_EQ(std::memcmp(raw + 32, key.value().nonce_prefix.data(), 7), 0);

  // Bytes beyond the 39th are ignored.
  EXPECT_TRUE(decode_combo_key(text + "AAAA").ok());
  // 48 characters decode to only 36 bytes, which is fewer than 39.
  EXPECT_EQ(decode_combo_key(text.substr(0, 48)).error().to_string(), "Key is too short");
  EXPECT_EQ(decode_combo_key("").error().to_string(), "Key is too short");
  // Byte 45 ('-') is outside the original base64 alphabet, and the error points at offset 20.
  EXPECT_EQ(decode_combo_key(text.substr(0, 20) + "-" + text.substr(21)).error().to_string(),
            "Invalid symbol 45, offset 20.");
  // 49 is a length no base64 text can have, because 49 mod 4 is 1.
  EXPECT_EQ(decode_combo_key(text.substr(0, 49)).error().to_string(), "Invalid input length.");
}

TEST(ArchiverV1, RoundTrips) {
  TempDir dir;
  std::string key = generate_combo_key();
  StringOutput out;
  auto archiver = ArchiverV1::create(out, key).value();
  std::string big = pattern(300'000);
  ASSERT_TRUE(archiver->add_file("peak-memory.svg", "<svg/>").ok());
  ASSERT_TRUE(archiver->add_file("performance/thread-1.svg", big).ok());
  ASSERT_TRUE(archiver->add_file("empty.txt", "").ok());
  ASSERT_TRUE(archiver->add_file("index.html", "page").ok());
  ASSERT_TRUE(archiver->finish().ok());
  // Once finished, both finish and add_file fail with the same message.
  EXPECT_EQ(archiver->finish().error().to_string(), "the archive is already finished");
  EXPECT_EQ(archiver->add_file("late", "x").error().to_string(), "the archive is already finished");
  EXPECT_EQ(out.data.substr(0, 4), "ZIB1");
  std::string compressed = compressed_stream(key, out.data);
  // The frame's compressed size equals the whole plaintext, so the report is exactly one zstd
  // frame with nothing after it.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(compressed.data(), compressed.size()), compressed.size());

  // The output directory and its nested `performance` directory are created by the unpacking.
  ASSERT_EQ(unpack_result(key, out.data, dir.path / "out"), "ok");
  EXPECT_EQ(read_file(dir.path / "out/peak-memory.svg"), "<svg/>");
  EXPECT_EQ(read_file(dir.path / "out/performance/thread-1.svg"), big);
  EXPECT_EQ(read_file(dir.path / "out/empty.txt"), "");
  EXPECT_EQ(read_file(dir.path / "out/index.html"), "page");
}

// A report past the held size is compressed as its files come, by workers
// in jobs: still one frame, whose window stays at the cap whatever the
// report's size (the unpacking side needs no more than that either).
TEST(ArchiverV1, LargeArchiveIsOneFrameWithACappedWindow) {
  TempDir dir;
  std::string key = generate_combo_key();
  StringOutput out;
  auto archiver = ArchiverV1::create(out, key).value();
  std::vector<std::string> timelines;
  // Three timelines of about 2 MB each, roughly 6 MB in all.
  for (uint32_t i = 0; i < 3; ++i) timelines.push_back(timeline_text(2'000'000, 7 + i));
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(archiver->add_file("performance/thread-" + std::to_string(i + 1) + ".svg", timelines[i]).ok());
  }
  ASSERT_TRUE(archiver->add_file("index.html", "page").ok());
  ASSERT_TRUE(archiver->finish().ok());

  std::string compressed = compressed_stream(key, out.data);
  EXPECT_EQ(ZSTD_findFrameCompressedSize(compressed.data(), compressed.size()), compressed.size());
  ZSTD_frameHeader frame;
  ASSERT_EQ(ZSTD_getFrameHeader(&frame, compressed.data(), compressed.size()), 0u);
  EXPECT_LE(frame.windowSize, uint64_t(1) << COMPRESSION_WINDOW_LOG);
  // The report must shrink below a fifth of its size, which shows the markup really was
  // compressed.
  EXPECT_LT(compressed.size(), 6'000'000u / 5);

  ASSERT_EQ(unpack_result(key, out.data, dir.path / "out"), "ok");
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read_file(dir.path / ("out/performance/thread-" + std::to_string(i + 1) + ".svg")), timelines[i]);
  }
  EXPECT_EQ(read_file(dir.path / "out/index.html"), "page");
}

TEST(ArchiverV1, TarHeadersKeepModeOwnerAndTypeZero) {
  std::string key = generate_combo_key();
  StringOutput out;
  auto archiver = ArchiverV1::create(out, key).value();
  // Taken before the entry is added; the header's mtime may be at most 5 seconds later.
  uint64_t before = current_mtime_seconds();
  ASSERT_TRUE(archiver->add_file("a/b.txt", "hello").ok());
  ASSERT_TRUE(archiver->finish().ok());
  std::string tar = zstd_decompress(compressed_stream(key, out.data));
  // 5 bytes of data take one 512-byte block after the header.
  ASSERT_EQ(tar.size(), 512u * 4);  // header, data block, two zero blocks
  EXPECT_EQ(tar.substr(0, 8), std::string("a/b.txt\0", 8));
  EXPECT_EQ(tar.substr(100, 24), std::string(24, '\0'));             // mode, uid, gid
  EXPECT_EQ(tar.substr(124, 12), std::string("00000000005\0", 12));  // size
  EXPECT_EQ(tar[156], '\0');                                         // type
  // The GNU magic and version start at offset 257.
  EXPECT_EQ(tar.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(tar.substr(265, 64), std::string(64, '\0'));  // owner names
  // The mtime is 11 octal digits at offset 136.
  uint64_t mtime = std::stoull(tar.substr(136, 11), nullptr, 8);
  EXPECT_GE(mtime, before);
  EXPECT_LE(mtime, before + 5);
  unsigned sum = 0;
  // The checksum is recomputed with its 8 bytes counted as spaces, then compared with the 7 octal
  // digits stored there. A NUL follows them at 155.
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : uint8_t(tar[i]);
  EXPECT_EQ(std::stoul(tar.substr(148, 7), nullptr, 8), sum);
  EXPECT_EQ(tar[155], '\0');
  EXPECT_EQ(tar.substr(512, 5), "hello");
  EXPECT_EQ(tar.substr(1024), std::string(1024, '\0'));
}

TEST(ArchiverV1, RejectsPathsThatDoNotFitTheHeader) {
  StringOutput out;
  auto archiver = ArchiverV1::create(out, generate_combo_key()).value();
  // 100 characters fill the name field exactly, and 101 do not fit. Parent references, absolute
  // paths and the empty name are refused as well.
  EXPECT_TRUE(archiver->add_file(std::string(100, 'a'), "x").ok());
  EXPECT_FALSE(archiver->add_file(std::string(101, 'a'), "x").ok());
  EXPECT_FALSE(archiver->add_file("../up", "x").ok());
  EXPECT_FALSE(archiver->add_file("/abs", "x").ok());
  EXPECT_FALSE(archiver->add_file("", "x").ok());
  // Earlier entries stay; the archive still finishes.
  EXPECT_TRUE(archiver->finish().ok());
}

TEST(ArchiverV1, BadKeyFailsAtFinish) {
  StringOutput out;
  // create accepts a key that decodes too short, because the key is only decoded when finish seals
  // the archive.
  auto archiver = ArchiverV1::create(out, "c2hvcnQ").value();
  ASSERT_TRUE(archiver->add_file("a", "x").ok());
  EXPECT_EQ(archiver->finish().error().to_string(), "Key is too short");
}

TEST(Unpack, HostileEntriesStayInsideTheDirectory) {
  TempDir dir;
  fs::path out = dir.path / "out";
  fs::path outside = dir.path / "outside";
  fs::create_directories(out);
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "original";
  // Links planted in the output directory before unpacking.
  fs::create_symlink(outside / "victim", out / "index.html");
  fs::create_symlink(outside, out / "performance");

  // Entries that try to climb out, name an absolute path, or are a symlink or directory are all
  // dropped. Regular entries, including type NUL and a "./" prefix, are written inside the
  // directory.
  std::string tar;
  append_entry(tar, raw_header("../escaped", '0', 4), "evil");
  append_entry(tar, raw_header("a/../../escaped2", '0', 4), "evil");
  append_entry(tar, raw_header((dir.path / "absolute").string(), '0', 4), "evil");
  append_entry(tar, raw_header("link", '2', 0), "");
  append_entry(tar, raw_header("dir/", '5', 0), "");
  append_entry(tar, raw_header("index.html", '0', 4), "page");
  append_entry(tar, raw_header("performance/t.svg", '\0', 3), "svg");
  append_entry(tar, raw_header("./dot/file", '0', 2), "ok");
  tar.append(1024, '\0');
  std::string key = generate_combo_key();

  // A fixed umask of 022 makes the mode check predictable; the old umask is restored right after.
  mode_t old = umask(022);
  std::string result = unpack_result(key, encrypted(key, zstd_compress(tar)), out);
  umask(old);
  ASSERT_EQ(result, "ok");

  EXPECT_FALSE(fs::exists(dir.path / "escaped"));
  EXPECT_FALSE(fs::exists(dir.path / "escaped2"));
  EXPECT_FALSE(fs::exists(dir.path / "absolute"));
  EXPECT_FALSE(fs::exists(out / "link"));
  EXPECT_FALSE(fs::exists(out / "dir"));
  EXPECT_EQ(read_file(outside / "victim"), "original");
  EXPECT_FALSE(fs::exists(outside / "t.svg"));

  // symlink_status looks at the entry itself. The planted links must have been replaced by a
  // regular file and a real directory, not followed.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "index.html")));
  EXPECT_EQ(read_file(out / "index.html"), "page");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(out / "performance")));
  EXPECT_EQ(read_file(out / "performance/t.svg"), "svg");
  EXPECT_EQ(read_file(out / "dot/file"), "ok");
  struct stat st;
  ASSERT_EQ(::stat((out / "index.html").c_str(), &st), 0);
  // 0644 is the mode expected for an unpacked file under umask 022.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(Unpack, ReplacesExistingFilesAndReportsBrokenTar) {
  TempDir dir;
  std::string key = generate_combo_key();
  fs::create_directories(dir.path / "performance");
  std::ofstream(dir.path / "performance/old.svg") << "a much longer old content";

  std::string tar;
  append_entry(tar, raw_header("performance/old.svg", '0', 3), "new");
  EXPECT_EQ(unpack_result(key, encrypted(key, zstd_compress(tar + std::string(1024, '\0'))), dir.path), "ok");
  // The 3 new bytes replace the longer old content completely, with no leftover tail.
  EXPECT_EQ(read_file(dir.path / "performance/old.svg"), "new");

  // An entry cut short, and a header with a broken checksum.
  std::string cut = tar.substr(0, 512 + 1);
  // A header plus 1 byte of its 3 data bytes leaves the read short.
  EXPECT_EQ(unpack_result(key, encrypted(key, zstd_compress(cut)), dir.path), "failed to fill whole buffer");
  std::string bad = tar;
  // Changing a name byte without recomputing the sum breaks the checksum.
  bad[0] = 'q';
  EXPECT_EQ(unpack_result(key, encrypted(key, zstd_compress(bad)), dir.path), "archive header checksum mismatch");
  // Not zstd at all.
  EXPECT_NE(unpack_result(key, encrypted(key, "not zstd"), dir.path), "ok");
}

TEST(TempArchiveFile, IsOwnerOnlyAndNeverNamedOnDisk) {
  TempDir dir;
  // TMPDIR is set only around create. The empty directory then shows the file has no name in it.
  setenv("TMPDIR", dir.path.c_str(), 1);
  auto file = TempArchiveFile::create();
  unsetenv("TMPDIR");
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  struct stat st;
  ASSERT_EQ(::fstat(file.value()->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing to leave behind, however the process ends.
  EXPECT_TRUE(fs::is_empty(dir.path));
  EXPECT_EQ(file.value()->directory(), dir.path.string());

  // A reader of its own: its position does not move the writer's.
  ASSERT_TRUE(platform::write_all(file.value()->fd(), "archive bytes").ok());
  // A separate descriptor reads all 13 bytes from the start, while the writer's offset stays at
  // 13.
  auto reader = file.value()->open_for_reading();
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  char buffer[32] = {0};
  EXPECT_EQ(::read(reader.value(), buffer, sizeof buffer), 13);
  EXPECT_EQ(std::string(buffer), "archive bytes");
  EXPECT_EQ(::lseek(file.value()->fd(), 0, SEEK_CUR), 13);
  ::close(reader.value());
}

// A stale TMPDIR (a directory that is gone) falls back as python's tempfile
// does, to the next candidate that takes the file.
TEST(TempArchiveFile, StaleTmpdirFallsBackToTheNextDirectory) {
  TempDir dir;
  std::string missing = (dir.path / "missing").string();
  // TMPDIR points to a directory that does not exist, and TEMP to one that does, so TEMP must be
  // chosen.
  setenv("TMPDIR", missing.c_str(), 1);
  setenv("TEMP", dir.path.c_str(), 1);
  auto file = TempArchiveFile::create();
  unsetenv("TMPDIR");
  unsetenv("TEMP");
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  EXPECT_EQ(file.value()->directory(), dir.path.string());
}

// A validly encrypted archive whose compressed stream or tar stream stops
// early is an error, never a success with part of the report (or none).
TEST(Unpack, CutStreamsAreErrors) {
  std::string tar;
  // 2000 bytes of data span four tar blocks, which gives the cuts room to land inside an entry.
  append_entry(tar, raw_header("index.html", '0', 2000), pattern(2000));
  append_entry(tar, raw_header("performance/t.svg", '0', 3), "svg");
  std::string whole = tar + std::string(1024, '\0');
  std::string compressed = zstd_compress(whole);
  std::string key = generate_combo_key();

  struct Case {
    const char* what;
    std::string plaintext;
  };
  std::vector<Case> cases = {
      {"empty stream", ""},
      {"zstd frame header only", compressed.substr(0, 6)},
      {"zstd frame cut in its block", compressed.substr(0, compressed.size() / 2)},
      {"zstd frame without its last byte", compressed.substr(0, compressed.size() - 1)},
      {"tar without end marker", zstd_compress(tar)},
  };
  for (const Case& c : cases) {
    // A fresh directory per case keeps one case's partial files from hiding another's failure.
    TempDir dir;
    std::string result = unpack_result(key, encrypted(key, c.plaintext), dir.path);
    EXPECT_NE(result, "ok") << c.what;
  }
  TempDir dir;
  // Only the whole, uncut stream unpacks, and it restores the 2000-byte entry exactly.
  EXPECT_EQ(unpack_result(key, encrypted(key, compressed), dir.path), "ok");
  EXPECT_EQ(read_file(dir.path / "index.html"), pattern(2000));
}
