#include "python/pyutil.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/thread_state.h"

// Exported by the interpreter, declared only among its internal headers: the
// pending call of a given interpreter, from any thread, without the lock.
extern "C" int _PyEval_AddPendingCall(PyInterpreterState* interp, int (*func)(void*), void* arg);

namespace korvane::python {

namespace {
std::string str_of(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  return std::string(utf8, size_t(size));
}

std::string type_name(PyObject* type) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  if (!name) {
    PyErr_Clear();
    return reinterpret_cast<PyTypeObject*>(type)->tp_name;
  }
  return str_of(name.get());
}

std::string type_name_of(PyObject* object) { return type_name(reinterpret_cast<PyObject*>(Py_TYPE(object))); }

PyObject* PANIC_EXCEPTION = nullptr;  // created once under the lock, never freed
}  // namespace

namespace {
struct AskedWork {
  void (*work)(void*);
  void* context;
  bool done = false;
  bool ran = false;
};

using LateWorks = std::vector<std::unique_ptr<LateWork>>;

// The asked work and the hosts that can run it, and the late work. Plain
// data behind one mutex: held only to hand work over, never while work runs.
struct Host {
  std::mutex mutex;
  std::condition_variable done;
  uint32_t hosts = 0;
  std::vector<AskedWork*> asked;
  LateWorks late;
  bool late_accepted = false;
  bool late_call_added = false;  // a pending call will take the late work
  // The process that accepts late work: a forked child has a copy of the
  // list, and of the interpreter's pending call, that are not its own.
  std::atomic<pid_t> late_owner{0};
};

Host& host() {
  static Host* instance = new Host();  // never destroyed: used up to the process's end
  return *instance;
}

void finish(std::vector<AskedWork*>& works, bool ran) {
  for (AskedWork* work : works) {
    work->done = true;
    work->ran = ran;
  }
}

bool owns_late_work(const Host& state) { return state.late_owner.load(std::memory_order_relaxed) == getpid(); }

// Under the mutex. A forked child drops the parent's work unrun.
LateWorks take_late_work(Host& state) {
  LateWorks taken;
  if (state.late.empty()) return taken;
  if (owns_late_work(state)) taken.swap(state.late);
  state.late.clear();
  return taken;
}

// Under the interpreter lock. Nothing runs once the interpreter finalises
// (its exit handlers have run; modules are being torn down).
void run_late_work(LateWorks& works) {
  if (works.empty()) return;
  bool finalizing = _Py_IsFinalizing();
  for (auto& work : works) {
    panic_barrier([&] { finalizing ? work->refuse() : work->run(); });
  }
}

// The interpreter's pending call, on the main thread between two
// instructions.
int run_late_work_pending(void*) {
  Host& state = host();
  // A forked child's copy of the call: its lock may have been held at the fork.
  if (!owns_late_work(state)) return 0;
  LateWorks late;
  {
    std::lock_guard lock(state.mutex);
    state.late_call_added = false;
    late = take_late_work(state);
  }
  NoTracking guard = prevent_tracking();
  // The program's state is left as the call found it.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  run_late_work(late);
  PyErr_Restore(type, value, traceback);
  return 0;
}

// Under the mutex, while late work is accepted (so the interpreter exists).
// The main interpreter is named rather than found through the thread state
// that holds the lock, which may be freed meanwhile.
void add_pending_call(Host& state) {
  if (state.late_call_added) return;
  // A full queue of pending calls leaves the work to the next call or host.
  state.late_call_added = _PyEval_AddPendingCall(PyInterpreterState_Main(), run_late_work_pending, nullptr) == 0;
}
}  // namespace

namespace {
// The exception a signal handler of the program raised inside our code, until
// the main thread raises it again. Under the interpreter lock.
struct HeldException {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  pid_t owner = 0;  // a forked child drops its copy, as the interpreter does its tripped signals
};
HeldException SIGNAL_EXCEPTION;

// The interpreter's pending call: the main thread raises the exception
// between two of the program's instructions.
int raise_held_signal_exception(void*) {
  HeldException held = std::exchange(SIGNAL_EXCEPTION, {});
  if (held.type == nullptr || held.owner != getpid()) return 0;
  PyErr_Restore(held.type, held.value, held.traceback);
  return -1;
}

// The code objects of the Python functions installed as signal handlers.
std::vector<PyRef> signal_handler_codes() {
  std::vector<PyRef> codes;
  PyRef signal = loaded_module("_signal");
  PyRef getsignal = signal ? PyRef::steal(PyObject_GetAttrString(signal.get(), "getsignal")) : PyRef();
  PyRef count = signal ? PyRef::steal(PyObject_GetAttrString(signal.get(), "NSIG")) : PyRef();
  long signals = count ? PyLong_AsLong(count.get()) : -1;
  if (!getsignal || signals < 0) {
    PyErr_Clear();
    return codes;
  }
  for (long number = 1; number < signals; ++number) {
    PyRef handler = PyRef::steal(PyObject_CallFunction(getsignal.get(), "l", number));
    if (!handler) {
      PyErr_Clear();
      continue;
    }
    PyObject* function = handler.get();
    if (PyMethod_Check(function)) function = PyMethod_GET_FUNCTION(function);
    if (PyFunction_Check(function)) codes.push_back(PyRef::borrow(PyFunction_GET_CODE(function)));
  }
  return codes;
}

// The traceback's entry for the frame of a signal handler, null when none of
// its frames runs one.
PyObject* signal_handler_entry(PyObject* traceback) {
  std::vector<PyRef> codes = signal_handler_codes();
  if (codes.empty()) return nullptr;
  for (PyObject* entry = traceback; entry != nullptr && PyTraceBack_Check(entry);
       entry = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(entry)->tb_next)) {
    PyRef code = PyRef::steal(
        reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyTracebackObject*>(entry)->tb_frame)));
    for (const PyRef& handler_code : codes) {
      if (handler_code.get() == code.get()) return entry;
    }
  }
  return nullptr;
}
}  // namespace

