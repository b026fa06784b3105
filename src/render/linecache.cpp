#include "render/linecache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <regex>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/export.h"
#include "core/utf8.h"
#include "core/failpoint.h"
#include "core/thread_state.h"
#include "platform/fd.h"
#include "python/pyutil.h"

namespace korvane::render {
namespace {

using python::PyRef;

std::atomic<uint64_t> SOURCE_LINE_HOLDS{0};

Error take_python_error() { return Error(python::take_exception_text()); }

// linecache.getline when the program has imported linecache: importing it
// here would search the script's folder first and read files.
Result<PyRef> linecache_getline() {
  PyRef module = python::loaded_module("linecache");
  if (!module) return Error("linecache is not imported");
  PyRef getline = PyRef::steal(PyObject_GetAttrString(module.get(), "getline"));
  if (!getline) return take_python_error();
  return getline;
}

Result<std::string> call_getline(PyObject* getline, std::string_view filename, uint32_t line) {
  PyRef name = PyRef::steal(PyUnicode_FromStringAndSize(filename.data(), Py_ssize_t(filename.size())));
  if (!name) return take_python_error();
  PyRef number = PyRef::steal(PyLong_FromUnsignedLong(line));
  if (!number) return take_python_error();
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(getline, name.get(), number.get(), nullptr));
  if (!result) return take_python_error();
  PyRef text = PyRef::steal(PyObject_Str(result.get()));
  if (!text) return take_python_error();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!utf8) return take_python_error();
  return std::string(utf8, size_t(size));
}

}  // namespace

Result<std::string> get_source_line(std::string_view filename, uint32_t line) {
  NoTracking no_tracking;
  Result<std::string> text = Error("the interpreter is not available to this thread");
  python::run_with_interpreter([&] {
    SOURCE_LINE_HOLDS.fetch_add(1, std::memory_order_relaxed);
    auto getline = linecache_getline();
    text = getline ? call_getline(getline.value().get(), filename, line) : Result<std::string>(getline.take_error());
  });
  return text;
}

void LineCacher::want(std::string_view filename, uint32_t line) {
  if (line == 0) return;
  auto file = read_.find(filename);
  if (file == read_.end()) file = read_.emplace(std::string(filename), Lines{}).first;
  // An empty text stands for the line until it is read.
  if (file->second.emplace(line, std::string()).second) wanted_.emplace_back(file->first, line);
}

namespace {

// What linecache.getline gives for line `line` (1-based) of a file's lines.
template <class Lines>
std::string nth_line(const Lines& lines, uint32_t line) {
  return line >= 1 && line <= lines.size() ? std::string(lines[line - 1]) : std::string();
}

// The lines of the interpreter's line cache for `name` (borrowed list), or
// null when it has no lines for it yet (nothing, or a lazy entry).
PyObject* cached_lines(PyObject* cache, std::string_view name) {
  PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
  if (!key) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* entry = PyDict_GetItemWithError(cache, key.get());  // borrowed
  if (entry == nullptr || !PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 4) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* lines = PyTuple_GET_ITEM(entry, 2);
  return PyList_Check(lines) ? lines : nullptr;
}

std::string text_of(PyObject* item) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(utf8, size_t(size));
}

// A source file's lines as the interpreter's line cache would hold them
// (universal newlines, each line ending in "\n"), read without the
// interpreter: only a regular UTF-8 file found at the name itself (as
// linecache looks first) without another declared encoding; anything else is
// left to linecache.
constexpr size_t MAX_SOURCE_BYTES = 32u << 20;

// A name such as "<string>" or "<frozen importlib._bootstrap>": linecache
// has no lines for it unless its cache holds them.
bool is_pseudo_file_name(std::string_view name) {
  return name.size() >= 2 && name.front() == '<' && name.back() == '>';
}

std::optional<std::vector<std::string>> read_source_file(const std::string& name) {
  if (is_pseudo_file_name(name)) return std::vector<std::string>();
  if (name.empty()) return std::nullopt;
  platform::Fd file(platform::open_own(name.c_str(), O_RDONLY));
  struct stat st;
  if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > MAX_SOURCE_BYTES) {
    return std::nullopt;
  }
  std::string bytes(size_t(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += size_t(n);
  }
  std::string_view text(bytes);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!is_valid_utf8(text)) return std::nullopt;
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start)).push_back('\n');
    start = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
  }
  // A coding declaration other than UTF-8 in the first two lines: the
  // interpreter decodes the file otherwise.
  static const std::regex CODING(R"(^[ \t\f]*#.*?coding[:=][ \t]*([-\w.]+))");
  for (size_t i = 0; i < std::min<size_t>(2, lines.size()); ++i) {
    std::smatch match;
    if (!std::regex_search(lines[i], match, CODING)) continue;
    std::string encoding = match[1].str();
    std::transform(encoding.begin(), encoding.end(), encoding.begin(), [](unsigned char c) { return std::tolower(c); });
    std::replace(encoding.begin(), encoding.end(), '_', '-');
    if (encoding != "utf-8" && encoding != "utf8" && encoding.rfind("utf-8-", 0) != 0) return std::nullopt;
    break;
  }
  return lines;
}

}  // namespace

