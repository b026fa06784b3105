"""Child processes in the parent's report: Python children started by fork,
multiprocessing spawn and subprocess report their memory and threads over the
process channel; fake children speaking the wire format check the parent's
deadline and its handling of bad frames."""
import json
import re
import socket
import textwrap
import unittest

import korvane_testing as kt

MiB = 1024 * 1024

# A process-mode parent waits until its peak, which counts every process of
# the tree, reaches `mib` MiB (an ended child's memory leaves it, so blocks
# of several children must have reached it while they all held them).
PEAK_REACHES = kt.STATE_THREAD_BARRIER + textwrap.dedent(
    """
    def peak_reaches(mib):
        import time
        from korvane.api import _load_module
        jobs = _load_module("_korvane_jobs")
        deadline = time.monotonic() + 60
        while jobs.job_status()["peak_memory_kb"] < mib * 1024:
            assert time.monotonic() < deadline, jobs.job_status()
            time.sleep(0.01)
    """
)

# Three children hold 200 MiB each at the same moment, each in a function of
# its own; the parent waits until all hold, and until the job's sampler has
# taken some samples of each (the debug library counts them), before it lets
# them go.
CHILDREN_SCRIPT = PEAK_REACHES + kt.JOB_SAMPLED + textwrap.dedent(
    """
    import multiprocessing, os, subprocess, sys, time
    MiB = 1024 * 1024

    def fork_child_holds(ready, go):
        block = bytearray(200 * MiB)
        ready.set()
        go.wait(60)

    def spawn_child_holds(ready, go):
        block = bytearray(200 * MiB)
        ready.set()
        go.wait(60)

    SUBPROCESS_CHILD = '''
    import sys
    def subprocess_child_holds():
        block = bytearray(200 * 1024 * 1024)
        print("ready", flush=True)
        sys.stdin.readline()
    subprocess_child_holds()
    '''

    if __name__ == "__main__":
        fork, spawn = multiprocessing.get_context("fork"), multiprocessing.get_context("spawn")
        fork_events = fork.Event(), fork.Event()
        spawn_events = spawn.Event(), spawn.Event()
        children = [fork.Process(target=fork_child_holds, args=fork_events),
                    spawn.Process(target=spawn_child_holds, args=spawn_events)]
        for child in children:
            child.start()
        helper = subprocess.Popen([sys.executable, "-c", SUBPROCESS_CHILD],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert helper.stdout.readline() == "ready\\n"
        assert fork_events[0].wait(60) and spawn_events[0].wait(60)
        peak_reaches(600)
        pids = children[0].pid, children[1].pid, helper.pid
        sampled(pids)
        print("PIDS", *pids, flush=True)
        fork_events[1].set()
        spawn_events[1].set()
        helper.communicate("go\\n")
        for child in children:
            child.join()
    """
)


def run_with_report(test, script, *args, timeout=120, trace=False, debug=False):
    """Runs `script` with its report unpacked into a fresh directory (with
    `trace`, KORVANE_TRACE set; with `debug`, under the debug library),
    checks that the run succeeded without a profiler message, and returns
    the result and that directory."""
    out = test.tmp / "out"
    out.mkdir()
    env = {"KORVANE_OUTPUT_PATH": str(out)}
    if trace:
        env["KORVANE_TRACE"] = "1"
    result = kt.run_korvane(script, *args, debug=debug, env=env, timeout=timeout)
    test.assertEqual(result.returncode, 0, kt.describe(result))
    test.assertNotIn("=Korvane=", result.stderr)
    return result, out


def peak_by_stack(out):
    """{(function names, outermost first): MiB} of the peak report."""
    by_stack = {}
    for stack in kt.read_folded(out / "peak-memory.prof"):
        names = tuple(name for name in map(kt.function_of, stack.frames) if name)
        by_stack[names] = by_stack.get(names, 0) + stack.weight / MiB
    return by_stack


def timelines_by_process(out):
    """{pid: [titles of the timelines and charts under its heading]} from the report page."""
    page = (out / "index.html").read_text(encoding="utf-8")
    sections = {}
    current = None
    for match in re.finditer(r'<h([45]) class="timeline-headline">([^<]*)</h[45]>', page):
        if match.group(1) == "4":
            current = sections.setdefault(int(match.group(2).split()[-1]), [])
        elif current is not None:
            current.append(match.group(2))
    return sections


