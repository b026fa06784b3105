"""scripts/check-layers against the real tree, and against copies of it that
add a lock, a thread start or a fork handler that ARCHITECTURE.md does not
list (each must fail), or one that it lists (which must pass)."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-layers"

# (what is added, the file it goes into, the text added, the text the check must print)
UNLISTED = [
    ("a mutex", "memory/tracker.cpp", "namespace { std::mutex unlisted_mutex; }\n", "'unlisted_mutex'"),
    ("a spin flag", "core/hash.cpp", "namespace { std::atomic_flag UNLISTED_FLAG; }\n", "'UNLISTED_FLAG'"),
    ("a thread start", "render/linecache.cpp", "void start() { (void)spawn_thread(nullptr); }\n", "starts threads"),
    ("a fork handler", "jobs/store.cpp", "void handlers() { pthread_atfork(nullptr, nullptr, nullptr); }\n",
     "registers fork handlers"),
]


class CheckLayersTest(unittest.TestCase):
    def run_check(self, src, doc):
        return subprocess.run([sys.executable, str(CHECK), str(src), str(doc)], capture_output=True, text=True)

    def copy_tree(self):
        work = pathlib.Path(tempfile.mkdtemp(prefix="korvane-check-layers-"))
        self.addCleanup(shutil.rmtree, work)
        shutil.copytree(ROOT / "src", work / "src")
        shutil.copy(ROOT / "ARCHITECTURE.md", work / "ARCHITECTURE.md")
        return work / "src", work / "ARCHITECTURE.md"

    def test_the_tree_as_it_is_passes(self):
        result = self.run_check(ROOT / "src", ROOT / "ARCHITECTURE.md")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_what_the_document_leaves_out_fails(self):
        for what, file, text, message in UNLISTED:
            with self.subTest(what):
                src, doc = self.copy_tree()
                with open(src / file, "a") as out:
                    out.write(text)
                result = self.run_check(src, doc)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stdout)
                self.assertIn(file, result.stdout)

    def test_a_listed_lock_passes(self):
        src, doc = self.copy_tree()
        with open(src / "memory/tracker.cpp", "a") as out:
            out.write("namespace { std::mutex listed_mutex; }\n")
        text = doc.read_text()
        row = "| `listed_mutex` (`memory/tracker.cpp`) | nothing | nobody |\n"
        marker = "| `SendToStateThread::mutex_`"
        doc.write_text(text.replace(marker, row + marker, 1))
        result = self.run_check(src, doc)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
