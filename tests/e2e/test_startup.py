"""Start-up through the preloaded library: the extension modules, the
InitializationMode class, korvane_initialize and the launcher."""
import json
import shutil
import subprocess
import unittest

from korvane_testing import (
    DEBUG_LIBRARY,
    RELEASE_LIBRARY,
    TempDirTestCase,
    base_environment,
    describe,
    run_korvane,
    run_plain_python,
)

# Runs before korvane_initialize: loads the module itself, probes the class
# and the argument checks, then starts up in API mode.
MODE_PROBE = r'''
import json, sys
from korvane.api import _load_module
setup = _load_module("_korvane_setup")
M = setup.InitializationMode
out = {}
def attempt(name, f):
    try:
        out[name] = f()
    except BaseException as e:
        out[name] = "%s: %s" % (type(e).__name__, e)
attempt("repr_child", lambda: repr(M.ChildProcessPostFork))
attempt("repr_single", lambda: repr(M.ParentProcessSingleJob))
attempt("ints", lambda: [int(M.ParentProcessSingleJob), int(M.ParentProcessMultipleJobs), int(M.ChildProcessPostFork)])
attempt("eq_0", lambda: M.ParentProcessSingleJob == 0)
attempt("eq_false", lambda: M.ParentProcessSingleJob == False)
attempt("eq_true_multi", lambda: M.ParentProcessMultipleJobs == True)
attempt("eq_float", lambda: M.ParentProcessSingleJob == 0.0)
attempt("ne_float", lambda: M.ParentProcessSingleJob != 0.0)
attempt("eq_str", lambda: M.ParentProcessSingleJob == "0")
attempt("eq_self", lambda: M.ChildProcessPostFork == M.ChildProcessPostFork)
attempt("eq_members", lambda: M.ParentProcessSingleJob == M.ChildProcessPostFork)
attempt("ne_members", lambda: M.ParentProcessSingleJob != M.ChildProcessPostFork)
attempt("eq_huge", lambda: M.ParentProcessSingleJob == 2**80)
attempt("lt", lambda: M.ParentProcessSingleJob < M.ChildProcessPostFork)
attempt("lt_int", lambda: M.ParentProcessSingleJob < 1)
attempt("hash", lambda: hash(M.ParentProcessSingleJob))
attempt("call", lambda: M())
attempt("subclass", lambda: type("Sub", (M,), {}))
attempt("module", lambda: M.__module__)
attempt("name", lambda: M.__name__)
attempt("doc", lambda: M.__doc__)
attempt("module_doc", lambda: setup.__doc__)
attempt("names", lambda: [n for n in dir(setup) if not n.startswith("__")])
attempt("signature", lambda: setup.korvane_initialize.__text_signature__)
attempt("init_doc", lambda: setup.korvane_initialize.__doc__)
attempt("init_int", lambda: setup.korvane_initialize(0))
attempt("init_none", lambda: setup.korvane_initialize(None))
attempt("init_missing", lambda: setup.korvane_initialize())
attempt("init_two", lambda: setup.korvane_initialize(M.ParentProcessMultipleJobs, 1))
attempt("init_other_keyword", lambda: setup.korvane_initialize(moda=M.ParentProcessMultipleJobs))
attempt("init", lambda: setup.korvane_initialize(mode=M.ParentProcessMultipleJobs))
print(json.dumps(out))
'''


class InitializationModeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        result = run_plain_python(MODE_PROBE, preload=RELEASE_LIBRARY)
        assert result.returncode == 0, describe(result)
        cls.out = json.loads(result.stdout.splitlines()[-1])

    def test_repr_and_int(self):
        self.assertEqual(self.out["repr_child"], "InitializationMode.ChildProcessPostFork")
        self.assertEqual(self.out["repr_single"], "InitializationMode.ParentProcessSingleJob")
        self.assertEqual(self.out["ints"], [0, 1, 2])

    def test_equality_takes_integers_then_members(self):
        cases = {
            "eq_0": True,
            "eq_false": True,
            "eq_true_multi": True,
            "eq_float": False,  # a float has no __index__: identity decides
            "ne_float": True,
            "eq_str": False,
            "eq_self": True,
            "eq_members": False,
            "ne_members": True,
            "eq_huge": False,
        }
        for name, expected in cases.items():
            with self.subTest(name):
                self.assertIs(self.out[name], expected)

    def test_ordering_hashing_and_creation_raise_type_error(self):
        for name in ("lt", "lt_int", "hash", "call", "subclass"):
            with self.subTest(name):
                self.assertTrue(str(self.out[name]).startswith("TypeError: "), self.out[name])

    def test_class_and_module_shape(self):
        self.assertEqual(self.out["module"], "_korvane_setup")
        self.assertEqual(self.out["name"], "InitializationMode")
        self.assertEqual(self.out["doc"], "How we're initializing Korvane.")
        self.assertEqual(self.out["module_doc"], "")
        self.assertEqual(self.out["names"], ["InitializationMode", "end_script", "korvane_initialize", "run_script"])
        self.assertEqual(self.out["signature"], "(mode)")
        self.assertEqual(
            self.out["init_doc"],
            "Minimal initialization, just enough that we can get some logging going in\n"
            "case things go wrong, and to do some other initialization. Call from Python\n"
            "on startup.",
        )

    def test_wrong_arguments_raise_type_error_naming_mode(self):
        for name in ("init_int", "init_none", "init_missing"):
            with self.subTest(name):
                self.assertTrue(self.out[name].startswith("TypeError: "), self.out[name])
                self.assertIn("'mode'", self.out[name])
        self.assertTrue(self.out["init_two"].startswith("TypeError: "), self.out["init_two"])
        self.assertIn("'moda'", self.out["init_other_keyword"])

    def test_mode_by_keyword_is_accepted_after_rejected_calls(self):
        self.assertIsNone(self.out["init"])


