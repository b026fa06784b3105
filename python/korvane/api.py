"""The functions the profiler library calls back into.

The library is one shared object that serves four extension modules. The
launcher preloads it and names it in KORVANE_LIBRARY; without that, the
preloaded copy is found in the process's memory map.
"""
import importlib.machinery
import importlib.util
import logging
import os
import sys
import threading

# Every profiled process imports this module at start; json and pathlib are
# needed only for the result file, and imported there.

_LOGGER = logging.getLogger("korvane")

MODULE_NAMES = ("_korvane_setup", "_korvane_fork", "_korvane_jobs", "_korvane_child_ipc")
LIBRARY_VARIABLE = "KORVANE_LIBRARY"
RESULT_FILE_VARIABLE = "KORVANE_TEST_RESULT_FILE"

_LOAD_LOCK = threading.Lock()


def library_path():
    """The deliverable in use: the launcher's choice, else the preloaded one."""
    path = os.environ.get(LIBRARY_VARIABLE)
    if path:
        return path
    with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6:
                name = os.path.basename(fields[5].strip())
                if name.startswith("_korvane") and name.endswith(".so"):
                    return fields[5].strip()
    raise ImportError("the Korvane library is not loaded in this process (set %s)" % LIBRARY_VARIABLE)


def _load_module(name):
    """Returns the extension module `name` from the deliverable in use.

    Each module can be created only once per process, so a loaded module is
    kept in sys.modules and returned from there afterwards.
    """
    if name not in MODULE_NAMES:
        raise ImportError("no Korvane extension module named %r" % (name,))
    with _LOAD_LOCK:
        module = sys.modules.get(name)
        if module is not None:
            return module
        path = library_path()
        loader = importlib.machinery.ExtensionFileLoader(name, path)
        spec = importlib.util.spec_from_file_location(name, path, loader=loader)
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
        sys.modules[name] = module
        return module


def _finish_job():
    """Finishes the process-mode job (registered with atexit by the library)."""
    _load_module("_korvane_jobs").finish_job()


def _log_result(job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb):
    """Receives the finished job's result."""
    _LOGGER.info(
        "Korvane job finished: id=%s peak memory=%s KiB report=%s download key=%s",
        job_id if job_id is not None else "not set",
        peak_memory_kb,
        report_path if report_path is not None else "none",
        download_key if download_key is not None else "none",
    )
    result_file = os.environ.get(RESULT_FILE_VARIABLE)
    if result_file:
        import json
        import pathlib

        record = {
            "start": job_secs_since_epoch,
            "job_id": job_id,
            "download_key": download_key,
            "decryption_key": decryption_key,
            "output_path": None if report_path is None else str(report_path),
            "output_path_is_path": isinstance(report_path, pathlib.Path),
            "peak_memory_kb": peak_memory_kb,
        }
        with open(result_file, "a", encoding="utf-8") as out:
            out.write(json.dumps(record) + "\n")
