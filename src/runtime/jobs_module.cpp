// The module `_korvane_jobs`: the Python package's handle on jobs.
#include <optional>
#include <string_view>

#include "config/config.h"
#include "core/export.h"
#include "core/panic.h"
#include "jobs/job.h"
#include "memory/api.h"
#include "core/thread_state.h"
#include "python/pyutil.h"

namespace korvane::runtime::modules {
using namespace korvane::python;

namespace {

// A str argument as UTF-8; TypeError naming the argument otherwise.
bool str_argument(const char* function, const char* argument, PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) return argument_type_error(function, argument, "str", value);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, size_t(size));
  return true;
}

// None, a str, or a pathlib.Path (subclasses too) turned into its text in the
// file-system encoding. Bytes and other path-like objects are refused.
bool output_path_argument(PyObject* value, std::optional<std::string>& out) {
  out.reset();
  if (value == nullptr || value == Py_None) return true;
  PyRef text;
  if (PyUnicode_Check(value)) {
    text = PyRef::borrow(value);
  } else {
    PyRef pathlib = PyRef::steal(PyImport_ImportModule("pathlib"));
    if (!pathlib) return false;
    PyRef path_type = PyRef::steal(PyObject_GetAttrString(pathlib.get(), "Path"));
    if (!path_type) return false;
    int is_path = PyObject_IsInstance(value, path_type.get());
    if (is_path < 0) return false;
    if (!is_path) return argument_type_error("start_job", "output_path", "str, pathlib.Path or None", value);
    text = PyRef::steal(PyObject_Str(value));
    if (!text) return false;
    if (!PyUnicode_Check(text.get())) {
      return argument_type_error("start_job", "output_path", "str, pathlib.Path or None", value);
    }
  }
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(text.get()));
  if (!encoded) return false;
  std::string_view bytes(PyBytes_AS_STRING(encoded.get()), size_t(PyBytes_GET_SIZE(encoded.get())));
  // The system would see the path cut at the NUL: refuse it as Python's own
  // file functions do.
  if (bytes.find('\0') != std::string_view::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  out.emplace(bytes);
  return true;
}

PyObject* set_job_id(PyObject*, PyObject* args, PyObject* kwargs) {
  return python_entry([&]() -> PyObject* {
    PyObject* arg[1];
    if (!parse_arguments("set_job_id", args, kwargs, {{"job_id"}}, arg)) return nullptr;
    std::string job_id;
    if (!str_argument("set_job_id", "job_id", arg[0], job_id)) return nullptr;
    NoTracking guard = prevent_tracking();
    jobs::JobSlot& slot = jobs::job_session();
    std::lock_guard lock(slot.mutex);
    if (slot.job) slot.job->job_id = std::move(job_id);
    Py_RETURN_NONE;
  });
}

