/*
 * Holds the function id to filename and name map filled on the state thread. At report time it
 * becomes a reader that also carries notebook display names, computed by running Python code with
 * the interpreter held. HashingFunctionLocations shares its map with its clones and copies it
 * before writing while it is shared; to_reader consumes it. CallstackCleanup trims each report
 * callstack to its first entry-point frame and turns bytecode indexes into line numbers from the
 * registered line tables.
 */
#include "memory/function_registry.h"

#include <set>

#include "core/log.h"
#include "python/pyutil.h"

namespace korvane::memory {

// A count above one means a clone still shares the map, so it is copied once and the clone keeps
// seeing the old contents.
void HashingFunctionLocations::add_function(python::FunctionId id, std::string filename, std::string function) {
  if (locations_.use_count() > 1) locations_ = std::make_shared<FunctionMap>(*locations_);
  (*locations_)[id.value] = FunctionNames{std::move(filename), std::move(function)};
}

// Display names are computed from the map before it is moved into the reader, which takes it
// without a copy.
FunctionLocationsReader HashingFunctionLocations::to_reader() && {
  auto display_names = compute_display_names(*locations_);
  return FunctionLocationsReader(std::move(locations_), std::move(display_names));
}

python::FunctionLocation FunctionLocationsReader::get_function_and_filename_and_display_filename(
    python::FunctionId id) const {
  // Heap-allocated and never freed, so the reference stays valid even during static destruction.
  // An unregistered id gets it for all three names, and a file with no display name shows its own
  // filename.
  static const std::string* unknown = new std::string("UNKNOWN");
  auto it = registered_functions_->find(id.value);
  if (it == registered_functions_->end()) return {*unknown, *unknown, *unknown};
  const FunctionNames& names = it->second;
  auto display = display_names_.find(names.filename);
  return {names.function, names.filename, display == display_names_.end() ? names.filename : display->second};
}

python::Callstack CallstackCleanup::cleanup(const python::Callstack& callstack) const {
  const auto& calls = callstack.calls;
  size_t first = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (is_entrypoint(calls[i].function)) {
      first = i;
      break;
    }
  }
  std::vector<python::CallSiteId> cleaned(calls.begin() + ptrdiff_t(first), calls.end());
  for (python::CallSiteId& call : cleaned) {
    if (call.line_number.is_line_number()) continue;
    uint32_t line = 0;
    auto table = function_linetables_.find(call.function.value);
    if (table != function_linetables_.end()) {
      // A negative line (a table that walks below zero) reads as 0.
      auto found = table->second.get_line_number(call.line_number.as_bytecode_index());
      if (found && int32_t(*found) > 0) line = *found;
    }
    call.line_number = python::LineNumberInfo::line_number(line);
  }
  return python::Callstack::from_vec(std::move(cleaned));
}

