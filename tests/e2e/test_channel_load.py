"""The process channel under load: a peer that floods the parent must not
stall the parent's own sampling; a child with a steady forwarding backlog
still answers its parent's requests; and a child's exit flush says when it
gives up, and does not wait when profiling is broken. Fake parents and peers
speak the wire format from Python: an 8-byte header (payload length,
descriptor count) and the payload, whose last byte is the flag 01."""
import fcntl
import pathlib
import re
import socket
import struct
import subprocess
import termios
import textwrap
import time
import unittest

import korvane_testing as kt

# A peer of the same user that connects to the parent and sends, without
# pause, answers to a request the parent never made (each is read and dropped).
FLOODING_PEER = textwrap.dedent(
    """
    import os, socket, struct
    path = os.path.join(os.environ["__KORVANE_IPC_DIRECTORY"], "memory.sock")
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(path)
    empty_sample = struct.pack("<QQQ", 1, 0, 0)  # pid, no Python thread, no native thread
    payload = struct.pack("<IQ", 1, 2**64 - 1) + empty_sample + b"\\x01"
    frames = (struct.pack("<II", len(payload), 0) + payload) * 1000
    print("flooding", flush=True)
    try:
        while True:
            conn.sendall(frames)
    except OSError:
        pass
    """
)

# The parent: with the flooding peer connected (argv[1] says whether to start
# one), runs Python for 3 s under the debug library's tracker, then prints
# how many samples it took and how many sampling times had come.
SAMPLING_PARENT = kt.CHANNEL_WAIT + textwrap.dedent(
    """
    import ctypes, subprocess, sys, time
    lib = ctypes.CDLL(None)
    peer = None
    if sys.argv[1] == "flood":
        peer = subprocess.Popen([sys.executable, "-S", "-c", sys.argv[3]], stdout=subprocess.PIPE, text=True)
        assert peer.stdout.readline() == "flooding\\n"
        wait_for_channel(lambda bound, connected: bound >= 2, "flooding peer accepted")
    assert lib.korvane_debug_performance_start() == 0
    end = time.monotonic() + 3.0
    spins = 0
    while time.monotonic() < end:
        spins += 1
    print("SAMPLES", lib.korvane_debug_performance_samples(), lib.korvane_debug_performance_due(), flush=True)
    if peer:
        peer.kill()
        peer.wait()
    sys.exit(lib.korvane_debug_performance_finish(sys.argv[2].encode(), b""))
    """
)


def sampling_under(test, mode):
    """(samples taken, sampling times due) of the parent's 3 s run."""
    out = test.tmp / mode
    out.mkdir()
    result = kt.run_korvane(SAMPLING_PARENT, mode, out, FLOODING_PEER, api=True, debug=True, timeout=120)
    test.assertEqual(result.returncode, 0, kt.describe(result))
    test.assertNotIn("CHANNEL WAIT RAN OUT", result.stderr, kt.describe(result))
    samples, due = (int(v) for v in re.search(r"SAMPLES (\d+) (\d+)", result.stdout).groups())
    return samples, due, result


