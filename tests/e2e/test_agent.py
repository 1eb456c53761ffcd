"""orvane-agent end to end. Skips until build/bin/orvane-agent exists."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvtest import Case, E2ETest, build_settings, main  # noqa: E402

TOKEN = "ORV_CI_US_e2e-agent-token"


class AgentStartTest(E2ETest):
    def test_fatal_start_up_errors(self):
        cases = [
            ("empty token", {"token": "empty_token"}, "6.1.0", r"^Failed to load config: token not set at install time$"),
            ("no token file", {"token": None}, "6.1.0", r"^Failed to load config: failed to read token: "),
            ("bad config.json", {"config": "{"}, "6.1.0", r"^Failed to load config: failed to parse config.json: "),
            ("kernel 5.7", {}, "5.7.19", r"^Kernel does not meet minimum version for modern eBPF \(>= 5\.8\)$"),
        ]
        for name, files, kernel, want in cases:
            with self.subTest(name):
                case = Case(self, f"{self.id()}-{name}").kernel_version(kernel)
                case.install_files(**{"token": TOKEN, **files})
                res = case.run_agent(timeout=30)
                self.assertExit(res, 1)
                self.assertTrue(any(re.search(want, m) for m in res.log_messages(res.stderr)),
                                f"/{want}/ not on stderr\n" + res.describe())

    def test_starts_beats_and_shuts_down_on_sigterm(self):
        case = Case(self).kernel_version("6.1.0-18-amd64").install_files(token=TOKEN)
        case.cloud_route("/api/vm/heartbeat", {"status": 200, "json": {}})
        res = case.run_agent(steps=[{"wait_request": {"route": "/api/vm/heartbeat"}, "timeout": 20},
                                    {"signal": "TERM"}, {"wait_exit": 40}], timeout=60)
        self.assertExit(res, 0)
        lines = res.log_messages(res.stderr)
        self.assertIn("Starting Orvane Runtime Agent v1.5.3", lines)
        self.assertIn("Received signal terminated, shutting down", lines)
        self.assertEqual(lines[-1], "Runtime shutdown complete", res.describe())
        beat = res.requests("/api/vm/heartbeat")[0]
        s = build_settings()
        self.assertEqual((beat["method"], beat["scheme"], beat.header("Host")),
                         ("POST", "https", f"{s['ORV_AGENT_HEARTBEAT_HOST']}.us.{s['ORV_AGENT_HEARTBEAT_DOMAIN']}"))
        self.assertEqual((beat.header("Authorization"), beat.header("X-ORV-HOSTNAME")),
                         (f"Bearer {TOKEN}", "e2e-host"))
        self.assertTrue(res.exists("/etc/orvane/threat-detection/falco.yaml"))


if __name__ == "__main__":
    main()
