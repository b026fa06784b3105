"""What every benchmark shares: where the build and the interpreter are, the
commands that run a script plainly and under the profiler, the check that
the profiled side really profiles, the loop that runs the sides in turn, and
the lines that compare a figure with its target.

The profiled commands come from `bin/korvane` itself, never written out a
second time here: `Launch.profiled` runs the launcher, and
`Launch.profiled_interpreter` gives the very command the launcher execs
(for valgrind, which must see the interpreter, not a shell script), learnt
by letting the launcher exec a stand-in interpreter that records it.
"""
import functools
import json
import os
import pathlib
import resource
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
LAUNCHER = ROOT / "bin" / "korvane"
LIBRARY_NAME = "_korvane.cpython-310-x86_64-linux-gnu.so"

# Run by every side before a benchmark measures it: whether the library is
# mapped and the profiler started in this process.
PROBE = (
    "import sys\n"
    "with open('/proc/self/maps') as maps:\n"
    "    mapped = any('/_korvane' in line for line in maps)\n"
    "print('PROBE mapped=%d started=%d' % (mapped, '_korvane_setup' in sys.modules))\n"
)

# The stand-in interpreter the launcher execs in `profiled_interpreter`.
RECORDER = (
    "#!%s -I\n"
    "import json, os, sys\n"
    "with open(os.environ['BENCH_LAUNCH_RECORD'], 'w') as record:\n"
    "    json.dump({'argv': sys.argv[1:], 'env': dict(os.environ)}, record)\n"
)
SCRIPT_PLACEHOLDER = "BENCH-SCRIPT"
# Variables the shell keeps up to date by itself, not exports of the launcher.
SHELL_VARIABLES = ("_", "PWD", "OLDPWD", "SHLVL", "BENCH_LAUNCH_RECORD", "KORVANE_PYTHON")


def fail(message):
    raise SystemExit("benchmark failed: %s" % message)


@functools.lru_cache(maxsize=None)
def find_python():
    """The real CPython 3.10 binary, as the launcher finds it."""
    return subprocess.run([str(ROOT / "scripts" / "find-python")], check=True, capture_output=True,
                          text=True).stdout.strip()


def build_dir(value=None):
    """The build whose libraries are measured: `value`, $KORVANE_BUILD_DIR or build/."""
    path = pathlib.Path(value or os.environ.get("KORVANE_BUILD_DIR") or ROOT / "build").resolve()
    if not (path / LIBRARY_NAME).is_file():
        fail("%s has no %s: build first (scripts/test)" % (path, LIBRARY_NAME))
    return path


