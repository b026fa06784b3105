"""Configuration from the environment: the output-directory probe with its
messages and exit status, the IPC directory, and the exact-value switches."""
import json
import os
import subprocess
import unittest

from korvane_testing import (LAUNCHER, TempDirTestCase, base_environment, describe, library, run_korvane,
                             run_plain_python)

PRINT_ENVIRONMENT = r'''
import os
print("ipc=" + os.environ.get("__KORVANE_IPC_DIRECTORY", "<unset>"))
print("mode=" + os.environ.get("KORVANE_MODE", "<unset>"))
print("ran")
'''


def config_error(message):
    return "Korvane configuration error, exiting!\n%s\n" % message


class OutputDirectoryProbeTest(TempDirTestCase):
    def run_with_output_path(self, path, debug=False):
        return run_korvane(PRINT_ENVIRONMENT, debug=debug, env={"KORVANE_OUTPUT_PATH": str(path)})

    def test_unusable_paths_end_the_process_with_the_message(self):
        regular_file = self.tmp / "file"
        regular_file.write_text("x")
        cases = [
            ("", "Output directory not given: KORVANE_OUTPUT_PATH is set to an empty value "
                 "(unset it for no output directory)"),
            (regular_file, "Output directory %s is not a directory" % regular_file),
            (regular_file / "below", "Couldn't check if output directory %s exists" % (regular_file / "below")),
            ("/proc/korvane-test/out", "Could not create output directory /proc/korvane-test/out"),
        ]
        for path, message in cases:
            for debug in (False, True):
                with self.subTest(path=str(path), debug=debug):
                    result = self.run_with_output_path(path, debug=debug)
                    self.assertEqual(result.returncode, 1, describe(result))
                    self.assertEqual(result.stderr, config_error(message))
                    self.assertNotIn("ran", result.stdout)

    def test_missing_directory_is_created_then_removed_keeping_new_parents(self):
        target = self.tmp / "a" / "b" / "c"
        result = run_korvane(
            PRINT_ENVIRONMENT, env={"KORVANE_OUTPUT_PATH": str(target), "KORVANE_NO_REPORT": "1"}
        )
        self.assertEqual(result.returncode, 0, describe(result))
        self.assertTrue((self.tmp / "a" / "b").is_dir())
        self.assertFalse(target.exists())

    def test_existing_test_file_is_truncated_and_deleted(self):
        (self.tmp / ".test").write_text("left over")
        (self.tmp / "keep").write_text("mine")
        result = run_korvane(
            PRINT_ENVIRONMENT, env={"KORVANE_OUTPUT_PATH": str(self.tmp), "KORVANE_NO_REPORT": "1"}
        )
        self.assertEqual(result.returncode, 0, describe(result))
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), ["keep"])


class ProcessRoleTest(TempDirTestCase):
    def test_parent_exports_its_ipc_directory_and_removes_it_at_exit(self):
        script = PRINT_ENVIRONMENT + "print(os.path.isdir(os.environ['__KORVANE_IPC_DIRECTORY']))\n"
        result = run_korvane(script, env={"KORVANE_NO_REPORT": "1", "TMPDIR": str(self.tmp)})
        self.assertEqual(result.returncode, 0, describe(result))
        lines = result.stdout.splitlines()
        ipc = lines[0][len("ipc="):]
        self.assertEqual(os.path.dirname(ipc), str(self.tmp))
        self.assertEqual(lines[1:], ["mode=process", "ran", "True"])
        self.assertFalse(os.path.exists(ipc))

    def test_child_mode_neither_probes_nor_makes_a_directory(self):
        parent_dir = self.tmp / "parent-ipc"
        parent_dir.mkdir()
        temp_root = self.tmp / "tmp"
        temp_root.mkdir()
        env = {
            "__KORVANE_IPC_DIRECTORY": str(parent_dir),
            "KORVANE_OUTPUT_PATH": "/proc/korvane-test/out",
            "KORVANE_MODE": "something else",
            "TMPDIR": str(temp_root),
        }
        result = run_korvane(PRINT_ENVIRONMENT, env=env)
        self.assertEqual(result.returncode, 0, describe(result))
        self.assertEqual(result.stdout.splitlines(), ["ipc=%s" % parent_dir, "mode=process", "ran"])
        self.assertEqual(list(temp_root.iterdir()), [])

    def test_temporary_directory_is_chosen_as_pythons_tempfile_chooses(self):
        # A stale TMPDIR (a directory that is gone) costs the program nothing:
        # the channel's directory goes where tempfile.gettempdir() goes, the
        # first usable of TMPDIR, TEMP, TMP, /tmp, /var/tmp, /usr/tmp and the
        # working directory, absolute and normalised.
        script = "import os, tempfile\nprint(os.path.dirname(os.environ['__KORVANE_IPC_DIRECTORY']))\n" \
                 "print(tempfile.gettempdir())\n"
        missing = self.tmp / "missing"
        (self.tmp / "temp").mkdir()
        (self.tmp / "rel").mkdir()
        cases = [
            ({"TMPDIR": str(missing)}, "/tmp"),
            ({"TMPDIR": str(missing), "TEMP": str(self.tmp / "temp")}, str(self.tmp / "temp")),
            ({"TMPDIR": "", "TMP": "%s/./temp//" % self.tmp}, str(self.tmp / "temp")),
            ({"TMPDIR": "rel"}, str(self.tmp / "rel")),
        ]
        for env, expected in cases:
            with self.subTest(env=env):
                env = dict({"TEMP": None, "TMP": None, "KORVANE_NO_REPORT": "1"}, **env)
                result = run_korvane(script, env=env, cwd=self.tmp)
                self.assertEqual(result.returncode, 0, describe(result))
                self.assertEqual(result.stdout.splitlines(), [expected, expected], describe(result))