// Lines of files the interpreter's line cache holds, in one hold of the lock
// and without any I/O there (a busy program would take the lock at each).
// False: the interpreter is not available.
bool LineCacher::take_cached_lines(std::vector<std::pair<std::string, uint32_t>>& rest) {
  return python::run_with_interpreter([&] {
    SOURCE_LINE_HOLDS.fetch_add(1, std::memory_order_relaxed);
    // Not imported yet: nothing is cached.
    PyRef module = python::loaded_module("linecache");
    PyRef cache = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "cache")) : PyRef();
    if (!cache || !PyDict_Check(cache.get())) {
      PyErr_Clear();
      rest = wanted_;
      return;
    }
    for (const auto& [filename, line] : wanted_) {
      PyObject* lines = cached_lines(cache.get(), filename);
      if (lines == nullptr) {
        rest.emplace_back(filename, line);
        continue;
      }
      Py_ssize_t count = PyList_GET_SIZE(lines);
      read_[filename][line] = line >= 1 && Py_ssize_t(line) <= count ? text_of(PyList_GET_ITEM(lines, line - 1)) : "";
    }
  });
}

void LineCacher::read_from_files(std::vector<std::pair<std::string, uint32_t>>& rest) {
  std::vector<std::pair<std::string, uint32_t>> unread;
  std::unordered_map<std::string, std::optional<std::vector<std::string>>> files;
  for (const auto& [filename, line] : rest) {
    auto file = files.find(filename);
    if (file == files.end()) file = files.emplace(filename, read_source_file(filename)).first;
    if (file->second) {
      read_[filename][line] = nth_line(*file->second, line);
    } else {
      unread.emplace_back(filename, line);
    }
  }
  rest.swap(unread);
}

void LineCacher::read_through_linecache(const std::vector<std::pair<std::string, uint32_t>>& rest) {
  size_t next = 0;
  bool read = true;
  while (read && next < rest.size()) {
    size_t end = std::min(rest.size(), next + MAX_LINES_PER_HOLD);
    bool hosted = python::run_with_interpreter([&] {
      SOURCE_LINE_HOLDS.fetch_add(1, std::memory_order_relaxed);
      auto getline = linecache_getline();
      if (!getline) {
        read = false;
        return;
      }
      for (; next < end; ++next) {
        const auto& [filename, line] = rest[next];
        auto text = call_getline(getline.value().get(), filename, line);
        if (text) read_[filename][line] = std::move(text).value();
      }
    });
    read = read && hosted;
  }
}

void LineCacher::read_wanted() {
  NoTracking no_tracking;
  if (wanted_.empty()) return;
  // Debug build: source lines are asked for only after the (shortened) dump
  // wait has run out, as with a report that outlasts it.
  if (KV_FAILPOINT_ACTIVE("slow_source_lines")) std::this_thread::sleep_for(std::chrono::seconds(5));
  // The interpreter's line cache first; then source files read here, without
  // the lock (each read under it would let the program's busy threads take
  // it); linecache.getline for the rest (zip imports, other encodings...)
  // when the program has imported linecache, else they stay empty.
  std::vector<std::pair<std::string, uint32_t>> rest;
  if (take_cached_lines(rest)) {
    read_from_files(rest);
    read_through_linecache(rest);
  }
  wanted_.clear();
}

std::string LineCacher::get_source_line(std::string_view filename, uint32_t line) const {
  auto file = read_.find(filename);
  if (file == read_.end()) return {};
  auto found = file->second.find(line);
  return found == file->second.end() ? std::string() : found->second;
}

uint64_t source_line_holds() { return SOURCE_LINE_HOLDS.load(std::memory_order_relaxed); }

}  // namespace korvane::render

#ifdef KORVANE_DEBUG
// Debug build: how often a report took the interpreter lock for source lines.
KV_EXPORT uint64_t korvane_debug_source_line_holds() { return korvane::render::source_line_holds(); }
#endif