def clean_environment(build, work=None, **extra):
    """The caller's environment without anything of the profiler's, set up to
    use `build`'s libraries; `work` holds the bytecode caches (as an installed
    package has them, outside the source tree)."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("KORVANE_")
           and k not in ("LD_PRELOAD", "PYTHONDONTWRITEBYTECODE", "__KORVANE_IPC_DIRECTORY", "BENCH_LAUNCH_RECORD")}
    env["KORVANE_BUILD_DIR"] = str(build)
    # Else the launcher looks the interpreter up on every run, which is not
    # the profiler's cost.
    env["KORVANE_PYTHON"] = find_python()
    if work is not None:
        env["PYTHONPYCACHEPREFIX"] = str(pathlib.Path(work) / "pycache")
    env.update({k: str(v) for k, v in extra.items()})
    return env


class Side:
    """One way to run a script: a command to put before it, the environment,
    and whether the profiler must be running in it."""

    def __init__(self, name, prefix, env, profiled):
        self.name, self.prefix, self.env, self.profiled = name, list(prefix), env, profiled
        self._checked = False

    def command(self, script, *args):
        return self.prefix + [str(script)] + [str(a) for a in args]

    def run(self, script, *args, timeout=900, cwd=None):
        """The completed run; a failed run ends the benchmark with its output."""
        command = self.command(script, *args)
        done = subprocess.run(command, env=self.env, cwd=cwd, capture_output=True, text=True, timeout=timeout)
        if done.returncode != 0:
            fail("status %d: %s\n%s\n%s" % (done.returncode, " ".join(command), done.stdout[-3000:],
                                             done.stderr[-3000:]))
        return done

    def check(self):
        """Fails unless the library is loaded and started exactly on the
        profiled side (once per side)."""
        if self._checked:
            return self
        with tempfile.TemporaryDirectory(prefix="korvane-bench-probe-") as directory:
            probe = pathlib.Path(directory) / "probe.py"
            probe.write_text(PROBE)
            out = self.run(probe).stdout
        expected = "PROBE mapped=%d started=%d" % (self.profiled, self.profiled)
        if expected not in out.splitlines():
            fail("side %r: expected %r, the probe printed:\n%s" % (self.name, expected, out))
        self._checked = True
        return self

    def with_env(self, name=None, **extra):
        """The same side with more environment variables."""
        env = dict(self.env)
        env.update({k: str(v) for k, v in extra.items()})
        return Side(name or self.name, self.prefix, env, self.profiled)


class Launch:
    """Makes the sides of one benchmark: `build`'s libraries, caches under
    `work`, runs pinned to `cpus` (a taskset list) when given, and another
    checkout's launcher when `launcher` is given."""

    def __init__(self, build=None, work=None, cpus=None, launcher=None):
        self.build = build_dir(build)
        self.work = pathlib.Path(work) if work is not None else None
        self.pin = ["taskset", "-c", cpus] if cpus else []
        self.launcher = pathlib.Path(launcher or LAUNCHER)
        self.python = find_python()

    @classmethod
    def from_options(cls, options, work=None):
        """The Launch that `add_options`' command-line options ask for."""
        return cls(options.build_dir, work, getattr(options, "cpus", None), getattr(options, "launcher", None))

    def environment(self, **extra):
        return clean_environment(self.build, self.work, **extra)

    def plain(self, *python_args, name="plain", **env):
        """Plain python3.10 (with `python_args`, such as -X tracemalloc)."""
        return Side(name, self.pin + [self.python, *python_args], self.environment(**env), False)

    def profiled(self, api=False, debug=False, name="korvane", **env):
        """`bin/korvane run` (`--api`, `--debug`); KORVANE_* settings as keywords."""
        options = (["--api"] if api else []) + (["--debug"] if debug else [])
        return Side(name, self.pin + [str(self.launcher), "run", *options], self.environment(**env), True)

    def profiled_interpreter(self, api=False, debug=False, name="korvane", **env):
        """The interpreter command that `bin/korvane run` execs, as
        `env VARIABLE=VALUE... PYTHON ARGS...` (the launcher's own exports
        after `env`, so that a tool put before PYTHON does not get them)."""
        side = self.profiled(api=api, debug=debug, name=name, **env)
        exported, argv = self._launched(side)
        variables = ["%s=%s" % (k, v) for k, v in sorted(exported.items())]
        return Side(name, self.pin + ["env", *variables, self.python, *argv], side.env, True)

    def _launched(self, side):
        """(variables the launcher set or changed, interpreter arguments before
        the script) for `side`, recorded by a stand-in interpreter."""
        with tempfile.TemporaryDirectory(prefix="korvane-bench-launch-") as directory:
            directory = pathlib.Path(directory)
            recorder, record = directory / "python", directory / "record.json"
            recorder.write_text(RECORDER % self.python)
            recorder.chmod(0o755)
            env = dict(side.env, KORVANE_PYTHON=str(recorder), BENCH_LAUNCH_RECORD=str(record))
            launcher_only = [a for a in side.prefix if a not in self.pin]
            done = subprocess.run(launcher_only + [SCRIPT_PLACEHOLDER], env=env, capture_output=True, text=True,
                                  timeout=60)
            if done.returncode != 0 or not record.is_file():
                fail("the launcher did not exec the interpreter: %s\n%s" % (" ".join(launcher_only), done.stderr))
            recorded = json.loads(record.read_text())
        argv = recorded["argv"]
        if argv[-1:] != [SCRIPT_PLACEHOLDER]:
            fail("the launcher's interpreter arguments do not end with the script: %r" % argv)
        exported = {k: v for k, v in recorded["env"].items()
                    if env.get(k) != v and k not in SHELL_VARIABLES}
        return exported, argv[:-1]