class ChildrenReportTest(kt.TempDirTestCase):
    def test_forked_children_name_the_functions_the_parent_ran_before(self):
        _, out = run_with_report(self, KNOWN_FUNCTIONS_SCRIPT)
        by_stack = peak_by_stack(out)
        held = {}  # by the stack from the child's or grandchild's own function in
        for names, size in by_stack.items():
            first = next((name for name in ("in_grandchild", "in_child") if name in names), None)
            if first:
                tail = names[names.index(first):]
                held[tail] = held.get(tail, 0) + size
        self.assertAlmostEqual(held.get(("in_child", "allocate"), 0), 100, delta=6, msg=by_stack)
        self.assertAlmostEqual(held.get(("in_grandchild", "in_child", "allocate"), 0), 60, delta=6, msg=by_stack)

    def test_each_child_shows_its_memory_and_threads(self):
        result, out = run_with_report(self, CHILDREN_SCRIPT, timeout=180, debug=True)
        by_function = kt.peak_by_function(out)
        for function in ("fork_child_holds", "spawn_child_holds", "subprocess_child_holds"):
            with self.subTest(function=function):
                self.assertAlmostEqual(by_function.get(function, 0) / MiB, 200, delta=6, msg=by_function)
        pids = [int(p) for p in re.search(r"PIDS (\d+) (\d+) (\d+)", result.stdout).groups()]
        sections = timelines_by_process(out)
        for pid in pids:
            with self.subTest(pid=pid):
                self.assertTrue(any(title.endswith(" timeline") for title in sections.get(pid, [])), sections)

    def test_forked_child_keeps_the_frames_it_was_forked_in(self):
        # The child allocates and spins in inner() without calling another
        # Python function: its memory and its samples carry the frames it
        # was forked in.
        result, out = run_with_report(self, FORKED_IN_FUNCTIONS_SCRIPT, debug=True)
        child = int(re.search(r"CHILD (\d+)", result.stdout).group(1))
        forked_in = ("__magic_korvane_profile", "<module>", "outer", "inner")
        by_stack = peak_by_stack(out)
        self.assertAlmostEqual(by_stack.get(forked_in, 0), 150, delta=3, msg=by_stack)
        samples = sum(stack.weight for stack in kt.read_folded(out / "performance.prof")
                      if tuple(map(kt.function_of, stack.frames[:-1])) == forked_in)
        self.assertGreaterEqual(samples, 3, (out / "performance.prof").read_text())
        self.assertTrue(any(title.endswith(" timeline") for title in timelines_by_process(out).get(child, [])),
                        timelines_by_process(out))


# The child of a fork inside outer() and inner() holds 150 MiB and spins
# there until the parent's job has sampled it, then exits.
FORKED_IN_FUNCTIONS_SCRIPT = PEAK_REACHES + kt.JOB_SAMPLED + textwrap.dedent(
    """
    import os
    MiB = 1024 * 1024
    read_end, write_end = os.pipe()

    def outer():
        return inner()

    def inner():
        pid = os.fork()
        if pid == 0:
            held = bytearray(150 * MiB)
            os.set_blocking(read_end, False)
            while True:
                try:
                    if os.read(read_end, 1):
                        break
                except BlockingIOError:
                    pass
            os._exit(0)
        return pid

    pid = outer()
    peak_reaches(150)
    sampled([pid])
    os.write(write_end, b"x")
    _, status = os.waitpid(pid, 0)
    assert status == 0, status
    print("CHILD", pid)
    """
)


# The parent runs `allocate` before it forks; its child then allocates
# through `in_child`, a function the parent never ran, and its grandchild
# through `in_grandchild` and `in_child`. A forked child leaves out the
# registrations the parent's state thread already had, so each stack must
# still come out whole and named, with the block it held. The grandchild
# holds its block until the parent's peak has both blocks (an ended child's
# memory leaves the tracker).
KNOWN_FUNCTIONS_SCRIPT = PEAK_REACHES + textwrap.dedent(
    """
    import os, time
    MiB = 1024 * 1024
    read_end, write_end = os.pipe()

    def allocate(mib):
        return bytearray(mib * MiB)

    def in_child(mib):
        return allocate(mib)

    def in_grandchild(mib):
        return in_child(mib)

    def fork_and_wait(body):
        pid = os.fork()
        if pid == 0:
            body()
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        assert status == 0, status

    def grandchild():
        global HELD
        HELD = in_grandchild(60)
        os.read(read_end, 1)

    def child():
        global HELD
        HELD = in_child(100)
        fork_and_wait(grandchild)

    warm_up = allocate(1)
    state_thread_caught_up()  # the parent's own registrations are in before the fork
    pid = os.fork()
    if pid == 0:
        child()
        os._exit(0)
    peak_reaches(160)
    os.write(write_end, b"x")
    _, status = os.waitpid(pid, 0)
    assert status == 0, status
    """
)


# A fake child: connects to the parent's socket and answers sampling requests
# with a sample of one empty Python thread under the pid it is given, after
# a delay, printing "answered" for each; with "malformed" it first sends a
# frame of an unknown message. It ends when the parent ends the connection.
FAKE_CHILD = textwrap.dedent(
    """
    import os, socket, struct, sys, time
    pid, delay, mode = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    path = os.path.join(os.environ["__KORVANE_IPC_DIRECTORY"], "memory.sock")
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(path)
    def send(payload):
        conn.sendall(struct.pack("<II", len(payload), 0) + payload)
    if mode == "malformed":
        send(struct.pack("<I", 7) + b"\\x01")
    thread = struct.pack("<Q", 1) + struct.pack("<QB", 0, 0) + struct.pack("<I", 0)
    sample = struct.pack("<QQ", pid, 1) + thread + struct.pack("<Q", 0)
    print("connected", flush=True)
    while True:
        header = conn.recv(17, socket.MSG_WAITALL)
        if len(header) < 17:
            break
        command_id = struct.unpack("<Q", header[8:16])[0]
        time.sleep(delay)
        send(struct.pack("<IQ", 1, command_id) + sample + b"\\x01")
        print("answered", flush=True)
    """
)

