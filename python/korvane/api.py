"""The functions the profiler library calls back into.

The library is one shared object that serves four extension modules. The
launcher preloads it and names it in KORVANE_LIBRARY; without that, the
preloaded copy is found in the process's memory map.

Every profiled process imports this module at start, so it uses only modules
the interpreter has loaded by then. What the library calls at a job's end
imports nothing: logging and pathlib are used only when the program has
imported them.
"""
import _frozen_importlib
import _frozen_importlib_external
import _thread
import os
import sys

MODULE_NAMES = ("_korvane_setup", "_korvane_fork", "_korvane_jobs", "_korvane_child_ipc")
LIBRARY_VARIABLE = "KORVANE_LIBRARY"
RESULT_FILE_VARIABLE = "KORVANE_TEST_RESULT_FILE"
LOGGER_NAME = "korvane"
LOG_FORMAT = "%(levelname)s:%(name)s:%(message)s"

_LOAD_LOCK = _thread.allocate_lock()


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
        loader = _frozen_importlib_external.ExtensionFileLoader(name, path)
        spec = _frozen_importlib_external.spec_from_file_location(name, path, loader=loader)
        module = _frozen_importlib.module_from_spec(spec)
        loader.exec_module(module)
        sys.modules[name] = module
        return module


def _finish_job():
    """Finishes the process-mode job (registered with atexit by the library)."""
    _load_module("_korvane_jobs").finish_job()


class _PackageLogger:
    """The package's messages, as lines "LEVEL:korvane:message" on standard
    error.

    They go through the logger "korvane" of the logging module, which gets
    its own handler (and no propagation, so the script's log files stay its
    own) the first time a message is written while the script uses logging.
    A script that never imported logging does not pay for it: the line is
    written directly. A script's configuration that disables, filters or
    strips the logger (dictConfig disables every logger that exists) does not
    silence the package: its handler then takes the line directly.
    """

    def __init__(self):
        self._handler = None

    def info(self, message):
        self._write("INFO", message)

    def error(self, message):
        self._write("ERROR", message)

    def logger(self):
        """The logging module's "korvane" logger, set up on first use."""
        import logging

        logger = logging.getLogger(LOGGER_NAME)
        if self._handler is None:
            self._handler = logging.StreamHandler()
            self._handler.setFormatter(logging.Formatter(LOG_FORMAT))
            logger.addHandler(self._handler)
            if logger.level == logging.NOTSET:
                logger.setLevel(logging.INFO)
            logger.propagate = False
        return logger

    def _write(self, level_name, message):
        # Started without a standard error, the process has sys.stderr None:
        # the messages go nowhere, as the interpreter's own do.
        if sys.stderr is None:
            return
        if self._handler is None and "logging" not in sys.modules:
            sys.stderr.write("%s:%s:%s\n" % (level_name, LOGGER_NAME, message))
            sys.stderr.flush()
            return
        logger = self.logger()
        level = sys.modules["logging"].getLevelName(level_name)
        record = logger.makeRecord(logger.name, level, "(korvane)", 0, message, None, None)
        if (
            logger.disabled
            or not logger.isEnabledFor(level)
            or self._handler not in logger.handlers
            or not logger.filter(record)
        ):
            self._handler.handle(record)
        else:
            logger.callHandlers(record)  # as logger.handle does, its filters already asked


_LOGGER = _PackageLogger()


def _log_result(job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb,
                upload_failed=False):
    """Receives the finished job's result. With `upload_failed` the backend
    did not take the report (its error was logged just before): there is no
    download key, and the report is only in `report_path`."""
    _LOGGER.info(
        "Korvane job finished: id=%s peak memory=%s KiB report=%s download key=%s%s"
        % (
            job_id if job_id is not None else "not set",
            peak_memory_kb,
            report_path if report_path is not None else "none",
            download_key if download_key is not None else "none",
            " (the upload failed)" if upload_failed else "",
        )
    )
    result_file = os.environ.get(RESULT_FILE_VARIABLE)
    if result_file:
        path_type = getattr(sys.modules.get("pathlib"), "Path", ())
        record = {
            "start": job_secs_since_epoch,
            "job_id": job_id,
            "download_key": download_key,
            "decryption_key": decryption_key,
            "output_path": None if report_path is None else str(report_path),
            "output_path_is_path": isinstance(report_path, path_type),
            "peak_memory_kb": peak_memory_kb,
            "upload_failed": upload_failed,
        }
        with open(result_file, "a", encoding="utf-8") as out:
            out.write(_json_object(record) + "\n")


def _json_value(value):
    """str, int, bool or None as JSON text (json is not imported here)."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    return '"%s"' % "".join(_json_char(char) for char in value)


def _json_char(char):
    if char in '"\\':
        return "\\" + char
    if " " <= char <= "~":
        return char
    code = ord(char)
    if code > 0xFFFF:  # as a UTF-16 surrogate pair
        code -= 0x10000
        return "\\u%04x\\u%04x" % (0xD800 | code >> 10, 0xDC00 | code & 0x3FF)
    return "\\u%04x" % code


def _json_object(record):
    return "{%s}" % ", ".join("%s: %s" % (_json_value(key), _json_value(value)) for key, value in record.items())
