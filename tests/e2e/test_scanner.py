"""orvane-scanner end to end. Skips until build/bin/orvane-scanner exists."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvtest import Case, E2ETest, build_settings, main  # noqa: E402

STAMPED = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


class ScannerStartTest(E2ETest):
    def test_missing_log_directory_ends_the_run_at_once(self):
        res = Case(self).no_log_dir().run_scanner(timeout=30)
        self.assertExit(res, 1)
        self.assertRegex(res.stderr, rf"^{STAMPED}Failed to open log file: .+\n$")
        self.assertEqual((res.stdout, res.requests()), ("", []))

    def test_config_failure_reaches_the_log_file_only(self):
        case = Case(self).token("empty_token").install_file(".output", "stdout")
        res = case.run_scanner(timeout=30)
        self.assertExit(res, 1)
        self.assertLog(res, "Failed to load config: token not set at install time")
        self.assertEqual((res.stdout, res.stderr), ("", ""))

    def test_cloud_settings_come_from_the_regional_host_over_https(self):
        case = Case(self).token("ORV_CI_US_e2e-key")
        case.cloud_route("/api/integrations/vm_scan/getConfig", {"status": 200, "json": {}})
        res = case.run_scanner("--timeout-minutes", "1", timeout=90)
        got = res.requests("/api/integrations/vm_scan/getConfig")
        self.assertEqual(len(got), 1, res.describe())
        domain = build_settings()["ORV_SCANNER_CLOUD_DOMAIN"]
        self.assertEqual((got[0]["method"], got[0]["scheme"], got[0].header("Host"), got[0]["path"]),
                         ("GET", "https", f"bg.us.{domain}", "/api/integrations/vm_scan/getConfig?os=linux"))
        self.assertEqual(got[0].header("X-ORV-API-SECRET"), "ORV_CI_US_e2e-key")


if __name__ == "__main__":
    main()