# The parent goes on until the prompt child has answered 30 sampling requests
# (or, its connection ended, has exited).
FAKE_PARENT = textwrap.dedent(
    """
    import subprocess, sys
    fake, mode = sys.argv[1], sys.argv[2]
    children = []
    for pid, delay in ((424242, 0.0), (434343, 0.05)):
        child = subprocess.Popen([sys.executable, "-S", fake, str(pid), str(delay), mode],
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "connected\\n"
        children.append(child)
    answered = 0
    while answered < 30 and children[0].stdout.readline():
        answered += 1
    for child in children:
        child.kill()
    """
)


class FakeChildTest(kt.TempDirTestCase):
    def run_parent(self, mode):
        out = self.tmp / "out"
        out.mkdir()
        fake = self.tmp / "fake_child.py"
        fake.write_text(FAKE_CHILD)
        result = kt.run_korvane(FAKE_PARENT, fake, mode, env={"KORVANE_OUTPUT_PATH": str(out)}, timeout=120)
        self.assertEqual(result.returncode, 0, kt.describe(result))
        return result, timelines_by_process(out)

    def test_only_answers_within_the_deadline_count(self):
        result, sections = self.run_parent("answer")
        self.assertIn(424242, sections)
        self.assertNotIn(434343, sections)
        self.assertNotIn("=Korvane=", result.stderr)

    def test_malformed_frame_is_reported_and_the_parent_goes_on(self):
        result, sections = self.run_parent("malformed")
        self.assertIn(
            "=Korvane= Error handling subprocess IPC in parent: "
            "Err(invalid value: integer `7`, expected variant index 0 <= i < 2)",
            result.stderr,
        )
        self.assertNotIn(424242, sections)  # its connection has ended


STOPPED_CHILD_SCRIPT = kt.CHANNEL_WAIT + textwrap.dedent(
    """
    import os, signal, subprocess, sys, time
    from korvane.api import _load_module
    jobs = _load_module("_korvane_jobs")

    def finish_seconds():
        jobs.start_job("job", output_path=os.path.join(sys.argv[1], str(time.monotonic_ns())))
        time.sleep(0.5)
        started = time.monotonic()
        jobs.finish_job()
        return time.monotonic() - started

    baseline = finish_seconds()
    child = subprocess.Popen([sys.executable, "-c", "import time; print('up', flush=True); time.sleep(120)"],
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "up\\n"
    wait_for_channel(lambda bound, connected: bound >= 2, "child accepted")
    os.kill(child.pid, signal.SIGSTOP)
    stopped = finish_seconds()
    child.kill()
    print("FINISH %.3f %.3f" % (baseline, stopped), flush=True)
    """
)

MANY_CHILDREN_SCRIPT = kt.CHANNEL_WAIT + textwrap.dedent(
    """
    import os, subprocess, sys, threading
    def counts():
        return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))
    def run_children(n):
        for _ in range(n):
            subprocess.run([sys.executable, "-c", "x = bytearray(100000)"], check=True)
    def bounded(before):
        fds, threads = counts()
        return fds <= before[0] + 4 and threads <= before[1] + 2
    run_children(8)
    # The listener alone is left once the ended children's connections are closed.
    wait_for_channel(lambda bound, connected: bound == 1, "first children let go")
    before = counts()
    workers = [threading.Thread(target=run_children, args=(500 // 8,)) for _ in range(8)]
    for w in workers: w.start()
    for w in workers: w.join()
    # An ended child's descriptors go once the listener has seen it end.
    wait_for_channel(lambda bound, connected: bounded(before), "descriptors and threads back")
    print("COUNTS", *before, *counts(), flush=True)
    """
)


# The parent runs out of descriptors while a child waits to be accepted: the
# listener must back off between failed accepts instead of spinning.
DESCRIPTORS_RUN_OUT_SCRIPT = textwrap.dedent(
    """
    import os, resource, socket, time
    path = os.path.join(os.environ["__KORVANE_IPC_DIRECTORY"], "memory.sock")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (512, hard))
    held = []
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    os.close(held.pop())
    child = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)  # the last free descriptor
    child.connect(path)
    started = time.process_time()
    time.sleep(1.0)
    print("CPU %.3f" % (time.process_time() - started), flush=True)
    for fd in held:
        os.close(fd)
    """
)


# A child is held connected while the parent forks another; that one forks a
# grandchild. Each forked process counts the sockets it holds whose own
# address is "memory.sock" (the parent's listener and accepted connections)
# and whose peer is (connections to the parent: only its own may remain).
INHERITED_CHANNEL_SCRIPT = kt.CHANNEL_WAIT + textwrap.dedent(
    """
    import multiprocessing, os

    def exit_flush_names():
        # What the exit flush's registration leaves in a forked child's __main__.
        import atexit, sys
        from korvane.api import _load_module
        names = sys.modules["__main__"].__dict__
        module = sys.modules.get("_korvane_child_ipc")
        return (module is not None and names.get("child_ipc") is module and names.get("atexit") is atexit
                and names.get("_load_module") is _load_module)

    def report(who, inherited):
        # Counted once the process's own connection (one the process that
        # forked it did not have) is made.
        wait_for_channel(lambda bound, connected: connected - inherited, who + " connected")
        bound, connected = channel_sockets()
        print(who, bound, len(connected), exit_flush_names(), flush=True)

    def held(go):
        go.wait(60)

    go = multiprocessing.get_context("fork").Event()
    first = multiprocessing.get_context("fork").Process(target=held, args=(go,))
    first.start()
    wait_for_channel(lambda bound, connected: bound >= 2, "first child accepted")
    print("parent", channel_sockets()[0] >= 2, "child_ipc" in globals(), flush=True)
    before_fork = channel_sockets()[1]
    pid = os.fork()
    if pid == 0:
        report("child", before_fork)
        before_fork = channel_sockets()[1]
        grandchild = os.fork()
        if grandchild == 0:
            report("grandchild", before_fork)
            os._exit(0)
        os.waitpid(grandchild, 0)
        os._exit(0)
    os.waitpid(pid, 0)
    go.set()
    first.join()
    """
)


