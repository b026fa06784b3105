"""`bin/korvane run` leaves the script the interpreter that plain python
gives it: each script below runs both ways, and what it can observe (exit
status, standard output and error with tracebacks, the files it writes, its
exception hook, logging, `__main__`, sys and the process) must match, up to
what the profiler cannot avoid (its own modules and variables)."""
import json
import os
import pathlib
import py_compile
import signal
import subprocess
import unittest
import zipfile

from korvane_testing import BUILD_DIR, LAUNCHER, PYTHON, TempDirTestCase, base_environment, describe

# Modules and environment variables the profiler itself brings.
PROFILER_MODULES = {"korvane", "korvane.api", "korvane._bootstrap", "_korvane_setup", "_korvane_fork",
                    "_korvane_jobs", "_korvane_child_ipc", "atexit"}
RESULT_LINE = "INFO:korvane:Korvane job finished: "

# Each case: name, script text, expected exit status (negative: killed by
# that signal). The script gets the path of a log file as its argument.
CASE_LIST = [
    ("empty", "", 0),
    ("basicConfig writes the script's log file", r'''
import logging, sys
logging.basicConfig(filename=sys.argv[1], level=logging.INFO, format="%(levelname)s %(name)s %(message)s")
logging.getLogger("job").info("configured")
logging.debug("dropped")
''', 0),
    ("unconfigured logging uses the last-resort handler", r'''
import logging
logging.getLogger("job").warning("no handler configured")
logging.info("below the last resort's level")
''', 0),
    ("dictConfig disabling existing loggers", r'''
import logging, logging.config, sys
early = logging.getLogger("early")
logging.config.dictConfig({
    "version": 1,
    "handlers": {"file": {"class": "logging.FileHandler", "filename": sys.argv[1]}},
    "root": {"handlers": ["file"], "level": "INFO"},
})
early.error("disabled: not written")
logging.getLogger("late").info("written")
''', 0),
    ("uncaught exception with a chained cause", r'''
def parse(text):
    return int(text)
def load():
    try:
        parse("x")
    except ValueError as error:
        raise RuntimeError("cannot load") from error
load()
''', 1),
    ("script's excepthook", r'''
import sys
def hook(kind, value, tb):
    frames = []
    while tb:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    print("hook", kind.__name__, value, frames, value.__traceback__ is not None)
sys.excepthook = hook
def fail():
    raise LookupError("missing")
fail()
''', 1),
    ("excepthook that fails", r'''
import sys
def hook(kind, value, tb):
    raise TypeError("hook broke")
sys.excepthook = hook
raise ValueError("original")
''', 1),
    ("excepthook removed", "import sys\ndel sys.excepthook\nraise ValueError('no hook')\n", 1),
    ("excepthook exits", "import sys\nsys.excepthook = lambda *a: sys.exit(7)\nraise ValueError\n", 7),
    ("sys.exit with a status", "import sys\nsys.exit(3)\n", 3),
    ("sys.exit with a message", "import sys\nsys.exit('bad input')\n", 1),
    ("sys.exit with None and True", "import sys\ntry:\n    sys.exit()\nfinally:\n    raise SystemExit(True)\n", 1),
    ("raised KeyboardInterrupt", "def main():\n    raise KeyboardInterrupt\nmain()\n", -signal.SIGINT),
    ("SIGINT while sleeping", r'''
import os, signal, time
os.kill(os.getpid(), signal.SIGINT)
time.sleep(5)
''', -signal.SIGINT),
    ("handled KeyboardInterrupt", "try:\n    raise KeyboardInterrupt\nexcept KeyboardInterrupt:\n    print('handled')\n", 0),
    ("syntax error", "x = (1,\nprint('never')\n", 1),
    ("spawned workers import the script as __mp_main__", r'''
import multiprocessing, pickle
def square(x):
    return x * x
class Point:
    pass
if __name__ == "__main__":
    print(type(pickle.loads(pickle.dumps(Point()))).__module__)
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        print(pool.map(square, range(5)))
''', 0),
    ("atexit callbacks and exception state at exit", r'''
import atexit, sys
def at_exit():
    main = sys.modules["__main__"]
    print("at exit", hasattr(main, "__file__"), getattr(sys, "last_type", None), flush=True)
atexit.register(at_exit)
raise OSError("late")
''', 1),
    ("atexit after SystemExit keeps __file__", r'''
import atexit, sys
atexit.register(lambda: print("at exit", hasattr(sys.modules["__main__"], "__file__")))
sys.exit(4)
''', 4),
]
CASES = {name: (text, status) for name, text, status in CASE_LIST}

