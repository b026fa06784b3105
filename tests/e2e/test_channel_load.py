"""The process channel under load: a peer that floods the parent must not
stall the parent's own sampling. Fake peers speak the wire format from
Python: an 8-byte header (payload length, descriptor count) and the payload,
whose last byte is the flag 01."""
import re
import textwrap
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
SAMPLING_PARENT = textwrap.dedent(
    """
    import ctypes, subprocess, sys, time
    lib = ctypes.CDLL(None)
    peer = None
    if sys.argv[1] == "flood":
        peer = subprocess.Popen([sys.executable, "-S", "-c", sys.argv[3]], stdout=subprocess.PIPE, text=True)
        assert peer.stdout.readline() == "flooding\\n"
        time.sleep(0.2)  # the listener has taken the connection by now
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


if __name__ == "__main__":
    unittest.main()
