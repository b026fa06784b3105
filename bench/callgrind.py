"""Instruction counts from callgrind, for the benchmarks that target
instructions rather than time (time is noisy on a shared machine; callgrind
counts are nearly deterministic).

run() runs a command under callgrind with one output file per thread and
returns a Profile: the instructions of every thread and how often each
function was called. Benchmarks run a small and a large workload and take
the difference, so start-up and exit cancel out."""
import pathlib
import re
import shutil
import subprocess
import tempfile


def available():
    return shutil.which("valgrind") is not None


class Thread:
    def __init__(self, instructions, calls, inclusive, functions, into_objects=None):
        self.instructions = instructions  # total of the thread
        self.calls = calls  # {function name: calls made to it from this thread}
        self.inclusive = inclusive  # {function name: instructions inside those calls}
        self.functions = functions  # names of every function the thread ran
        # {(function name, its object's path): [calls, instructions]} of the
        # calls made to it from another object
        self.into_objects = into_objects or {}

    def calls_into(self, name, object_fragment):
        """(calls, instructions inside them) of the calls to `name` in an
        object whose path holds `object_fragment`, made from other objects:
        how a function of one library (the C library's free, say) is told
        from another's of the same name."""
        found = [v for (f, o), v in self.into_objects.items()
                 if (f == name or f.startswith(name + "'")) and object_fragment in o]
        return sum(v[0] for v in found), sum(v[1] for v in found)

    def calls_to(self, name):
        """Calls of `name` (recursion levels, which callgrind names
        name'2, name'3, ..., counted too)."""
        return sum(n for f, n in self.calls.items() if f == name or f.startswith(name + "'"))

    def runs(self, fragment):
        return any(fragment in f for f in self.functions)

    def per_call(self, fragment):
        """(calls, instructions per call) of the functions whose names hold
        `fragment` (C++ names come demangled, with their parameters). Calls
        of such a function from another one that matches count once: a
        recursive or overloaded pair is not counted twice."""
        names = [f for f in self.calls if fragment in f]
        calls = sum(self.calls[f] for f in names)
        cost = sum(self.inclusive[f] for f in names)
        return calls, (cost / calls if calls else 0.0)


class Profile:
    def __init__(self, threads):
        self.threads = threads  # in creation order; the first is the main thread

    @property
    def instructions(self):
        return sum(t.instructions for t in self.threads)

    def calls_to(self, name):
        return sum(t.calls_to(name) for t in self.threads)

    def thread_running(self, fragment):
        """The first thread that ran a function whose name holds `fragment`."""
        return next((t for t in self.threads if t.runs(fragment)), None)


_NAMED = re.compile(r"^c?fn=\((\d+)\)(?: (.*))?$")
_OBJECT = re.compile(r"^c?ob=\((\d+)\)(?: (.*))?$")


def _parse(path):
    names, calls, inclusive, functions = {}, {}, {}, set()
    objects, into_objects = {}, {}
    callee = caller = None
    caller_object = callee_object = ""
    instructions = None
    pending_call = None  # the callee whose inclusive cost the next cost line holds
    pending_into = None  # the same call's entry in into_objects, when it enters another object
    for line in path.read_text(errors="replace").splitlines():
        if pending_call is not None:  # the line after calls= holds the call's cost
            parts = line.split()
            if len(parts) > 1:
                inclusive[pending_call] = inclusive.get(pending_call, 0) + int(parts[-1])
                if pending_into is not None:
                    pending_into[1] += int(parts[-1])
            pending_call = pending_into = None
            continue
        if line.startswith(("ob=", "cob=")):
            m = _OBJECT.match(line)
            if m:
                if m.group(2) is not None:
                    objects[m.group(1)] = m.group(2)
                name = objects.get(m.group(1), m.group(1))
            else:
                name = line.split("=", 1)[1]
            if line.startswith("cob="):
                callee_object = name
            else:
                caller_object = callee_object = name
            continue
        if line.startswith(("fn=", "cfn=")):
            m = _NAMED.match(line)
            if m:
                ident, name = m.group(1), m.group(2)
                if name is not None:
                    names[ident] = name
                name = names.get(ident, ident)
            else:
                name = line.split("=", 1)[1]
            if line.startswith("cfn="):
                callee = name
            else:
                caller = name
                functions.add(name)
        elif line.startswith("calls=") and callee is not None:
            calls[callee] = calls.get(callee, 0) + int(line[6:].split()[0])
            if callee_object != caller_object:
                pending_into = into_objects.setdefault((callee, callee_object), [0, 0])
                pending_into[0] += int(line[6:].split()[0])
            callee_object = caller_object  # a cob= line names the object of one call only
            # A call between two functions of the same name (recursion) is
            # left out of the inclusive cost: the outer call holds it.
            pending_call = callee if callee.split("'")[0] != (caller or "").split("'")[0] else "\0"
        elif line.startswith(("summary:", "totals:")):
            instructions = int(line.split()[1])
    if instructions is None:
        raise RuntimeError("no instruction count in %s" % path)
    inclusive.pop("\0", None)
    return Thread(instructions, calls, inclusive, functions, into_objects)


def run(command, env=None, timeout=1800, valgrind_args=()):
    """Runs `command` (the real program, not a shell script, optionally after
    `env VAR=VALUE...`) under callgrind and returns its Profile."""
    with tempfile.TemporaryDirectory(prefix="korvane-callgrind-") as directory:
        out = pathlib.Path(directory) / "callgrind.out"
        valgrind = ["valgrind", "--tool=callgrind", "--separate-threads=yes",
                    "--callgrind-out-file=%s" % out, *valgrind_args]
        command = list(command)
        if command[0] == "env":  # valgrind goes after the variables, onto the program itself
            split = next(i for i, a in enumerate(command) if i > 0 and "=" not in a)
            full = command[:split] + valgrind + command[split:]
        else:
            full = valgrind + command
        done = subprocess.run(full, env=env, capture_output=True, text=True, timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError("failed under callgrind: %s\n%s\n%s" % (" ".join(map(str, command)),
                                                                      done.stdout[-2000:], done.stderr[-4000:]))
        files = sorted((f for f in pathlib.Path(directory).glob("callgrind.out*") if f.stat().st_size > 0),
                       key=lambda p: int(p.name.rsplit("-", 1)[1]) if "-" in p.name else 0)
        profile = Profile([_parse(f) for f in files])
        profile.stdout = done.stdout
        return profile