# Forked children inherit the IPC directory's path and the exit handlers: a
# child that finalises the interpreter (sys.exit) must leave the directory to
# its parent, which removes it when it ends, however it ends.
IPC_DIRECTORY_EXIT = r'''
import multiprocessing, os, sys
ipc = os.environ["__KORVANE_IPC_DIRECTORY"]
# The parent's channel socket is in there: the directory is removed with it.
assert os.path.exists(os.path.join(ipc, "memory.sock"))

def work():
    return sum(range(1000))

if __name__ == "__main__":
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    os.waitpid(pid, 0)
    processes = [multiprocessing.get_context("fork").Process(target=work) for _ in range(3)]
    for p in processes: p.start()
    for p in processes: p.join()
    print("kept by children", os.path.isdir(ipc), flush=True)
    ending = sys.argv[1]
    if ending == "exit":
        sys.exit(3)
    if ending == "raise":
        raise ValueError("uncaught")
    if ending == "interrupt":
        raise KeyboardInterrupt
'''

# The profiler started by the script itself, without the launcher, whose
# entry point catches every exception.
SELF_STARTED = r'''
from korvane.api import _load_module
setup = _load_module("_korvane_setup")
setup.korvane_initialize(setup.InitializationMode.ParentProcessMultipleJobs)
'''


# Ends without the interpreter's exit handlers, as the argument says.
ABRUPT_END = r'''
import os, resource, signal, sys
print(os.environ["__KORVANE_IPC_DIRECTORY"], flush=True)
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
ending = sys.argv[1]
if ending == "os._exit":
    os._exit(0)
if ending == "abort":
    os.abort()
os.kill(os.getpid(), getattr(signal, ending))
'''

# Runs beside the others until told to end, then checks that its channel
# still takes connections.
LIVE_RUN = r'''
import os, socket, sys
ipc = os.environ["__KORVANE_IPC_DIRECTORY"]
print(ipc, flush=True)
sys.stdin.readline()
with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
    s.connect(os.path.join(ipc, "memory.sock"))
print("still listening", flush=True)
'''