PyObject* start_job(PyObject*, PyObject* args, PyObject* kwargs) {
  return python_entry([&]() -> PyObject* {
    PyObject* arg[2];
    if (!parse_arguments("start_job", args, kwargs, {{"job_id"}, {"output_path", false}}, arg)) return nullptr;
    std::string job_id;
    if (!str_argument("start_job", "job_id", arg[0], job_id)) return nullptr;
    std::optional<std::string> output_path;
    if (!output_path_argument(arg[1], output_path)) return nullptr;
    if (Status started = jobs::start_job(std::move(job_id), std::move(output_path)); !started) {
      PyErr_SetString(PyExc_RuntimeError, started.error().to_string().c_str());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* finish_job(PyObject*, PyObject*) {
  return python_entry([&]() -> PyObject* {
    if (PROFILING_BROKEN.is_broken()) Py_RETURN_NONE;
    {
      // The program's threads run on while the report is written, except at
      // the interpreter's exit: there each take of the lock would wait for
      // busy threads, and this thread keeps it (the state thread's work that
      // needs the interpreter is run here, as this thread waits).
      std::optional<ReleasedGil> released;
      if (!python::interpreter_is_exiting()) released.emplace();
      jobs::finish_job();
    }
    Py_RETURN_NONE;
  });
}

// What job_status reports of the running job, copied under JOB_SESSION.
struct JobSnapshot {
  std::optional<std::string> job_id;
  std::optional<jobs::JobSession> session;
  std::string combo_key;
};

std::optional<JobSnapshot> snapshot_running_job() {
  jobs::JobSlot& slot = jobs::job_session();
  std::lock_guard lock(slot.mutex);
  if (!slot.job) return std::nullopt;
  return JobSnapshot{slot.job->job_id, slot.job->session, slot.job->combo_key};
}

bool set_item(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyObject* job_status(PyObject*, PyObject*) {
  return python_entry([&]() -> PyObject* {
    NoTracking guard = prevent_tracking();
    PyRef status = PyRef::steal(PyDict_New());
    if (!status) return nullptr;
    // JOB_SESSION is not held while the memory query below gives up the
    // interpreter lock: a set_job_id or start_job that holds the interpreter
    // lock and waits for JOB_SESSION would otherwise deadlock with us.
    std::optional<JobSnapshot> job = snapshot_running_job();
    if (!job) {
      if (!set_item(status.get(), "in_job", PyRef::borrow(Py_False))) return nullptr;
      return status.release();
    }
    std::optional<memory::AllocatedMemory> memory = memory::update_state().get_current_allocated_memory(guard);
    uint64_t peak_memory_kb = memory ? memory->peak_bytes / 1024 : 0;
    std::optional<jobs::CreateJobResult> registered;
    if (job->session) registered = job->session->registration_info();

    bool ok = set_item(status.get(), "in_job", PyRef::borrow(Py_True)) &&
              set_item(status.get(), "id", to_py_str(job->job_id.value_or("Not set"))) &&
              set_item(status.get(), "peak_memory_kb", PyRef::steal(PyLong_FromUnsignedLongLong(peak_memory_kb)));
    if (ok && registered) {
      ok = set_item(status.get(), "download_key", to_py_optional_str(registered->download_key)) &&
           set_item(status.get(), "decryption_key", to_py_str(job->combo_key));
    } else if (ok) {
      ok = set_item(status.get(), "download_key", to_py_str("N/A")) &&
           set_item(status.get(), "decryption_key", to_py_str("N/A"));
    }
    if (!ok) return nullptr;
    return status.release();
  });
}

PyObject* abort_profiling(PyObject*, PyObject*) {
  return python_entry([&]() -> PyObject* {
    memory::update_state().abort_profiling();
    Py_RETURN_NONE;
  });
}

PyObject* is_parent_process(PyObject*, PyObject*) {
  return python_entry([&]() -> PyObject* { return PyBool_FromLong(config::configuration().parent() != nullptr); });
}

PyMethodDef JOBS_METHODS[] = {
    {"set_job_id", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_job_id)),
     METH_VARARGS | METH_KEYWORDS,
     "set_job_id(job_id)\n--\n\nSet the job ID for the current job. Called from korvane/api."},
    {"start_job", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(start_job)), METH_VARARGS | METH_KEYWORDS,
     "start_job(job_id, output_path=...)\n--\n\nStart a new job, the Python API."},
    {"finish_job", finish_job, METH_NOARGS, "finish_job()\n--\n\nFinish the current job."},
    {"job_status", job_status, METH_NOARGS, "job_status($module)\n--\n\nGet the job status."},
    {"abort_profiling", abort_profiling, METH_NOARGS, "abort_profiling()\n--\n\nCompletely shut down profiling."},
    {"is_parent_process", is_parent_process, METH_NOARGS, "is_parent_process()\n--\n\nAre we parent process?"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef JOBS_MODULE = {
    PyModuleDef_HEAD_INIT,
    "_korvane_jobs",
    "Define a new Python module.",
    0,
    JOBS_METHODS,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool JOBS_CREATED = false;

}  // namespace

}  // namespace korvane::runtime::modules

KV_EXPORT PyObject* PyInit__korvane_jobs() {
  using namespace korvane::runtime::modules;
  return module_entry(JOBS_CREATED, "_korvane_jobs", [] { return PyModule_Create(&JOBS_MODULE); });
}