PROBE = r'''
import sys
modules = sorted(sys.modules)
names = list(globals())
import atexit, json, logging, os, signal, threading
seen = {
    "globals": names,
    "file": __file__, "cached": __cached__, "spec": repr(__spec__), "package": __package__, "doc": __doc__,
    "annotations": __annotations__, "builtins": __builtins__ is sys.modules["builtins"],
    "loader": [type(__loader__).__module__, type(__loader__).__name__, __loader__.name, __loader__.path],
    "main": sys.modules["__main__"].__dict__ is globals(),
    "argv": sys.argv, "orig_argv": sys.orig_argv, "path": sys.path,
    "signals": {str(s): repr(signal.getsignal(s)) for s in sorted(signal.valid_signals())},
    "threads": [t.name for t in threading.enumerate()],
    "hooks": [sys.excepthook is sys.__excepthook__, sys.displayhook is sys.__displayhook__,
              threading.excepthook is threading.__excepthook__],
    "logging": [logging.root.handlers, logging.root.level, sorted(logging.root.manager.loggerDict)],
    "atexit": atexit._ncallbacks(),
    "modules": modules,
    "environment": sorted(os.environ),
}
print(json.dumps(seen, default=repr, indent=0))
'''


def run(command, env, cwd):
    return subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True, errors="replace", timeout=120)


class PlainComparisonCase(TempDirTestCase):
    def run_both(self, script, args=(), profiled_env=None, env=None):
        """(plain, profiled) results of `script` (a path; a relative one is
        taken from the temporary directory, which is the working directory),
        each with the text of the file its first argument names (None when
        absent) as `written`. `env` applies to both runs."""
        results = []
        written = self.tmp / args[0] if args else None
        for command, run_env in (([PYTHON], {}), ([str(LAUNCHER), "run"], profiled_env or {"KORVANE_NO_REPORT": "1"})):
            if written is not None and written.exists():
                written.unlink()
            run_env = dict(env or {}, **run_env)
            result = run(command + [str(script)] + list(args), base_environment(run_env), self.tmp)
            result.written = written.read_text() if written is not None and written.exists() else None
            results.append(result)
        return results

    def assertSameRun(self, plain, profiled, ignore_result_line=False):
        stderr = profiled.stderr
        if ignore_result_line:
            stderr = "".join(l for l in stderr.splitlines(True) if not l.startswith(RESULT_LINE))
        detail = "plain: %s\n\nprofiled: %s" % (describe(plain), describe(profiled))
        self.assertEqual(profiled.returncode, plain.returncode, detail)
        self.assertEqual(profiled.stdout, plain.stdout, detail)
        self.assertEqual(stderr, plain.stderr, detail)
        self.assertEqual(profiled.written, plain.written, detail)


