"""Frame tracking through the preloaded debug library, driven by ctypes."""
import os
import subprocess
import sys
import textwrap
import unittest

BUILD_DIR = os.environ.get("KORVANE_BUILD_DIR", "")
PYTHON = os.environ.get("KORVANE_PYTHON", sys.executable)
LIBRARY = os.path.join(BUILD_DIR, "_korvane_debug.cpython-310-x86_64-linux-gnu.so")

# Loaded first by every script: installs the hook and gives ctypes handles.
PRELUDE = textwrap.dedent(
    """
    import ctypes, os, sys, threading
    lib = ctypes.PyDLL(os.environ["KORVANE_TEST_LIBRARY"])        # holds the GIL
    nogil = ctypes.CDLL(os.environ["KORVANE_TEST_LIBRARY"])       # releases it
    lib.korvane_get_callstack_fingerprint.restype = ctypes.c_uint64
    lib.korvane_debug_code_function_id.restype = ctypes.c_uint64
    lib.korvane_debug_code_function_id.argtypes = [ctypes.py_object]
    nogil.korvane_debug_all_thread_callstacks.restype = ctypes.c_size_t
    assert lib.korvane_debug_install_frame_hook() == 0

    def all_thread_callstacks():
        size = 1 << 16
        while True:
            buf = ctypes.create_string_buffer(size)
            need = nogil.korvane_debug_all_thread_callstacks(buf, size)
            if need <= size:
                break
            size = need
        stacks = {}
        for line in buf.value.decode().splitlines():
            thread, tid, *calls = line.split(" ")
            frames = [tuple(int(x) for x in call.split(":")) for call in calls]
            stacks[int(thread)] = (int(tid), frames)
        return stacks

    def fid(function):
        return lib.korvane_debug_code_function_id(function.__code__)

    def line_at(code, index):
        for start, end, line in code.co_lines():
            if start <= 2 * index < end:
                return line
        return None
    """
)


def run_script(body, timeout=60, install=True):
    env = dict(os.environ, LD_PRELOAD=LIBRARY, KORVANE_TEST_LIBRARY=LIBRARY)
    prelude = PRELUDE if install else PRELUDE.replace("assert lib.korvane_debug_install_frame_hook() == 0", "")
    return subprocess.run(
        [PYTHON, "-c", prelude + textwrap.dedent(body)],
        env=env, capture_output=True, text=True, timeout=timeout,
    )