class FloodingPeerTest(kt.TempDirTestCase):
    def test_flooding_peer_does_not_stall_the_parents_sampling(self):
        samples, due, result = sampling_under(self, "flood")
        # About 64 sampling times in 3 s. A stalled fan-out made each sample
        # wait out its 1 s limit (3 or 4 samples); the sampler catches up on
        # times that passed, so on a loaded machine too nearly every due
        # time has its sample.
        self.assertGreaterEqual(due, 40, kt.describe(result))
        self.assertGreaterEqual(samples, due // 2, kt.describe(result))


class FakeParent:
    """The listening end of a child's channel in a private directory of its
    own; the child connects to it at start-up (the connection waits in the
    backlog until `accept` takes it)."""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self.directory.chmod(0o700)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(self.directory / "memory.sock"))
        self.listener.listen(8)

    def close(self):
        self.listener.close()

    def start_child(self, script, library=kt.RELEASE_LIBRARY, env=None):
        """A Python child (stdin and stdout piped) that comes up in child mode
        for this parent, through python/sitecustomize.py."""
        environment = kt.base_environment(dict({
            "__KORVANE_IPC_DIRECTORY": str(self.directory),
            "KORVANE_LIBRARY": str(library),
            "PYTHONPATH": str(kt.SOURCE_DIR / "python"),
        }, **(env or {})))
        return subprocess.Popen([kt.PYTHON, "-c", script], env=environment, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def accept(self, timeout=60):
        self.listener.settimeout(timeout)
        conn, _ = self.listener.accept()
        conn.setblocking(False)
        return conn


class ChildStream:
    """Reads a child's frames, a little at a time, and counts them: the
    forwarded tracking commands and, for each answered request, how many of
    them the child sent after the request went out and before its answer."""

    def __init__(self, conn):
        self.conn = conn
        self.buffer = bytearray()
        self.received = 0  # stream bytes read so far
        self.updates = 0
        self.waiting = {}  # request id -> [stream offset when asked, updates before that offset]
        self.answered = {}  # request id -> commands sent between the request and its answer
        self.ended = False

    def read(self, most):
        """Reads at most `most` bytes of what is waiting."""
        try:
            chunk = self.conn.recv(most)
        except BlockingIOError:
            return
        self.ended = not chunk
        self.received += len(chunk)
        self.buffer += chunk
        self.parse()

    def parse(self):
        position = 0
        first = self.received - len(self.buffer)  # stream offset of the buffer
        while len(self.buffer) - position >= 8:
            length = struct.unpack_from("<I", self.buffer, position)[0]
            if len(self.buffer) - position - 8 < length:
                break
            for request in self.waiting.values():
                if request[1] is None and first + position >= request[0]:
                    request[1] = self.updates
            kind = struct.unpack_from("<I", self.buffer, position + 8)[0]
            if kind == 0:
                self.updates += 1
            else:
                answered = struct.unpack_from("<Q", self.buffer, position + 12)[0]
                offset, before = self.waiting.pop(answered)
                self.answered[answered] = self.updates - before
            position += 8 + length
        del self.buffer[:position]

    def ask(self, request):
        """Sends a request; what the socket already holds was sent before it."""
        queued = struct.unpack("<i", fcntl.ioctl(self.conn.fileno(), termios.FIONREAD, b"\0" * 4))[0]
        self.waiting[request] = [self.received + queued, None]
        payload = struct.pack("<Q", request) + b"\x01"
        self.conn.sendall(struct.pack("<II", len(payload), 0) + payload)


# Allocates (and frees) 1 MiB blocks without pause, every one sampled: about
# 100,000 commands a second on an idle machine.
CHURNING_CHILD = textwrap.dedent(
    """
    while True:
        block = bytearray(1024 * 1024)
        del block
    """
)

# A child's IPC thread forwards its queue in batches of at most this many
# commands.
BATCH_COMMANDS = 512


class BackloggedChildTest(kt.TempDirTestCase):
    def test_child_with_a_forwarding_backlog_answers_every_request(self):
        parent = FakeParent(self.tmp)
        self.addCleanup(parent.close)
        child = parent.start_child(CHURNING_CHILD)
        self.addCleanup(child.communicate)
        self.addCleanup(child.kill)
        stream = ChildStream(parent.accept())
        self.addCleanup(stream.conn.close)
        # The parent reads about 400 KB a second, far less than the child
        # sends: the child's socket stays full and its queue never empties.
        requests, patience = 20, 15.0
        next_ask = time.monotonic() + 0.5
        last_progress = time.monotonic()
        while len(stream.answered) < requests and time.monotonic() - last_progress < patience:
            answered = len(stream.answered)
            time.sleep(0.01)
            stream.read(4096)
            self.assertFalse(stream.ended, "the child ended its stream")
            if len(stream.waiting) + len(stream.answered) < requests and time.monotonic() >= next_ask:
                stream.ask(len(stream.waiting) + len(stream.answered))
                next_ask += 0.1
                last_progress = time.monotonic()
            if len(stream.answered) > answered:
                last_progress = time.monotonic()
        details = "answered %s of %d; %d commands forwarded" % (stream.answered, requests, stream.updates)
        self.assertEqual(sorted(stream.answered), list(range(requests)), details)
        # Between a request and its answer: the rest of the batch being
        # written when the request arrived and, when it arrived just after
        # the child last looked, one more batch.
        self.assertLessEqual(max(stream.answered.values()), 2 * BATCH_COMMANDS, details)


# Allocates and frees 1 MiB blocks, every one sampled: far more commands than
# a socket holds. Then leaves through os._exit as multiprocessing's children
# do; "EXITING" carries the monotonic time just before.
EXITING_CHILD = textwrap.dedent(
    """
    import os, time
    for _ in range(20000):
        block = bytearray(1024 * 1024)
        del block
    print("EXITING", time.monotonic(), flush=True)
    os._exit(0)
    """
)

GAVE_UP = "=korvane= The exit flush gave up after 1 s: the last tracking commands did not reach the parent"


class ExitFlushTest(kt.TempDirTestCase):
    def run_exiting_child(self, **start):
        """Runs EXITING_CHILD against a parent that never reads; returns the
        seconds from just before its os._exit to its end, and its stderr."""
        parent = FakeParent(self.tmp)
        self.addCleanup(parent.close)
        child = parent.start_child(EXITING_CHILD, **start)
        self.addCleanup(child.kill)
        out, err = child.communicate(timeout=120)
        ended = time.monotonic()
        self.assertEqual(child.returncode, 0, "%s\n%s" % (out, err))
        exiting = float(re.search(r"EXITING (\S+)", out).group(1))
        return ended - exiting, err

    def test_flush_that_gives_up_says_so(self):
        # The parent never reads: the child's socket fills and its IPC thread
        # waits for room until the flush's second has passed.
        seconds, err = self.run_exiting_child()
        self.assertEqual(err.count(GAVE_UP), 1, err)
        self.assertGreaterEqual(seconds, 1.0, err)

    def test_flush_does_nothing_when_profiling_is_broken(self):
        # The IPC thread panics before it connects: profiling is broken and
        # nothing will ever be forwarded, so _exit must not wait its second.
        seconds, err = self.run_exiting_child(
            library=kt.DEBUG_LIBRARY, env={"KORVANE_FAILPOINT": "child_ipc_startup"})
        self.assertIn("Failpoint injected: child_ipc_startup", err)
        self.assertNotIn(GAVE_UP, err)
        self.assertLess(seconds, 1.0, err)  # the whole second it waited before, and the exit itself


if __name__ == "__main__":
    unittest.main()
