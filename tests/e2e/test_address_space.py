"""Address space: the profiler's own threads and allocations reserve little
virtual memory, so a program under an address-space limit meets its own
MemoryError where plain python would, not a failure of ours."""
import resource
import subprocess
import textwrap
import unittest

import korvane_testing as kt
from address_space_probe import EXTRA_VM_SIZE_BOUND_MIB, SCRIPT as VM_SIZE_SCRIPT, read as read_address_space

MiB = 1024 * 1024

# A program with a few threads of its own (each with its stack and, once it
# allocates, its allocator arena) whose large allocation fails and is
# handled; the program ends normally.
LIMITED_SCRIPT = textwrap.dedent(
    """
    import threading
    outcome = []
    def allocate():
        try:
            bytearray(10**9)
            outcome.append("allocated")
        except MemoryError:
            outcome.append("MemoryError")
    def work():
        rows = [str(i) * 20 for i in range(20000)]
        assert len(rows) == 20000
    workers = [threading.Thread(target=work) for _ in range(3)]
    workers.append(threading.Thread(target=allocate))
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print("OUTCOME", outcome[0])
    """
)

ADDRESS_SPACE_LIMIT = 400000 * 1024  # ulimit -v 400000

# A program that leaves itself 1 MiB of address space and then grows 2,000
# blocks of 20 KiB to 900 KiB: every resize but the first fails. Once the
# limit is lifted it goes on with threads that allocate and map memory.
REALLOC_LIMIT_SCRIPT = textwrap.dedent(
    """
    import ctypes, mmap, resource, threading

    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.realloc.restype = ctypes.c_void_p
    libc.realloc.argtypes = [ctypes.c_void_p, ctypes.c_size_t]

    def address_space():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

    blocks = [libc.malloc(20 * 1024) for _ in range(2000)]
    limits = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + 1024 * 1024, limits[1]))
    failed = sum(1 for block in blocks if not libc.realloc(block, 900 * 1024))
    resource.setrlimit(resource.RLIMIT_AS, limits)
    print(f"failed reallocs: {failed} of {len(blocks)}", flush=True)

    def work():
        for _ in range(100):
            block = bytearray(2 * 1024 * 1024)
            del block
        mmap.mmap(-1, 4 * 1024 * 1024).close()

    workers = [threading.Thread(target=work) for _ in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print("done")
    """
)


def vm_size(result):
    figures = read_address_space(result.stdout)
    if figures is None:
        raise AssertionError("no address-space figure\n" + kt.describe(result))
    return figures["VmSize"]


def limit_address_space():
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, hard))


def run_limited(command, env, cwd):
    return subprocess.run(
        command, env=env, cwd=cwd, capture_output=True, text=True, errors="replace", timeout=120,
        preexec_fn=limit_address_space,
    )


class AddressSpaceTest(kt.TempDirTestCase):
    def test_profiled_process_reserves_little_more_than_plain(self):
        for debug in (False, True):
            with self.subTest(debug=debug):
                plain = kt.run_plain_python(VM_SIZE_SCRIPT)
                profiled = kt.run_korvane(VM_SIZE_SCRIPT, debug=debug, cwd=self.tmp)
                self.assertEqual(plain.returncode, 0, kt.describe(plain))
                self.assertEqual(profiled.returncode, 0, kt.describe(profiled))
                extra = vm_size(profiled) - vm_size(plain)
                self.assertLess(extra, EXTRA_VM_SIZE_BOUND_MIB * MiB, "%.1f MiB over plain" % (extra / MiB))

    def test_program_under_address_space_limit_handles_its_memory_error_as_plain(self):
        script = self.tmp / "limited.py"
        script.write_text(LIMITED_SCRIPT)
        runs = {
            "plain": ([kt.PYTHON, str(script)], kt.base_environment()),
            "profiled": ([str(kt.LAUNCHER), "run", str(script)], kt.base_environment()),
            "profiled debug": ([str(kt.LAUNCHER), "run", "--debug", str(script)], kt.base_environment()),
        }
        for name, (command, env) in runs.items():
            with self.subTest(name):
                result = run_limited(command, env, self.tmp)
                self.assertEqual(result.returncode, 0, kt.describe(result))
                self.assertIn("OUTCOME MemoryError", result.stdout, kt.describe(result))

    def test_a_failure_of_the_profiler_under_the_limit_is_told_once(self):
        """Memory running out breaks profiling once; the reports that follow,
        on this thread or another, do not fail again one by one."""
        script = self.tmp / "realloc_limit.py"
        script.write_text(REALLOC_LIMIT_SCRIPT)
        plain = kt.run_plain_python(script)
        self.assertEqual(plain.returncode, 0, kt.describe(plain))
        self.assertEqual(plain.stdout, "failed reallocs: 1999 of 2000\ndone\n", kt.describe(plain))
        for debug in (False, True):
            with self.subTest(debug=debug):
                profiled = kt.run_korvane(script, debug=debug, cwd=self.tmp,
                                          env={"KORVANE_OUTPUT_PATH": str(self.tmp / "out")})
                self.assertEqual((profiled.returncode, profiled.stdout), (plain.returncode, plain.stdout),
                                 kt.describe(profiled))
                self.assertLessEqual(len(profiled.stderr.splitlines()), 10, kt.describe(profiled))


if __name__ == "__main__":
    kt.require_build()
    unittest.main()