namespace {

// The code defines result before anything else, so outside a shell it still hands back an empty
// dict. It reads the filenames from files in its locals.
constexpr const char* DISPLAY_NAMES_CODE =
    "\n"
    "result = {}\n"
    "try:\n"
    "    ishell = get_ipython()\n"
    "except NameError:\n"
    "    # Not in Jupyter\n"
    "    ishell = None\n"
    "if ishell is not None:\n"
    "    for filename in files:\n"
    "        updated = ishell.compile.format_code_name(filename)\n"
    "        if updated is not None:\n"
    "            result[filename] = \" \".join(map(str, updated))\n";

using python::PyRef;

// Whether the display-name code can find `get_ipython`, looked up as its
// name lookup does: in the __main__ namespace, then in that namespace's
// builtins. Outside an interactive shell it cannot, and the code would answer
// no display names: this spares compiling and running it for every report.
// Anything unusual (builtins that are not a plain dict, a failed lookup)
// counts as found, so that the code runs and behaves as it would.
bool shell_may_be_present(PyObject* globals) {
  // If the name cannot be created, the function answers "present", so the code is run anyway.
  PyRef name = PyRef::steal(PyUnicode_InternFromString("get_ipython"));
  if (!name) {
    PyErr_Clear();
    return true;
  }
  // A null return from PyDict_GetItemWithError with no error set means "absent"; one with an error
  // set is a failed lookup, cleared and counted as found.
  auto found_in = [&](PyObject* namespace_dict) {
    if (PyDict_GetItemWithError(namespace_dict, name.get()) != nullptr) return true;
    if (!PyErr_Occurred()) return false;
    PyErr_Clear();
    return true;
  };
  if (found_in(globals)) return true;
  // __builtins__ may hold a module or a dict; a module is replaced by its dict before the lookup.
  PyObject* builtins = PyDict_GetItemString(globals, "__builtins__");  // borrowed
  if (builtins == nullptr) {
    builtins = PyEval_GetBuiltins();  // what running the code would install
  } else if (PyModule_Check(builtins)) {
    builtins = PyModule_GetDict(builtins);
  }
  if (builtins == nullptr || !PyDict_CheckExact(builtins)) return true;
  return found_in(builtins);
}

// Runs the display-name code; false with a Python exception set on failure.
bool run_display_name_code(const FunctionMap& functions, std::unordered_map<std::string, std::string>& out) {
  PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
  if (!main_module) return false;
  PyObject* globals = PyModule_GetDict(main_module);  // borrowed
  if (!shell_may_be_present(globals)) return true;

  // The std::set removes duplicates, so a file shared by many functions appears once in files.
  std::set<std::string> filenames;
  for (const auto& [id, names] : functions) filenames.insert(names.filename);

  PyRef files = PyRef::steal(PySet_New(nullptr));
  if (!files) return false;
  for (const auto& filename : filenames) {
    // surrogateescape lets a filename that is not valid UTF-8 still become a str instead of
    // failing the whole run.
    PyRef name = PyRef::steal(PyUnicode_DecodeUTF8(filename.data(), Py_ssize_t(filename.size()), "surrogateescape"));
    if (!name || PySet_Add(files.get(), name.get()) < 0) return false;
  }
  PyRef locals = PyRef::steal(PyDict_New());
  if (!locals || PyDict_SetItemString(locals.get(), "files", files.get()) < 0) return false;
  // Separate locals keep files, result and ishell out of __main__'s namespace, while globals let
  // get_ipython be found as it would be in the shell.
  PyRef ran = PyRef::steal(PyRun_String(DISPLAY_NAMES_CODE, Py_file_input, globals, locals.get()));
  if (!ran) return false;
  PyObject* result = PyDict_GetItemString(locals.get(), "result");  // borrowed
  if (!result) {
    PyErr_SetString(PyExc_KeyError, "not found");
    return false;
  }
  if (!PyDict_Check(result)) {
    PyErr_SetString(PyExc_TypeError, "result is not a dict");
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  // Any entry that is not a str mapped to a str fails the whole run; entries already copied into
  // out are discarded by compute_display_names, which clears the map on failure.
  while (PyDict_Next(result, &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
      PyErr_SetString(PyExc_TypeError, "result is not a map of texts");
      return false;
    }
    Py_ssize_t key_len, value_len;
    const char* k = PyUnicode_AsUTF8AndSize(key, &key_len);
    if (!k) return false;
    const char* v = PyUnicode_AsUTF8AndSize(value, &value_len);
    if (!v) return false;
    out.emplace(std::string(k, size_t(key_len)), std::string(v, size_t(value_len)));
  }
  return true;
}

}  // namespace

std::unordered_map<std::string, std::string> compute_display_names(const FunctionMap& functions) {
  std::unordered_map<std::string, std::string> display_names;
  std::string failure;
  bool hosted = python::run_with_interpreter([&] {
    // The exception text is taken inside the callback, while the interpreter is still held.
    if (!run_display_name_code(functions, display_names)) failure = python::take_exception_text();
  });
  if (!hosted || !failure.empty()) display_names.clear();
  if (!failure.empty()) KV_LOG_ERROR("korvane::memory::api", "=korvane=: {}", failure);
  return display_names;
}

}  // namespace korvane::memory
