/*
 * Decodes two backend answer bodies: a created job, given either as an object or as a two-element
 * array of id and optional download key, and an upload answer, which is null or a string. Reader
 * walks a string_view with one cursor and checks the JSON as it reads. Every fault throws a
 * JsonFault holding a message and the number of bytes read. The two decode functions catch it and
 * turn it into text ending in "at line L column C". Object members other than id and download_key
 * are syntax-checked and skipped, up to a fixed nesting depth.
 */
#include "jobs/backend_answers.h"

#include "core/utf8.h"

#include <fmt/format.h>

#include <cstdint>

namespace korvane::jobs {

namespace {

// Deepest nesting skip_value accepts; anything nested deeper fails with "recursion limit exceeded"
// instead of recursing further.
constexpr int MAX_DEPTH = 128;

struct JsonFault {
  std::string message;
  size_t consumed;  // bytes read when the fault was found
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Reports the cursor position itself, for faults found between tokens or at the end of the
  // input.
  [[noreturn]] void fail(std::string message) const { throw JsonFault{std::move(message), pos_}; }
  // Fails at the byte under the cursor (counted as read).
  [[noreturn]] void fail_here(std::string message) const {
    // For example, a fault at the x of `[1 x]`, index 3, reports 4 bytes read, which with_position
    // shows as column 4.
    throw JsonFault{std::move(message), pos_ < s_.size() ? pos_ + 1 : pos_};
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // Unchecked: every caller tests at_end first, or knows a byte is there.
  char peek() const { return s_[pos_]; }
  // Only the four JSON whitespace bytes are skipped; any other blank byte is left for the caller
  // to reject.
  void skip_whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }
  // Skips whitespace; at the end of the input fails with `eof_message`.
  char peek_non_blank(const char* eof_message) {
    skip_whitespace();
    if (at_end()) fail(eof_message);
    return peek();
  }
  void advance() { ++pos_; }