class ChildLifecycleTest(kt.TempDirTestCase):
    def test_accept_errors_back_off(self):
        result = kt.run_korvane(DESCRIPTORS_RUN_OUT_SCRIPT, api=True, timeout=120)
        self.assertEqual(result.returncode, 0, kt.describe(result))
        errors = result.stderr.count(
            "=Korvane= Error accepting unix socket for subprocess IPC: Too many open files (os error 24)")
        self.assertGreaterEqual(errors, 1, kt.describe(result))
        self.assertLessEqual(errors, 30, kt.describe(result))
        self.assertLess(float(re.search(r"CPU (\S+)", result.stdout).group(1)), 0.3, kt.describe(result))

    def test_stopped_child_delays_job_end_by_less_than_a_second(self):
        result = kt.run_korvane(STOPPED_CHILD_SCRIPT, self.tmp, api=True, timeout=120)
        self.assertEqual(result.returncode, 0, kt.describe(result))
        self.assertNotIn("CHANNEL WAIT RAN OUT", result.stderr, kt.describe(result))
        baseline, stopped = (float(v) for v in re.search(r"FINISH (\S+) (\S+)", result.stdout).groups())
        self.assertLess(stopped, baseline + 1.0, kt.describe(result))

    def test_forked_children_drop_the_parents_channel_descriptors_and_register_their_flush(self):
        result = kt.run_korvane(INHERITED_CHANNEL_SCRIPT, env={"KORVANE_NO_REPORT": "1"}, timeout=120)
        self.assertEqual(result.returncode, 0, kt.describe(result))
        self.assertNotIn("CHANNEL WAIT RAN OUT", result.stderr, kt.describe(result))
        self.assertEqual(result.stdout.splitlines(), ["parent True False", "child 0 1 True", "grandchild 0 1 True"],
                         kt.describe(result))

    def test_many_short_children_leave_descriptors_and_threads_bounded(self):
        result = kt.run_korvane(MANY_CHILDREN_SCRIPT, env={"KORVANE_NO_REPORT": "1"}, timeout=300)
        self.assertEqual(result.returncode, 0, kt.describe(result))
        self.assertNotIn("CHANNEL WAIT RAN OUT", result.stderr, kt.describe(result))
        fds_before, threads_before, fds_after, threads_after = (
            int(v) for v in re.search(r"COUNTS (\d+) (\d+) (\d+) (\d+)", result.stdout).groups())
        self.assertLessEqual(fds_after, fds_before + 4, kt.describe(result))
        self.assertLessEqual(threads_after, threads_before + 2, kt.describe(result))


# What both exit-flush children share: the blocks, a burst of commands, and
# the profiler threads confined to the CPU of the main thread at idle
# priority, so that they may run only when that CPU is otherwise idle and
# what is still queued at exit reaches the parent only through the exit flush.
# A loaded machine leaves that CPU no idle time, so the flush itself lifts
# them: a helper thread, held back until the exiting main thread lets go of
# the interpreter lock to wait for the flush, gives them back their priority
# and every CPU. Lifting a thread out of idle priority needs CAP_SYS_NICE or
# an RLIMIT_NICE of 20: without either the threads are not confined at all.
EXIT_FLUSH_PRELUDE = textwrap.dedent(
    """
    import _thread, os, re, resource, sys
    MiB = 1024 * 1024
    STARVED = []  # the CPUs the process had, then the starved threads

    def held_at_exit():
        return bytearray(64 * MiB)

    def burst(n):
        for _ in range(n):
            block = bytearray(MiB)
            del block

    def may_lift_idle_priority():
        with open("/proc/self/status") as status:
            capabilities = int(re.search(r"CapEff:\\s*([0-9a-f]+)", status.read()).group(1), 16)
        return bool(capabilities & (1 << 23)) or resource.getrlimit(resource.RLIMIT_NICE)[0] >= 20

    def starve_profiler_threads():
        if not may_lift_idle_priority():
            return
        STARVED.append(os.sched_getaffinity(0))
        cpu = min(STARVED[0])
        for tid in os.listdir("/proc/self/task"):
            os.sched_setaffinity(int(tid), {cpu})
            if int(tid) != os.getpid():
                os.sched_setscheduler(int(tid), os.SCHED_IDLE, os.sched_param(0))
                STARVED.append(int(tid))

    def lift():
        cpus, *threads = STARVED
        for tid in threads:
            os.sched_setscheduler(tid, os.SCHED_OTHER, os.sched_param(0))
            os.sched_setaffinity(tid, cpus)

    # Called last before the exit: the main thread keeps the interpreter lock
    # (no switch interval takes it away) until the flush waits without it.
    def lift_starvation_once_the_flush_waits():
        if STARVED:
            sys.setswitchinterval(1000.0)
            _thread.start_new_thread(lift, ())
    """
)

