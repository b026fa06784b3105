// Callstack text and source lines through the embedded interpreter's
// linecache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "core/panic.h"
#include "python/pyweak.h"
#include "render/callstack_text.h"
#include "render/linecache.h"
#include "fake_function_locations.h"

using namespace korvane;
using namespace korvane::render;

namespace {

using korvane::testing::FakeReader;

python::CallSiteId at(uint64_t function, uint32_t line) {
  return {python::FunctionId{function}, python::LineNumberInfo::line_number(line)};
}

// A source file with the given text, removed at the end of the test.
struct SourceFile {
  std::string path;
  explicit SourceFile(const std::string& text) {
    char name[] = "/tmp/korvane-source-XXXXXX.py";
    int fd = mkstemps(name, 3);
    path = name;
    FILE* f = fdopen(fd, "w");
    fputs(text.c_str(), f);
    fclose(f);
  }
  ~SourceFile() { unlink(path.c_str()); }
};

void start_python() {
  if (!Py_IsInitialized()) Py_InitializeEx(0);
}

// First in the file: the other tests start the interpreter.
TEST(LineCacherWithoutInterpreter, EveryLineIsEmpty) {
  if (Py_IsInitialized()) GTEST_SKIP() << "the interpreter was started by an earlier test";
  SourceFile source("text\n");
  EXPECT_EQ(LineCacher{}.get_source_line(source.path, 1), "");
  EXPECT_FALSE(render::get_source_line(source.path, 1).ok());
}

const std::string SP = "\u12e4";  // an escaped space

TEST(EscapeSourceLine, Examples) {
  struct Case {
    std::string line, escaped;
  };
  const Case cases[] = {
      {"    x = 1; y = 2\n", SP + SP + SP + SP + "x" + SP + "=" + SP + "1\uff1b" + SP + "y" + SP + "=" + SP + "2"},
      {"a\tb\n", "a" + SP + SP + SP + SP + SP + SP + SP + SP + "b"},
      {"  \t;\n", SP + SP + SP + SP + SP + SP + SP + SP + SP + SP + "\uff1b"},
      {"x = 1   \t\r\n", "x" + SP + "=" + SP + "1"},
      {"y\u3000\n", "y"},
      {"", ""},
      {" \n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_source_line(c.line), c.escaped) << c.line;
}

TEST(CallstackAsString, FramesJoinedOutermostFirst) {
  FakeReader reader;
  reader.entries[1] = {"f", "/src/a.py", "a.py"};
  reader.entries[2] = {"g", "/src/b.py", "b.py"};
  LineCacher cacher;
  python::Callstack two = python::Callstack::from_vec({at(1, 3), at(2, 7)});
  EXPECT_EQ(callstack_as_string(two, false, reader, ";", cacher), "a.py:3 (f);b.py:7 (g)");
  EXPECT_EQ(callstack_as_string(two, false, reader, " <- ", cacher), "a.py:3 (f) <- b.py:7 (g)");
  EXPECT_EQ(callstack_as_string(python::Callstack::from_vec({at(5, 1)}), false, reader, ";", cacher),
            "UNKNOWN:1 (UNKNOWN)");
  for (bool post_process : {false, true}) {
    EXPECT_EQ(callstack_as_string(python::Callstack{}, post_process, reader, ";", cacher), "[No Python stack]");
  }
}

TEST(CallstackAsString, BytecodeIndexIsAProgrammingError) {
  FakeReader reader;
  python::Callstack raw =
      python::Callstack::from_vec({{python::FunctionId{1}, python::LineNumberInfo::bytecode_index(4)}});
  EXPECT_THROW(callstack_as_string(raw, false, reader, ";", LineCacher{}), Panic);
}

TEST(CallstackAsString, PostProcessAddsEscapedSourceLinesFromTheFileName) {
  start_python();
  SourceFile source("def f():\n    x = 1; y = 2\n");
  FakeReader reader;
  reader.entries[1] = {"f", source.path, "shown.py"};
  reader.entries[2] = {"g", "/no/such/file.py", "missing.py"};
  LineCacher cacher;
  python::Callstack stack = python::Callstack::from_vec({at(1, 2), at(1, 0), at(2, 1)});
  EXPECT_EQ(callstack_as_string(stack, true, reader, ";", cacher),
            "shown.py:2 (f);\u2800" + SP + SP + SP + SP + "x" + SP + "=" + SP + "1\uff1b" + SP + "y" + SP + "=" + SP +
                "2;shown.py:0 (f);\u2800;missing.py:1 (g);\u2800");
}

TEST(LineCacher, ReadsLinesAndGivesEmptyTextOnAnyFailure) {
  start_python();
  SourceFile source("first\nsecond\n");
  LineCacher cacher;
  EXPECT_EQ(cacher.get_source_line(source.path, 2), "second\n");
  EXPECT_EQ(cacher.get_source_line(source.path, 3), "");
  EXPECT_EQ(cacher.get_source_line(source.path, 0), "");
  EXPECT_EQ(cacher.get_source_line("/no/such/file.py", 1), "");
  EXPECT_EQ(cacher.get_source_line(std::string("bad\xff", 4), 1), "");  // not a valid file name text

  auto failed = render::get_source_line(std::string("bad\xff", 4), 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find("utf-8"), std::string::npos);
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(LineCacher, TakesTheInterpreterLockFromAnotherThread) {
  start_python();
  SourceFile source("only line\n");
  PyThreadState* saved = PyEval_SaveThread();
  std::string line;
  std::thread reader([&] { line = LineCacher{}.get_source_line(source.path, 1); });
  reader.join();
  PyEval_RestoreThread(saved);
  EXPECT_EQ(line, "only line\n");
}

}  // namespace