  // Expects the cursor on the opening quote and leaves it just past the closing one; escapes are
  // decoded, and raw bytes below 0x20 are refused.
  std::string read_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (at_end()) fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        ++pos_;
        read_escape(out);
        continue;
      }
      if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      // ASCII is copied byte by byte; a byte from 0x80 up must begin a whole well-formed UTF-8
      // sequence.
      if (c < 0x80) {
        out += char(c);
        ++pos_;
        continue;
      }
      read_utf8_sequence(out);
    }
  }

  // A number; returns its text and whether it is an integer.
  std::pair<std::string_view, bool> read_number() {
    size_t start = pos_;
    bool integer = true;
    if (peek() == '-') ++pos_;
    // A lone `-` at the end of the input is an end-of-file fault, not an invalid number.
    if (at_end()) fail("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit()) {
      while (!at_end() && is_digit()) ++pos_;
    } else {
      fail_here("invalid number");
    }
    if (!at_end() && peek() == '.') {
      integer = false;
      ++pos_;
      // A digit must follow the point, so `1.` and `1.e5` fail here.
      if (at_end() || !is_digit()) fail_here("invalid number");
      while (!at_end() && is_digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      // The exponent needs a digit after its optional sign, so `1e` and `1e+` fail.
      if (at_end() || !is_digit()) fail_here("invalid number");
      while (!at_end() && is_digit()) ++pos_;
    }
    // The text is a view into the body and is valid only as long as the body is.
    return {s_.substr(start, pos_ - start), integer};
  }

  // Matches `word` byte by byte from the cursor, so `nul` at the end is an end-of-file fault and
  // `nulx` fails at the `x`.
  void read_literal(std::string_view word) {
    for (char expected : word) {
      if (at_end()) fail("EOF while parsing a value");
      if (peek() != expected) fail_here("expected ident");
      ++pos_;
    }
  }

  // Reads a scalar or peeks at a container, and describes the value found.
  std::string describe_value() {
    char c = peek();
    switch (c) {
      case 'n': read_literal("null"); return "null";
      case 't': read_literal("true"); return "boolean `true`";
      case 'f': read_literal("false"); return "boolean `false`";
      case '"': return fmt::format("string {:?}", read_string());
      case '[': ++pos_; return "sequence";
      case '{': ++pos_; return "map";
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto [text, integer] = read_number();
          return fmt::format("{} `{}`", integer ? "integer" : "floating point", text);
        }
        // fail_here never returns, so no value is needed after it.
        fail_here("expected value");
    }
  }

  // Checks and discards one value of any kind, one level deeper per nested array or object. The
  // depth is tested before whitespace is skipped.
  void skip_value(int depth) {
    if (depth > MAX_DEPTH) fail_here("recursion limit exceeded");
    char c = peek_non_blank("EOF while parsing a value");
    if (c == '[') {
      skip_array(depth);
    } else if (c == '{') {
      skip_object(depth);
    } else {
      describe_value();
    }
  }

 private:
  bool is_digit() const { return peek() >= '0' && peek() <= '9'; }

  // Called with the cursor on `[`. An empty array ends at once. Otherwise values alternate with
  // commas, and a comma followed by `]` is refused.
  void skip_array(int depth) {
    ++pos_;
    if (peek_non_blank("EOF while parsing a list") == ']') {
      ++pos_;
      return;
    }
    while (true) {
      skip_value(depth + 1);
      char c = peek_non_blank("EOF while parsing a list");
      if (c == ']') {
        ++pos_;
        return;
      }
      if (c != ',') fail_here("expected `,` or `]`");
      ++pos_;
      if (peek_non_blank("EOF while parsing a list") == ']') fail_here("trailing comma");
    }
  }

  // Same shape as skip_array, but each member is a string key, a `:` and a value; repeated keys
  // are not checked here.
  void skip_object(int depth) {
    ++pos_;
    if (peek_non_blank("EOF while parsing an object") == '}') {
      ++pos_;
      return;
    }
    while (true) {
      if (peek_non_blank("EOF while parsing an object") != '"') fail_here("key must be a string");
      read_string();
      if (peek_non_blank("EOF while parsing an object") != ':') fail_here("expected `:`");
      ++pos_;
      skip_value(depth + 1);
      char c = peek_non_blank("EOF while parsing an object");
      if (c == '}') {
        ++pos_;
        return;
      }
      if (c != ',') fail_here("expected `,` or `}`");
      ++pos_;
      if (peek_non_blank("EOF while parsing an object") == '}') fail_here("trailing comma");
    }
  }

  // Reads exactly four hex digits of either case: `00e9` gives 0*4096 + 0*256 + 14*16 + 9 = 0xE9.
  uint32_t read_hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail("EOF while parsing a string");
      char c = peek();
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) fail_here("invalid escape");
      v = v * 16 + uint32_t(d);
      ++pos_;
    }
    return v;
  }

  // The cursor is just past the backslash. Each short escape adds one byte, while `u` goes on to
  // read a code point.
  void read_escape(std::string& out) {
    if (at_end()) fail("EOF while parsing a string");
    char c = peek();
    ++pos_;
    switch (c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: fail("invalid escape");
    }
    uint32_t cp = read_hex4();
    // A low surrogate cannot begin a pair and is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (s_.substr(pos_, 2) != "\\u") fail("unexpected end of hex escape");
      pos_ += 2;
      uint32_t low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    korvane::append_utf8(out, cp);
  }

  // Copies one well-formed multi-byte UTF-8 sequence; anything else fails.
  void read_utf8_sequence(std::string& out) {
    // A length of 0 means the bytes at the cursor do not form a well-formed sequence; otherwise
    // they are copied unchanged.
    size_t length = utf8_sequence_length(s_, pos_);
    if (length == 0) fail_here("invalid unicode code point");
    out.append(s_.substr(pos_, length));
    pos_ += length;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::string with_position(std::string_view text, const JsonFault& fault) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < fault.consumed && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", fault.message, line, fault.consumed - line_start);
}

// Only a JSON string can be an id. Any other value is read just far enough to name its type in the
// fault, and the string must then parse as a UUID.
Uuid read_id(Reader& r) {
  if (r.peek_non_blank("EOF while parsing a value") != '"') {
    r.fail(fmt::format("invalid type: {}, expected a UUID string", r.describe_value()));
  }
  std::string text = r.read_string();
  auto parsed = parse_uuid(text);
  if (!parsed.ok()) r.fail("UUID parsing failed: " + parsed.error());
  return parsed.value();
}

// null gives no key, a string gives the key, and any other type fails after being described.
std::optional<std::string> read_download_key(Reader& r) {
  char c = r.peek_non_blank("EOF while parsing a value");
  if (c == 'n') {
    r.read_literal("null");
    return std::nullopt;
  }
  if (c != '"') r.fail(fmt::format("invalid type: {}, expected a string", r.describe_value()));
  return r.read_string();
}

