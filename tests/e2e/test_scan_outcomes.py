"""How a scan attempt ends, end to end: each failure the runner decides, the tail of a large output, a
command that cannot be built, and the time limit with a stand-in that will not stop on its own."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvtest import E2ETest, main  # noqa: E402
from scan_cases import GOOD_RUN, REPORTS, SBOM_FIXTURE, attempts, message_blocks, scan_case  # noqa: E402

SBOM_FILE = r"/var/log/orvane-scanner-1\.5\.3/reports/sbom-\d+\.json"


class OutcomeTest(E2ETest):
    def test_failed_attempts(self):
        cases = [
            ("sbom-too-small", {"steps": [{"sbom_bytes": 9000}]},
             r"SBOM file is too small \(9000 bytes\), expected at least 10KB"),
            ("no-sbom", {"steps": [{"print": "done"}]},
             rf"SBOM file was not created: stat {SBOM_FILE}: No such file or directory"),
            ("exit-status", {"steps": [{"sbom": SBOM_FIXTURE}], "exit": 3}, r"scan failed after \d+s: exit status 3"),
            ("killed", {"steps": [{"print": "about to die"}, {"signal": "KILL"}]},
             r"scan failed after \d+s: signal: killed"),
        ]
        for name, scenario, error in cases:
            with self.subTest(name):
                res = scan_case(self, scenario, name=f"{self.id().split('.', 1)[-1]}-{name}").run_scanner(
                    "--timeout-minutes", "5")
                self.assertExit(res, 1)
                got = attempts(res)
                self.assertEqual([a["attempt"] for a in got], [1, 2], res.describe())
                for a in got:
                    self.assertRegex(a["error"], f"^{error}$")
                    self.assertFalse(a["timed_out"])
                    self.assertNotIn("sbom_path", a)
                    self.assertNotIn("sbom_size_bytes", a)
                    self.assertEqual(a["tasks"], [])
                self.assertLogMatch(res, f"^Scan failed on first attempt: {error}, retrying\\.\\.\\.$")
                self.assertLogMatch(res, f"^Scan failed on second attempt: {error}$")
                self.assertEqual(res.requests("/api/integrations/vm_scan/uploadScanResult"), [])

    def test_a_small_sbom_is_left_in_the_reports_directory(self):
        res = scan_case(self, {"steps": [{"sbom_bytes": 9000}]}).run_scanner("--timeout-minutes", "5")
        names = res.files(REPORTS)
        self.assertTrue(names and all(re.fullmatch(r"sbom-\d+\.json", n) for n in names), names)
        self.assertEqual({os.path.getsize(res.path(f"{REPORTS}/{n}")) for n in names}, {9000})

    def test_the_log_shows_the_last_64KiB_of_a_large_output(self):
        res = scan_case(self, {"steps": [{"flood": 200000}, {"sbom": SBOM_FIXTURE}]}).run_scanner(
            "--timeout-minutes", "5")
        blocks = message_blocks(res, "Scan output")
        self.assertEqual(len(blocks), 1, res.describe())
        head, _, text = blocks[0].partition("\n")
        self.assertEqual(head, "Scan output (last 65536 bytes, 134464 earlier bytes dropped):")
        # The kept bytes end with the stream's last newline; the logger does not add another.
        self.assertEqual(len(text) + 1, 65536)
        self.assertTrue(set(text) <= {"x", "\n"})
        self.assertEqual(len(attempts(res)), 1)
        self.assertIn("sbom_path", attempts(res)[0])

    def test_without_taskset_the_command_cannot_be_built(self):
        case = scan_case(self, GOOD_RUN).without_on_path("taskset")
        res = case.run_scanner("--timeout-minutes", "5")
        self.assertExit(res, 1)
        got = attempts(res)
        self.assertEqual(len(got), 2, res.describe())
        for a in got:
            self.assertIsNone(a["command"])
            self.assertEqual(a["elapsed_seconds"], 0)
            self.assertEqual(a["tasks"], [])
            self.assertEqual(a["error"], "failed to build the scan command: taskset not found in PATH")
        self.assertLog(res, "Scan failed on second attempt: failed to build the scan command: taskset not found "
                            "in PATH")
        self.assertEqual(res.records("syft", "start"), [])


class TimeoutSlowTest(E2ETest):
    """The one-minute limit against a stand-in that ignores SIGTERM, hangs after output without a newline
    and leaves a grandchild holding its output open: the whole group is killed at the limit, the retry
    finds none of it alive, and the scanner's memory stayed small."""

    def test_the_limit_kills_everything_the_attempt_started(self):
        hang = {"ignore_sigterm": True,
                "steps": [{"grandchild": 3600}, {"lines": ["[0000] DEBUG indexing filetree path=/"]},
                          {"flood": 5000, "newline": False}, {"hang": True}]}
        retry = {"steps": [{"survivors": True}, {"sbom": SBOM_FIXTURE}]}
        case = scan_case(self, {"runs": [hang, retry]})
        res = case.run_scanner("--timeout-minutes", "1", "--diagnostics", timeout=150)
        self.assertEqual(res.problems(), [], res.describe())
        got = attempts(res)
        self.assertEqual(len(got), 2, res.describe())
        first = got[0]
        self.assertTrue(first["timed_out"])
        self.assertIn(first["elapsed_seconds"], (60, 61, 62))
        self.assertEqual(first["error"], f"scan timed out after {int(first['elapsed_seconds'])//60}m"
                                         f"{int(first['elapsed_seconds']) % 60}s: context deadline exceeded")
        # Killed within a second or two of the limit: the retry started right after.
        starts = res.records("syft", "start")
        self.assertLess(starts[1]["time"] - starts[0]["time"], 63)
        survivors = res.records("syft", "survivors")
        self.assertEqual(len(survivors), 1)
        self.assertEqual(survivors[0]["alive"], [], "a process of the first attempt outlived it")
        self.assertLess(survivors[0]["parent_hwm_kb"], 64 * 1024)
        # The walk never reached a file: the diagnosis says where the time went and what to change.
        self.assertEqual(first["indexing_seconds"] > 59, True, first)
        self.assertIn("The walk itself did not finish inside 1 minutes", " ".join(first["diagnosis"]))
        self.assertLogMatch(res, r"^Scan failed on first attempt: scan timed out after 1m[0-2]s: context deadline "
                                 r"exceeded, retrying\.\.\.$")
        # With diagnostics the line filter stands in front of the tail, and it never passes on a line
        # without its newline: the 5,000 unterminated bytes are not shown.
        self.assertNotIn("xxxx", res.log_text())
        self.assertIn("Scan output:\n[0000] DEBUG indexing filetree path=/", res.log_text())


if __name__ == "__main__":
    main()