class StartupTest(TempDirTestCase):
    def test_second_initialize_raises_the_panic_exception(self):
        script = r'''
from korvane.api import _load_module
setup = _load_module("_korvane_setup")
try:
    try:
        setup.korvane_initialize(setup.InitializationMode.ParentProcessMultipleJobs)
    except Exception as e:
        print("caught as Exception", e)
except BaseException as e:
    print("panic:", type(e).__name__, type(e).__bases__[0].__name__, e)
print("still running")
'''
        for debug, message in ((False, "attempted to set a logger"), (True, "assertion failed")):
            with self.subTest(debug=debug):
                result = run_korvane(script, api=True, debug=debug)
                self.assertEqual(result.returncode, 0, describe(result))
                self.assertIn("panic: PanicException BaseException " + message, result.stdout)
                self.assertIn("still running", result.stdout)

    def test_each_module_is_created_once(self):
        script = r'''
import importlib.machinery, importlib.util, os
from korvane.api import _load_module, library_path
for name in ("_korvane_setup", "_korvane_fork", "_korvane_child_ipc", "_korvane_jobs"):
    first = _load_module(name)
    assert _load_module(name) is first
    loader = importlib.machinery.ExtensionFileLoader(name, library_path())
    spec = importlib.util.spec_from_file_location(name, library_path(), loader=loader)
    try:
        loader.exec_module(importlib.util.module_from_spec(spec))
        print(name, "created twice")
    except ImportError as e:
        print(name, "ImportError")
'''
        result = run_korvane(script)
        self.assertEqual(result.returncode, 0, describe(result))
        for name in ("_korvane_setup", "_korvane_fork", "_korvane_child_ipc", "_korvane_jobs"):
            self.assertIn(name + " ImportError", result.stdout)

    def test_other_modules_functions(self):
        script = r'''
from korvane.api import _load_module
fork = _load_module("_korvane_fork")
ipc = _load_module("_korvane_child_ipc")
print(repr(fork.__doc__), fork.before_fork_without_execve.__text_signature__)
print(fork.before_fork_without_execve.__doc__)
print(fork.before_fork_without_execve())
print(repr(ipc.__doc__), ipc.clear_child_ipc_queue.__text_signature__)
'''
        result = run_korvane(script)
        self.assertEqual(result.returncode, 0, describe(result))
        self.assertEqual(
            result.stdout.splitlines(),
            [
                "'Define a new Python module.' ()",
                "Prepare for fork()-without-execve().",
                "None",
                "'Define a new Python module.' ()",
            ],
        )

    def test_preload_variables_removed_from_environment(self):
        script = r'''
import os, subprocess
print("in os.environ:", "LD_PRELOAD" in os.environ, "DYLD_INSERT_LIBRARIES" in os.environ)
print(subprocess.run(["env"], capture_output=True, text=True).stdout)
'''
        result = run_korvane(script, env={"DYLD_INSERT_LIBRARIES": "/nonexistent.dylib"})
        self.assertEqual(result.returncode, 0, describe(result))
        self.assertIn("in os.environ: False False", result.stdout)
        self.assertNotIn("LD_PRELOAD=", result.stdout)
        self.assertNotIn("DYLD_INSERT_LIBRARIES=", result.stdout)
        self.assertIn("KORVANE_MODE=process", result.stdout)

    def test_users_preloads_stay_in_the_script_and_its_children(self):
        # Two libraries of the user's with a constructor that logs the pid
        # of each process that loads them.
        source = self.tmp / "user_preload.c"
        source.write_text(USER_PRELOAD_SOURCE)
        first, second = self.tmp / "libmine.so", self.tmp / "libmine2.so"
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(first), str(source)], check=True)
        shutil.copy(first, second)
        user_preloads = "%s:%s" % (first, second)
        runs = {}
        for name, run in (("plain", run_plain_python), ("profiled", run_korvane)):
            log = self.tmp / (name + ".log")
            env = {"LD_PRELOAD": user_preloads, "USER_PRELOAD_LOG": str(log), "KORVANE_NO_REPORT": "1"}
            result = run(USER_PRELOAD_SCRIPT, env=env)
            self.assertEqual(result.returncode, 0, describe(result))
            runs[name] = json.loads(result.stdout)
            runs[name]["constructor ran in"] = sorted(set(log.read_text().split()))
        plain, profiled = runs["plain"], runs["profiled"]
        for process in ("script", "python child", "forked child", "other program"):
            with self.subTest(process):
                executed = process != "forked child"
                self.assertEqual(str(plain[process]["pid"]) in plain["constructor ran in"], executed)
                self.assertEqual(str(profiled[process]["pid"]) in profiled["constructor ran in"], executed)
                self.assertEqual(plain[process]["preload"], user_preloads)
                self.assertEqual(plain[process]["loaded"], [True, True, False])
                self.assertEqual(profiled[process]["preload"], user_preloads)
                self.assertEqual(profiled[process]["loaded"], [True, True, process != "other program"])
        # What the profiled Python processes were executed with: ours first.
        for process in ("script", "python child"):
            with self.subTest(process):
                self.assertEqual(plain[process]["preload at exec"], user_preloads)
                self.assertEqual(profiled[process]["preload at exec"], "%s %s" % (RELEASE_LIBRARY, user_preloads))

    def test_non_python_program_starts_with_either_library_preloaded(self):
        for library in (RELEASE_LIBRARY, DEBUG_LIBRARY):
            with self.subTest(library=library.name):
                env = base_environment({"LD_PRELOAD": str(library)})
                result = subprocess.run(["/bin/true"], env=env, capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_api_mode_with_ipc_directory_starts_the_child_side(self):
        script = r'''
from korvane.api import _load_module
jobs = _load_module("_korvane_jobs")
print(jobs.is_parent_process(), jobs.job_status()["in_job"])
'''
        result = run_korvane(script, api=True, env={"__KORVANE_IPC_DIRECTORY": str(self.tmp)})
        self.assertEqual(result.returncode, 0, describe(result))
        self.assertEqual(result.stdout.split(), ["False", "False"])
        self.assertEqual(list(self.tmp.iterdir()), [])


USER_PRELOAD_SOURCE = r'''
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void log_pid(void) {
  const char* path = getenv("USER_PRELOAD_LOG");
  FILE* log = path ? fopen(path, "a") : NULL;
  if (log == NULL) return;
  fprintf(log, "%d\n", (int)getpid());
  fclose(log);
}
'''

# For itself, a Python child, a forked child and another program: its pid,
# LD_PRELOAD now, whether libmine.so, libmine2.so and the profiler are
# loaded, and LD_PRELOAD as the process was executed.
USER_PRELOAD_SCRIPT = r'''
import json, os, subprocess, sys

def loaded(maps):
    names = {line.split()[-1].rsplit("/", 1)[-1] for line in maps.splitlines() if "/" in line}
    return ["libmine.so" in names, "libmine2.so" in names, any(n.startswith("_korvane") for n in names)]

def seen():
    with open("/proc/self/maps") as maps, open("/proc/self/environ", "rb") as environ:
        variables = dict(e.split(b"=", 1) for e in environ.read().split(b"\0") if b"=" in e)
        return {"pid": os.getpid(), "preload": os.environ.get("LD_PRELOAD"), "loaded": loaded(maps.read()),
                "preload at exec": variables.get(b"LD_PRELOAD", b"").decode()}

if sys.argv[1:] == ["child"]:
    print(json.dumps(seen()))
    sys.exit()
out = {"script": seen()}
child = subprocess.run([sys.executable, __file__, "child"], capture_output=True, text=True, check=True)
out["python child"] = json.loads(child.stdout)
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.write(write_end, json.dumps(seen()).encode())
    os._exit(0)
os.waitpid(pid, 0)
os.close(write_end)
out["forked child"] = json.loads(os.read(read_end, 65536))
other = subprocess.run(["/bin/sh", "-c", 'echo $$; echo "$LD_PRELOAD"; exec cat /proc/self/maps'],
                       capture_output=True, text=True, check=True).stdout.split("\n", 2)
out["other program"] = {"pid": int(other[0]), "preload": other[1], "loaded": loaded(other[2])}
print(json.dumps(out))
'''

FORK_SCRIPT = r'''
import os, subprocess, sys
from korvane.api import _load_module
jobs = _load_module("_korvane_jobs")
if len(sys.argv) > 1:
    del os.environ["__KORVANE_IPC_DIRECTORY"]

def report(name):
    blocks = [bytearray(1 << 20) for _ in range(8)]
    print(name, jobs.is_parent_process(), jobs.job_status()["in_job"], flush=True)

report("parent")
pid = os.fork()
if pid == 0:
    report("child")
    grandchild = os.fork()
    if grandchild == 0:
        report("grandchild")
        os._exit(0)
    os._exit(os.waitstatus_to_exitcode(os.waitpid(grandchild, 0)[1]))
print("child exit", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
print(subprocess.run([sys.executable, "-c", "print('subprocess ran')"], capture_output=True, text=True).stdout.strip())
'''


class ForkTest(TempDirTestCase):
    def test_python_fork_restarts_the_profiler_in_child_mode(self):
        for debug in (False, True):
            with self.subTest(debug=debug):
                result = run_korvane(FORK_SCRIPT, debug=debug, env={"KORVANE_NO_REPORT": "1"})
                self.assertEqual(result.returncode, 0, describe(result))
                self.assertEqual(
                    result.stdout.splitlines(),
                    ["parent True True", "child False False", "grandchild False False", "child exit 0",
                     "subprocess ran"],
                )
                self.assertNotIn("Error reinitializing", result.stderr)

    def test_child_without_ipc_directory_runs_unprofiled_and_silent(self):
        for debug in (False, True):
            with self.subTest(debug=debug):
                result = run_korvane(FORK_SCRIPT, "drop-ipc-directory", debug=debug, env={"KORVANE_NO_REPORT": "1"})
                self.assertEqual(result.returncode, 0, describe(result))
                self.assertEqual(
                    result.stdout.splitlines(),
                    ["parent True True", "child False False", "grandchild False False", "child exit 0",
                     "subprocess ran"],
                )
                self.assertEqual(result.stderr, "")


# A child made by fork() from C code keeps running the script: it reports
# what the jobs module tells it through a pipe, then leaves through the
# interpreter's normal exit (the parent's exit hooks run there too).
NATIVE_FORK_SCRIPT = r'''
import ctypes, os
from korvane.api import _load_module
jobs = _load_module("_korvane_jobs")
read_end, write_end = os.pipe()
pid = ctypes.CDLL(None, use_errno=True).fork()
if pid == 0:
    os.close(read_end)
    try:
        jobs.start_job("from the child")
        started = "started"
    except RuntimeError as error:
        started = "refused"
    seen = [jobs.is_parent_process(), jobs.job_status()["in_job"], started]
    os.write(write_end, repr(seen).encode())
    raise SystemExit
os.close(write_end)
print("child", os.read(read_end, 4096).decode(), os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
print("parent", jobs.is_parent_process(), jobs.job_status()["in_job"])
'''


class NativeForkTest(TempDirTestCase):
    def test_a_child_forked_from_c_is_no_parent_and_starts_no_job(self):
        for api in (False, True):
            with self.subTest(api=api):
                result = run_korvane(NATIVE_FORK_SCRIPT, api=api, env={"KORVANE_OUTPUT_PATH": str(self.tmp / "out")},
                                     timeout=300)
                self.assertEqual(result.returncode, 0, describe(result))
                self.assertEqual(result.stdout.splitlines(),
                                 ["child [False, False, 'refused'] 0", "parent True %s" % (not api)])
                # Only the parent's job, in process mode, writes a result line.
                self.assertEqual(result.stderr.count("Korvane job finished"), 0 if api else 1, describe(result))


class LauncherTest(TempDirTestCase):
    def test_exit_status_passes_through(self):
        cases = [
            ("pass", 0, None),
            ("raise SystemExit(3)", 3, None),
            ("import sys; sys.exit(0)", 0, None),
            ("import sys; sys.exit('bad input')", 1, "bad input"),
            ("raise ValueError('broken')", 1, "ValueError: broken"),
        ]
        for code, status, stderr_text in cases:
            with self.subTest(code=code):
                result = run_korvane(code, env={"KORVANE_NO_REPORT": "1"})
                self.assertEqual(result.returncode, status, describe(result))
                if stderr_text:
                    self.assertIn(stderr_text, result.stderr)

    def test_script_runs_as_main_with_its_arguments_called_by_the_entry_function(self):
        script = self.tmp / "job.py"
        script.write_text(
            "import sys\n"
            "def stack():\n"
            "    f, names = sys._getframe(), []\n"
            "    while f:\n"
            "        names.append(f.f_code.co_name)\n"
            "        f = f.f_back\n"
            "    return names\n"
            "if __name__ == '__main__':\n"
            "    print(sys.argv)\n"
            "    names = stack()\n"
            "    print(names[names.index('<module>') + 1])\n"
        )
        result = run_korvane(script, "a b", "--debug", api=True, debug=True)
        self.assertEqual(result.returncode, 0, describe(result))
        # The script's module code is called by the entry function itself.
        self.assertEqual(
            result.stdout.splitlines(), [str([str(script), "a b", "--debug"]), "__magic_korvane_profile"]
        )


if __name__ == "__main__":
    unittest.main()