class SameBehaviourTest(PlainComparisonCase):
    def test_scripts_behave_as_under_plain_python(self):
        for name, (text, status) in CASES.items():
            with self.subTest(name):
                script = self.tmp / "case.py"
                script.write_text(text)
                plain, profiled = self.run_both(script, ["case.log"])
                self.assertEqual(plain.returncode, status, describe(plain))
                self.assertSameRun(plain, profiled)

    def test_compiled_script(self):
        source = self.tmp / "compiled_source.py"
        source.write_text("import sys\nprint(__loader__.__class__.__name__, sys.argv[1:])\nraise ValueError('pyc')\n")
        compiled = py_compile.compile(str(source), cfile=str(self.tmp / "compiled.pyc"))
        plain, profiled = self.run_both(compiled, ["case.log", "x"])
        self.assertEqual(plain.returncode, 1, describe(plain))
        self.assertSameRun(plain, profiled)

    def test_warnings_as_errors_and_development_mode(self):
        # Warnings the profiler's own start-up raised would stop it, or show
        # in every profiled process.
        script = self.tmp / "case.py"
        script.write_text(CASES["uncaught exception with a chained cause"][0])
        for variable, value in (("PYTHONWARNINGS", "error"), ("PYTHONDEVMODE", "1")):
            with self.subTest(variable):
                plain, profiled = self.run_both(script, env={variable: value})
                self.assertEqual(plain.returncode, 1, describe(plain))
                self.assertSameRun(plain, profiled)

    def test_missing_script(self):
        plain, profiled = self.run_both("no_such_script.py")
        self.assertEqual(plain.returncode, 2, describe(plain))
        self.assertSameRun(plain, profiled)

    def test_what_the_script_sees(self):
        # A relative path through a symbolic link in another directory:
        # __file__ is absolute but not normalised, sys.path[0] the real one.
        real = self.tmp / "real"
        real.mkdir()
        (real / "probe.py").write_text(PROBE)
        (self.tmp / "linked").mkdir()
        os.symlink(real / "probe.py", self.tmp / "linked" / "probe.py")
        plain, profiled = self.run_both("./linked/../linked/probe.py", ["a b", "--api"])
        self.assertEqual(plain.returncode, 0, describe(plain))
        self.assertEqual(profiled.returncode, 0, describe(profiled))
        plain_seen, profiled_seen = json.loads(plain.stdout), json.loads(profiled.stdout)
        self.assertEqual(plain_seen["path"][0], str(real))

        plain_modules, profiled_modules = set(plain_seen.pop("modules")), set(profiled_seen.pop("modules"))
        self.assertLessEqual(plain_modules, profiled_modules)
        self.assertLessEqual(profiled_modules - plain_modules, PROFILER_MODULES)
        # "_" is the shell's: bash sets it for the commands it runs.
        plain_env = set(plain_seen.pop("environment")) - {"_"}
        profiled_env = set(profiled_seen.pop("environment")) - {"_"}
        self.assertEqual(profiled_env & plain_env, plain_env - {"LD_PRELOAD"})
        # PYTHONPATH carries the bootstrap that profiles Python children.
        for variable in profiled_env - plain_env - {"PYTHONPATH"}:
            self.assertTrue(variable.startswith(("KORVANE_", "__KORVANE_")), variable)
        # The profiler's exit hook.
        self.assertEqual(profiled_seen.pop("atexit"), plain_seen.pop("atexit") + 1)
        self.assertEqual(profiled_seen, plain_seen)


# Scripts whose bytes python's own reader of script files takes its own way
# (compiling the bytes would refuse or word them otherwise), and recursion
# right up to the limit, which the launcher's own calls must not lower.
SOURCE_CASES = [
    ("NUL bytes in a comment and as padding", b"print('a')\n# x\0y\nprint('b')\n\0\0\0"),
    ("undeclared non-UTF-8 byte", b"print('\xe9')\n"),
    ("unknown coding declaration", b"# coding: no-such-codec\nprint(1)\n"),
    ("declared Latin-1", b"# -*- coding: latin-1 -*-\nprint('\xe9')\n"),
    ("deepest recursion at the default limit", b"""
def depth(n=1):
    try:
        return depth(n + 1)
    except RecursionError:
        return n
print(depth())
"""),
    ("uncaught RecursionError", b"def rec(n):\n    return rec(n + 1)\nrec(0)\n"),
    ("recursion limit lowered, then an error", b"import sys\nsys.setrecursionlimit(3)\nprint('set')\n"),
    ("recursion limit lowered, then the end", b"import sys\nsys.setrecursionlimit(3)\n"),
]


class ScriptAsPythonReadsItTest(PlainComparisonCase):
    def test_script_bytes_and_recursion_headroom_as_under_plain_python(self):
        for name, text in SOURCE_CASES:
            with self.subTest(name):
                script = self.tmp / "case.py"
                script.write_bytes(text)
                self.assertSameRun(*self.run_both(script))

    def test_removed_working_directory(self):
        # From a directory removed after the start (bash, which runs the
        # launcher, says once on standard error that it cannot find it).
        (self.tmp / "case.py").write_text("import sys\nprint(sys.path[0], __file__, sys.argv[1:])\n")
        for script in (str(self.tmp / "case.py"), "../case.py"):
            with self.subTest(script):
                results = []
                for command, env in (([PYTHON], {}), ([str(LAUNCHER), "run"], {"KORVANE_NO_REPORT": "1"})):
                    gone = self.tmp / "gone"
                    gone.mkdir()
                    results.append(subprocess.run(
                        command + [script, "x"], env=base_environment(env), cwd=gone, capture_output=True,
                        text=True, errors="replace", timeout=120, preexec_fn=lambda: os.rmdir(gone)))
                plain, profiled = results
                profiled.stderr = "".join(line for line in profiled.stderr.splitlines(True)
                                          if not line.startswith("shell-init: "))
                profiled.written = plain.written = None
                self.assertEqual(plain.returncode, 0, describe(plain))
                self.assertSameRun(plain, profiled)