# The child frees its early block and allocates a larger one right before it
# exits, after a burst of commands: the parent's peak is the moment it ends.
EXIT_FLUSH_CHILD = EXIT_FLUSH_PRELUDE + textwrap.dedent(
    """
    import atexit

    def held_early():
        return bytearray(32 * MiB)

    early = held_early()
    print("holding", flush=True)
    sys.stdin.readline()
    starve_profiler_threads()
    burst(5000)
    del early
    kept = held_at_exit()
    atexit.register(lift_starvation_once_the_flush_waits)  # runs first, right before the flush
    """
)

# The report is written once the parent has dropped the ended child, so
# after the last command the child sent.
EXIT_FLUSH_PARENT = kt.TRACE_READER + textwrap.dedent(
    """
    import os, stat, subprocess, sys

    mode = stat.S_IMODE(os.stat(os.environ["__KORVANE_IPC_DIRECTORY"]).st_mode)
    print("IPC_DIRECTORY_MODE %o" % mode, flush=True)
    trace = follow_trace(sys.argv[2])
    child = subprocess.Popen([sys.executable, sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "holding\\n"
    child.communicate("go\\n")
    assert child.returncode == 0
    trace.dropped(child.pid)
    """
)

# A multiprocessing fork child that leaves through the C library's `_exit`,
# as os._exit does, without the interpreter's exit handlers (called through
# ctypes, which lets go of the interpreter lock meanwhile); the same burst
# and last block as above, the block held by a global when the child exits.
FORK_EXIT_FLUSH_SCRIPT = kt.TRACE_READER + EXIT_FLUSH_PRELUDE + textwrap.dedent(
    """
    import ctypes, multiprocessing

    def child(go):
        global KEPT
        leave = ctypes.CDLL(None)._exit
        go.wait(60)
        starve_profiler_threads()
        burst(5000)
        KEPT = held_at_exit()
        lift_starvation_once_the_flush_waits()
        leave(0)

    if __name__ == "__main__":
        trace = follow_trace(sys.argv[1])
        context = multiprocessing.get_context("fork")
        go = context.Event()
        process = context.Process(target=child, args=(go,))
        process.start()
        go.set()
        process.join()
        assert process.exitcode == 0
        trace.dropped(process.pid)
    """
)

# A child whose forwarding has ended keeps allocating (every block sampled):
# its queue must not keep the commands. It prints how much its resident
# memory grew meanwhile. With "parent-exits" it first waits until the parent
# that started it has gone.
DRAIN_CHILD = kt.CHANNEL_WAIT + textwrap.dedent(
    """
    import os, sys, time

    def churn(n):
        for _ in range(n):
            block = bytearray(1024 * 1024)
            del block

    def resident():
        return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    if sys.argv[1] == "parent-exits":
        parent = os.getppid()
        wait_for_channel(lambda bound, connected: connected, "connected")
        os.write(int(sys.argv[2]), b"up")
        while os.getppid() == parent:
            time.sleep(0.01)
    churn(2000)  # the first send after the parent has gone ends the forwarding
    before = resident()
    churn(20000)
    print("GROWTH", resident() - before, flush=True)
    """
)

# Starts the child, waits until it runs and exits.
DRAIN_PARENT = textwrap.dedent(
    """
    import os, subprocess, sys
    read_end, write_end = os.pipe()
    subprocess.Popen([sys.executable, sys.argv[1], "parent-exits", str(write_end)], pass_fds=[write_end])
    os.close(write_end)
    assert os.read(read_end, 2) == b"up"
    """
)


# A daemon-like helper: started in a session of its own by a program that
# ends at once, it runs only once that program has ended (under the profiler,
# once the parent's socket is gone). It inherits the program's output, so the
# run's output is complete only when the helper has ended too.
HELPER_STARTER = textwrap.dedent(
    """
    import subprocess, sys
    wait_for_the_parent = 'while [ -e "$__KORVANE_IPC_DIRECTORY/memory.sock" ]; do sleep 0.05; done; exec "$0" "$@"'
    subprocess.Popen(["sh", "-c", wait_for_the_parent, sys.executable, sys.argv[1]], start_new_session=True)
    """
)

LATE_HELPER = textwrap.dedent(
    """
    blocks = [bytearray(1024 * 1024) for _ in range(64)]
    print("HELPER", len(blocks))
    """
)


