"""Starts the profiler in the Python children of a profiled process.

The profiled parent takes its library out of LD_PRELOAD at start, so a
Python child started from sys.executable (subprocess, multiprocessing spawn
and forkserver) would run without it. The parent leaves the IPC-directory
variable and KORVANE_LIBRARY in the environment, and python/ on PYTHONPATH:
this module, imported by `site` at every interpreter start, then executes the
same command line again with the library preloaded ahead of the user's own
preloads, and that second start brings the profiler up as a child of the
parent. Processes that are not Python, or not this interpreter version, are
left alone; children made by os.fork() are handled by the library's own fork
handling. A child that cannot be executed again runs unprofiled, as plain
python would run it, without a word.
"""
import os
import sys

_IPC_DIRECTORY = "__KORVANE_IPC_DIRECTORY"
_PRELOADED_PID = "__KORVANE_PRELOADED_PID"  # set for the process re-executed with the library
_OWN_EXECUTABLE = "/proc/self/exe"


def _start_preloaded_profiler(library):
    try:
        from korvane.api import _load_module

        setup = _load_module("_korvane_setup")
        setup.korvane_initialize(setup.InitializationMode.ParentProcessMultipleJobs)
    finally:
        # The start-up takes the library out of LD_PRELOAD; should it fail
        # before, no other program may inherit it either.
        preloads = os.environ.get("LD_PRELOAD", "")
        if preloads == library:
            del os.environ["LD_PRELOAD"]
        elif preloads.startswith(library + " "):
            os.environ["LD_PRELOAD"] = preloads[len(library) + 1 :]


def _running_interpreter():
    """The binary of this interpreter. python takes sys.executable from
    argv[0], which whoever started it may have set to any name (`executable`
    of subprocess); the binary named so is used only when it is this one,
    which keeps the process's name as it was."""
    running = os.stat(_OWN_EXECUTABLE)
    try:
        if os.path.samestat(os.stat(sys.executable), running):
            return sys.executable
    except OSError:
        pass
    return os.readlink(_OWN_EXECUTABLE)


def _execute_preloaded(library):
    preloads = os.environ.get("LD_PRELOAD")
    environment = dict(os.environ, LD_PRELOAD=library + (" " + preloads if preloads else ""))
    environment[_PRELOADED_PID] = str(os.getpid())
    interpreter = _running_interpreter()
    for stream in (sys.stdout, sys.stderr):  # None when the descriptor was closed
        if stream is not None:
            stream.flush()
    os.execve(interpreter, sys.orig_argv, environment)


def _start_child_profiler():
    library = os.environ.get("KORVANE_LIBRARY")
    if os.environ.get(_PRELOADED_PID) == str(os.getpid()):
        del os.environ[_PRELOADED_PID]
        _start_preloaded_profiler(library)
        return
    if (
        not os.environ.get(_IPC_DIRECTORY)
        or not library
        or library in os.environ.get("LD_PRELOAD", "")  # preloaded already: its launcher starts it
        or not os.path.isfile(library)
        or sys.implementation.name != "cpython"
        or sys.version_info[:2] != (3, 10)
    ):
        return
    try:
        _execute_preloaded(library)
    except Exception:
        pass  # runs unprofiled


def _chain_next_sitecustomize():
    # Another sitecustomize later on the path still runs, as if first. Only
    # the import machinery already loaded is used: importlib.util would cost
    # every child nearly half a plain interpreter's start in imports.
    import _frozen_importlib
    import _frozen_importlib_external

    here = os.path.dirname(os.path.abspath(__file__))
    path = [entry for entry in sys.path if os.path.abspath(entry or ".") != here]
    spec = _frozen_importlib_external.PathFinder.find_spec("sitecustomize", path)
    if spec is not None and spec.loader is not None:
        spec.loader.exec_module(_frozen_importlib.module_from_spec(spec))


_start_child_profiler()
_chain_next_sitecustomize()