class IpcDirectoryRemovalTest(TempDirTestCase):
    def left_in_tmpdir(self):
        return sorted(p.name for p in self.tmp.iterdir() if p.name.startswith(".tmp"))

    def test_a_run_ended_without_exit_handlers_is_cleaned_up_by_the_next(self):
        env = {"KORVANE_NO_REPORT": "1", "TMPDIR": str(self.tmp)}
        script = self.tmp / "live.py"
        script.write_text(LIVE_RUN)
        live = subprocess.Popen([str(LAUNCHER), "run", str(script)], env=base_environment(env), text=True,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(live.kill)
        live_ipc = live.stdout.readline().strip()
        for ending, status in (("SIGTERM", -15), ("SIGKILL", -9), ("abort", -6), ("os._exit", 0)):
            with self.subTest(ending=ending):
                ended = run_korvane(ABRUPT_END, ending, env=env)
                self.assertEqual(ended.returncode, status, describe(ended))
                ended_ipc = ended.stdout.strip()
                self.assertTrue(os.path.exists(os.path.join(ended_ipc, "memory.sock")))
                following = run_korvane("pass", env=env)
                self.assertEqual(following.returncode, 0, describe(following))
                self.assertEqual(self.left_in_tmpdir(), [os.path.basename(live_ipc)])
        stdout, stderr = live.communicate("go\n", timeout=120)
        self.assertEqual(live.returncode, 0, stdout + stderr)
        self.assertIn("still listening", stdout)
        self.assertNotIn("=Korvane=", stderr)
        self.assertEqual(self.left_in_tmpdir(), [])

    def test_the_parent_removes_it_however_it_ends_and_children_never_do(self):
        cases = [("normal", 0, False), ("exit", 3, False), ("raise", 1, False), ("interrupt", -2, False),
                 ("normal", 0, True), ("raise", 1, True), ("interrupt", -2, True)]
        for ending, status, self_started in cases:
            with self.subTest(ending=ending, self_started=self_started):
                env = {"KORVANE_NO_REPORT": "1", "TMPDIR": str(self.tmp)}
                if self_started:
                    result = run_plain_python(SELF_STARTED + IPC_DIRECTORY_EXIT, ending, env=env,
                                              preload=library())
                else:
                    result = run_korvane(IPC_DIRECTORY_EXIT, ending, env=env)
                self.assertEqual(result.returncode, status, describe(result))
                self.assertIn("kept by children True", result.stdout)
                self.assertEqual(self.left_in_tmpdir(), [])

    def test_a_child_process_leaves_the_directory_it_names(self):
        parent_dir = self.tmp / "parent-ipc"
        parent_dir.mkdir()
        result = run_korvane("pass", env={"__KORVANE_IPC_DIRECTORY": str(parent_dir), "TMPDIR": str(self.tmp)})
        self.assertEqual(result.returncode, 0, describe(result))
        self.assertTrue(parent_dir.is_dir())
        self.assertEqual(self.left_in_tmpdir(), [])


# A program that sanitises its environment before it forks: all of it
# (keeping only what it sets itself, given as JSON) or only the channel's
# variable. Its child cannot report to the parent and must run as under plain
# python; the profiler's own modules there say it is no parent and has no job.
SANITISED_FORK = r"""
import json, os, sys
how, own_variables, ending = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
if how == "clear":
    os.environ.clear()
else:
    del os.environ["__KORVANE_IPC_DIRECTORY"]
os.environ.update(own_variables)
pid = os.fork()
if pid == 0:
    print("child runs", flush=True)
    api = sys.modules.get("korvane.api")
    if api is not None:
        jobs = api._load_module("_korvane_jobs")
        print("parent:", jobs.is_parent_process(), "in job:", jobs.job_status()["in_job"], flush=True)
        try:
            jobs.start_job("child job")
        except RuntimeError as error:
            print("start_job:", error, flush=True)
    if ending == "exit":
        sys.exit(7)
    os._exit(7)
print("child status", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
"""


class ForkedChildWithoutChannelTest(TempDirTestCase):
    def test_a_child_forked_after_the_environment_lost_the_channel_runs_unprofiled(self):
        regular_file = self.tmp / "file"
        regular_file.write_text("x")
        # What the program sets after sanitising, beside the private TMPDIR:
        # an output path that fails the probe, one the probe would make, or
        # (channel deleted only) the parent's, which passes it.
        a_file = {"KORVANE_OUTPUT_PATH": str(regular_file)}
        cases = {
            "cleared, output path a file": ("clear", lambda run: a_file),
            "cleared, output path to make": ("clear", lambda run: {"KORVANE_OUTPUT_PATH": str(run / "unmade/out")}),
            "channel deleted, output path a file": ("delete", lambda run: a_file),
            "channel deleted, the parent's output path": ("delete", lambda run: {}),
        }
        plain = run_plain_python(SANITISED_FORK, "delete", "{}", "exit", env={"__KORVANE_IPC_DIRECTORY": "x"})
        self.assertEqual(plain.stdout, "child runs\nchild status 7\n", describe(plain))
        for number, (name, (how, own_variables)) in enumerate(cases.items()):
            for ending in ("exit", "os._exit"):
                with self.subTest(name, ending=ending):
                    run = self.tmp / ("%d-%s" % (number, ending))
                    temp_root, report = run / "tmp", run / "report"
                    temp_root.mkdir(parents=True)
                    variables = dict(own_variables(run), TMPDIR=str(temp_root))
                    env = {"TMPDIR": str(temp_root), "KORVANE_OUTPUT_PATH": str(report)}
                    result = run_korvane(SANITISED_FORK, how, json.dumps(variables), ending, env=env)
                    self.assertEqual(result.returncode, 0, describe(result))
                    self.assertEqual(result.stdout.splitlines(), [
                        "child runs",
                        "parent: False in job: False",
                        "start_job: Can't a start a job in a child process",
                        "child status 7",
                    ], describe(result))
                    stderr = result.stderr.splitlines()
                    self.assertEqual(len(stderr), 1, describe(result))
                    self.assertTrue(stderr[0].startswith("INFO:korvane:Korvane job finished"), describe(result))
                    self.assertTrue((report / "index.html").is_file())
                    self.assertEqual(sorted(p.name for p in run.iterdir()), ["report", "tmp"])
                    self.assertEqual(list(temp_root.iterdir()), [])


class ExactValueSwitchTest(TempDirTestCase):
    def test_no_report_only_for_exactly_one(self):
        for value, report_written in (("1", False), ("true", True), (" 1", True), ("0", True)):
            with self.subTest(value=value):
                out = self.tmp / ("out-%d" % len(list(self.tmp.iterdir())))
                result = run_korvane("x = [0] * 100", env={"KORVANE_NO_REPORT": value, "KORVANE_OUTPUT_PATH": str(out)})
                self.assertEqual(result.returncode, 0, describe(result))
                self.assertEqual((out / "index.html").is_file(), report_written)

    def test_trace_only_for_exactly_one(self):
        for value, traced in (("1", True), ("true", False), ("1 ", False)):
            with self.subTest(value=value):
                result = run_korvane(
                    "x = bytearray(8 << 20)", env={"KORVANE_TRACE": value, "KORVANE_NO_REPORT": "1"}
                )
                self.assertEqual(result.returncode, 0, describe(result))
                self.assertEqual("COMMAND: " in result.stdout, traced, result.stdout[:500])


if __name__ == "__main__":
    unittest.main()
