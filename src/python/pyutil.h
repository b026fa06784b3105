#pragma once
// Small RAII helpers around the Python C API, shared by the extension modules
// and by every subsystem that calls into the interpreter: a strong reference,
// the interpreter lock and its release, running fixed code texts, reading the
// pending exception, argument parsing, and the boundary that turns panics
// into a Python exception.
#include <cxxabi.h>

#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "core/panic.h"
#include "python/pyweak.h"

namespace korvane::python {

// An owned (strong) reference; null is allowed.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* p) { return PyRef(p); }
  static PyRef borrow(PyObject* p) {
    Py_XINCREF(p);
    return PyRef(p);
  }
  PyRef(const PyRef& o) : p_(o.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller (e.g. as a function's result).
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Holds the interpreter lock for the scope (from any thread, also one the
// interpreter has never seen).
class [[nodiscard]] GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Work that needs the interpreter, asked for by a thread of the library's
// own (the state thread's report and hand-back). Such a thread never takes the
// interpreter lock itself: with busy Python threads each take waits for them,
// and once the interpreter finalises a take ends the thread mid-call and
// aborts the process. The work is run instead by a Python thread that waits
// for the state thread (InterpreterWait), and this call returns once it has
// run. A Python thread runs the work itself, under the lock. False: the
// interpreter is not available (nobody waits), and the work did not run.
bool run_with_interpreter(void (*work)(void*), void* context);

template <class Work>
bool run_with_interpreter(Work&& work) {
  using Plain = std::remove_reference_t<Work>;
  return run_with_interpreter([](void* context) { (*static_cast<Plain*>(context))(); }, &work);
}

// Work for the interpreter that owns what it needs, so that it can still run
// after the thread that asked for it has moved on.
class LateWork {
 public:
  virtual ~LateWork() = default;
  // On a Python thread, under the interpreter lock.
  virtual void run() = 0;
  // The interpreter will not run it (it is finalising, or gone). Any thread.
  virtual void refuse() = 0;
};

// Runs `work` as run_with_interpreter does when a Python thread waits for
// the state thread. When none waits, the work is queued and this call
// returns at once: the main thread runs it at its next instruction boundary
// (an interpreter pending call; at the latest once threading's shutdown has
// joined the program's threads), or a waiting thread does first, in the
// order asked. Work that finds the interpreter finalising (past its exit
// handlers) is refused, as is all work before accept_late_work and after
// stop_late_work.
void run_with_interpreter_or_later(std::unique_ptr<LateWork> work);
// Late work may be queued from now on: called once stop_late_work is sure to
// be called before the interpreter is torn down.
void accept_late_work();
// The interpreter is about to be torn down (its pending calls are freed):
// queued late work is refused, and later work is refused at once.
void stop_late_work();

// For its scope, the calling Python thread hosts the work of the library's
// threads: `serve` runs what has been asked so far, under the interpreter
// lock (taken for it when the thread does not hold it), late work first. On
// leaving, what is still asked is refused. Several threads may host at once.
class [[nodiscard]] InterpreterWait {
 public:
  InterpreterWait();
  ~InterpreterWait();
  InterpreterWait(const InterpreterWait&) = delete;
  InterpreterWait& operator=(const InterpreterWait&) = delete;
  void serve();
};

// Called where our code (the job's result handed to the package) found a
// Python exception pending: when a signal handler of the program raised it
// meanwhile (handlers run on the main thread only, at any instruction of the
// code we called), it is the program's. It is then taken and raised again in
// the program's own code, at the main thread's next instruction boundary, as
// plain python would have raised it there, and true is returned. Otherwise
// the exception stays pending. Needs the lock.
bool raise_signal_exception_in_program();

// Whether the interpreter is on its way out: threading's shutdown has run
// (the main thread is past its script, in the exit handlers). Needs the lock.
bool interpreter_is_exiting();

// Releases the interpreter lock held by the calling thread for the scope,
// like Py_BEGIN_ALLOW_THREADS / Py_END_ALLOW_THREADS. The lock is taken back
// also when the scope is left by an exception.
class [[nodiscard]] ReleasedGil {
 public:
  ReleasedGil() : saved_(PyEval_SaveThread()) {}
  ~ReleasedGil() { PyEval_RestoreThread(saved_); }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* saved_;
};

// The pending Python exception as "TypeName: str" (just "TypeName" when its
// str is empty); clears it. Empty text when no exception is pending.
std::string take_exception_text();

// Runs a fixed code text in file mode with the `__main__` module's dict as
// globals and `locals` as locals (null: that same `__main__` dict, so what the
// code defines or imports stays in `__main__`). The caller holds the
// interpreter lock. A Python exception becomes an Error with its text.
Status run_code(const char* code, PyObject* locals = nullptr);

// The module `name` when the program has imported it (in `sys.modules`),
// else null; never imports, and leaves no exception set. Code that runs at a
// job's end uses only these: an import there would search the script's
// folder first and read files, each read letting busy threads take the lock.
PyRef loaded_module(const char* name);

// Converts text to a Python str (invalid UTF-8 bytes are replaced).
PyRef to_py_str(const std::string& text);
// None, or the str of the value.
PyRef to_py_optional_str(const std::optional<std::string>& text);
inline PyRef none() { return PyRef::borrow(Py_None); }

// The exception class that carries panics to Python: derived directly from
// BaseException, so `except Exception` does not swallow it. Its argument is
// the panic message. Created on first use; the caller holds the lock.
PyObject* panic_exception_type();
// Sets the panic exception with `message`; returns null for the caller to
// return.
PyObject* raise_panic(const std::string& message);

// Runs a Python-facing function body `f` (returning PyObject*, null with an
// exception set on error). A panic or any other C++ exception inside it
// becomes the panic exception; forced unwinding (pthread_exit while the
// interpreter finalises) passes through.
template <class F>
PyObject* python_entry(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const Panic& p) {
    return raise_panic(p.message);
  } catch (const std::exception& e) {
    return raise_panic(panic_from_exception(e));
  } catch (...) {
    return raise_panic("unknown panic");
  }
}

// Argument parsing for METH_VARARGS | METH_KEYWORDS functions. Each
// parameter may come by position or by keyword. Fills `out` (borrowed
// references, null when an optional one is absent) and returns true; on a
// missing, surplus, duplicate or unknown argument raises TypeError naming it
// and returns false.
struct Param {
  const char* name;
  bool required = true;
};
bool parse_arguments(const char* function, PyObject* args, PyObject* kwargs, std::initializer_list<Param> params,
                     PyObject** out);

// Raises TypeError for an argument of the wrong type, e.g.
// "korvane_initialize() argument 'mode' must be InitializationMode, not int".
// Returns false.
bool argument_type_error(const char* function, const char* argument, const char* expected, PyObject* got);

// Reads a str argument, or None / absent as nothing; anything else raises
// TypeError naming the argument. `allow_path` also accepts os.PathLike
// objects that give a str path.
bool optional_str_argument(const char* function, const char* argument, PyObject* value, std::optional<std::string>& out,
                           bool allow_path = false);

// Module creation: each extension module can be created only once per
// process. Returns false with ImportError set on a second attempt.
bool claim_module_creation(bool& created_flag, const char* module_name);

// Runs `f` inside python_entry for a module init function.
template <class F>
PyObject* module_entry(bool& created_flag, const char* module_name, F&& f) {
  return python_entry([&]() -> PyObject* {
    if (!claim_module_creation(created_flag, module_name)) return nullptr;
    return f();
  });
}

}  // namespace korvane::python