class ChannelEndTest(kt.TempDirTestCase):
    def assert_last_child_block_in_peak(self, result, out):
        """The peak is the child's last moment: its block held at exit is
        there; returns the peak in MiB by function."""
        self.assertNotIn("TRACE WAIT RAN OUT", result.stderr, kt.describe(result))
        by_function = kt.peak_by_function(out, unit=MiB)
        self.assertAlmostEqual(by_function.get("held_at_exit", 0), 64, delta=6, msg=by_function)
        return by_function

    def test_exit_flush_reaches_the_parent(self):
        child = self.tmp / "child.py"
        child.write_text(EXIT_FLUSH_CHILD)
        result, out = run_with_report(self, EXIT_FLUSH_PARENT, child, self.tmp / "trace", trace=True)
        self.assertIn("IPC_DIRECTORY_MODE 700", result.stdout)
        by_function = self.assert_last_child_block_in_peak(result, out)
        self.assertNotIn("held_early", by_function)  # freed before the child exited

    def test_exit_flush_of_a_child_that_leaves_through_exit(self):
        result, out = run_with_report(self, FORK_EXIT_FLUSH_SCRIPT, self.tmp / "trace", trace=True)
        self.assert_last_child_block_in_peak(result, out)

    def test_child_drops_commands_once_forwarding_has_ended(self):
        child = self.tmp / "child.py"
        child.write_text(DRAIN_CHILD)
        no_parent = self.tmp / "no-parent"
        no_parent.mkdir(mode=0o700)
        # A parent killed before it could clean up leaves its socket file
        # with nobody listening.
        dead_parent = self.tmp / "dead-parent"
        dead_parent.mkdir(mode=0o700)
        with socket.socket(socket.AF_UNIX) as left_behind:
            left_behind.bind(str(dead_parent / "memory.sock"))

        def alone(directory):
            return kt.run_plain_python(child, "alone", env={
                "__KORVANE_IPC_DIRECTORY": str(directory), "KORVANE_LIBRARY": str(kt.RELEASE_LIBRARY)})

        runs = {
            # A child that starts once its parent has gone (a helper process
            # started late) has nobody to report to and says so once.
            "no parent": (alone(no_parent), 1),
            "parent's socket left behind": (alone(dead_parent), 1),
            # The parent went away: the child goes on without a word.
            "parent exits": (kt.run_korvane(DRAIN_PARENT, child, env={"KORVANE_NO_REPORT": "1"}), 0),
        }
        for name, (result, error_lines) in runs.items():
            with self.subTest(name):
                self.assertEqual(result.returncode, 0, kt.describe(result))
                self.assertEqual(result.stderr.count("=Korvane= Error in subprocess IPC: "), error_lines,
                                 kt.describe(result))
                self.assertEqual(result.stderr.count("=Korvane="), error_lines, kt.describe(result))
                self.assertNotIn("CHANNEL WAIT RAN OUT", result.stderr, kt.describe(result))
                growth = int(re.search(r"GROWTH (-?\d+)", result.stdout).group(1))
                self.assertLess(growth, 2 * MiB, kt.describe(result))

    def test_a_helper_started_after_its_parent_has_ended_says_so_once_and_runs_as_plain(self):
        helper = self.tmp / "helper.py"
        helper.write_text(LATE_HELPER)
        plain = kt.run_plain_python(HELPER_STARTER, helper)
        profiled = kt.run_korvane(HELPER_STARTER, helper, env={"KORVANE_NO_REPORT": "1"})
        for result in (plain, profiled):
            self.assertEqual((result.returncode, result.stdout), (0, "HELPER 64\n"), kt.describe(result))
        self.assertEqual(plain.stderr, "", kt.describe(plain))
        # The one line, and no wait at exit for a flush (its warning).
        self.assertRegex(profiled.stderr, r"\A=Korvane= Error in subprocess IPC: [^\n]+\n\Z", kt.describe(profiled))


# Starts a Python child in each of several legal but unusual ways; each child
# appends what it sees, under its pid, to the file named by its argument, and
# the parent prints each child's pid, exit status and standard error.
UNUSUAL_CHILD = textwrap.dedent(
    """
    import json, os, sys
    seen = {"executable": sys.executable, "orig_argv": sys.orig_argv[1:], "stdout": sys.stdout is None,
            "stderr": sys.stderr is None, "profiled": "_korvane_setup" in sys.modules}
    with open(sys.argv[1], "a") as out:
        out.write(json.dumps([os.getpid(), seen]) + "\\n")
    """
)

UNUSUAL_STARTS_SCRIPT = textwrap.dedent(
    """
    import json, os, subprocess, sys
    child, log = sys.argv[1], sys.argv[2]

    def spawn_closing(fd):
        pid = os.posix_spawn(sys.executable, [sys.executable, child, log], os.environ,
                             file_actions=[(os.POSIX_SPAWN_CLOSE, fd)])
        return pid, os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), "" if fd == 1 else None

    def run(argv, **options):
        process = subprocess.Popen(argv + [child, log], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, **options)
        _, stderr = process.communicate()
        return process.pid, process.returncode, stderr

    starts = {
        "stdout closed": lambda: spawn_closing(1),
        "stderr closed": lambda: spawn_closing(2),
        "argv[0] not on PATH": lambda: run(["no-such-python"], executable=sys.executable),
        "argv[0] a missing relative path": lambda: run(["./no-such-python"], executable=sys.executable),
        "argv[0] another program": lambda: run(["/bin/sh"], executable=sys.executable),
        "-W error": lambda: run([sys.executable, "-W", "error"]),
        "-X dev": lambda: run([sys.executable, "-X", "dev"]),
    }
    for name, start in starts.items():
        print(json.dumps([name, *start()]), flush=True)
    """
)


