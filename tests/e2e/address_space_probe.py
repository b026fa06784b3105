"""The script that reports a process's address space after a profiled
start-up, shared by tests/e2e/test_address_space.py (which holds the bound)
and bench/address_space (which prints the figures): some work the profiler
follows (sampled blocks, a thread of the program, a child process), half a
second for the profiler's threads to settle, then VmSize and VmRSS from
/proc/self/status."""

SCRIPT = r'''
import subprocess, sys, threading, time
blocks = [bytearray(200000) for _ in range(100)]
del blocks
worker = threading.Thread(target=lambda: [bytearray(50000) for _ in range(20)])
worker.start()
worker.join()
subprocess.run([sys.executable, "-c", "pass"], check=True)
time.sleep(0.5)
with open("/proc/self/status") as status:
    fields = dict(line.split(":", 1) for line in status)
print("ADDRESS_SPACE VmSize=%d VmRSS=%d" % tuple(int(fields[k].split()[0]) * 1024 for k in ("VmSize", "VmRSS")))
'''

TAG = "ADDRESS_SPACE"

# The most VmSize a profiled run may have over a plain one.
EXTRA_VM_SIZE_BOUND_MIB = 48


def read(stdout):
    """{"VmSize": bytes, "VmRSS": bytes} from the script's output, or None
    when it printed no figures."""
    lines = [line for line in stdout.splitlines() if line.startswith(TAG + " ")]
    if not lines:
        return None
    return {key: int(value) for key, value in (item.split("=", 1) for item in lines[-1].split()[1:])}
