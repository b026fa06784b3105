"""Signals the program blocks stay its own: the profiler's threads (and the
threads they start) block every asynchronous signal, so a signal the
program blocks in all its threads stays pending for it, as under plain
python, in process mode and in API mode."""
import json
import textwrap
import unittest

import korvane_testing as kt

# Blocks SIGUSR1 and SIGTERM, sends both to the process and takes them with
# sigwait and sigtimedwait. In API mode (argument "api") a job runs, so its
# sampling thread is there too, started before the signals were blocked.
# A handler installed for SIGTERM while it is blocked must not run.
BLOCKED_SIGNALS_SCRIPT = textwrap.dedent(
    """
    import json, os, signal, sys
    api = sys.argv[1:] == ["api"]
    if api:
        from korvane.api import _load_module
        jobs = _load_module("_korvane_jobs")
        jobs.start_job("signals")
    ran = []
    signal.signal(signal.SIGTERM, lambda *_: ran.append("handler"))
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGTERM})
    os.kill(os.getpid(), signal.SIGUSR1)
    taken = signal.sigwait({signal.SIGUSR1})
    os.kill(os.getpid(), signal.SIGTERM)
    pending = sorted(signal.sigpending())
    info = signal.sigtimedwait({signal.SIGTERM}, 60)
    if api:
        jobs.finish_job()
    print(json.dumps([int(taken), [int(s) for s in pending], info and info.si_signo, ran]))
    """
)


class BlockedSignalsTest(kt.TempDirTestCase):
    def test_signals_the_program_blocks_are_taken_by_the_program(self):
        plain = kt.run_plain_python(BLOCKED_SIGNALS_SCRIPT)
        self.assertEqual(plain.returncode, 0, kt.describe(plain))
        self.assertEqual(json.loads(plain.stdout), [10, [15], 15, []])
        for api in (False, True):
            with self.subTest(api=api):
                args = ["api"] if api else []
                profiled = kt.run_korvane(BLOCKED_SIGNALS_SCRIPT, *args, api=api, env={"KORVANE_NO_REPORT": "1"})
                self.assertEqual((profiled.returncode, profiled.stdout), (plain.returncode, plain.stdout),
                                 kt.describe(profiled))


if __name__ == "__main__":
    kt.require_build()
    unittest.main()