// Called with the cursor on `{`. id is required. download_key is optional and left empty when it
// is absent or null. Other keys are skipped starting at depth 1.
CreateJobResult read_object(Reader& r) {
  r.advance();
  std::optional<Uuid> id;
  // Kept apart from download_key because a null value leaves that empty, and a repeat must still
  // be caught.
  bool seen_download_key = false;
  std::optional<std::string> download_key;
  if (r.peek_non_blank("EOF while parsing an object") == '}') {
    r.advance();
    // The `}` is consumed first, so the fault's column points past it.
    r.fail("missing field `id`");
  }
  while (true) {
    if (r.peek_non_blank("EOF while parsing an object") != '"') r.fail_here("key must be a string");
    std::string key = r.read_string();
    bool is_id = key == "id";
    bool is_download_key = key == "download_key";
    // A repeated id or download_key fails on its key, before its value is read.
    if ((is_id && id) || (is_download_key && seen_download_key)) r.fail(fmt::format("duplicate field `{}`", key));
    if (r.peek_non_blank("EOF while parsing an object") != ':') r.fail_here("expected `:`");
    r.advance();
    if (is_id) {
      id = read_id(r);
    } else if (is_download_key) {
      seen_download_key = true;
      download_key = read_download_key(r);
    } else {
      r.skip_value(1);
    }
    char c = r.peek_non_blank("EOF while parsing an object");
    if (c == '}') {
      r.advance();
      break;
    }
    if (c != ',') r.fail_here("expected `,` or `}`");
    r.advance();
    if (r.peek_non_blank("EOF while parsing an object") == '}') r.fail_here("trailing comma");
  }
  // A missing id is found only once the whole object has been read, so the position is just past
  // its closing brace.
  if (!id) r.fail("missing field `id`");
  return CreateJobResult{*id, std::move(download_key)};
}

// The array form is exactly [id, download_key] in that order. A short array reports the length it
// found, and a third element is refused as trailing characters.
CreateJobResult read_pair(Reader& r) {
  static constexpr const char* EXPECTED = "struct CreateJobResult with 2 elements";
  r.advance();
  if (r.peek_non_blank("EOF while parsing a list") == ']') {
    r.advance();
    r.fail(fmt::format("invalid length 0, expected {}", EXPECTED));
  }
  Uuid id = read_id(r);
  char c = r.peek_non_blank("EOF while parsing a list");
  if (c == ']') {
    r.advance();
    r.fail(fmt::format("invalid length 1, expected {}", EXPECTED));
  }
  if (c != ',') r.fail_here("expected `,` or `]`");
  r.advance();
  std::optional<std::string> download_key = read_download_key(r);
  c = r.peek_non_blank("EOF while parsing a list");
  if (c == ',') r.fail_here("trailing characters");
  if (c != ']') r.fail_here("expected `,` or `]`");
  r.advance();
  return CreateJobResult{id, std::move(download_key)};
}

// Only whitespace may follow the top-level value, so something like `{...} x` fails at the x.
void expect_end(Reader& r) {
  r.skip_whitespace();
  if (!r.at_end()) r.fail_here("trailing characters");
}

}  // namespace

// Dispatches on the first non-blank byte. An empty or all-blank body fails with the end-of-file
// message. A top-level scalar is read only so the type fault can name it.
Result<CreateJobResult, std::string> decode_create_job_result(std::string_view body) {
  Reader r(body);
  try {
    char c = r.peek_non_blank("EOF while parsing a value");
    CreateJobResult result;
    if (c == '{') {
      result = read_object(r);
    } else if (c == '[') {
      result = read_pair(r);
    } else {
      r.fail(fmt::format("invalid type: {}, expected struct CreateJobResult", r.describe_value()));
    }
    expect_end(r);
    return result;
  } catch (const JsonFault& fault) {
    return with_position(body, fault);
  }
}

// The answer is checked but not kept: null or any JSON string, with only whitespace after it,
// counts as success.
Result<Unit, std::string> decode_upload_answer(std::string_view body) {
  Reader r(body);
  try {
    char c = r.peek_non_blank("EOF while parsing a value");
    if (c == 'n') {
      r.read_literal("null");
    } else if (c == '"') {
      r.read_string();
    } else {
      r.fail(fmt::format("invalid type: {}, expected a string", r.describe_value()));
    }
    expect_end(r);
    return Unit{};
  } catch (const JsonFault& fault) {
    return with_position(body, fault);
  }
}

}  // namespace korvane::jobs