class WithReportTest(PlainComparisonCase):
    def report_env(self):
        return {"KORVANE_OUTPUT_PATH": str(self.tmp / "report")}

    def test_result_line_survives_the_scripts_logging_configuration(self):
        scripts = {
            "no logging": "print('done')\n",
            "basicConfig to a file": CASES["basicConfig writes the script's log file"][0],
            "dictConfig disabling existing loggers": CASES["dictConfig disabling existing loggers"][0],
            "korvane logger silenced": (
                "import logging\nlogging.getLogger('korvane').setLevel(logging.CRITICAL)\n"
                "logging.getLogger('korvane').disabled = True\n"
            ),
            "filter added to the korvane logger": (
                "import logging\nlogging.getLogger('korvane').addFilter(lambda record: False)\n"
            ),
            "dictConfig filter on the korvane logger": r'''
import logging, logging.config
class Drop(logging.Filter):
    def filter(self, record):
        return False
logging.config.dictConfig({
    "version": 1,
    "filters": {"drop": {"()": Drop}},
    "loggers": {"korvane": {"filters": ["drop"]}},
})
''',
        }
        for name, text in scripts.items():
            with self.subTest(name):
                script = self.tmp / "case.py"
                script.write_text(text)
                plain, profiled = self.run_both(script, ["case.log"], profiled_env=self.report_env())
                self.assertSameRun(plain, profiled, ignore_result_line=True)
                lines = [l for l in profiled.stderr.splitlines() if l.startswith(RESULT_LINE)]
                self.assertEqual(len(lines), 1, describe(profiled))
                self.assertIn("report=%s" % (self.tmp / "report"), lines[0])

    def test_keyboard_interrupt_still_kills_by_sigint_after_the_report(self):
        script = self.tmp / "case.py"
        script.write_text(CASES["raised KeyboardInterrupt"][0])
        plain, profiled = self.run_both(script, profiled_env=self.report_env())
        self.assertEqual(plain.returncode, -signal.SIGINT, describe(plain))
        self.assertSameRun(plain, profiled, ignore_result_line=True)
        self.assertIn(RESULT_LINE, profiled.stderr)
        self.assertTrue((self.tmp / "report" / "index.html").is_file())


# Run with some of descriptors 0-2 closed: the first file the script opens
# takes the lowest free number; it records there what the script sees, then
# writes to its standard error and output (print sends to standard output
# when sys.stderr is None).
CLOSED_DESCRIPTORS_PROBE = r'''
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
os.write(fd, repr([fd, sys.stdin is None, sys.stdout is None, sys.stderr is None]).encode())
print("to standard error", file=sys.stderr)
print("to standard output")
'''


class ClosedStandardDescriptorsTest(TempDirTestCase):
    def run_closing(self, command, closed, env):
        result = subprocess.run(
            command, env=base_environment(env), cwd=self.tmp, capture_output=True, text=True, errors="replace",
            timeout=120, preexec_fn=lambda: [os.close(fd) for fd in closed]
        )
        seen = self.tmp / "seen"
        result.written = seen.read_text() if seen.exists() else None
        if seen.exists():
            seen.unlink()
        return result

    def test_closed_descriptors_stay_closed_for_the_script(self):
        script = self.tmp / "probe.py"
        script.write_text(CLOSED_DESCRIPTORS_PROBE)
        combinations = [(0,), (1,), (2,), (0, 1), (0, 2), (1, 2), (0, 1, 2)]
        cases = [(closed, str(script)) for closed in combinations] + [((2,), "no_such_script.py")]
        for closed, path in cases:
            with self.subTest(closed=closed, script=path):
                runs = [self.run_closing(command + [path, "seen"], closed, env)
                        for command, env in (([PYTHON], {}), ([str(LAUNCHER), "run"], {"KORVANE_NO_REPORT": "1"}))]
                plain, profiled = ((r.returncode, r.stdout, r.stderr, r.written) for r in runs)
                self.assertEqual(profiled, plain, "plain: %s\n\nprofiled: %s" % tuple(map(describe, runs)))