class FrameTrackingTest(unittest.TestCase):
    def run_ok(self, body):
        result = run_script(body)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def test_line_numbers_match_the_interpreter(self):
        # Source with a gap of more than 300 lines, a line whose bytecode
        # spans more than 254 bytes, loops, try/with blocks and a generator.
        check = "L.append((lib.korvane_get_current_line_number(), sys._getframe().f_lineno, {line}))"
        lines = ["import sys", "L = []", "def f(v):"]

        def add(stmt, indent=1):
            lines.append("    " * indent + stmt.format(line=len(lines) + 1))

        add(check)
        for _ in range(350):
            lines.append("    # gap")
        add(check)
        add("big = [" + ", ".join(["v"] * 200) + "]; " + check)
        add("for i in range(3):")
        add(check, 2)
        add("while v > 0:")
        add("v -= 1", 2)
        add(check, 2)
        add("try:")
        add(check, 2)
        add("raise KeyError(1)", 2)
        add("except KeyError:")
        add(check, 2)
        add("finally:")
        add(check, 2)
        add("with open(__file__ if '__file__' in globals() else '/dev/null') as fh:")
        add(check, 2)
        add("def gen():")
        add(check, 2)
        add("yield 1", 2)
        add(check, 2)
        add("yield 2", 2)
        add("list(gen())")
        add(check)
        source = "\n".join(lines) + "\n"
        out = self.run_ok(
            f"""
            code = compile({source!r}, "generated.py", "exec")
            ns = {{"lib": lib}}
            exec(code, ns)
            ns["f"](2)
            L = ns["L"]
            assert len(L) >= 12, L
            for got, frame_line, expected in L:
                assert got == frame_line == expected, (got, frame_line, expected)
            print("checked", len(L))
            """
        )
        self.assertIn("checked", out)

    def test_tracked_top_frame_agrees_in_every_kind_of_frame(self):
        self.run_ok(
            """
            import asyncio
            check = lib.korvane_assert_frame_correct

            def outer():
                def inner():
                    check()
                    return 1
                check()
                return inner() + 1
            outer()

            def gen():
                check()
                x = yield 1
                check()
                yield x
            g = gen(); next(g); g.send(5)

            try:
                raise ValueError("x")
            except ValueError:
                def in_except():
                    try:
                        1 / 0
                    except ZeroDivisionError:
                        check()
                in_except()

            class Body:
                check()
                attribute = [check() for _ in range(2)]

            (lambda: check())()
            {check() for _ in range(2)}
            list(check() for _ in range(2))

            async def co():
                check()
                await asyncio.sleep(0)
                check()
            asyncio.run(co())
            print("done")
            """
        )

    def test_throw_into_unstarted_generator_keeps_the_exception(self):
        # The generator's code object is first seen while the exception is
        # pending, and its file name cannot be encoded as UTF-8.
        out = self.run_ok(
            """
            ns = {}
            exec(compile("def gen():\\n    yield 1\\n", "gen\\udcff.py", "exec"), ns)
            g = ns["gen"]()
            try:
                g.throw(ValueError("thrown"))
            except ValueError as e:
                print("raised", e)
            """
        )
        self.assertIn("raised thrown", out)

    def test_no_hook_without_a_free_code_extra_slot(self):
        result = run_script(
            """
            request = ctypes.pythonapi._PyEval_RequestCodeExtraIndex
            request.restype = ctypes.c_ssize_t
            while request(None) >= 0:
                pass
            assert lib.korvane_debug_install_frame_hook() == -1
            def inner():
                return lib.korvane_get_callstack_fingerprint()
            # Nothing is tracked: a nested call leaves the callstack unchanged.
            assert inner() == lib.korvane_get_callstack_fingerprint()
            print("untracked", sum(range(10)))
            """,
            install=False,
        )
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("untracked 45", result.stdout)
        self.assertIn("no free code object extra slot", result.stderr)

    def test_busy_thread_stack_is_read_from_another_thread(self):
        self.run_ok(
            """
            import time
            stop, spins = False, 0
            def busy_inner():
                global spins
                while not stop:
                    spins += 1
            def busy_outer():
                busy_inner()
            t = threading.Thread(target=busy_outer)
            t.start()
            while not spins:  # until t is in its loop
                time.sleep(0.001)
            try:
                for _ in range(20):
                    stacks = all_thread_callstacks()   # GIL released: t keeps running
                    assert t.ident in stacks, stacks
                    tid, frames = stacks[t.ident]
                    assert tid == t.native_id, (tid, t.native_id)
                    ids = [f for f, _ in frames]
                    assert ids[-2:] == [fid(busy_outer), fid(busy_inner)], (frames, fid(busy_outer))
                    assert line_at(busy_outer.__code__, frames[-2][1]) == busy_outer.__code__.co_firstlineno + 1
                    loop_lines = range(busy_inner.__code__.co_firstlineno + 2, busy_inner.__code__.co_firstlineno + 4)
                    assert line_at(busy_inner.__code__, frames[-1][1]) in loop_lines, frames
            finally:
                stop = True
                t.join()
            assert t.ident not in all_thread_callstacks()
            print("ok")
            """
        )

    def test_depth_limit_keeps_the_outermost_frames(self):
        self.run_ok(
            """
            sys.setrecursionlimit(5000)
            me = threading.get_ident()
            def rec(n):
                if n == 0:
                    return all_thread_callstacks()[me][1]
                return rec(n - 1)
            def start():
                return rec(2500)
            frames = start()
            assert len(frames) == 2000, len(frames)
            assert frames[0][0] == fid(start), (frames[:3], fid(start), fid(rec))
            assert all(f == fid(rec) for f, _ in frames[1:])
            # Every stored rec frame sits at its recursive call, including the
            # last stored one, frozen when the next frame was pushed.
            call_line = rec.__code__.co_firstlineno + 3
            assert {line_at(rec.__code__, i) for _, i in frames[1:]} == {call_line}, set(i for _, i in frames)
            # Back at module level only the reading function itself is tracked.
            assert [f for f, _ in all_thread_callstacks()[me][1]] == [fid(all_thread_callstacks)]
            print("ok")
            """
        )

    def test_a_call_level_costs_the_hook_two_stack_words_at_any_depth(self):
        # The C stack one level of a recursion takes, from the stack pointer
        # at a system call (/proc/self/syscall) at two depths, within the
        # stack's slots and past them; with the library loaded but the hook
        # not installed, a level costs what it costs under plain python.
        body = """
            sys.setrecursionlimit(10000)
            def stack_pointer():
                with open("/proc/self/syscall") as f:
                    return int(f.read().split()[-2], 16)
            def rec(n):
                return stack_pointer() if n == 0 else rec(n - 1)
            rec(3)  # every code object seen once
            def per_level(low, high):
                return (rec(low) - rec(high)) / (high - low)
            print(per_level(100, 1100), per_level(2100, 3100))
            """
        costs = {}
        for install in (False, True):
            result = run_script(body, install=install)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            costs[install] = [float(x) for x in result.stdout.split()]
        plain, hooked = costs[False], costs[True]
        self.assertGreater(plain[0], 0, costs)
        self.assertEqual(plain[0], plain[1], costs)
        self.assertEqual([h - p for h, p in zip(hooked, plain)], [16, 16], costs)

    def test_fingerprints(self):
        self.run_ok(
            """
            def here():
                return lib.korvane_get_callstack_fingerprint()
            def twice():
                return [lib.korvane_get_callstack_fingerprint() for _ in range(2)]
            a, b = twice()
            assert a == b
            assert here() == here()
            assert here() != a
            # Two threads at the same functions and instructions agree.
            results = []
            def worker():
                results.append(here())
            threads = [threading.Thread(target=worker) for _ in range(2)]
            for t in threads: t.start()
            for t in threads: t.join()
            assert results[0] == results[1], results
            # A thread that runs no Python code has its own label's fingerprint.
            assert nogil.korvane_get_callstack_fingerprint() != 0
            print("ok")
            """
        )

    def test_threads_ended_during_finalisation_do_not_abort(self):
        # Daemon threads that want the interpreter lock while the interpreter
        # finalises are ended by pthread_exit inside the frame hook. The
        # interpreter itself sometimes crashes in that race (SIGSEGV in
        # take_gil, also without this library), so only an abort or a
        # message of ours counts as a failure.
        for _ in range(5):
            result = run_script(
                """
                import time
                def spin(n):
                    return spin(n - 1) if n else sum(range(50))
                def loop():
                    while True:
                        spin(20)
                for _ in range(4):
                    threading.Thread(target=loop, daemon=True).start()
                time.sleep(0.05)
                """
            )
            self.assertIn(result.returncode, (0, -11), result.stderr)
            self.assertNotIn("panicked", result.stderr)
            self.assertNotIn("Korvane", result.stderr)


if __name__ == "__main__":
    unittest.main()
