#pragma once
// Runs the profiled script for the launcher as `python SCRIPT` runs it.
#include "python/pyweak.h"

namespace korvane::python {

// Runs `script` in `globals` (a dict): a code object as it is (a compiled
// script), or the source file at the path `script` (bytes, in the file
// system's encoding) through the interpreter's own reader of script files,
// which takes coding declarations, undeclared bytes and NUL bytes as
// `python SCRIPT` does (compiling the file's bytes would not). Returns the
// result, or null with the script's exception set. Interpreter lock held.
//
// The calls that lead here stop counting against the recursion limit, so
// that the script has the headroom it has under plain python, and they stay
// uncounted until end_script: the caller's own work after the script must
// not be refused by a limit the script lowered.
PyObject* run_script(PyObject* script, PyObject* globals);
// Counts the calls that led to run_script against the limit again, all but
// the last `levels_kept` of them (which a later call then counts).
void end_script(int levels_kept = 0);

}  // namespace korvane::python
