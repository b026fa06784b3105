// Callstack text and source lines through the embedded interpreter's
// linecache, and the work the library's threads hand to the interpreter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "core/panic.h"
#include "python/pyutil.h"
#include "render/callstack_text.h"
#include "render/linecache.h"
#include "fake_function_locations.h"

using namespace korvane;
using namespace korvane::render;
using korvane::python::InterpreterWait;
using korvane::python::ReleasedGil;
using korvane::python::run_with_interpreter;

namespace {

using korvane::testing::FakeReader;

// Builds a call site with a line number, the only kind callstack_as_string accepts.
python::CallSiteId at(uint64_t function, uint32_t line) {
  return {python::FunctionId{function}, python::LineNumberInfo::line_number(line)};
}

// A source file with the given text, removed at the end of the test.
struct SourceFile {
  std::string path;
  explicit SourceFile(const std::string& text) {
    char name[] = "/tmp/korvane-source-XXXXXX.py";
    // The suffix length 3 keeps ".py" at the end while the X's are replaced in name.
    int fd = mkstemps(name, 3);
    path = name;
    // fdopen takes over the descriptor, and fclose closes both, so the text is fully written
    // before any test reads it.
    FILE* f = fdopen(fd, "w");
    fputs(text.c_str(), f);
    fclose(f);
  }
  ~SourceFile() { unlink(path.c_str()); }
};

void start_python() {
  // Starting without signal handlers, and only once, lets every test call this freely.
  if (!Py_IsInitialized()) Py_InitializeEx(0);
}

// The report reads lines through linecache only when the program has
// imported it.
void import_linecache() { Py_XDECREF(PyImport_ImportModule("linecache")); }

// First in the file: the other tests start the interpreter.
TEST(LineCacherWithoutInterpreter, EveryLineIsEmpty) {
  // Only when run first can this test see the interpreter not yet started.
  if (Py_IsInitialized()) GTEST_SKIP() << "the interpreter was started by an earlier test";
  SourceFile source("text\n");
  LineCacher cacher;
  cacher.want(source.path, 1);
  cacher.read_wanted();
  // Without an interpreter a wanted line still reads as empty, and the direct read reports
  // failure.
  EXPECT_EQ(cacher.get_source_line(source.path, 1), "");
  EXPECT_FALSE(render::get_source_line(source.path, 1).ok());
}

const std::string SP = "\u12e4";  // an escaped space

TEST(EscapeSourceLine, Examples) {
  struct Case {
    std::string line, escaped;
  };
  // A tab becomes eight escaped spaces, not a move to the next tab stop: two spaces plus a tab
  // give ten; ';' becomes a full-width semicolon; trailing whitespace, including CR, tabs and the
  // ideographic space, is stripped, and an empty or blank line gives "".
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
  // Each entry is function name, file path and shown name; the text uses the shown name and the
  // function name.
  reader.entries[1] = {"f", "/src/a.py", "a.py"};
  reader.entries[2] = {"g", "/src/b.py", "b.py"};
  LineCacher cacher;
  python::Callstack two = python::Callstack::from_vec({at(1, 3), at(2, 7)});
  EXPECT_EQ(callstack_as_string(two, false, reader, ";", cacher), "a.py:3 (f);b.py:7 (g)");
  EXPECT_EQ(callstack_as_string(two, false, reader, " <- ", cacher), "a.py:3 (f) <- b.py:7 (g)");
  // An id the reader does not know prints as UNKNOWN but keeps its line.
  EXPECT_EQ(callstack_as_string(python::Callstack::from_vec({at(5, 1)}), false, reader, ";", cacher),
            "UNKNOWN:1 (UNKNOWN)");
  for (bool post_process : {false, true}) {
    // An empty callstack prints a fixed text whether or not source lines are added.
    EXPECT_EQ(callstack_as_string(python::Callstack{}, post_process, reader, ";", cacher), "[No Python stack]");
  }
}

TEST(CallstackAsString, BytecodeIndexIsAProgrammingError) {
  FakeReader reader;
  python::Callstack raw =
      python::Callstack::from_vec({{python::FunctionId{1}, python::LineNumberInfo::bytecode_index(4)}});
  // A bytecode index reaching the text stage raises Panic.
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
  // Wanted lines must be read before rendering, since rendering only looks up lines already read.
  want_source_lines(stack, reader, cacher);
  cacher.read_wanted();
  EXPECT_EQ(callstack_as_string(stack, true, reader, ";", cacher),
            "shown.py:2 (f);\u2800" + SP + SP + SP + SP + "x" + SP + "=" + SP + "1\uff1b" + SP + "y" + SP + "=" + SP +
                "2;shown.py:0 (f);\u2800;missing.py:1 (g);\u2800");
}

TEST(LineCacher, ReadsEveryWantedLineInOneHoldAndGivesEmptyTextOnAnyFailure) {
  start_python();
  import_linecache();
  SourceFile source("first\nsecond\n");
  LineCacher cacher;
  const std::string bad_name("bad\xff", 4);  // not a valid file name text
  for (uint32_t line : {2, 3, 0, 2}) cacher.want(source.path, line);
  cacher.want("/no/such/file.py", 1);
  cacher.want(bad_name, 1);
  uint64_t holds = source_line_holds();
  cacher.read_wanted();
  // One take for the line cache, one for the files only linecache can try.
  EXPECT_EQ(source_line_holds() - holds, 2u);
  EXPECT_EQ(cacher.get_source_line(source.path, 2), "second\n");
  EXPECT_EQ(cacher.get_source_line(source.path, 3), "");
  EXPECT_EQ(cacher.get_source_line(source.path, 0), "");
  // A line never wanted is empty even though the file has it.
  EXPECT_EQ(cacher.get_source_line(source.path, 1), "");  // never wanted
  EXPECT_EQ(cacher.get_source_line("/no/such/file.py", 1), "");
  EXPECT_EQ(cacher.get_source_line(bad_name, 1), "");
  // Failures are turned into empty text without leaving a Python error pending.
  EXPECT_FALSE(PyErr_Occurred());

  holds = source_line_holds();
  cacher.want(source.path, 2);
  cacher.read_wanted();  // nothing new: the lock is not taken
  EXPECT_EQ(source_line_holds(), holds);

  // The direct call reports why the bad name failed.
  auto failed = render::get_source_line(bad_name, 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find("utf-8"), std::string::npos);
  EXPECT_FALSE(PyErr_Occurred());
}

// What the interpreter's own linecache.getline gives (a fresh read).
std::string python_getline(const std::string& path, uint32_t line) {
  PyObject* module = PyImport_ImportModule("linecache");
  PyObject* cache = PyObject_GetAttrString(module, "cache");
  // Clearing the cache makes getline read the file again instead of returning an earlier text.
  PyDict_Clear(cache);
  PyObject* text = PyObject_CallMethod(module, "getline", "sI", path.c_str(), line);
  // The UTF-8 text is copied into out before text is released, since the pointer lives only as
  // long as the object.
  std::string out = PyUnicode_AsUTF8(text);
  Py_DECREF(text);
  Py_DECREF(cache);
  Py_DECREF(module);
  return out;
}

TEST(LineCacher, SourceFilesReadWithoutTheLockGiveWhatLinecacheGives) {
  start_python();
  const std::vector<std::string> texts = {
      "a = 1\nb = 2\n",
      "no newline at the end",
      "crlf = 1\r\nold_mac = 2\rlast = 3\r\n",
      "\xEF\xBB\xBF"
      "bom = 'x'\nsecond = '\xC3\xA9\\u2028'\n",
      "# -*- coding: utf-8 -*-\nx = 1\n",
      "# -*- coding: latin-1 -*-\ns = '\xE9'\n",  // another encoding: left to linecache
      "x = '\xff'\n",                             // not UTF-8: linecache's own answer
      "\n\n\x0c\nformfeed = 1\f2\n",
  };
  for (const std::string& text : texts) {
    SourceFile source(text);
    LineCacher cacher;
    for (uint32_t line = 1; line <= 5; ++line) cacher.want(source.path, line);
    // Emptying linecache's cache first keeps lines of an earlier file with the same temporary name
    // from being served.
    PyDict_Clear(PyObject_GetAttrString(PyImport_ImportModule("linecache"), "cache"));
    cacher.read_wanted();
    for (uint32_t line = 1; line <= 5; ++line) {
      // Lines past the end must match getline's "" as well.
      EXPECT_EQ(cacher.get_source_line(source.path, line), python_getline(source.path, line))
          << text << " line " << line;
    }
  }
  // Clears any Python error the loop left pending, so later tests start clean.
  PyErr_Clear();
}

TEST(LineCacher, LinesOfReadableFilesTakeTheLockOnce) {
  start_python();
  SourceFile first("one\ntwo\n"), second("three\n");
  LineCacher cacher;
  cacher.want(first.path, 2);
  cacher.want(second.path, 1);
  uint64_t holds = source_line_holds();
  cacher.read_wanted();
  // Two plain UTF-8 files need one hold, however many files there are.
  EXPECT_EQ(source_line_holds() - holds, 1u);
  EXPECT_EQ(cacher.get_source_line(first.path, 2), "two\n");
  EXPECT_EQ(cacher.get_source_line(second.path, 1), "three\n");
}

TEST(LineCacher, ManyLinesTakeTheLockOncePerBatch) {
  start_python();
  import_linecache();
  // Declared in another encoding: only linecache reads it.
  std::string text = "# coding: latin-1\n";
  // One line more than a batch, all in a declared latin-1 file that only linecache reads.
  const uint32_t lines = LineCacher::MAX_LINES_PER_HOLD + 1;
  for (uint32_t i = 2; i <= lines; ++i) text += "line " + std::to_string(i) + "\n";
  SourceFile source(text);
  LineCacher cacher;
  // With N lines per hold, N+1 lines split into batches of N and 1.
  for (uint32_t i = 1; i <= lines; ++i) cacher.want(source.path, i);
  uint64_t holds = source_line_holds();
  cacher.read_wanted();
  // The line cache, then two batches.
  EXPECT_EQ(source_line_holds() - holds, 3u);
  EXPECT_EQ(cacher.get_source_line(source.path, lines), "line " + std::to_string(lines) + "\n");
}

TEST(LineCacher, WithoutLinecacheImportedLinesOnlyItCouldReadStayEmptyAndNothingIsImported) {
  start_python();
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* linecache = PyImport_ImportModule("linecache");
  // Removing linecache from sys.modules makes the module look never imported.
  ASSERT_EQ(PyDict_DelItemString(modules, "linecache"), 0);
  SourceFile utf8("plain = 1\n"), latin("# coding: latin-1\ns = '\xE9'\n");
  LineCacher cacher;
  cacher.want(utf8.path, 1);
  cacher.want(latin.path, 2);
  cacher.read_wanted();
  EXPECT_EQ(cacher.get_source_line(utf8.path, 1), "plain = 1\n");
  // The UTF-8 file is read directly, while the latin-1 line, which only linecache could read,
  // stays empty.
  EXPECT_EQ(cacher.get_source_line(latin.path, 2), "");
  auto failed = render::get_source_line(latin.path, 2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "linecache is not imported");
  // The read did not import linecache again.
  EXPECT_EQ(PyDict_GetItemString(modules, "linecache"), nullptr);
  EXPECT_FALSE(PyErr_Occurred());
  // PyDict_SetItemString does not steal the reference, so the import's own reference is released
  // after.
  PyDict_SetItemString(modules, "linecache", linecache);
  Py_DECREF(linecache);
}

// A thread of the library's own (unknown to the interpreter) reads source
// lines only through a Python thread that waits for it and hosts the work.
std::string read_on_own_thread(const std::string& path, InterpreterWait* host = nullptr) {
  std::string line;
  std::atomic<bool> finished{false};
  std::thread reader([&] {
    LineCacher cacher;
    cacher.want(path, 1);
    cacher.read_wanted();
    line = cacher.get_source_line(path, 1);
    finished = true;
  });
  while (host != nullptr && !finished) host->serve();
  reader.join();
  return line;
}

TEST(LineCacher, OwnThreadReadsOnlyThroughAWaitingPythonThread) {
  start_python();
  SourceFile source("only line\n");
  ReleasedGil released;
  uint64_t holds = source_line_holds();
  // With no Python thread waiting, the read gives "" and takes no hold.
  EXPECT_EQ(read_on_own_thread(source.path), "");
  EXPECT_EQ(source_line_holds(), holds);
  {
    InterpreterWait host;
    EXPECT_EQ(read_on_own_thread(source.path, &host), "only line\n");
  }
  // Once the host is gone, reads are refused again.
  EXPECT_EQ(read_on_own_thread(source.path), "");
}

TEST(InterpreterWait, WorkStillAskedWhenTheWaitEndsIsRefused) {
  start_python();
  ReleasedGil released;
  std::atomic<bool> asked{false}, ran{false};
  std::optional<bool> hosted;
  std::thread own;
  {
    InterpreterWait host;
    own = std::thread([&] {
      asked = true;
      hosted = run_with_interpreter([&] { ran = true; });
    });
    while (!asked) std::this_thread::yield();
    // Left without serving: whether the work was asked before or after,
    // it never runs once the wait is over.
  }
  own.join();
  // The work reports that it was not hosted, and its body never ran.
  EXPECT_EQ(hosted, std::optional<bool>(false));
  EXPECT_FALSE(ran);
}

// Late work records where it ended: run (and on which thread, with the lock
// or not) or refused.
struct LateOutcome {
  // Atomics, because run or refuse may be called from another thread than the one checking.
  std::atomic<int> runs{0}, refusals{0};
  std::atomic<bool> ran_off_this_thread{false}, ran_without_lock{false};
};

class RecordedLateWork final : public python::LateWork {
 public:
  RecordedLateWork(LateOutcome& outcome, std::thread::id expected) : outcome_(outcome), expected_(expected) {}
  void run() override {
    // Problems are recorded instead of asserted, since run may run off the test thread.
    if (std::this_thread::get_id() != expected_) outcome_.ran_off_this_thread = true;
    if (!PyGILState_Check()) outcome_.ran_without_lock = true;
    ++outcome_.runs;
  }
  void refuse() override { ++outcome_.refusals; }