class UnusualChildStartsTest(kt.TempDirTestCase):
    def run_children(self, run):
        """{start: (exit status, stderr, what the child saw or None)}"""
        child, log = self.tmp / "child.py", self.tmp / "seen.log"
        child.write_text(UNUSUAL_CHILD)
        log.write_text("")
        result = run(UNUSUAL_STARTS_SCRIPT, child, log, env={"KORVANE_NO_REPORT": "1"}, cwd=self.tmp)
        self.assertEqual(result.returncode, 0, kt.describe(result))
        seen = dict(json.loads(line) for line in log.read_text().splitlines())
        return {name: (status, stderr, seen.get(pid))
                for name, pid, status, stderr in map(json.loads, result.stdout.splitlines())}

    def test_children_started_in_unusual_ways_run_profiled_as_under_plain_python(self):
        plain = self.run_children(kt.run_plain_python)
        profiled = self.run_children(kt.run_korvane)
        self.assertEqual(profiled.keys(), plain.keys())
        for name, (status, stderr, seen) in profiled.items():
            with self.subTest(name):
                plain_status, plain_stderr, plain_seen = plain[name]
                self.assertEqual((status, stderr), (plain_status, plain_stderr))
                self.assertIsNotNone(seen, "the child's program did not run")
                self.assertFalse(plain_seen.pop("profiled"))
                self.assertTrue(seen.pop("profiled"), seen)
                self.assertEqual(seen, plain_seen)

    def test_users_own_sitecustomize_runs_once_in_a_profiled_child(self):
        (self.tmp / "sitecustomize.py").write_text("import sys\nsys.customized = getattr(sys, 'customized', 0) + 1\n")
        script = (
            "import subprocess, sys\n"
            "code = \"import sys; print(sys.customized, '_korvane_setup' in sys.modules)\"\n"
            "print(subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, check=True).stdout)\n"
        )
        result = kt.run_korvane(script, env={"PYTHONPATH": str(self.tmp), "KORVANE_NO_REPORT": "1"})
        self.assertEqual(result.returncode, 0, kt.describe(result))
        self.assertEqual(result.stdout.split(), ["1", "True"])


# Waits until this process's profiler has connected to its parent.
WAIT_FOR_CHANNEL = kt.CHANNEL_WAIT + textwrap.dedent(
    """
    import os, time
    def wait_until_connected():
        wait_for_channel(lambda bound, connected: connected, "connected to the parent")
    """
)

# The program closes its standard output while a Python child starts and
# connects, then restores it with dup2 (as users of subprocess do); after
# each child its standard output must still work.
STDOUT_RESTORED_CHILD = WAIT_FOR_CHANNEL + textwrap.dedent(
    """
    import sys
    wait_until_connected()
    os.write(int(sys.argv[1]), b"c")
    data = [bytearray(4096) for _ in range(1000)]  # sent after the parent's dup2
    time.sleep(0.2)
    """
)

STDOUT_RESTORED_SCRIPT = textwrap.dedent(
    """
    import os, select, subprocess, sys, time
    for attempt in range(6):
        ready_read, ready_write = os.pipe()
        saved = os.dup(1)
        os.close(1)
        child = subprocess.Popen([sys.executable, sys.argv[1], str(ready_write)], pass_fds=[ready_write],
                                 stdout=subprocess.DEVNULL)
        os.close(ready_write)
        select.select([ready_read], [], [], 60)
        os.close(ready_read)
        time.sleep(0.1)  # the parent accepts the connection while 1 is free
        os.dup2(saved, 1)
        os.close(saved)
        child.wait()
        time.sleep(0.1)  # and reads what the child sent after the dup2
        os.write(1, b"stdout works %d\\n" % attempt)
    """
)

# A child started with its standard input closed: once its profiler is
# connected, 0 is still free and every other descriptor is close-on-exec.
STDIN_CLOSED_CHILD = WAIT_FOR_CHANNEL + textwrap.dedent(
    """
    wait_until_connected()
    try:
        os.fstat(0)
        print("0 is taken by", os.readlink("/proc/self/fd/0"))
    except OSError:
        print("0 is free")
    inheritable = []
    for name in os.listdir("/proc/self/fd"):
        try:
            with open("/proc/self/fdinfo/" + name) as info:
                flags = int(info.read().split("flags:")[1].split()[0], 8)
        except (OSError, IndexError):
            continue  # the listing's own descriptor, closed meanwhile
        if int(name) > 2 and not flags & 0o2000000:
            inheritable.append(os.readlink("/proc/self/fd/" + name))
    print("inheritable:", inheritable, flush=True)
    """
)

STDIN_CLOSED_SCRIPT = textwrap.dedent(
    """
    import os, sys
    pid = os.posix_spawn(sys.executable, [sys.executable, sys.argv[1]], os.environ,
                         file_actions=[(os.POSIX_SPAWN_CLOSE, 0)])
    print("exit", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
    """
)

# Children started by subprocess with a preexec_fn run the interpreter's fork
# hooks just before they exec; a child of os.fork is still profiled.
PREEXEC_SCRIPT = textwrap.dedent(
    """
    import os, subprocess
    for attempt in range(40):
        run = subprocess.run(["/bin/sh", "-c", "exit 0"], preexec_fn=lambda: None, close_fds=True,
                             stderr=subprocess.PIPE)
        if run.returncode != 0 or run.stderr:
            print("child", attempt, run.returncode, run.stderr, flush=True)
    pid = os.fork()
    if pid == 0:
        from korvane.api import _load_module
        print("forked child profiled:", not _load_module("_korvane_jobs").is_parent_process(), flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
    print("done")
    """
)


