"""The scan attempt's wrappers and sizing end to end: systemd-run or taskset and nice, the retry, and
the host's memory and processors on Syft's command line and in its environment."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvtest import E2ETest, main  # noqa: E402
from scan_cases import GOOD_RUN, attempts, env_value, scan_case  # noqa: E402

SYFT = "/opt/orvane-scanner-1.5.3/syft"
GIB_KB = 1024 * 1024


class WrapperChoiceTest(E2ETest):
    def test_without_systemd_both_attempts_use_taskset_and_nice(self):
        case = scan_case(self, {"runs": [{"steps": [{"print": "first attempt breaks"}], "exit": 2}, GOOD_RUN]})
        res = case.run_scanner("--timeout-minutes", "5")
        got = attempts(res)
        self.assertEqual([a["attempt"] for a in got], [1, 2], res.describe())
        for a in got:
            self.assertEqual(a["command"][:7], ["taskset", "-c", a["command"][2], "nice", "-n", "19", SYFT])
        self.assertRegex(got[0]["error"], r"^scan failed after \d+s: exit status 2$")
        self.assertNotIn("error", got[1])
        self.assertRegex(got[1]["sbom_path"], r"^/var/log/orvane-scanner-1\.5\.3/reports/sbom-\d+\.json$")
        self.assertEqual(got[1]["sbom_size_bytes"], os.path.getsize(res.path(got[1]["sbom_path"])))
        self.assertEqual((len(res.records("taskset", "start")), len(res.records("nice", "start")),
                          len(res.records("systemd-run", "start"))), (2, 2, 0))
        self.assertLogMatch(res, r"^Scan failed on first attempt: scan failed after \d+s: exit status 2, retrying\.\.\.$")
        self.assertLogMatch(res, r"^Scan completed successfully in \d+s\.$")
        # The child's output reaches the log after the attempt.
        self.assertIn("first attempt breaks", res.log_text())

    def test_on_a_systemd_host_the_scope_fails_and_the_retry_uses_taskset(self):
        case = scan_case(self, GOOD_RUN).fake_systemd()
        res = case.run_scanner("--timeout-minutes", "5")
        got = attempts(res)
        self.assertEqual(len(got), 2, res.describe())
        self.assertEqual(got[0]["command"][:10],
                         ["systemd-run", "--scope", "-p", "Nice=19", "-p", got[0]["command"][5], "-p",
                          "MemoryHigh=1G", "-p", "MemoryMax=2G"])
        self.assertRegex(got[0]["command"][5], r"^CPUAffinity=0(,\d+)*$")
        self.assertEqual(got[0]["command"][10], SYFT)
        self.assertRegex(got[0]["error"], r"^scan failed after \d+s: exit status 1$")
        self.assertEqual(got[1]["command"][0], "taskset")
        self.assertIn("sbom_path", got[1])
        # The scope never started Syft; the retry did, once.
        self.assertEqual(len(res.records("syft", "start")), 1)
        self.assertEqual(len(res.records("systemd-run", "start")), 1)
        self.assertIn("Failed to connect to bus: No such file or directory", res.log_text())


class SizingTest(E2ETest):
    """/proc/meminfo and the CPU affinity set are replaced inside the namespace; what the scanner reads
    there decides the wrapper's CPU list, Syft's parallelism, cataloger override and runtime limits."""

    def run_sized(self, name, total_kb, available_kb, cpus, *flags, cloud=None):
        case = scan_case(self, GOOD_RUN, cloud, name=f"{self.id().split('.', 1)[-1]}-{name}")
        case.meminfo(total_kb, available_kb).cpus(*cpus)
        res = case.run_scanner("--timeout-minutes", "5", *flags)
        start = res.records("syft", "start")
        self.assertEqual(len(start), 1, res.describe())
        return res, start[0]

    def test_memory_and_processors_reach_the_command_line(self):
        os_catalogers = {"os_catalogers": ["apk-db-cataloger", "dpkg-db-cataloger"]}
        cases = [
            # name, total kB, available kB, cpus, flags, CPU list, parallelism, override, GOMEMLIMIT, GOMAXPROCS
            ("roomy", 16 * GIB_KB, 10 * GIB_KB, [0, 1], [], "0", "2", None, "1024MiB", "1"),
            ("one-cpu-with-memory", 16 * GIB_KB, 3 * GIB_KB, [0], [], "0", "2", None, "1024MiB", "1"),
            ("one-cpu-max-cpus-1", 16 * GIB_KB, 3 * GIB_KB, [0], ["--max-cpus", "1"], "0", "1", None, "1024MiB", "1"),
            ("max-cpus-2", 16 * GIB_KB, 10 * GIB_KB, [0, 1], ["--max-cpus", "2"], "0,1", "2", None, "1024MiB", "2"),
            ("small-host", 900 * 1024, 600 * 1024, [0, 1], [], "0", "1", "apk-db-cataloger,dpkg-db-cataloger",
             "720MiB", "1"),
            ("little-available", 16 * GIB_KB, 400 * 1024, [0, 1], [], "0", "1",
             "apk-db-cataloger,dpkg-db-cataloger", "1024MiB", "1"),
        ]
        for name, total, avail, cpus, flags, cpu_list, parallelism, override, memlimit, maxprocs in cases:
            with self.subTest(name):
                res, start = self.run_sized(name, total, avail, cpus, *flags, cloud=os_catalogers)
                argv = start["argv"][1:]
                wrapper = res.records("taskset", "start")[0]["argv"]
                self.assertEqual(wrapper[1:3], ["-c", cpu_list])
                self.assertEqual(start["affinity"], [int(c) for c in cpu_list.split(",")])
                self.assertEqual(start["nice"], 19)
                self.assertEqual(argv[argv.index("--parallelism") + 1], parallelism)
                if override is None:
                    self.assertNotIn("--override-default-catalogers", argv)
                else:
                    self.assertEqual(argv[argv.index("--override-default-catalogers") + 1], override)
                self.assertEqual(env_value(start["env"], "GOMEMLIMIT"), memlimit)
                self.assertEqual(env_value(start["env"], "GOMAXPROCS"), maxprocs)
                self.assertEqual(env_value(start["env"], "GODEBUG"), "gctrace=1")
                self.assertLog(res, f"Setting a soft memory limit for the scan to {memlimit}, sized for "
                                    f"{maxprocs} processors")
                self.assertTrue(any(re.match(r"^Running scan with command: \[taskset -c ", m)
                                    for m in res.log_messages()), res.describe())

    def test_the_token_is_withheld_and_excludes_are_appended(self):
        case = scan_case(self, GOOD_RUN, {"exclude": ["./srv/big/**"]})
        case.env(ORVANE_TOKEN="secret", orvane_token="secret", ORVANE_TOKEN_FILE="/x", GOMEMLIMIT="4GiB")
        case.config({"exclude": ["/mnt/one"]})
        res = case.run_scanner("--timeout-minutes", "5")
        start = res.records("syft", "start")[0]
        names = [e.split("=", 1)[0] for e in start["env"]]
        self.assertNotIn("ORVANE_TOKEN", names)
        self.assertNotIn("orvane_token", names)
        self.assertIn("ORVANE_TOKEN_FILE", names)
        self.assertEqual([e for e in start["env"] if e.startswith("GOMEMLIMIT=")], ["GOMEMLIMIT=1024MiB"])
        command = attempts(res)[0]["command"]
        pairs = command[command.index("--exclude"):]
        self.assertEqual(pairs[0::2], ["--exclude"] * (len(pairs) // 2))
        self.assertEqual(pairs[1::2], res.report()["excludes"])
        self.assertIn("./srv/big/**", pairs)
        self.assertIn("./mnt/one", pairs)  # the configuration makes entries relative to the root
        self.assertEqual(start["argv"][1:], command[7:])


if __name__ == "__main__":
    main()
