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

def __magic_korvane_profile(run_script, script, module):
    # Report callstacks begin at this frame; the script's module code is
    # called from it directly, so no launcher frames sit in between.
    run_script(script, module.__dict__)


def _is_compiled(source, path):
    # As python decides: named .pyc, or starting with the magic number.
    return path.endswith(".pyc") or source[:2] == _frozen_importlib_external.MAGIC_NUMBER[:2]


def _script(source, path):
    """What the profiler's run_script takes: the path of a source file, which
    the interpreter reads as for `python SCRIPT` (coding declarations, stray
    and NUL bytes), or the code object of a compiled file."""
    if not _is_compiled(source, path):
        return path
    magic = _frozen_importlib_external.MAGIC_NUMBER
    if source[:4] != magic:
        raise RuntimeError("Bad magic number in .pyc file")
    code = marshal.loads(source[16:])
    if type(code) is not type(_script.__code__):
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


def _hand_to_interpreter(failure, module, end_script):
    """Raises the script's failure on, for the interpreter to end the run as
    for `python SCRIPT`: exit status 1, or death by SIGINT for an uncaught
    KeyboardInterrupt.

    The interpreter reports it through sys.excepthook, with the launcher's
    frames added back as the exception leaves them; a one-shot hook takes
    them out again and calls the hook the script left in place. The
    launcher's calls count against the recursion limit again only then
    (`end_script`), and the one-shot hook's own level once it is done: the
    script's hook runs at plain python's depth, under a limit the script may
    have lowered.
    """
    traceback = _script_frames(failure.__traceback__)
    failure.__traceback__ = traceback
    missing = object()
    script_hook = vars(sys).get("excepthook", missing)

    def report(exc_type, value, _traceback):
        if value is not failure:  # another thread got here first
            return script_hook(exc_type, value, _traceback)
        end_script(1)
        try:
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
        finally:
            end_script()

    sys.excepthook = report
    raise failure


def _absolute(script):
    # As python does: absolute, not normalised; left as given when the
    # working directory is gone.
    try:
        return os.path.join(os.getcwd(), script)
    except OSError:
        return script


def _script_directory(path):
    # sys.path[0] as python sets it: the directory of the script's real
    # path, or of the path as given when that cannot be resolved.
    try:
        path = os.path.realpath(path)
    except OSError:
        pass
    return os.path.dirname(path)


def _initialize(api_mode):
    """Starts the profiler; returns its setup module."""
    setup = _load_module("_korvane_setup")
    if not api_mode:
        _load_module("_korvane_jobs")  # now: the job's end at exit imports nothing
    mode = setup.InitializationMode
    setup.korvane_initialize(mode.ParentProcessMultipleJobs if api_mode else mode.ParentProcessSingleJob)
    return setup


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
    path = _absolute(script)
    source = _read_script(path)
    if _is_zip_archive(source, path):  # before start-up: no job, no report
        _exit_with_message("korvane: SCRIPT cannot be a zip file: %s\n%s\n" % (script, USAGE), 2)

    sys.argv = arguments[1:]
    sys.orig_argv = sys.orig_argv[:1] + sys.argv  # before the job starts: its report shows the command
    setup = _initialize(mode == "api")
    _let_python_children_find_the_profiler(package_dir)

    sys.path[0] = _script_directory(path)
    for directory in (package_dir, os.path.dirname(__file__)):  # searched for this package only
        sys.path_importer_cache.pop(directory, None)
    module = _main_module(path, source)
    sys.modules["__main__"] = module  # as for `python SCRIPT` (pickle, multiprocessing)
    # From the script's start until end_script the launcher's calls do not
    # count against the recursion limit, which the script may lower.
    try:
        __magic_korvane_profile(setup.run_script, _script(source, path), module)
    except SystemExit:
        setup.end_script()
        raise
    except BaseException as failure:
        _hand_to_interpreter(failure, module, setup.end_script)
    _forget_file(module)
    setup.end_script()