bool raise_signal_exception_in_program() {
  if (!PyErr_Occurred() || _Py_IsFinalizing()) return false;
  // Set aside while the checks below run code of their own.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* handler_entry = nullptr;
  bool from_signal = false;
  // Handlers run on the thread the interpreter hands signals to.
  if (_PyOS_IsMainThread()) {
    handler_entry = signal_handler_entry(traceback);
    // SIGINT's default handler, a builtin, leaves no frame of its own.
    from_signal = handler_entry != nullptr || PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt);
  }
  if (!from_signal) {
    PyErr_Restore(type, value, traceback);
    return false;
  }
  // Raised in the program, it shows the program's frames and the handler's,
  // none of ours or the package's.
  Py_XINCREF(handler_entry);
  Py_XDECREF(traceback);
  traceback = handler_entry;
  if (value != nullptr) PyException_SetTraceback(value, traceback != nullptr ? traceback : Py_None);
  if (SIGNAL_EXCEPTION.type != nullptr && SIGNAL_EXCEPTION.owner == getpid()) {
    // One waits already: plain python would have stopped at the first.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return true;
  }
  if (_PyEval_AddPendingCall(PyInterpreterState_Main(), raise_held_signal_exception, nullptr) != 0) {
    PyErr_Restore(type, value, traceback);
    return false;
  }
  SIGNAL_EXCEPTION = {type, value, traceback, getpid()};
  return true;
}

void run_with_interpreter_or_later(std::unique_ptr<LateWork> work) {
  LateWork* asked = work.get();
  if (run_with_interpreter([asked] { asked->run(); })) return;
  Host& state = host();
  {
    std::lock_guard lock(state.mutex);
    if (state.late_accepted && owns_late_work(state)) {
      state.late.push_back(std::move(work));
      add_pending_call(state);
      return;
    }
  }
  work->refuse();
}

void accept_late_work() {
  Host& state = host();
  std::lock_guard lock(state.mutex);
  state.late_accepted = true;
  state.late_owner.store(getpid(), std::memory_order_relaxed);
}

void stop_late_work() {
  Host& state = host();
  // A forked child accepts none; its copy of the lock may have been held.
  if (!owns_late_work(state)) return;
  LateWorks late;
  {
    std::lock_guard lock(state.mutex);
    state.late_accepted = false;
    late = take_late_work(state);
  }
  for (auto& work : late) work->refuse();
}

bool run_with_interpreter(void (*work)(void*), void* context) {
  if (!Py_IsInitialized()) return false;
  if (PyGILState_GetThisThreadState() != nullptr) {
    GilGuard gil;
    work(context);
    return true;
  }
  AskedWork asked{work, context};
  Host& state = host();
  std::unique_lock lock(state.mutex);
  if (state.hosts == 0) return false;
  state.asked.push_back(&asked);
  state.done.wait(lock, [&] { return asked.done; });
  return asked.ran;
}

InterpreterWait::InterpreterWait() {
  Host& state = host();
  std::lock_guard lock(state.mutex);
  ++state.hosts;
}

InterpreterWait::~InterpreterWait() {
  Host& state = host();
  std::lock_guard lock(state.mutex);
  if (--state.hosts > 0) return;
  finish(state.asked, false);
  state.asked.clear();
  state.done.notify_all();
}

void InterpreterWait::serve() {
  Host& state = host();
  std::vector<AskedWork*> taken;
  LateWorks late;
  {
    std::lock_guard lock(state.mutex);
    taken.swap(state.asked);
    late = take_late_work(state);
  }
  if (taken.empty() && late.empty()) return;
  {
    std::optional<GilGuard> gil;
    if (!PyGILState_Check()) gil.emplace();
    run_late_work(late);  // asked before what is asked now
    for (AskedWork* work : taken) work->work(work->context);
  }
  if (taken.empty()) return;
  std::lock_guard lock(state.mutex);
  finish(taken, true);
  state.done.notify_all();
}