class BareEnvironmentTest(TempDirTestCase):
    def test_launcher_needs_only_the_variables_that_locate_its_files(self):
        # As under cron or a bare service unit: no HOME, no PATH, nothing else.
        script = self.tmp / "case.py"
        script.write_text("import sys\nprint('ran', sys.argv[1:])\n")
        python = pathlib.Path(PYTHON)
        locations = {"KORVANE_PYTHON": {"KORVANE_PYTHON": PYTHON}}
        if python.parents[2].name == "versions" and python.name == "python3.10":
            locations["PYENV_ROOT"] = {"PYENV_ROOT": str(python.parents[3])}
        for name, located in locations.items():
            with self.subTest(name):
                env = dict(located, KORVANE_BUILD_DIR=str(BUILD_DIR), KORVANE_NO_REPORT="1")
                result = run([str(LAUNCHER), "run", str(script), "x"], env, self.tmp)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "ran ['x']\n", ""),
                                 describe(result))


class BadInputTest(TempDirTestCase):
    def run_launcher(self, arguments, env=None, stdin=None):
        env = dict({"KORVANE_OUTPUT_PATH": str(self.tmp / "out")}, **(env or {}))
        return subprocess.run([str(LAUNCHER), "run"] + arguments, env=base_environment(env), cwd=self.tmp,
                              input=stdin, capture_output=True, text=True, errors="replace", timeout=120)

    def test_unusable_python_variable_stops_the_launcher(self):
        script = self.tmp / "script.py"
        script.write_text("print('ran')\n")
        not_executable = self.tmp / "python3.10"
        not_executable.write_text("")
        for name, value in (("missing", self.tmp / "missing"), ("directory", self.tmp),
                            ("not executable", not_executable)):
            with self.subTest(name):
                result = self.run_launcher([str(script)], env={"KORVANE_PYTHON": str(value)})
                self.assertNotEqual(result.returncode, 0, describe(result))
                self.assertEqual(result.stdout, "", describe(result))
                self.assertIn("KORVANE_PYTHON", result.stderr)
                self.assertIn(str(value), result.stderr)

    def test_scripts_python_would_not_read_as_a_file_are_refused(self):
        folder = self.tmp / "folder"
        folder.mkdir()
        (folder / "__main__.py").write_text("print('ran')\n")
        archive = self.tmp / "app.zip"
        with zipfile.ZipFile(archive, "w") as out:
            out.writestr("__main__.py", "print('ran')\n")
        # A file whose text holds the archive's end signature is still a script.
        lookalike = self.tmp / "lookalike.py"
        lookalike.write_bytes(b"print('ran', len('PK\x05\x06'))\n")
        cases = [
            ("standard input", "-", "korvane: SCRIPT cannot be - (standard input)"),
            ("directory", "folder", "korvane: SCRIPT cannot be a directory: folder"),
            ("zip file", "app.zip", "korvane: SCRIPT cannot be a zip file: app.zip"),
        ]
        for name, script, message in cases:
            with self.subTest(name):
                result = self.run_launcher([script, "x"], stdin="print('ran')\n")
                self.assertEqual(result.returncode, 2, describe(result))
                self.assertEqual(result.stdout, "", describe(result))
                self.assertEqual(result.stderr.splitlines(),
                                 [message, "usage: korvane run [--api] [--debug] SCRIPT [ARGS...]"])
                self.assertFalse((self.tmp / "out").exists())
        result = self.run_launcher([str(lookalike)], env={"KORVANE_NO_REPORT": "1"})
        self.assertEqual((result.returncode, result.stdout), (0, "ran 4\n"), describe(result))


class StandardLibraryTestsTest(PlainComparisonCase):
    def test_logging_tests_pass_under_the_profiler(self):
        # The parts of CPython's own logging tests that depend on the root
        # logger being untouched at start.
        script = self.tmp / "stdlib_tests.py"
        script.write_text(
            "import unittest\n"
            "unittest.main(module='test.test_logging', argv=['x', 'BasicConfigTest', 'LastResortTest',"
            " 'ConfigDictTest', 'ModuleLevelMiscTest', 'LoggerTest'])\n"
        )
        plain, profiled = self.run_both(script)
        self.assertEqual(plain.returncode, 0, describe(plain))
        self.assertEqual(profiled.returncode, 0, describe(profiled))


if __name__ == "__main__":
    unittest.main()
