// The module `_korvane_setup`: `korvane_initialize`, `InitializationMode`,
// and `run_script` and `end_script` for the launcher.
#include "runtime/startup.h"
#include "core/export.h"
#include "python/pyutil.h"
#include "python/script_runner.h"

namespace korvane::runtime::modules {
using namespace korvane::python;

namespace {

struct ModeObject {
  PyObject_HEAD InitializationMode value;
};

PyTypeObject* MODE_TYPE = nullptr;  // created with the module, never freed

const char* member_name(InitializationMode mode) {
  switch (mode) {
    case InitializationMode::ParentProcessSingleJob: return "ParentProcessSingleJob";
    case InitializationMode::ParentProcessMultipleJobs: return "ParentProcessMultipleJobs";
    case InitializationMode::ChildProcessPostFork: return "ChildProcessPostFork";
  }
  return "?";
}

long long number_of(PyObject* self) { return static_cast<long long>(reinterpret_cast<ModeObject*>(self)->value); }

PyObject* mode_repr(PyObject* self) {
  return PyUnicode_FromFormat("InitializationMode.%s", member_name(reinterpret_cast<ModeObject*>(self)->value));
}

PyObject* mode_int(PyObject* self) { return PyLong_FromLongLong(number_of(self)); }

// The right operand as a number: an integer first (through __index__, so
// True is 1), then another member. False when it is neither.
bool other_number(PyObject* other, long long& out) {
  PyRef index = PyRef::steal(PyNumber_Index(other));
  if (index) {
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow == 0 && !(out == -1 && PyErr_Occurred())) return true;
  }
  PyErr_Clear();
  if (Py_TYPE(other) == MODE_TYPE) {
    out = number_of(other);
    return true;
  }
  return false;
}

// Only == and != are defined; everything else falls back to Python's
// defaults (identity, or TypeError for ordering).
PyObject* mode_richcompare(PyObject* self, PyObject* other, int op) {
  long long number = 0;
  if ((op != Py_EQ && op != Py_NE) || !other_number(other, number)) Py_RETURN_NOTIMPLEMENTED;
  bool equal = number_of(self) == number;
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// Unhashable. (A wrapper: the address of an interpreter function stored in
// static data would be bound when the library loads.)
Py_hash_t mode_hash(PyObject* self) { return PyObject_HashNotImplemented(self); }

PyType_Slot MODE_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("How we're initializing Korvane.")},
    {Py_tp_repr, reinterpret_cast<void*>(mode_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(mode_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(mode_hash)},
    {Py_nb_int, reinterpret_cast<void*>(mode_int)},
    {0, nullptr},
};

// The dotted name gives the class its module: a bare one makes the
// interpreter warn (DeprecationWarning, an error under -W error) each time
// the class is created. It cannot be subclassed or instantiated: the three
// members are its only instances.
PyType_Spec MODE_SPEC = {
    "_korvane_setup.InitializationMode",
    sizeof(ModeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    MODE_SLOTS,
};

bool add_member(PyTypeObject* type, InitializationMode value) {
  PyRef member = PyRef::steal(type->tp_alloc(type, 0));
  if (!member) return false;
  reinterpret_cast<ModeObject*>(member.get())->value = value;
  return PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), member_name(value), member.get()) == 0;
}

PyRef make_mode_type() {
  PyRef type = PyRef::steal(PyType_FromSpec(&MODE_SPEC));
  if (!type) return {};
  auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
  for (auto value : {InitializationMode::ParentProcessSingleJob, InitializationMode::ParentProcessMultipleJobs,
                     InitializationMode::ChildProcessPostFork}) {
    if (!add_member(type_object, value)) return {};
  }
  return type;
}

PyObject* korvane_initialize_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return python_entry([&]() -> PyObject* {
    PyObject* mode = nullptr;
    if (!parse_arguments("korvane_initialize", args, kwargs, {{"mode"}}, &mode)) return nullptr;
    if (Py_TYPE(mode) != MODE_TYPE) {
      argument_type_error("korvane_initialize", "mode", "InitializationMode", mode);
      return nullptr;
    }
    InitializationMode value = reinterpret_cast<ModeObject*>(mode)->value;
    if (Status started = korvane_initialize(value); !started) {
      PyErr_SetString(PyExc_RuntimeError, started.error().to_string().c_str());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

// Plain C calls only: the script runs inside (no landing pad may lie on its
// thread's stack, see python/script_runner.h).
PyObject* run_script_py(PyObject*, PyObject* args) {
  PyObject* script = nullptr;
  PyObject* globals = nullptr;
  if (!PyArg_ParseTuple(args, "OO!:run_script", &script, &PyDict_Type, &globals)) return nullptr;
  if (PyCode_Check(script)) return python::run_script(script, globals);
  PyObject* path = nullptr;
  if (!PyUnicode_FSConverter(script, &path)) return nullptr;
  PyObject* result = python::run_script(path, globals);
  Py_DECREF(path);
  return result;
}

PyObject* end_script_py(PyObject*, PyObject* args) {
  int levels_kept = 0;
  if (!PyArg_ParseTuple(args, "|i:end_script", &levels_kept)) return nullptr;
  python::end_script(levels_kept);
  Py_RETURN_NONE;
}

PyMethodDef SETUP_METHODS[] = {
    {"korvane_initialize", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(korvane_initialize_py)),
     METH_VARARGS | METH_KEYWORDS,
     "korvane_initialize(mode)\n--\n\n"
     "Minimal initialization, just enough that we can get some logging going in\n"
     "case things go wrong, and to do some other initialization. Call from Python\n"
     "on startup."},
    {"run_script", run_script_py, METH_VARARGS,
     "run_script(script, globals)\n--\n\n"
     "Run the profiled script in globals as `python SCRIPT` does: script is its\n"
     "code object, or the path of its source file, read by the interpreter's own\n"
     "reader of script files. The calls that lead here stop counting against the\n"
     "recursion limit until end_script()."},
    {"end_script", end_script_py, METH_VARARGS,
     "end_script(levels_kept=0)\n--\n\n"
     "Count the calls that led to run_script against the recursion limit again,\n"
     "all but the last levels_kept of them."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef SETUP_MODULE = {
    PyModuleDef_HEAD_INIT, "_korvane_setup", "", 0, SETUP_METHODS, nullptr, nullptr, nullptr, nullptr,
};

bool SETUP_CREATED = false;

}  // namespace

}  // namespace korvane::runtime::modules

KV_EXPORT PyObject* PyInit__korvane_setup() {
  using namespace korvane::runtime::modules;
  return module_entry(SETUP_CREATED, "_korvane_setup", []() -> PyObject* {
    PyRef module = PyRef::steal(PyModule_Create(&SETUP_MODULE));
    if (!module) return nullptr;
    PyRef type = make_mode_type();
    if (!type) return nullptr;
    if (PyModule_AddObjectRef(module.get(), "InitializationMode", type.get()) != 0) return nullptr;
    MODE_TYPE = reinterpret_cast<PyTypeObject*>(type.release());  // kept for the process's life
    return module.release();
  });
}
