"""Entry point of `bin/korvane run`: starts the profiler, then runs the script.

Usage: python -m korvane._bootstrap [--api] SCRIPT [ARGS...]
"""
import builtins
import logging
import os
import sys
import traceback
import types

from korvane.api import _load_module


def __magic_korvane_profile(script):
    # Report callstacks begin at this frame; the script's module code is
    # called from it directly, so no launcher frames sit in between.
    script = os.path.abspath(script)  # as python does for `python SCRIPT` (3.9+)
    with open(script, "rb") as source:
        code = compile(source.read(), script, "exec", dont_inherit=True)
    module = types.ModuleType("__main__")
    module.__file__ = script
    module.__builtins__ = builtins
    sys.modules["__main__"] = module  # as for `python SCRIPT` (pickle, multiprocessing)
    exec(code, module.__dict__)


def _initialize(api_mode):
    setup = _load_module("_korvane_setup")
    mode = setup.InitializationMode
    setup.korvane_initialize(mode.ParentProcessMultipleJobs if api_mode else mode.ParentProcessSingleJob)


def _without_launcher_frames(tb):
    while tb is not None and tb.tb_frame.f_code.co_filename == __file__:
        tb = tb.tb_next
    return tb


def _exit_status(code):
    # As the interpreter treats SystemExit: None is 0, an int is the status,
    # anything else is printed and gives 1.
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    print(code, file=sys.stderr)
    return 1


def main(argv):
    api_mode = False
    while argv and argv[0] == "--api":
        api_mode = True
        argv = argv[1:]
    if not argv:
        print("usage: korvane run [--api] [--debug] SCRIPT [ARGS...]", file=sys.stderr)
        return 2
    script = argv[0]
    logging.basicConfig(format="%(levelname)s:%(name)s:%(message)s")
    logging.getLogger("korvane").setLevel(logging.INFO)  # the job's result is shown
    _initialize(api_mode)

    sys.argv = list(argv)
    sys.path[0] = os.path.dirname(os.path.abspath(script))
    try:
        __magic_korvane_profile(script)
    except SystemExit as exit_request:
        return _exit_status(exit_request.code)
    except BaseException as failure:  # the script's own failure: report it as python does
        traceback.print_exception(type(failure), failure, _without_launcher_frames(failure.__traceback__))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