def add_options(parser, rounds, cpus=False, launcher=False):
    """The options every benchmark that takes them spells the same way:
    --rounds (--repeat too), --build-dir, and --cpus and --launcher where
    offered; `Launch.from_options` turns them into a Launch."""
    parser.add_argument("--rounds", "--repeat", type=int, default=rounds, dest="rounds",
                        help="rounds of runs in turn (default %d)" % rounds)
    parser.add_argument("--build-dir", help="the build whose libraries are measured (default build/)")
    if cpus:
        parser.add_argument("--cpus", help="pin every run to these CPUs (a taskset list, e.g. 1,3)")
    if launcher:
        parser.add_argument("--launcher", help="another checkout's bin/korvane (with its python/ and --build-dir)")
    return parser


def in_turn(sides, rounds, run_one, warm_up=None):
    """Runs `run_one(side)` for each side in turn, `rounds` times over (runs
    next to each other share the machine's momentary speed): {name: [results]}.
    Every side is checked first, then given to `warm_up` once when one is
    given (to fill the bytecode caches; nothing of it is kept)."""
    for side in sides:
        side.check()
    if warm_up is not None:
        for side in sides:
            warm_up(side)
    results = {side.name: [] for side in sides}
    for _ in range(rounds):
        for side in sides:
            results[side.name].append(run_one(side))
    return results


def paired_ratio(values, baseline):
    """Median of the per-round ratios."""
    return statistics.median(v / b for v, b in zip(values, baseline))


def best_ratio(values, baseline):
    """Best of one side over the best of the other."""
    return min(values) / min(baseline)


def timed(side, script, *args, timeout=900):
    """(wall seconds, CPU seconds of the process and its children, completed run)."""
    def children_cpu():
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        return usage.ru_utime + usage.ru_stime

    cpu_before, start = children_cpu(), time.perf_counter()
    done = side.run(script, *args, timeout=timeout)
    return time.perf_counter() - start, children_cpu() - cpu_before, done


def figures(stdout, tag="RESULT"):
    """{KEY: float} from the last line `TAG KEY=VALUE ...` a workload printed."""
    lines = [l for l in stdout.splitlines() if l.startswith(tag + " ")]
    if not lines:
        fail("the workload printed no %s line:\n%s" % (tag, stdout[-2000:]))
    return {k: float(v) for k, v in (item.split("=", 1) for item in lines[-1].split()[1:])}


class Target:
    """A figure and the most it may be; `unchecked` says why a figure could
    not be held to its target this time (it then counts as neither met nor
    missed)."""

    def __init__(self, name, value, limit, unit="", digits=3, unchecked=None):
        self.name, self.value, self.limit, self.unit, self.digits = name, value, limit, unit, digits
        self.unchecked = unchecked

    @property
    def met(self):
        return self.unchecked is not None or self.value <= self.limit

    def __str__(self):
        line = "%s: %.*f%s (target <= %g%s)" % (self.name, self.digits, self.value, self.unit, self.limit, self.unit)
        if self.unchecked:
            return line + "  NOT CHECKED: " + self.unchecked
        return line + ("" if self.met else "  MISSED")


def all_met(targets):
    """Prints each target's line; True when every one is met."""
    for target in targets:
        print("  " + str(target))
    return all(t.met for t in targets)


def write_script(directory, name, source):
    path = pathlib.Path(directory) / name
    path.write_text(source)
    return path