# A program that names descriptor 3 itself, as it may while it has one
# thread: its first files, then dup2 onto 3 and close(3), again and again.
# Under the profiler nothing may open a descriptor beside it meanwhile (a
# number taken for a moment makes dup2 fail with EBUSY, or the profiler
# closes the program's file as its own). Profiled children started from
# sys.executable and made by os.fork each run it once.
DUP2_LOOP = textwrap.dedent(
    """
    import os
    def dup2_loop():
        first = [os.open(os.devnull, os.O_RDONLY) for _ in range(5)]
        os.close(first[0])
        os.close(first[1])
        try:
            for _ in range(3000):
                os.dup2(first[2], 3)
                os.close(3)
        except OSError as error:
            return "first %s %r" % (first, error)
        return "first %s ok" % first
    """
)

DUP2_CHILD = DUP2_LOOP + "print(dup2_loop(), flush=True)\n"

DUP2_SCRIPT = DUP2_LOOP + textwrap.dedent(
    """
    import subprocess, sys
    results = []
    for _ in range(5):
        batch = [subprocess.Popen([sys.executable, sys.argv[1]], stdout=subprocess.PIPE, text=True)
                 for _ in range(6)]
        results += [child.communicate()[0].strip() or "exit %d" % child.returncode for child in batch]
    for _ in range(30):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            os.dup2(write_end, 40)  # clear of the numbers the loop names
            os.close(write_end)
            os.write(40, dup2_loop().encode())
            os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end) as answer:
            results.append(answer.read() or "no answer")
        os.waitpid(pid, 0)
    for line in results:
        print(line)
    """
)

# The first five files of a process and of its Python child, under a
# descriptor limit of 64.
LOW_LIMIT_SCRIPT = textwrap.dedent(
    """
    import os, subprocess, sys
    print("first", [os.open(os.devnull, os.O_RDONLY) for _ in range(5)], flush=True)
    if len(sys.argv) == 1:
        subprocess.run([sys.executable, sys.argv[0], "child"], check=True)
    """
)


def descriptor_limit_64():
    import resource
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


class ProgramsOwnDescriptorsTest(kt.TempDirTestCase):
    def test_a_single_threaded_child_never_sees_a_profiler_descriptor_come_and_go(self):
        child = self.tmp / "dup2_child.py"
        child.write_text(DUP2_CHILD)
        result = kt.run_korvane(DUP2_SCRIPT, child, env={"KORVANE_NO_REPORT": "1"}, timeout=300)
        self.assertEqual(result.returncode, 0, kt.describe(result))
        self.assertEqual(result.stdout.splitlines(), ["first [3, 4, 5, 6, 7] ok"] * 60, kt.describe(result))
        self.assertNotIn("=Korvane=", result.stderr, kt.describe(result))

    def test_under_a_low_descriptor_limit_the_programs_first_numbers_are_as_plain(self):
        script = self.tmp / "low_limit.py"
        script.write_text(LOW_LIMIT_SCRIPT)
        plain = kt.run_plain_python(script, preexec_fn=descriptor_limit_64)
        self.assertEqual(plain.stdout.splitlines(), ["first [3, 4, 5, 6, 7]"] * 2, kt.describe(plain))
        profiled = kt.run_korvane(script, env={"KORVANE_NO_REPORT": "1"}, preexec_fn=descriptor_limit_64)
        self.assertEqual(profiled.returncode, 0, kt.describe(profiled))
        self.assertEqual(profiled.stdout, plain.stdout, kt.describe(profiled))
        self.assertNotIn("=Korvane=", profiled.stderr, kt.describe(profiled))

    def test_the_profilers_descriptors_leave_the_programs_alone(self):
        restored_child, stdin_closed_child = self.tmp / "restored.py", self.tmp / "stdin_closed.py"
        restored_child.write_text(STDOUT_RESTORED_CHILD)
        stdin_closed_child.write_text(STDIN_CLOSED_CHILD)
        cases = {
            "stdout closed and restored with dup2 while a child connects": (
                STDOUT_RESTORED_SCRIPT, restored_child, ["stdout works %d" % attempt for attempt in range(6)]),
            "child started with stdin closed": (
                STDIN_CLOSED_SCRIPT, stdin_closed_child, ["0 is free", "inheritable: []", "exit 0"]),
        }
        for name, (script, child, expected) in cases.items():
            with self.subTest(name):
                result = kt.run_korvane(script, child, env={"KORVANE_NO_REPORT": "1"}, timeout=300)
                self.assertEqual(result.returncode, 0, kt.describe(result))
                self.assertEqual(result.stdout.splitlines(), expected, kt.describe(result))
                self.assertNotIn("=Korvane=", result.stderr, kt.describe(result))
                self.assertNotIn("CHANNEL WAIT RAN OUT", result.stderr, kt.describe(result))

    def test_a_child_about_to_exec_runs_nothing_of_the_profiler(self):
        result = kt.run_korvane(PREEXEC_SCRIPT, env={"KORVANE_NO_REPORT": "1"}, timeout=300)
        self.assertEqual(result.returncode, 0, kt.describe(result))
        self.assertEqual(result.stdout.splitlines(), ["forked child profiled: True", "done"], kt.describe(result))
        self.assertNotIn("=Korvane=", result.stderr, kt.describe(result))

if __name__ == "__main__":
    unittest.main()