bool interpreter_is_exiting() {
  PyObject* threading = PyDict_GetItemString(PyImport_GetModuleDict(), "threading");  // borrowed
  if (threading == nullptr) return false;
  PyRef flag = PyRef::steal(PyObject_GetAttrString(threading, "_SHUTTING_DOWN"));
  if (!flag) {
    PyErr_Clear();
    return false;
  }
  return PyObject_IsTrue(flag.get()) == 1;
}

std::string take_exception_text() {
  if (!PyErr_Occurred()) return {};
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_traceback = PyRef::steal(traceback);
  std::string text = type ? type_name(type) : "<unknown exception>";
  if (value) {
    std::string message = str_of(value);
    if (!message.empty()) text += ": " + message;
  }
  return text;
}

Status run_code(const char* code, PyObject* locals) {
  PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
  if (main_module == nullptr) return Error(take_exception_text());
  PyObject* globals = PyModule_GetDict(main_module);  // borrowed
  PyRef result = PyRef::steal(PyRun_String(code, Py_file_input, globals, locals ? locals : globals));
  if (!result) return Error(take_exception_text());
  return ok_status();
}

PyRef loaded_module(const char* name) {
  PyRef key = PyRef::steal(PyUnicode_FromString(name));
  PyRef module = key ? PyRef::steal(PyImport_GetModule(key.get())) : PyRef();
  if (!module) PyErr_Clear();
  return module;
}

PyRef to_py_str(const std::string& text) {
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace"));
}

PyRef to_py_optional_str(const std::optional<std::string>& text) { return text ? to_py_str(*text) : none(); }

PyObject* panic_exception_type() {
  if (PANIC_EXCEPTION == nullptr) {
    PANIC_EXCEPTION = PyErr_NewExceptionWithDoc(
        "korvane.PanicException", "The profiler failed internally; profiling is off for the rest of the process.",
        PyExc_BaseException, nullptr);
  }
  return PANIC_EXCEPTION;
}

PyObject* raise_panic(const std::string& message) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return nullptr;  // creating the class failed; that error is set
  PyRef text = to_py_str(message);
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

bool parse_arguments(const char* function, PyObject* args, PyObject* kwargs, std::initializer_list<Param> params,
                     PyObject** out) {
  const std::vector<Param> list(params);
  for (size_t i = 0; i < list.size(); ++i) out[i] = nullptr;

  Py_ssize_t positional = args ? PyTuple_GET_SIZE(args) : 0;
  if (size_t(positional) > list.size()) {
    if (list.empty()) {
      PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", function, positional);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional argument%s (%zd given)", function, list.size(),
                   list.size() == 1 ? "" : "s", positional);
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < positional; ++i) out[i] = PyTuple_GET_ITEM(args, i);

  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const char* key_text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
      if (key_text == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
        return false;
      }
      size_t index = 0;
      while (index < list.size() && std::string_view(list[index].name) != key_text) ++index;
      if (index == list.size()) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function, key_text);
        return false;
      }
      if (out[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, key_text);
        return false;
      }
      out[index] = value;
    }
  }

  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].required && out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, list[i].name);
      return false;
    }
  }
  return true;
}

bool argument_type_error(const char* function, const char* argument, const char* expected, PyObject* got) {
  std::string got_name = type_name_of(got);
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", function, argument, expected,
               got_name.c_str());
  return false;
}

bool optional_str_argument(const char* function, const char* argument, PyObject* value, std::optional<std::string>& out,
                           bool allow_path) {
  out.reset();
  if (value == nullptr || value == Py_None) return true;
  PyRef text;
  if (PyUnicode_Check(value)) {
    text = PyRef::borrow(value);
  } else if (allow_path && PyObject_HasAttrString(value, "__fspath__")) {
    text = PyRef::steal(PyOS_FSPath(value));
    if (!text) return false;
    if (!PyUnicode_Check(text.get())) {
      return argument_type_error(function, argument, "str, os.PathLike of str or None", value);
    }
  } else {
    return argument_type_error(function, argument, allow_path ? "str, os.PathLike or None" : "str or None", value);
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) return false;  // e.g. lone surrogates: the UnicodeEncodeError is set
  out = std::string(utf8, size_t(size));
  return true;
}

bool claim_module_creation(bool& created_flag, const char* module_name) {
  if (created_flag) {
    PyErr_Format(PyExc_ImportError, "the module %s can be created only once per process", module_name);
    return false;
  }
  created_flag = true;
  return true;
}

}  // namespace korvane::python
