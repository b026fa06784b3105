"""A local stand-in for the backend service, for end-to-end tests.

Listens on 127.0.0.1 on a random port, records every request (method, path,
headers, body, basic-auth credentials) and answers from per-endpoint scripts:
a list of (status, body) answers, or (status, body, location) for a
redirect, used in order, the last one repeating. The status STALL takes the
request and never answers (until the backend stops); Late(seconds, status)
answers with `status` after `seconds`.
Bodies that are not bytes are sent as JSON. Use as a context manager.
A profiled script can ask GET /test/requests for the number of requests
received so far by kind ({"create": n, "report": m}, stalled ones included);
`REQUESTS_SEEN` is Python source for that.
"""
import base64
import http.server
import json
import re
import sys
import threading
import time

TEST_ID = "67e55044-10b1-426f-9247-bb680e5fe0c8"
STALL = "stall"


class Late:
    """A status answered only after `seconds` (sooner when the backend stops)."""

    def __init__(self, seconds, status):
        self.seconds = seconds
        self.status = status

REPORT_PATH = re.compile(r"^/v1/jobs/([^/]+)/report$")
COUNTS_PATH = "/test/requests"

# For profiled scripts: `requests_seen(url, kind)` asks the backend at `url`
# how many requests of `kind` it has received.
REQUESTS_SEEN = """
def requests_seen(url, kind):
    import http.client, json
    host, port = url.split("//")[1].split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=30)
    try:
        connection.request("GET", "%s")
        return json.loads(connection.getresponse().read())[kind]
    finally:
        connection.close()
""" % COUNTS_PATH


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body

    @property
    def credentials(self):
        """(user, password) of the basic authentication, or None."""
        value = self.headers.get("Authorization", "")
        if not value.startswith("Basic "):
            return None
        user, _, password = base64.b64decode(value[6:]).decode().partition(":")
        return user, password

    def __repr__(self):
        return "Request(%s %s, %d body bytes)" % (self.method, self.path, len(self.body))


class FakeBackend:
    def __init__(self):
        self.requests = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._answers = {
            "create": [(200, {"id": TEST_ID, "download_key": "dk-test"})],
            "report": [(200, None)],
        }
        backend = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self._read_body()
                # As sent: http.server collapses a leading "//" in self.path.
                raw_path = self.raw_requestline.split()[1].decode("latin-1")
                request = Request("POST", raw_path, dict(self.headers.items()), body)
                status, answer, *location = backend._answer(request)
                if status == STALL:
                    backend._stopping.wait(timeout=900)
                    self.close_connection = True
                    return
                if isinstance(status, Late):
                    backend._stopping.wait(timeout=status.seconds)
                    status = status.status
                payload = answer if isinstance(answer, bytes) else json.dumps(answer).encode()
                self.send_response(status)
                if location:
                    self.send_header("Location", location[0])
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def do_GET(self):
                if self.path != COUNTS_PATH:
                    self.send_error(404)
                    return
                with backend._lock:
                    kinds = [backend._kind(r.path) for r in backend.requests]
                payload = json.dumps({kind: kinds.count(kind) for kind in ("create", "report")}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def _read_body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    chunks = []
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        chunks.append(self.rfile.read(size))
                        self.rfile.readline()
                        if size == 0:
                            return b"".join(chunks)
                return self.rfile.read(int(self.headers.get("Content-Length", "0")))

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                # A client that stops reading an answer (a capped body) is
                # expected here; anything else is printed as usual.
                if not isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
                    super().handle_error(request, client_address)

        self._server = Server(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self._server.server_address[1]

    def answer_create(self, *answers):
        """Scripts the registration answers: (status, body) pairs."""
        self._answers["create"] = list(answers)

    def answer_report(self, *answers):
        self._answers["report"] = list(answers)

    def requests_to(self, kind):
        with self._lock:
            return [r for r in self.requests if self._kind(r.path) == kind]

    def wait_for(self, kind, count, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.requests_to(kind)) >= count:
                return True
            time.sleep(0.02)
        return False

    @staticmethod
    def _kind(path):
        # Routed as if leading slashes were one (a base URL ending in "/");
        # the recorded path stays as sent.
        path = "/" + path.lstrip("/")
        if path == "/v1/jobs/create":
            return "create"
        if REPORT_PATH.match(path):
            return "report"
        return "other"

    def _answer(self, request):
        kind = self._kind(request.path)
        with self._lock:
            self.requests.append(request)
            answers = self._answers.get(kind)
            if not answers:
                return 404, {"error": "not found"}
            return answers.pop(0) if len(answers) > 1 else answers[0]

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)
