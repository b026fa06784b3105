"""Entry point of `bin/korvane run`: starts the profiler, then runs the script.

Usage: python -m korvane._bootstrap [--api] SCRIPT [ARGS...]
"""
import logging
import os
import runpy
import sys
import traceback

from korvane.api import _load_module


def __magic_korvane_profile(script):
    # Report callstacks begin at this frame.
    runpy.run_path(script, run_name="__main__")


def _initialize(api_mode):
    setup = _load_module("_korvane_setup")
    mode = setup.InitializationMode
    setup.korvane_initialize(mode.ParentProcessMultipleJobs if api_mode else mode.ParentProcessSingleJob)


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
    except BaseException:  # the script's own failure: report it as python does
        traceback.print_exc()
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
