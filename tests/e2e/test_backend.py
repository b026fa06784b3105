"""The backend client end to end against a local fake backend: registration
with and without a download key, 401, retried 5xx answers, the uploaded
archive (decrypted by an independent reader), an unreachable server, an HTTP
client library that cannot be loaded, and the refusal of plain http to other
hosts; a failed upload keeps the local report; the program goes on while an
upload hangs; a result that comes after finish_job's wait, and signals while
a result is handed over."""
import datetime
import json
import pathlib
import re
import socket
import subprocess
import textwrap
import threading
import unittest

import fake_backend
import korvane_testing as kt
from test_jobs import HOLD_SCRIPT, files_under, read_results, single_thread_report_files, without_native_charts

ARCHIVE_READER = kt.SOURCE_DIR / "tests" / "tools" / "zib_archive.py"
SYSTEM_PYTHON = "/usr/bin/python3"
KEY, SECRET = "access-key-1", "s3cret-Value-Not-To-Leak"


def archive_names(key, archive_path, outdir):
    """Entries of a report archive in archive order, unpacked into `outdir`."""
    run = subprocess.run(
        [SYSTEM_PYTHON, str(ARCHIVE_READER), "unpack", key, str(archive_path), str(outdir)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    if run.returncode != 0:
        raise AssertionError("archive reader failed: " + run.stderr)
    return run.stdout.split()


class RecordingListener:
    """Stands in for a proxy: records and closes every connection."""

    def __init__(self):
        self.connections = 0
        self._socket = socket.socket()
        self._socket.bind(("127.0.0.1", 0))
        self._socket.listen()
        self.url = "http://127.0.0.1:%d" % self._socket.getsockname()[1]
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self._socket.accept()
            except OSError:
                return
            self.connections += 1
            connection.close()

    def close(self):
        self._socket.close()


def report_archives_in(directory):
    return [p.name for p in pathlib.Path(directory).iterdir() if p.name.startswith("korvane-report")]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The job run under the launcher against a server URL; the run must succeed
# and never show the secret.
class BackendTestCase(kt.TempDirTestCase):
    def run_with_backend(self, server_url, script=HOLD_SCRIPT, out=True, extra_env=None):
        self.out = self.tmp / "out"
        self.results = self.tmp / "results.jsonl"
        env = {
            "KORVANE_SERVER": server_url,
            "KORVANE_ACCESS_KEY": KEY,
            "KORVANE_ACCESS_SECRET": SECRET,
            "KORVANE_TEST_RESULT_FILE": str(self.results),
            **(extra_env or {}),
        }
        if out:
            env["KORVANE_OUTPUT_PATH"] = str(self.out)
        run = kt.run_korvane(script, env=env)
        self.assertEqual(run.returncode, 0, kt.describe(run))
        self.assertNotIn(SECRET, run.stdout + run.stderr)
        return run

    def assert_report_kept_after_failed_upload(self, run):
        """The upload failed: the report is in the output directory all the
        same, and the result says so, without keys."""
        self.assertIn("index.html", files_under(self.out), kt.describe(run))
        [result] = read_results(self.results)
        self.assertEqual(
            (result["download_key"], result["decryption_key"], result["output_path"], result["upload_failed"]),
            (None, None, str(self.out), True),
        )
        self.assertIn("report=%s download key=none (the upload failed)" % self.out, run.stderr)


class ServerAnswersTest(BackendTestCase):
    def test_upload_with_download_key_sends_the_encrypted_archive(self):
        with fake_backend.FakeBackend() as backend:
            run = self.run_with_backend(backend.url)
            [create] = backend.requests_to("create")
            [report] = backend.requests_to("report")

        self.assertEqual(create.credentials, (KEY, SECRET))
        self.assertEqual(create.body, b"")
        self.assertEqual(report.credentials, (KEY, SECRET))
        self.assertEqual(report.path, "/v1/jobs/%s/report" % fake_backend.TEST_ID)
        self.assertTrue(report.body.startswith(b"ZIB1"), report.body[:16])
        self.assertEqual(int(report.headers["Content-Length"]), len(report.body))

        [result] = read_results(self.results)
        self.assertEqual(result["download_key"], "dk-test")
        self.assertEqual(len(result["decryption_key"]), 52)
        self.assertEqual(result["output_path"], str(self.out))
        self.assertFalse(result["upload_failed"])

        archive = self.tmp / "uploaded.zib"
        archive.write_bytes(report.body)
        names = archive_names(result["decryption_key"], archive, self.tmp / "decrypted")
        self.assertEqual(without_native_charts(names), single_thread_report_files(self.out))
        # The local copy is the same report.
        self.assertEqual(files_under(self.out), sorted(without_native_charts(names)))
        for name in names:
            self.assertEqual((self.tmp / "decrypted" / name).read_bytes(), (self.out / name).read_bytes(), name)
        self.assertNotIn("Failed", run.stderr)

    def test_registration_without_download_key_uploads_no_body(self):
        with fake_backend.FakeBackend() as backend:
            upper_braced = "{%s}" % fake_backend.TEST_ID.upper()
            backend.answer_create((200, {"id": upper_braced, "extra": {"nested": [1, 2]}, "download_key": None}))
            backend.answer_report((200, "stored"))
            # By host name (looked up by the client itself) and with a trailing "/".
            self.run_with_backend(backend.url.replace("127.0.0.1", "localhost") + "/")
            [create] = backend.requests_to("create")
            [report] = backend.requests_to("report")

        # A base URL ending in "/" is used as given: two slashes before "v1".
        self.assertEqual(create.path, "//v1/jobs/create")
        self.assertEqual(report.path, "//v1/jobs/%s/report" % fake_backend.TEST_ID)
        self.assertEqual(report.headers.get("Content-Length"), "0")
        self.assertEqual(report.body, b"")
        [result] = read_results(self.results)
        self.assertIsNone(result["download_key"])
        self.assertIsNone(result["decryption_key"])
        self.assertIn("index.html", files_under(self.out))

    def test_unauthorized_registration_is_not_retried_and_the_report_stays_local(self):
        with fake_backend.FakeBackend() as backend:
            backend.answer_create((401, {"error": "who are you"}))
            run = self.run_with_backend(backend.url, script="print('short job')\n")
            self.assertEqual(len(backend.requests_to("create")), 1)
            self.assertEqual(backend.requests_to("report"), [])

        self.assertIn(
            "Failed to generate or upload Korvane report: Error:\n"
            "Failed to authenticate: Make sure you're using the correct API key and secret.\n\n.\n"
            "Registration status:\n"
            "authorization failure (Make sure you're using the correct API key and secret.)\n\n"
            "Upload status:\nNot started, blocked on job registration.",
            run.stderr,
        )
        self.assert_report_kept_after_failed_upload(run)

    def test_upload_answered_500_every_time_keeps_the_local_report(self):
        with fake_backend.FakeBackend() as backend:
            backend.answer_report((500, None))
            run = self.run_with_backend(backend.url, script="print('short job')\n")
            self.assertEqual(len(backend.requests_to("report")), 5)
        self.assertIn("Failed to generate or upload Korvane report: Error:\nFailed to finish the job: HTTP status "
                      "server error (500 Internal Server Error)", run.stderr)
        self.assert_report_kept_after_failed_upload(run)

    def test_server_errors_are_retried(self):
        with fake_backend.FakeBackend() as backend:
            backend.answer_create((503, None), (500, None), (200, {"id": fake_backend.TEST_ID, "download_key": "k"}))
            backend.answer_report((502, None), (200, None))
            run = self.run_with_backend(backend.url, script="import time; time.sleep(0.5)\n")
            self.assertEqual(len(backend.requests_to("create")), 3)
            self.assertEqual(len(backend.requests_to("report")), 2)

        self.assertEqual(
            run.stderr.count(
                "=korvane= Failed to finish the job: HTTP status server error (502 Bad Gateway) for url "
                "(%s/v1/jobs/%s/report)" % (backend.url, fake_backend.TEST_ID)
            ),
            1,
            run.stderr,
        )
        [result] = read_results(self.results)
        self.assertEqual(result["download_key"], "k")


class ServerConnectionTest(BackendTestCase):
    def test_unreachable_server_is_logged_and_the_job_still_finishes(self):
        url = "http://127.0.0.1:%d" % closed_port()
        # Long enough for the back-off to pass 500 ms between attempts.
        run = self.run_with_backend(url, script="import time; time.sleep(4)\nprint('done')\n")
        self.assertIn("done", run.stdout)
        self.assertIn(
            "=korvane= Failed to register with the server: error sending request for url (%s/v1/jobs/create)" % url,
            run.stderr,
        )
        self.assertIn(
            "Failed to generate or upload Korvane report: Error:\nRegistration failed: error sending request", run.stderr
        )
        self.assert_report_kept_after_failed_upload(run)

    def test_unloadable_http_client_is_an_error_of_the_call_and_the_job_still_finishes(self):
        # The client library is opened on first use; here the dynamic loader
        # finds a file that is no library first.
        libs = self.tmp / "libs"
        libs.mkdir()
        (libs / "libcurl.so.4").write_bytes(b"not a library\n")
        with fake_backend.FakeBackend() as backend:
            run = self.run_with_backend(backend.url, script="print('done')\n",
                                        extra_env={"LD_LIBRARY_PATH": str(libs)})
            self.assertEqual(backend.requests, [])
        self.assertIn("done", run.stdout)
        self.assertIn("=korvane= Failed to register with the server: builder error: "
                      "could not load the HTTP client library libcurl.so.4: " + str(libs / "libcurl.so.4"), run.stderr)
        self.assertIn("Registration failed: builder error: could not load the HTTP client library", run.stderr)
        self.assert_report_kept_after_failed_upload(run)

    def test_redirects_are_not_followed_and_answers_are_capped(self):
        cases = [
            ((302, b"", "/elsewhere"), "error following redirect for url ({url}/v1/jobs/create): "
                                       "redirects are not followed (302 Found)"),
            ((200, b'"' + b"x" * (2 * 1024 * 1024) + b'"', None),
             "request or response body error for url ({url}/v1/jobs/create): the answer is larger than"),
        ]
        for (status, body, location), expected in cases:
            with self.subTest(status=status), fake_backend.FakeBackend() as backend:
                backend.answer_create((status, body, location) if location else (status, body))
                run = self.run_with_backend(backend.url, script="print('x')\n", out=False)
                self.assertEqual([r.path for r in backend.requests if r.path != "/v1/jobs/create"], [])
                self.assertIn("Registration failed: " + expected.format(url=backend.url), run.stderr)

    def test_plain_http_to_loopback_never_goes_through_a_proxy(self):
        # The credentials would cross to the proxy in clear text.
        proxy = RecordingListener()
        self.addCleanup(proxy.close)
        proxy_env = {name: proxy.url for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY")}
        proxy_env.update({"no_proxy": None, "NO_PROXY": None})
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host), fake_backend.FakeBackend() as backend:
                self.run_with_backend(backend.url.replace("127.0.0.1", host), script="print('x')\n",
                                      out=False, extra_env=proxy_env)
                self.assertEqual(len(backend.requests_to("create")), 1)
                self.assertEqual(len(backend.requests_to("report")), 1)
        self.assertEqual(proxy.connections, 0)

    def test_plain_http_to_another_host_is_refused_without_leaking_credentials(self):
        run = self.run_with_backend("http://user:url-password@backend.example.com", script="print('x')\n", out=False)
        self.assertIn(
            "builder error for url (http://backend.example.com/v1/jobs/create): plain http is allowed only to a loopback address",
            run.stderr,
        )
        self.assertNotIn("url-password", run.stderr)


class StalledUploadTest(BackendTestCase):
    def stalled_upload_environment(self, backend):
        self.temp = self.tmp / "tmp"
        self.temp.mkdir()
        backend.answer_report((fake_backend.STALL, None))
        return {"TMPDIR": str(self.temp)}

    def test_stalled_upload_is_reported_at_exit_and_leaves_the_local_report(self):
        # The debug library's failpoint shortens the 300 s wait for the report.
        # The report is unpacked before the upload starts, so once it is in
        # the output directory the warning says so, and a backend that never
        # answers costs only the upload. (On a machine slow enough to take
        # the whole wait for writing the report, the warning is the plain one.)
        with fake_backend.FakeBackend() as backend:
            env = self.stalled_upload_environment(backend)
            self.out = self.tmp / "out"
            env.update({"KORVANE_FAILPOINT": "short_dump_wait", "KORVANE_SERVER": backend.url,
                        "KORVANE_ACCESS_KEY": KEY, "KORVANE_ACCESS_SECRET": SECRET,
                        "KORVANE_OUTPUT_PATH": str(self.out), "KORVANE_TEST_RESULT_FILE": str(self.tmp / "r.jsonl")})
            run = kt.run_korvane("x = bytearray(1 << 20)\n", debug=True, env=env)
            uploads = len(backend.requests_to("report"))
        self.assertEqual(run.returncode, 0, kt.describe(run))
        status = ("The report is still being written or uploaded.\nRegistration status:\nregistered (id: %s)\n\n"
                  "Upload status:\ntrying to upload" % fake_backend.TEST_ID)
        unpacked = ("=korvane= Gave up waiting for the Korvane report's upload: the report is in %s, but its upload "
                    "is not finished, and it is lost if the process ends now. " % self.out)
        if unpacked in run.stderr:
            self.assertIn(unpacked + status, run.stderr)
            self.assertEqual(uploads, 1)
            self.assertTrue((self.out / "index.html").is_file(), kt.describe(run))
        else:
            self.assertIn("=korvane= Gave up waiting for the Korvane report: it is not finished, and it is lost if "
                          "the process ends now. The report is still being written", run.stderr)
        self.assertRegex(run.stderr, r"WARN +korvane::job\] =korvane= Gave up waiting")
        self.assertEqual(read_results(self.tmp / "r.jsonl"), [])
        self.assertEqual(report_archives_in(self.temp), [])

    def test_killed_process_leaves_no_archive(self):
        with fake_backend.FakeBackend() as backend:
            env = self.stalled_upload_environment(backend)
            env.update({"KORVANE_SERVER": backend.url, "KORVANE_ACCESS_KEY": KEY, "KORVANE_ACCESS_SECRET": SECRET})
            script = self.tmp / "script.py"
            script.write_text("x = bytearray(1 << 20)\n")
            process = subprocess.Popen([str(kt.LAUNCHER), "run", str(script)],
                                       env=kt.base_environment(env), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            self.addCleanup(process.kill)
            # The archive is complete and held for the upload.
            self.assertTrue(backend.wait_for("report", 1, timeout=60))
            process.kill()
            process.wait(timeout=30)
        self.assertEqual(report_archives_in(self.temp), [])


# API mode: finish_job gives up its wait (cut to 2 s by the debug library's
# failpoint) while the upload is answered 5 s late; the program then runs on,
# looking for the result the package records.
LATE_RESULT_SCRIPT = textwrap.dedent(
    """
    import os, sys, time
    from korvane.api import _load_module
    jobs = _load_module("_korvane_jobs")
    results = os.environ["KORVANE_TEST_RESULT_FILE"]

    def received():
        return os.path.exists(results) and os.path.getsize(results) > 0

    jobs.start_job("late", sys.argv[1])
    block = bytearray(8 << 20)
    jobs.finish_job()
    print("received when finish_job returned:", received(), flush=True)
    deadline = time.monotonic() + 90
    while not received() and time.monotonic() < deadline:
        time.sleep(0.05)
    print("received while running on:", received(), flush=True)
    """
)


class LateUploadTest(BackendTestCase):
    def test_result_of_a_report_that_outlasts_the_wait_reaches_the_package(self):
        with fake_backend.FakeBackend() as backend:
            backend.answer_report((fake_backend.Late(5, 200), None))
            self.out, results = self.tmp / "out", self.tmp / "r.jsonl"
            env = {"KORVANE_FAILPOINT": "short_dump_wait", "KORVANE_SERVER": backend.url,
                   "KORVANE_ACCESS_KEY": KEY, "KORVANE_ACCESS_SECRET": SECRET,
                   "KORVANE_TEST_RESULT_FILE": str(results)}
            run = kt.run_korvane(LATE_RESULT_SCRIPT, self.out, api=True, debug=True, env=env, timeout=300)
            [report] = backend.requests_to("report")
        self.assertEqual(run.returncode, 0, kt.describe(run))
        self.assertIn("Gave up waiting for the Korvane report", run.stderr)
        self.assertIn("received when finish_job returned: False", run.stdout, kt.describe(run))
        self.assertIn("received while running on: True", run.stdout, kt.describe(run))
        # A documented road: no error on the way.
        self.assertNotRegex(run.stderr, r"\bERROR\b", kt.describe(run))

        [result] = read_results(results)
        self.assertEqual((result["job_id"], result["download_key"]), ("late", "dk-test"))
        self.assertEqual(result["output_path"], str(self.out))
        # The key handed over is the one that opens the uploaded archive.
        archive = self.tmp / "uploaded.zib"
        archive.write_bytes(report.body)
        names = archive_names(result["decryption_key"], archive, self.tmp / "decrypted")
        self.assertEqual(files_under(self.out), sorted(without_native_charts(names)))


# API mode under the debug library, whose failpoint cuts finish_job's wait to
# 2 s, against a backend that takes the upload and never answers. Once the
# backend holds the upload, the worker churns (blocks freed at once, the
# larger ones mapped and unmapped), then a second job starts and asks for its
# status; the process then ends with the upload still held.
HUNG_UPLOAD_SCRIPT = fake_backend.REQUESTS_SEEN + kt.PROGRAM_GOES_ON + textwrap.dedent(
    """
    import json, os, sys, time
    from korvane.api import _load_module
    jobs = _load_module("_korvane_jobs")
    seen = {}

    def churn(rounds):
        for _ in range(rounds):
            churn_once()

    jobs.start_job("first", sys.argv[2])
    kept = bytearray(8 << 20)
    jobs.finish_job()
    del kept
    deadline = time.monotonic() + 60
    while requests_seen(sys.argv[1], "report") < 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    # The report was unpacked before its upload began.
    seen["unpacked"] = os.path.isfile(os.path.join(sys.argv[2], "index.html"))
    churn(10_000)
    before = resident_mib()
    churn(1_000_000)
    seen["growth_mib"] = resident_mib() - before
    next_job_status(jobs, seen)
    print("SEEN=" + json.dumps(seen))
    """
)

# Four threads that compute in Python, switching the interpreter lock every
# few milliseconds, until the script stops them: the interpreter itself
# sometimes crashes when it exits while daemon threads wait for its lock
# (SIGSEGV in take_gil, also without this library).
BUSY_LOOPS = textwrap.dedent(
    """
    import threading
    running = True
    def busy():
        count = 0
        while running:
            count += 1
    busy_threads = [threading.Thread(target=busy) for _ in range(4)]
    for thread in busy_threads:
        thread.start()
    """
)

WAIT_SCRIPT = BUSY_LOOPS + textwrap.dedent(
    """
    import time
    from korvane.api import _load_module
    jobs = _load_module("_korvane_jobs")
    jobs.start_job("waits")
    block = bytearray(8 << 20)
    print("FINISHING AT %.6f" % time.time(), flush=True)
    jobs.finish_job()
    running = False
    for thread in busy_threads:
        thread.join()
    """
)

GAVE_UP = re.compile(r"^\[(\S+)Z WARN +korvane::job\] =korvane= Gave up waiting", re.M)


class HungUploadTest(BackendTestCase):
    def run_with_hung_upload(self, script, *args):
        with fake_backend.FakeBackend() as backend:
            backend.answer_report((fake_backend.STALL, None))
            env = {"KORVANE_FAILPOINT": "short_dump_wait", "KORVANE_SERVER": backend.url,
                   "KORVANE_ACCESS_KEY": KEY, "KORVANE_ACCESS_SECRET": SECRET}
            run = kt.run_korvane(script, backend.url, *args, api=True, debug=True, env=env, timeout=300)
            self.assertEqual(len(backend.requests_to("report")), 1, kt.describe(run))
        self.assertEqual(run.returncode, 0, kt.describe(run))
        return run

    def test_program_goes_on_while_an_upload_hangs(self):
        run = self.run_with_hung_upload(HUNG_UPLOAD_SCRIPT, self.tmp / "out")
        [line] = [l for l in run.stdout.splitlines() if l.startswith("SEEN=")]
        seen = json.loads(line[5:])
        self.assertTrue(seen["unpacked"], kt.describe(run))
        # The program's frees are applied as they come: no more than a
        # report's own memory (the README's bound) beside the program's.
        self.assertLessEqual(seen["growth_mib"], 64, seen)
        # The next job's status comes from the state thread at once, with
        # that job's own peak.
        self.assertLess(seen["status_seconds"], 1, seen)
        self.assertGreaterEqual(seen["peak_kb"], 20 * 1024, seen)
        self.assertNotIn("Notification of allocation size failed", run.stderr)

    def test_shortened_wait_lasts_its_length_beside_busy_threads(self):
        run = self.run_with_hung_upload(WAIT_SCRIPT)
        [finishing] = re.findall(r"^FINISHING AT ([\d.]+)$", run.stdout, re.M)
        [stamp] = GAVE_UP.findall(run.stderr)
        gave_up = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc)
        waited = gave_up.timestamp() - float(finishing)
        # The wait is 2 s of the clock, within 5 %; before it the job's
        # sampler is stopped and joined and the report queued, which on a
        # loaded machine takes up to a few hundred milliseconds more. A wait
        # summed from its polling slices lasted 2.4-2.6 s here, longer the
        # more loaded the machine.
        self.assertGreaterEqual(waited, 2.0, kt.describe(run))
        self.assertLessEqual(waited, 2.3, kt.describe(run))


# A signal whose handler raises arrives while the job's result is handed to
# korvane.api._log_result (replaced here by one that raises the signal, or
# raises on its own): on the main thread as finish_job waits ("waiting"), or
# there between two instructions after finish_job gave up its wait (cut to
# 2 s by the debug library's failpoint) and the upload was answered late.
SIGNAL_SCRIPT = textwrap.dedent(
    """
    import signal, sys, time, traceback
    import korvane.api
    from korvane.api import _load_module
    jobs = _load_module("_korvane_jobs")
    case = sys.argv[1]

    class Watchdog(Exception):
        pass

    def on_alarm(signum, frame):
        raise Watchdog("the watchdog fired")

    signal.signal(signal.SIGALRM, on_alarm)
    handed_over = []

    def log_result(*args, **keywords):
        handed_over.append(args)
        if case == "own error":
            raise ValueError("the package's own error")
        signal.raise_signal(signal.SIGINT if case == "interrupt" else signal.SIGALRM)

    korvane.api._log_result = log_result
    jobs.start_job("signals")
    block = bytearray(8 << 20)
    try:
        jobs.finish_job()
        deadline = time.monotonic() + 90
        while not handed_over and time.monotonic() < deadline:
            time.sleep(0.01)
        print("RAN ON", flush=True)
    except (Watchdog, KeyboardInterrupt) as error:
        frames = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
        print("RAISED IN THE PROGRAM:", type(error).__name__, frames, flush=True)
    """
)


class SignalDuringResultTest(BackendTestCase):
    def test_a_handlers_exception_during_the_hand_over_reaches_the_program(self):
        cases = [  # (when, case, line in standard output, error logged)
            ("waiting", "watchdog", "RAISED IN THE PROGRAM: Watchdog ['<module>', 'on_alarm']", None),
            ("late", "watchdog", "RAISED IN THE PROGRAM: Watchdog ['<module>', 'on_alarm']", None),
            ("late", "interrupt", "RAISED IN THE PROGRAM: KeyboardInterrupt ['<module>']", None),
            ("late", "own error", "RAN ON", "Error logging result: ValueError: the package's own error"),
        ]
        for when, case, printed, logged in cases:
            with self.subTest(when=when, case=case), fake_backend.FakeBackend() as backend:
                env = {"KORVANE_SERVER": backend.url, "KORVANE_ACCESS_KEY": KEY, "KORVANE_ACCESS_SECRET": SECRET}
                if when == "late":
                    backend.answer_report((fake_backend.Late(3, 200), None))
                    env["KORVANE_FAILPOINT"] = "short_dump_wait"
                run = kt.run_korvane(SIGNAL_SCRIPT, case, api=True, debug=True, env=env, timeout=300)
                self.assertEqual(run.returncode, 0, kt.describe(run))
                self.assertEqual(run.stdout.strip(), printed, kt.describe(run))
                self.assertEqual("Gave up waiting" in run.stderr, when == "late", kt.describe(run))
                if logged:
                    self.assertIn(logged, run.stderr)
                else:
                    self.assertNotIn("Error logging result", run.stderr, kt.describe(run))


if __name__ == "__main__":
    kt.require_build()
    unittest.main()
