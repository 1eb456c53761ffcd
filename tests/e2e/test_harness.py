"""The harness's own checks: the namespace isolates a run, and the stand-ins behave as scripted."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvtest import Case, E2ETest, build_settings, cloud_host_names, main  # noqa: E402

PROBES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "probes.py")
REAL = ["/opt/orvane-scanner-1.5.3", "/var/log/orvane-scanner-1.5.3", "/etc/orvane",
        "/etc/orv-e2e-probe", "/opt/orv-e2e-probe", "/var/log/orv-e2e-probe"]


class NamespaceTest(E2ETest):
    def test_run_is_isolated(self):
        before = {p: os.path.lexists(p) for p in REAL}
        case = Case(self).meminfo(total_kb=3_000_000, available_kb=1_000_000).cpus(0)
        case.cloud_route("/probe", {"status": 200, "body": "hello"})
        host = cloud_host_names()[0]
        res = case.run([sys.executable, PROBES, "namespace", host], timeout=30)
        self.assertExit(res, 0)
        facts = json.loads(res.stdout)

        install = facts["dirs"]["/opt/orvane-scanner-1.5.3"]
        self.assertEqual(install["entries"], [".cloudurl", ".output", ".token", ".vmtype", "config.json",
                                              "falco", "syft"])
        for d in ("/var/log/orvane-scanner-1.5.3", "/etc/orvane"):
            self.assertEqual(facts["dirs"][d]["entries"], [], d)
        for d, f in facts["dirs"].items():
            self.assertTrue(f["mount"] and f["writable"], d)
        self.assertEqual(facts["links"], {"lo": True})
        self.assertEqual(facts["hostname"], "e2e-host")
        self.assertNotEqual(facts["pid1"], "systemd")
        self.assertIn("3000000 kB", facts["memtotal"])
        self.assertEqual(facts["affinity"], [0])
        self.assertEqual(facts["http"], [200, "hello"])
        self.assertEqual(facts["https"], [200, "hello"], f"TLS to {host} through the test CA")
        self.assertEqual(facts["outside"], "Network is unreachable")
        self.assertEqual([r["scheme"] for r in res.requests("/probe")], ["http", "https"])

        self.assertEqual({p: os.path.lexists(p) for p in REAL}, before, "the run wrote outside its namespace")

    def test_log_dir_can_be_missing_and_path_can_lack_a_tool(self):
        case = Case(self).no_log_dir().without_on_path("taskset")
        res = case.run(["/bin/sh", "-c", "test -d /var/log/orvane-scanner-1.5.3 && echo dir; "
                        "command -v taskset || echo none; command -v nice"], timeout=30)
        self.assertExit(res, 0)
        self.assertEqual(res.stdout.split(), ["none", f"{case.dir}/bin/nice"])

    def test_outbound_address(self):
        probe = ("import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                 "s.connect(('192.0.2.1', 80)); print(s.getsockname()[0])")
        res = Case(self).outbound_address("10.0.2.15").run([sys.executable, "-c", probe], timeout=30)
        self.assertExit(res, 0)
        self.assertEqual(res.stdout, "10.0.2.15\n")

    def test_orphans_are_reaped(self):
        script = "(sleep 0.1 &); sleep 1; grep -l '^State:.*Z' /proc/[0-9]*/status || echo no-zombies"
        res = Case(self).run(["/bin/sh", "-c", script], timeout=30)
        self.assertExit(res, 0)
        self.assertEqual(res.stdout, "no-zombies\n")

    def test_fake_systemd_host(self):
        case = Case(self).fake_systemd()
        res = case.run(["/bin/sh", "-c", "cat /proc/1/comm; test -d /run/systemd/system && echo runtime-dir"],
                       timeout=30)
        self.assertExit(res, 0)
        self.assertEqual(res.stdout.split(), ["systemd", "runtime-dir"])

    def test_time_limits_end_every_process(self):
        def survivors(marker):
            found = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        if marker.encode() in f.read():
                            found.append(pid)
                except OSError:
                    pass
            return found

        # The program overruns its time limit: the namespace's runner kills it.
        res = Case(self, "limit-program").run(["/bin/sh", "-c", "trap '' TERM; sleep 600.25 & wait"], timeout=2)
        self.assertTrue(res.timed_out)
        self.assertEqual(res.signal, "SIGKILL")
        self.assertLess(res.seconds, 10)
        # The runner itself hangs: the hard limit kills unshare, and with it every process inside.
        res = Case(self, "limit-namespace").run(["/bin/sh", "-c", "sleep 600.5 & wait"], timeout=2,
                                                steps=[{"sleep": 600}], hard_limit=2)
        self.assertTrue(res.raw["timed_out"])
        deadline = time.monotonic() + 5
        while survivors("600.25") + survivors("600.5") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(survivors("600.25") + survivors("600.5"), [])


class StandinTest(E2ETest):
    def test_standins_follow_their_scenarios(self):
        case = Case(self)
        case.syft({"steps": [{"print": "task completed task=dpkg-db-cataloger elapsed=1.5s"},
                             {"print": "to stdout", "stream": "stdout"},
                             {"sbom_bytes": 9000}], "exit": 3})
        case.falco({"alerts": [{"file": "falco-alerts/website-docs-outputs-channels_01.json",
                                "add_tags": ["orvane:threat-detection"]},
                               {"file": "falco-alerts/plugins-collector-readme_01.json"},
                               {"raw": "[", "raw_repeat": 3, "raw_tail": "1"}],
                    "on_sigterm": "ignore"})
        case.cloud_route("/seq", {"status": 500, "times": 2}, {"status": 200}, method="POST")
        case.cloud_route("/slow", {"status": 202, "delay": 0.5})
        case.cloud_route("/via-proxy", {"status": 200})
        case.cloud_route("/infra/v1/vm/threats", {"status": 200})
        case.cloud_route("/detection", {"status": 200})
        domain = build_settings()["ORV_SCANNER_CLOUD_DOMAIN"]
        res = case.run([sys.executable, PROBES, "standins", domain], timeout=60)
        self.assertExit(res, 0)
        out = json.loads(res.stdout)

        self.assertEqual(out["syft"]["status"], 3)
        self.assertEqual(out["syft"]["sbom_size"], 9000)
        self.assertEqual(out["syft"]["stdout"], "to stdout\n")
        self.assertIn("task completed task=dpkg-db-cataloger", out["syft"]["stderr"])
        start = res.records("syft", "start")[0]
        self.assertEqual(start["argv"][1:4], ["/", "--output",
                                              "syft-json=/var/log/orvane-scanner-1.5.3/reports/sbom.json"])
        self.assertEqual((start["affinity"], start["nice"]), ([0], 19))
        self.assertIn("GOMAXPROCS=1", start["env"])
        self.assertEqual([r["argv"][1:] for r in res.records("taskset", "start")],
                         [["-c", "0", "nice", "-n", "19", "/opt/orvane-scanner-1.5.3/syft", "/", "--output",
                           "syft-json=/var/log/orvane-scanner-1.5.3/reports/sbom.json", "--quiet",
                           "--parallelism", "1"]])
        self.assertEqual(len(res.records("nice", "start")), 1)
        self.assertEqual(out["systemd_run"], {"status": 1,
                                              "stderr": "Failed to connect to bus: No such file or directory\n"})

        gz = res.requests("/infra/v1/vm/threats")[0]
        self.assertEqual((gz["gzip"], gz.json()), (True, {"events": [1, 2]}))
        self.assertEqual(gz.header("content-encoding"), "gzip")
        self.assertEqual(out["gzip_post"][0], 200)
        self.assertEqual(out["sequence"], [500, 500, 200, 200])
        self.assertEqual(out["via_proxy"], [200, 200])
        connect = res.requests(method="CONNECT")
        self.assertEqual([r["path"] for r in connect], [f"bg.us.{domain}:443"])
        self.assertEqual(connect[0].header("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=")
        seq = [(r["method"], r["scheme"], r["proxied"]) for r in res.requests("/via-proxy")]
        self.assertEqual(seq, [("GET", "https", False), ("GET", "http", True)])
        self.assertEqual(out["delayed"], 202)
        self.assertGreaterEqual(out["delay_seconds"], 0.5)

        config = res.records("falco", "config")[0]
        self.assertEqual(config["url"], "http://localhost:80/detection")
        self.assertEqual((config["enabled_rules"], config["disable_all"]), (["Terminal shell in container"], True))
        bodies = [r["body"] for r in res.requests("/detection")]
        self.assertEqual(bodies[2:], ["[[[1"], "a raw body is sent verbatim")
        alerts = [json.loads(b) for b in bodies[:2]]
        self.assertEqual([a["rule"] for a in alerts], ["Terminal shell in container", "Read sensitive file untrusted"])
        self.assertEqual(alerts[0]["tags"][-1], "orvane:threat-detection")
        self.assertTrue(out["falco_alive_after_term"])
        self.assertEqual(len(res.records("falco", "sigterm")), 1)


if __name__ == "__main__":
    main()