 private:
  LateOutcome& outcome_;
  std::thread::id expected_;
};

// Asked by a thread of the library's own, with nobody waiting for it.
void ask_late(LateOutcome& outcome) {
  // The asking thread captures the test thread's id as the one expected to run the work, then
  // exits at once.
  std::thread own([&, main = std::this_thread::get_id()] {
    python::run_with_interpreter_or_later(std::make_unique<RecordedLateWork>(outcome, main));
  });
  own.join();
}

void expect_ended_once_here(std::initializer_list<const LateOutcome*> outcomes) {
  for (const LateOutcome* outcome : outcomes) {
    // Each work ended exactly once, run or refused, on the test thread and with the lock held.
    EXPECT_EQ(outcome->runs + outcome->refusals, 1);
    EXPECT_FALSE(outcome->ran_off_this_thread);
    EXPECT_FALSE(outcome->ran_without_lock);
  }
}

TEST(LateWork, RunsOnTheMainThreadsPendingCallOrOnAWaitingThread) {
  start_python();
  python::accept_late_work();
  LateOutcome pending_call;
  ask_late(pending_call);
  // The asking thread only queues the work; Py_MakePendingCalls runs it here.
  EXPECT_EQ(pending_call.runs + pending_call.refusals, 0);  // queued, not run by the asking thread
  ASSERT_EQ(Py_MakePendingCalls(), 0);
  EXPECT_EQ(pending_call.runs, 1);

  LateOutcome hosted;
  ask_late(hosted);
  {
    InterpreterWait host;
    host.serve();
  }
  EXPECT_EQ(hosted.runs, 1);
  // A second pending-call pass does not run the hosted work again.
  ASSERT_EQ(Py_MakePendingCalls(), 0);
  expect_ended_once_here({&pending_call, &hosted});
}

TEST(LateWork, TheTeardownRefusesWhatIsQueuedAndWhatComesAfter) {
  start_python();
  python::accept_late_work();
  // After stop, a new ask is refused at once.
  python::stop_late_work();
  LateOutcome after_teardown;
  ask_late(after_teardown);
  EXPECT_EQ(after_teardown.refusals, 1);

  python::accept_late_work();
  LateOutcome queued;
  ask_late(queued);
  // Stopping also refuses work still queued, and a later pending-call pass runs nothing.
  python::stop_late_work();
  EXPECT_EQ(queued.refusals, 1);
  ASSERT_EQ(Py_MakePendingCalls(), 0);
  expect_ended_once_here({&after_teardown, &queued});
}

}  // namespace
