/*
 * Encrypts and decrypts the archive body as a sequence of ChaCha20-Poly1305 segments.
 * SegmentWriter fills a fixed chunk and seals it when more room is needed or at finish.
 * SegmentReader reads segment-sized blocks from the descriptor's current offset to the end of the
 * file. Both build each nonce from the key's 7-byte prefix, a big-endian 32-bit segment counter
 * and a last flag, so segments that are reordered, dropped or cut off at a segment boundary fail
 * to decrypt.
 */
#include "archive/segments.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace korvane::archive {

namespace {

using StreamNonce = std::array<uint8_t, 12>;

StreamNonce stream_nonce(const ComboKey& key, uint32_t counter, bool last) {
  StreamNonce nonce{};
  std::memcpy(nonce.data(), key.nonce_prefix.data(), NONCE_PREFIX_LEN);
  // Counter 0x00000102 puts 00 00 01 02 in bytes 7 to 10 after the prefix in bytes 0 to 6; byte 11
  // is 1 only on the last segment.
  nonce[7] = uint8_t(counter >> 24);
  nonce[8] = uint8_t(counter >> 16);
  nonce[9] = uint8_t(counter >> 8);
  nonce[10] = uint8_t(counter);
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// The length is measured from the current offset, which is then restored, so reading continues
// where the caller left off.
Result<uint64_t> remaining_bytes(int fd) {
  off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (here < 0) return os_error(errno);
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return os_error(errno);
  if (::lseek(fd, here, SEEK_SET) < 0) return os_error(errno);
  return end > here ? uint64_t(end - here) : 0;
}

}  // namespace

SegmentWriter::~SegmentWriter() {
  wipe(key_text_);
  sodium_memzero(chunk_.data(), chunk_.size());
}

Status SegmentWriter::write(std::string_view plaintext) {
  while (!plaintext.empty()) {
    // A chunk is sealed only when it is full and more bytes are waiting, never right after it
    // fills. The final chunk, even a full one, is therefore left for finish to seal with the last
    // flag; with no writes at all, finish seals an empty chunk.
    if (chunk_len_ == CHUNK_LEN) {
      if (auto sealed = seal(false); !sealed) return sealed;
    }
    size_t n = std::min(CHUNK_LEN - chunk_len_, plaintext.size());
    std::memcpy(chunk_.data() + chunk_len_, plaintext.data(), n);
    chunk_len_ += n;
    plaintext.remove_prefix(n);
  }
  return ok_status();
}

Status SegmentWriter::finish() { return seal(true); }

Status SegmentWriter::seal(bool last) {
  if (!key_) {
    // The key is decoded at the first seal, and its text is wiped as soon as the decoded copy
    // exists.
    auto key = decode_combo_key(key_text_);
    if (!key) return key.take_error();
    key_ = std::move(key.value());
    wipe(key_text_);
    if (sodium_init() < 0) return Error("encryption failure");
  }
  // The counter of the segment after this one must exist.
  if (!last && counter_ == std::numeric_limits<uint32_t>::max()) return Error("encryption failure");
  StreamNonce nonce = stream_nonce(*key_, counter_, last);
  unsigned char segment[SEGMENT_LEN];
  unsigned long long sealed_len = 0;
  int rc = crypto_aead_chacha20poly1305_ietf_encrypt(segment, &sealed_len, chunk_.data(), chunk_len_, nullptr, 0,
                                                     nullptr, nonce.data(), key_->key.data());
  if (rc != 0) return Error("encryption failure");
  Status written = output_.write_all({reinterpret_cast<char*>(segment), size_t(sealed_len)});
  // The sealed bytes are zeroed whether or not the write succeeded.
  sodium_memzero(segment, sizeof segment);
  if (!written) return written;
  // The chunk and counter advance only after a successful write.
  chunk_len_ = 0;
  ++counter_;
  return ok_status();
}

Result<SegmentReader> SegmentReader::open(std::string_view combo_key, int fd) {
  auto key = decode_combo_key(combo_key);
  if (!key) return key.take_error();
  auto remaining = remaining_bytes(fd);
  if (!remaining) return remaining.take_error();
  if (sodium_init() < 0) return Error("decryption failure");
  return SegmentReader(std::move(key.value()), fd, remaining.value());
}

SegmentReader::~SegmentReader() { sodium_memzero(chunk_.data(), chunk_.size()); }

Result<std::string_view> SegmentReader::next() {
  // After the last segment, each call returns an empty view.
  if (finished_) return std::string_view();
  unsigned char segment[SEGMENT_LEN];
  // Every segment but the last is read as a full SEGMENT_LEN block; whatever remains is the last
  // one, so the file's length decides where the last flag is expected.
  size_t want = left_ > SEGMENT_LEN ? SEGMENT_LEN : size_t(left_);
  auto got = read_fd_up_to(fd_, reinterpret_cast<char*>(segment), want);
  if (!got) return got.take_error();
  if (got.value() < want) return unexpected_eof();
  left_ -= want;
  bool last = left_ == 0;
  StreamNonce nonce = stream_nonce(key_, counter_, last);
  unsigned long long chunk_len = 0;
  int rc = crypto_aead_chacha20poly1305_ietf_decrypt(chunk_.data(), &chunk_len, nullptr, segment, want, nullptr, 0,
                                                     nonce.data(), key_.key.data());
  if (rc != 0) return Error(last ? "decryption failure, last chunk" : "decryption failure");
  if (last) {
    finished_ = true;
  } else if (counter_ == std::numeric_limits<uint32_t>::max()) {
    return Error("decryption failure");
  } else {
    ++counter_;
  }
  // The view points into chunk_ and is overwritten by the next call.
  return std::string_view(reinterpret_cast<const char*>(chunk_.data()), size_t(chunk_len));
}

}  // namespace korvane::archive
