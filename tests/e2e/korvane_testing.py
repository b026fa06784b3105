"""Shared helpers of the end-to-end tests.

Every test runs real processes: `run_korvane` runs a script under the profiler
through bin/korvane (the library preloaded into the real CPython 3.10),
`run_plain_python` runs one without it. ctest sets KORVANE_BUILD_DIR,
KORVANE_SOURCE_DIR and KORVANE_PYTHON; when run by hand they default to this
checkout, its build/ directory and scripts/find-python.
"""
import collections
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("KORVANE_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("KORVANE_BUILD_DIR", SOURCE_DIR / "build"))
PYTHON = os.environ.get("KORVANE_PYTHON") or subprocess.run(
    [str(SOURCE_DIR / "scripts" / "find-python")], check=True, capture_output=True, text=True
).stdout.strip()
LAUNCHER = SOURCE_DIR / "bin" / "korvane"
RELEASE_LIBRARY = BUILD_DIR / "_korvane.cpython-310-x86_64-linux-gnu.so"
DEBUG_LIBRARY = BUILD_DIR / "_korvane_debug.cpython-310-x86_64-linux-gnu.so"

# Variables of the environment running the tests that would change how the
# profiled process behaves; every run starts without them.
_INHERITED_SETTINGS = ("LD_PRELOAD", "PYTHONHASHSEED", "__KORVANE_IPC_DIRECTORY")


# Python source for profiled scripts that wait on their own state thread's
# trace (run them with KORVANE_TRACE=1): `follow_trace(path)` sends standard
# output, where the trace goes, to the file `path` and returns a reader whose
# `dropped(pid)` waits until the parent has dropped what the ended child `pid`
# held, after everything the child sent, and `holding(pid, size)` until an
# allocation of at least `size` bytes by `pid` has reached it. A wait that
# runs out prints "TRACE WAIT RAN OUT" to standard error.
TRACE_READER = """
import os as _os, re as _re, sys as _sys, time as _time

class _TraceReader:
    def __init__(self, path, patience):
        self.file = open(path, encoding="utf-8", errors="replace")
        self.pending = ""
        self.patience = patience

    def wait_for(self, wanted, what):
        deadline = _time.monotonic() + self.patience
        while True:
            chunk = self.file.read()
            self.pending += chunk
            *lines, self.pending = self.pending.split("\\n")
            if any(wanted(line) for line in lines):
                return
            if _time.monotonic() > deadline:
                self.patience = 0  # once late, the rest would be late too
                print("TRACE WAIT RAN OUT:", what, file=_sys.stderr, flush=True)
                return
            if not chunk:
                _time.sleep(0.005)

    def dropped(self, pid):
        line = "COMMAND: RemoveProcessCommand(RemoveProcessCommand { pid: ProcessUid(%d) })" % pid
        self.wait_for(lambda text: text == line, "drop of %d" % pid)

    def holding(self, pid, size):
        start = "COMMAND: AddAllocationCommand(AddAllocationCommand { pid: ProcessUid(%d), " % pid
        def held(text):
            found = text.startswith(start) and _re.search(r"size: (\\d+) }\\)$", text)
            return bool(found) and int(found.group(1)) >= size
        self.wait_for(held, "allocation of %d by %d" % (size, pid))

def follow_trace(path, patience=60.0):
    _os.dup2(_os.open(path, _os.O_WRONLY | _os.O_CREAT | _os.O_APPEND, 0o600), 1)
    return _TraceReader(path, patience)
"""


# Python source for profiled scripts that order themselves on the process
# channel's sockets instead of sleeping: `channel_sockets()` gives this
# process's (sockets whose own address is the channel's: the parent's
# listener and the connections it accepted, inodes of sockets connected to
# it: a child's connections), and `wait_for_channel(done, what)` polls until
# `done(bound, connected)` holds. A wait that runs out prints
# "CHANNEL WAIT RAN OUT" to standard error.
CHANNEL_WAIT = """
import os as _os, socket as _socket, sys as _sys, time as _time

_CHANNEL = _os.path.join(_os.environ["__KORVANE_IPC_DIRECTORY"], "memory.sock")

def channel_sockets():
    bound, connected = 0, set()
    for name in _os.listdir("/proc/self/fd"):
        try:
            copy = _os.dup(int(name))
        except OSError:
            continue
        try:
            s = _socket.socket(fileno=copy)
        except OSError:
            _os.close(copy)
            continue
        with s:
            if s.family != _socket.AF_UNIX:
                continue
            bound += s.getsockname() == _CHANNEL
            try:
                if s.getpeername() == _CHANNEL:
                    connected.add(_os.fstat(s.fileno()).st_ino)
            except OSError:
                pass
    return bound, connected

def wait_for_channel(done, what, patience=60.0):
    deadline = _time.monotonic() + patience
    while not done(*channel_sockets()):
        if _time.monotonic() > deadline:
            print("CHANNEL WAIT RAN OUT:", what, file=_sys.stderr, flush=True)
            return
        _time.sleep(0.01)
"""

# Python source for profiled scripts in a job: `state_thread_caught_up()`
# returns once the state thread has applied every command this thread queued
# before the call (it answers the job-status query after them).
STATE_THREAD_BARRIER = """
def state_thread_caught_up():
    from korvane.api import _load_module
    _load_module("_korvane_jobs").job_status()
"""

# Python source for API-mode scripts that check the program goes on beside
# a finished job's end: `resident_mib()`; `churn_once()` allocates and drops a
# 70 KB and a 300 KB block (each free reported); `next_job_status(jobs, seen)`
# starts a second job holding 20 MiB and puts into `seen` how long its
# job_status() took ("status_seconds") and the peak it answered ("peak_kb").
PROGRAM_GOES_ON = """
def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024

def churn_once():
    a = bytearray(70000)
    b = bytearray(300000)
    del a, b

def next_job_status(jobs, seen):
    import time
    jobs.start_job("second")
    held = bytearray(20 << 20)
    started = time.monotonic()
    status = jobs.job_status()
    seen["status_seconds"] = time.monotonic() - started
    seen["peak_kb"] = status["peak_memory_kb"]
"""

# Python source for scripts run in a job under the debug library:
# `sampled(pids, count)` returns once the job's sampler has taken at least
# `count` more samples of each process in `pids` (default: this one) than
# when it was called. A wait that runs out fails the script.
JOB_SAMPLED = """
def sampled(pids=None, count=3):
    import ctypes, os, time
    samples_of = ctypes.CDLL(None).korvane_debug_job_samples_of
    samples_of.argtypes, samples_of.restype = [ctypes.c_longlong], ctypes.c_longlong
    pids = list(pids or [os.getpid()])
    wanted = [samples_of(pid) + count for pid in pids]
    deadline = time.monotonic() + 60
    while any(samples_of(pid) < goal for pid, goal in zip(pids, wanted)):
        assert time.monotonic() < deadline, [samples_of(pid) for pid in pids]
        time.sleep(0.01)
"""


def library(debug=False):
    return DEBUG_LIBRARY if debug else RELEASE_LIBRARY


def base_environment(env=None):
    """The test process's environment without any KORVANE_* setting, with
    KORVANE_BUILD_DIR kept and `env` applied on top (None values remove)."""
    result = {
        k: v for k, v in os.environ.items() if not k.startswith("KORVANE_") and k not in _INHERITED_SETTINGS
    }
    result["KORVANE_BUILD_DIR"] = str(BUILD_DIR)
    result["KORVANE_PYTHON"] = PYTHON
    result["PYTHONDONTWRITEBYTECODE"] = "1"
    for key, value in (env or {}).items():
        if value is None:
            result.pop(key, None)
        else:
            result[key] = value
    return result


def _script_path(script, directory):
    """A path to the script: itself if it names an existing file, else the
    text written to a new file in `directory`."""
    if isinstance(script, pathlib.Path) or ("\n" not in script and os.path.isfile(script)):
        return str(script)
    handle, path = tempfile.mkstemp(suffix=".py", prefix="script_", dir=directory)
    with os.fdopen(handle, "w", encoding="utf-8") as out:
        out.write(script)
    return path


def _run(command, env, timeout, cwd, preexec_fn=None):
    return subprocess.run(
        command, env=env, cwd=cwd, capture_output=True, text=True, errors="replace", timeout=timeout,
        preexec_fn=preexec_fn
    )


def run_korvane(script, *args, api=False, debug=False, env=None, timeout=120, cwd=None, preexec_fn=None):
    """Runs `script` (a path or the script's text) under `bin/korvane run` and
    returns the subprocess.CompletedProcess (stdout and stderr as text).
    `preexec_fn` runs in the new process before the launcher (to set limits)."""
    with tempfile.TemporaryDirectory(prefix="korvane-script-") as directory:
        command = [str(LAUNCHER), "run"]
        if api:
            command.append("--api")
        if debug:
            command.append("--debug")
        command.append(_script_path(script, directory))
        command.extend(str(a) for a in args)
        return _run(command, base_environment(env), timeout, cwd, preexec_fn)


def run_plain_python(script, *args, env=None, timeout=120, cwd=None, preload=None, preexec_fn=None):
    """Runs `script` (a path or text) with the real interpreter and no
    profiler; `preload` (a library path) sets LD_PRELOAD alone, without the
    launcher. python/ is on PYTHONPATH so the stand-in package imports."""
    with tempfile.TemporaryDirectory(prefix="korvane-script-") as directory:
        environment = base_environment(env)
        environment["PYTHONPATH"] = str(SOURCE_DIR / "python")
        if preload is not None:
            environment["LD_PRELOAD"] = str(preload)
        command = [PYTHON, _script_path(script, directory)] + [str(a) for a in args]
        return _run(command, environment, timeout, cwd, preexec_fn)


def describe(result):
    """Text for assertion messages: exit status and both outputs."""
    return "exit status %s\n--- stdout\n%s\n--- stderr\n%s" % (result.returncode, result.stdout, result.stderr)


class TempDirTestCase(unittest.TestCase):
    """Gives each test a fresh temporary directory `self.tmp` (a Path),
    removed afterwards."""

    def setUp(self):
        super().setUp()
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="korvane-test-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)


MiB = 1024 * 1024

# One line of a folded-stack file (peak-memory.prof, performance.prof): the
# frame texts outermost first, and the line's weight (bytes or samples).
FoldedStack = collections.namedtuple("FoldedStack", "frames weight")


def read_folded(path):
    """The lines of the folded-stack file `path` as FoldedStacks. A line is
    the frames joined by ';', a space, then the weight."""
    stacks = []
    for line in pathlib.Path(path).read_text(encoding="utf-8").splitlines():
        stack, _, weight = line.rpartition(" ")
        stacks.append(FoldedStack(stack.split(";"), int(weight)))
    return stacks


def function_of(frame):
    """The function a frame's text names in its closing parentheses
    ("file.py:3 (name)"), or None."""
    found = re.search(r"\((\S+)\)$", frame)
    return found.group(1) if found else None


def peak_by_function(out, anywhere=False, unit=1):
    """{function: bytes held at the peak / unit} from the report directory
    `out`'s peak-memory.prof: by the innermost frame's function, or with
    `anywhere` under every function on the callstack (once per callstack)."""
    totals = {}
    for stack in read_folded(pathlib.Path(out) / "peak-memory.prof"):
        frames = stack.frames if anywhere else stack.frames[-1:]
        for function in {function_of(frame) for frame in frames} - {None}:
            totals[function] = totals.get(function, 0) + stack.weight / unit
    return totals


# f holds 200 MiB and g 300 MiB at the peak; then f's block goes and h takes
# 100 MiB, which stays below the peak.
PEAK_SCRIPT = """
MiB = 1024 * 1024
def f():
    return bytearray(200 * MiB)
def g():
    return bytearray(300 * MiB)
def h():
    return bytearray(100 * MiB)
a = f()
b = g()
del a
c = h()
"""


def assert_peak_holds_f_and_g(test, by_function, delta):
    """Checks PEAK_SCRIPT's peak ({function: MiB}): f and g as they were at
    the peak, nothing of h."""
    test.assertAlmostEqual(by_function.get("f", 0), 200, delta=delta, msg=by_function)
    test.assertAlmostEqual(by_function.get("g", 0), 300, delta=delta, msg=by_function)
    test.assertNotIn("h", by_function)


def require_build():
    """Fails early, with a clear message, when the deliverables are missing."""
    for path in (RELEASE_LIBRARY, DEBUG_LIBRARY):
        if not path.is_file():
            sys.exit("missing %s: build first (cmake --build %s)" % (path, BUILD_DIR))
