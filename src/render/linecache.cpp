#include "render/linecache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/export.h"
#include "core/failpoint.h"
#include "core/thread_state.h"
#include "python/pyutil.h"

namespace korvane::report {
namespace {

using python::PyRef;

std::atomic<uint64_t> SOURCE_LINE_HOLDS{0};

Error take_python_error() { return Error(python::take_exception_text()); }

Result<PyRef> linecache_getline() {
  PyRef module = PyRef::steal(PyImport_ImportModule("linecache"));
  if (!module) return take_python_error();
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
  memory::NoTracking no_tracking;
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

void LineCacher::read_wanted() {
  memory::NoTracking no_tracking;
  // Debug build: source lines are asked for only after the (shortened) dump
  // wait has run out, as with a report that outlasts it.
  if (KV_FAILPOINT_ACTIVE("slow_source_lines") && !wanted_.empty()) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  size_t next = 0;
  bool read = true;
  while (read && next < wanted_.size()) {
    size_t end = std::min(wanted_.size(), next + MAX_LINES_PER_HOLD);
    bool hosted = python::run_with_interpreter([&] {
      SOURCE_LINE_HOLDS.fetch_add(1, std::memory_order_relaxed);
      auto getline = linecache_getline();
      if (!getline) {
        read = false;
        return;
      }
      for (; next < end; ++next) {
        const auto& [filename, line] = wanted_[next];
        auto text = call_getline(getline.value().get(), filename, line);
        if (text) read_[filename][line] = std::move(text).value();
      }
    });
    read = read && hosted;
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

}  // namespace korvane::report

#ifdef KORVANE_DEBUG
// Debug build: how often a report took the interpreter lock for source lines.
KV_EXPORT uint64_t korvane_debug_source_line_holds() { return korvane::report::source_line_holds(); }
#endif
