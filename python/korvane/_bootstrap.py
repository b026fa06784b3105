"""What `bin/korvane run` executes: starts the profiler, then runs the script
as `python SCRIPT` would.

The launcher runs `python -c ENTRY PACKAGE_DIR MODE SCRIPT [ARGS...]`, where
ENTRY puts PACKAGE_DIR on sys.path just long enough to import this module and
calls `main`; MODE is "process" (one job for the whole run) or "api".

The script must find the interpreter as plain python leaves it: a fresh
`__main__` module, its own sys.argv, sys.path[0] and exception hook, nothing
configured in logging, and the same exit status and traceback. Every profiled
run pays for what is imported here, so only modules the interpreter has
already loaded at start-up are used.
"""
import _frozen_importlib_external
import marshal
import os
import sys

from korvane.api import _load_module

def __magic_korvane_profile(source, path, module):
    # Report callstacks begin at this frame; the script's module code is
    # called from it directly, so no launcher frames sit in between.
    exec(_compile(source, path), module.__dict__)


def _is_compiled(source, path):
    # As python decides: named .pyc, or starting with the magic number.
    return path.endswith(".pyc") or source[:2] == _frozen_importlib_external.MAGIC_NUMBER[:2]


def _compile(source, path):
    """The script's code, from its source or its compiled file."""
    if not _is_compiled(source, path):
        return compile(source, path, "exec", dont_inherit=True)
    magic = _frozen_importlib_external.MAGIC_NUMBER
    if source[:4] != magic:
        raise RuntimeError("Bad magic number in .pyc file")
    code = marshal.loads(source[16:])
    if type(code) is not type(_compile.__code__):
        raise RuntimeError("Bad code object in .pyc file")
    return code


USAGE = "usage: korvane run [--api] [--debug] SCRIPT [ARGS...]"
# zipimport looks for an archive's end record in the last 64 KiB and 22 bytes.
ZIP_END_SIGNATURE = b"PK\x05\x06"
ZIP_END_SEARCH = 65536 + 22


def _exit_with_message(text, status):
    # Started without a standard error (sys.stderr None), python says nothing.
    if sys.stderr is not None:
        sys.stderr.write(text)
    raise SystemExit(status)


def _read_script(path):
    """The script's bytes; exits as python does when it cannot be read."""
    try:
        with open(path, "rb") as script:
            return script.read()
    except OSError as error:
        text = "%s: can't open file %r: [Errno %d] %s\n" % (sys.orig_argv[0], path, error.errno, error.strerror)
        _exit_with_message(text, 2)


def _is_zip_archive(source, path):
    """Whether python would run the file as a zip archive (its __main__
    module) rather than as a script: decided by the importer python asks."""
    if ZIP_END_SIGNATURE not in source[-ZIP_END_SEARCH:]:
        return False
    try:
        sys.modules["zipimport"].zipimporter(path)
    except ImportError:
        return False
    return True


def _main_module(path, source):
    """A `__main__` module holding what python gives a script's, in its order."""
    module = type(sys)("__main__")
    namespace = module.__dict__
    namespace["__annotations__"] = {}
    namespace["__builtins__"] = sys.modules["builtins"]
    namespace["__file__"] = path
    namespace["__cached__"] = None
    loader_type = "SourcelessFileLoader" if _is_compiled(source, path) else "SourceFileLoader"
    namespace["__loader__"] = getattr(_frozen_importlib_external, loader_type)("__main__", path)
    return module


def _forget_file(module):
    # python removes these once the script's code has run (but not when it
    # ends by SystemExit, which exits from inside the error handling).
    module.__dict__.pop("__file__", None)
    module.__dict__.pop("__cached__", None)


def _script_frames(traceback):
    while traceback is not None and traceback.tb_frame.f_code.co_filename == __file__:
        traceback = traceback.tb_next
    return traceback


def _hand_to_interpreter(failure, module):
    """Raises the script's failure on, for the interpreter to end the run as
    for `python SCRIPT`: exit status 1, or death by SIGINT for an uncaught
    KeyboardInterrupt.

    The interpreter reports it through sys.excepthook, with the launcher's
    frames added back as the exception leaves them; a one-shot hook takes
    them out again and calls the hook the script left in place.
    """
    traceback = _script_frames(failure.__traceback__)
    failure.__traceback__ = traceback
    missing = object()
    script_hook = vars(sys).get("excepthook", missing)

    def report(exc_type, value, _traceback):
        if value is not failure:  # another thread got here first
            return script_hook(exc_type, value, _traceback)
        if script_hook is missing:
            del sys.excepthook
        else:
            sys.excepthook = script_hook
        value.__traceback__ = traceback
        sys.last_traceback = traceback
        try:
            if script_hook is missing:
                sys.stderr.write("sys.excepthook is missing\n")
                sys.__excepthook__(exc_type, value, traceback)
            else:
                script_hook(exc_type, value, traceback)
        except SystemExit:
            raise
        except BaseException as hook_failure:
            sys.stderr.write("Error in sys.excepthook:\n")
            hook_failure.__traceback__ = hook_failure.__traceback__.tb_next  # without this frame
            sys.__excepthook__(type(hook_failure), hook_failure, hook_failure.__traceback__)
            sys.stderr.write("\nOriginal exception was:\n")
            sys.__excepthook__(exc_type, value, traceback)
        _forget_file(module)

    sys.excepthook = report
    raise failure


def _initialize(api_mode):
    setup = _load_module("_korvane_setup")
    if not api_mode:
        _load_module("_korvane_jobs")  # now: the job's end at exit imports nothing
    mode = setup.InitializationMode
    setup.korvane_initialize(mode.ParentProcessMultipleJobs if api_mode else mode.ParentProcessSingleJob)


def _let_python_children_find_the_profiler(package_dir):
    """Puts the package directory on the children's PYTHONPATH.

    Its sitecustomize starts the profiler in Python children of this process
    (subprocess, multiprocessing spawn and forkserver). Set after start-up,
    so this interpreter's own sys.path stays as plain python makes it.
    """
    if os.environ.get("__KORVANE_IPC_DIRECTORY"):
        inherited = os.environ.get("PYTHONPATH")
        os.environ["PYTHONPATH"] = package_dir + (os.pathsep + inherited if inherited else "")


def main():
    package_dir, arguments = sys.argv[1], sys.argv[2:]  # after "-c"
    if len(arguments) < 2 or arguments[0] not in ("process", "api"):
        _exit_with_message(USAGE + "\n", 2)
    mode, script = arguments[0], arguments[1]
    path = os.path.join(os.getcwd(), script)  # as python does: absolute, not normalised
    source = _read_script(path)
    if _is_zip_archive(source, path):  # before start-up: no job, no report
        _exit_with_message("korvane: SCRIPT cannot be a zip file: %s\n%s\n" % (script, USAGE), 2)

    sys.argv = arguments[1:]
    sys.orig_argv = sys.orig_argv[:1] + sys.argv  # before the job starts: its report shows the command
    _initialize(mode == "api")
    _let_python_children_find_the_profiler(package_dir)

    sys.path[0] = os.path.dirname(os.path.realpath(path))
    for directory in (package_dir, os.path.dirname(__file__)):  # searched for this package only
        sys.path_importer_cache.pop(directory, None)
    module = _main_module(path, source)
    sys.modules["__main__"] = module  # as for `python SCRIPT` (pickle, multiprocessing)
    try:
        __magic_korvane_profile(source, path, module)
    except SystemExit:
        raise
    except BaseException as failure:
        _hand_to_interpreter(failure, module)
    _forget_file(module)
