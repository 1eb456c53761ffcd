"""orvane-scanner's run sequence, configuration, cloud settings, upload and clean-up of old runs, run
as root in a namespace against the stand-in cloud."""

import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvtest import DEFAULT_TOKEN, INSTALL_DIR, LOG_DIR, Case, E2ETest, build_settings, main  # noqa: E402

CONFIG_ROUTE = "/api/integrations/vm_scan/getConfig"
UPLOAD_ROUTE = "/api/integrations/vm_scan/uploadScanResult"
REPORTS = LOG_DIR + "/reports"


def primary_domain():
    return build_settings()["ORV_SCANNER_CLOUD_DOMAIN"]


def current_log(res):
    """The log lines of the run itself when older runs' files lie beside its own."""
    names = sorted(n for n in res.files(LOG_DIR) if re.fullmatch(r"orvane-scanner-\d{4}(-\d\d){5}\.log", n)
                   and os.path.isfile(res.path(f"{LOG_DIR}/{n}")))
    return res.log_messages(res.read(f"{LOG_DIR}/{names[-1]}"))


def config_url(label="bg", region="us."):
    return f"https://{label}.{region}{primary_domain()}{CONFIG_ROUTE}?os=linux"


class FatalPathTest(E2ETest):
    """Each failure of the run sequence: what is logged where, and the exit status."""

    def test_missing_log_dir_fails_on_stderr_and_does_nothing_else(self):
        case = Case(self).no_log_dir()
        res = case.run_scanner()
        self.assertExit(res, 1)
        self.assertRegex(res.stderr, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to open log file: open "
                                     r"/var/log/orvane-scanner-1\.5\.3/orvane-scanner-\d{4}(-\d\d){5}\.log: ")
        self.assertEqual(res.stderr.count("\n"), 1, res.stderr)
        self.assertEqual(res.stdout, "")
        self.assertEqual(res.requests(), [])

    def test_configuration_failure_reaches_the_log_file_only(self):
        for output in ("stdout", "stderr"):
            with self.subTest(output=output):
                case = Case(self, name=f"config-failure-{output}").install_files(token="empty_token",
                                                                                  config={"output": output})
                res = case.run_scanner()
                self.assertExit(res, 1)
                self.assertEqual(res.log_messages(), ["Failed to load config: token not set at install time"])
                self.assertEqual((res.stdout, res.stderr), ("", ""))
                self.assertEqual(res.requests(), [])

    def test_unusable_config_files(self):
        cases = {
            "missing": (None, "Failed to load config: open /opt/orvane-scanner-1.5.3/config.json: "),
            "null": ("null", "Failed to load config: "),
            "array": ("[]", "Failed to load config: "),
            "wrong-type": ('{"timeout_minutes": "30"}', "Failed to load config: "),
            "not-json": ("{oops", "Failed to load config: "),
        }
        for name, (text, prefix) in cases.items():
            with self.subTest(name):
                case = Case(self, name=f"config-{name}").config(text)
                # The help flag is not even looked at while config.json is unusable.
                res = case.run_scanner("-help")
                self.assertExit(res, 1)
                msgs = res.log_messages()
                self.assertEqual(len(msgs), 1, msgs)
                self.assertTrue(msgs[0].startswith(prefix), msgs)
                self.assertEqual(res.stderr, "")

    def test_command_line_rejected_or_help(self):
        for argv, status in ((["-no-such-flag"], 2), (["--timeout-minutes", "ten"], 2), (["-api-key"], 2),
                             (["-h"], 0), (["--help"], 0)):
            with self.subTest(argv=argv):
                res = Case(self, name="flags-" + "_".join(argv)).run_scanner(*argv)
                self.assertExit(res, status)
                self.assertIn("-timeout-minutes int", res.stderr)
                self.assertIn("Maximum duration of a single scan", res.stderr)
                self.assertIn("-version\n", res.stderr)
                self.assertEqual(res.stdout, "")
                self.assertEqual(res.requests(), [])
                # Nothing but usage: no run log, which would count among the ten runs kept.
                self.assertEqual(res.files(LOG_DIR), [])

    def test_version_needs_nothing(self):
        for argv in (["--version"], ["-debug", "-version"]):
            with self.subTest(argv=argv):
                case = Case(self, name="version-" + "_".join(argv)).no_log_dir().config(None).token(None)
                res = case.run_scanner(*argv)
                self.assertExit(res, 0)
                self.assertEqual((res.stdout, res.stderr), ("orvane-scanner 1.5.3\n", ""))
                self.assertEqual(res.requests(), [])

    def test_failure_line_on_a_journal_stream_carries_its_priority(self):
        # A file stands in for journald's stream, named by JOURNAL_STREAM as systemd names it.
        case = Case(self).no_log_dir()
        stderr = os.path.join(case.dir, "out", "stderr")
        open(stderr, "w").close()  # the harness reopens it for writing, keeping its inode
        st = os.stat(stderr)
        res = case.env(JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}").run_scanner()
        self.assertExit(res, 1)
        self.assertRegex(res.stderr, r"^<3>\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to open log file: open ")
        self.assertEqual(res.stderr.count("\n"), 1, res.stderr)

    def test_reports_directory_cannot_be_created(self):
        case = Case(self)
        with open(case.host_path(REPORTS), "w") as f:
            f.write("a file where the directory belongs")
        res = case.run_scanner()
        self.assertExit(res, 1)
        self.assertLogMatch(res, r"^Failed to create reports directory: .*reports")
        self.assertNotIn("Reports directory: " + REPORTS, res.log_messages())

    def test_full_log_directory_is_told_once_on_stderr(self):
        # The log file can be created but not written; nor can the scan's SBOM, so the run fails.
        case = Case(self).full_log_dir()
        case.cloud_route(CONFIG_ROUTE, {"status": 200, "json": {}})
        case.syft({"steps": [{"sbom": "sboms/syft0.101.1_alpine3.12.syft.json"}]})
        res = case.run_scanner(timeout=90)
        self.assertEqual(res.problems(), [], res.describe())
        self.assertExit(res, 1)
        self.assertRegex(res.stderr, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to write log file: write "
                                     r"/var/log/orvane-scanner-1\.5\.3/orvane-scanner-\d{4}(-\d\d){5}\.log: "
                                     r"No space left on device\n$")
        self.assertEqual(res.stdout, "")

    def test_install_time_fifos_are_unusable_and_never_waited_on(self):
        # Nobody writes to these FIFOs: opening one the ordinary way waits for ever.
        for name, fifos, config, want_exit, want in (
                ("values", (".vmtype", ".output", ".cloudurl"), {"vm_type": "from-config"}, None,
                 "- VM Type: from-config"),
                ("token", (".token",), {}, 1, "Failed to load config: token not set at install time"),
        ):
            with self.subTest(name):
                case = Case(self, name=f"fifo-{name}").install_files(config=config)
                for n in fifos:
                    path = case.host_path(f"{INSTALL_DIR}/{n}")
                    os.remove(path)
                    os.mkfifo(path)
                case.cloud_route(CONFIG_ROUTE, {"status": 401})
                res = case.run_scanner(timeout=30)
                self.assertFalse(res.raw.get("killed_by_harness"), "the scanner waited on a FIFO")
                self.assertLog(res, want)
                if want_exit is not None:
                    self.assertExit(res, want_exit)
                else:
                    self.assertLog(res, "Starting Orvane VM Scanner v1.5.3")
                    self.assertLog(res, "Attempting to load configuration from cloud: "
                                        f"https://bg.us.{primary_domain()}{CONFIG_ROUTE}?os=linux")

    def test_both_attempts_fail(self):
        case = Case(self)
        case.cloud_route(CONFIG_ROUTE, {"status": 200, "json": {}})
        case.syft({"steps": [{"print": "boom"}], "exit": 1})
        res = case.run_scanner()
        self.assertExit(res, 1)
        msgs = res.log_messages()
        first = [m for m in msgs if m.startswith("Scan failed on first attempt: ")]
        second = [m for m in msgs if m.startswith("Scan failed on second attempt: ")]
        self.assertEqual(len(first), 1, msgs)
        self.assertTrue(first[0].endswith(", retrying..."), first)
        self.assertEqual(len(second), 1, msgs)
        self.assertEqual(msgs[-1], second[0])
        self.assertEqual(res.requests(UPLOAD_ROUTE), [])


class OutputTest(E2ETest):
    """Where log lines go once the configuration is settled."""

    def test_console_choice(self):
        for name, install, flags, stream in (
                ("stdout", {"config": {"output": "stdout"}}, [], "stdout"),
                ("stderr", {"config": {"output": "stderr"}}, [], "stderr"),
                ("upper", {"config": {"output": "STDOUT"}}, [], None),
                ("mixed", {"config": {"output": "Stderr"}}, [], None),
                ("none", {"config": {"output": "none"}}, [], None),
                # A usable .output beats the flag, which beats config.json.
                ("file-beats-flag", {"output": "stdout\n", "config": {"output": "stderr"}}, ["-output", "none"],
                 "stdout"),
                ("flag-beats-config", {"config": {"output": "none"}}, ["--output=stderr"], "stderr"),
                ("placeholder", {"output": "empty_output", "config": {"output": "stdout"}}, [], "stdout"),
        ):
            with self.subTest(name):
                case = Case(self, name="output-" + name).install_files(**install)
                case.cloud_route(CONFIG_ROUTE, {"status": 401})
                res = case.run_scanner(*flags)
                self.assertEqual(res.problems(), [], res.describe())
                self.assertIn(res.exit_code, (0, 1))
                log = res.log_messages()
                start = log.index("Starting Orvane VM Scanner v1.5.3")
                for s in ("stdout", "stderr"):
                    console = res.log_messages(getattr(res, s))
                    if s == stream:
                        # The console starts with the start message and then carries every line.
                        self.assertEqual(console, log[start:], s)
                    else:
                        self.assertEqual(getattr(res, s), "", s)


class ConfigurationTest(E2ETest):
    """Precedence of config.json, the command line and the install-time files, seen in the summary."""

    def summary(self, res):
        msgs = res.log_messages()
        i = msgs.index("Configuration loaded:")
        return msgs[i:i + 9]

    def test_precedence_and_completion(self):
        case = Case(self).install_files(
            token=" ORV_CI_US_tok \n", vmtype="empty_vmtype",
            config={"vm_type": "from-config", "hostname": "", "timeout_minutes": 2000, "Debug": True,
                    "select_catalogers": "dpkg", "max_cpus": 1})
        case.cloud_route(CONFIG_ROUTE, {"status": 200, "json": {}})
        res = case.run_scanner("-vm-type", "from-flag", "--debug=false", "-timeout-minutes", "0", "pos", "-x")
        self.assertEqual(res.problems(), [], res.describe())
        self.assertLog(res, "Timeout of 2000 minutes is longer than the 1440 minute maximum, using the maximum")
        self.assertEqual(self.summary(res), [
            "Configuration loaded:", "- VM Type: from-flag", "- Output: ",
            "- Hostname: e2e-host", "- Select Catalogers: dpkg", "- Scan Timeout: 1440 minutes",
            self.summary(res)[6], "- Debug: true", "- Diagnostics: false"])
        self.assertRegex(self.summary(res)[6], r"^- CPU Allowance: 1 of \d+ processors$")
        # The token from .token went to the cloud, trimmed.
        reqs = res.requests(CONFIG_ROUTE)
        self.assertEqual(len(reqs), 1)
        self.assertEqual(reqs[0].header("X-ORV-API-SECRET"), "ORV_CI_US_tok")
        self.assertNotIn("ORV_CI_US_tok", "\n".join(res.log_messages()))

    def test_flag_key_beats_config_and_token_file_only_fills(self):
        for name, config, flags, token, want in (
                ("flag", {"api_key": "ORV_CI_US_cfg"}, ["-api-key", "ORV_CI_US_flag"], "ORV_CI_US_file",
                 "ORV_CI_US_flag"),
                ("config", {"api_key": "ORV_CI_US_cfg"}, [], "ORV_CI_US_file", "ORV_CI_US_cfg"),
        ):
            with self.subTest(name):
                case = Case(self, name="key-" + name).install_files(token=token, config=config)
                case.cloud_route(CONFIG_ROUTE, {"status": 401})
                res = case.run_scanner(*flags)
                self.assertEqual([r.header("X-ORV-API-SECRET") for r in res.requests(CONFIG_ROUTE)], [want])

    def test_placeholder_key_in_config_is_not_replaced_by_the_token_file(self):
        case = Case(self).install_files(token="ORV_CI_US_real", config={"api_key": "empty_token"})
        res = case.run_scanner()
        self.assertExit(res, 1)
        self.assertEqual(res.log_messages(), ["Failed to load config: token not set at install time"])

    def test_diagnostics_implies_debug(self):
        case = Case(self).install_files(config={"diagnostics": True})
        case.cloud_route(CONFIG_ROUTE, {"status": 401})
        res = case.run_scanner()
        self.assertIn("- Debug: true", self.summary(res))
        self.assertIn("- Diagnostics: true", self.summary(res))


class CloudConfigTest(E2ETest):
    """Fetching the scan settings, and every fallback to the local defaults."""

    def fetch(self, name, *responses, env=None, install=None, flags=()):
        case = Case(self, name=name).install_files(**(install or {}))
        if responses:
            case.cloud_route(CONFIG_ROUTE, *responses)
        if env:
            case.env(**env)
        res = case.run_scanner(*flags, timeout=60)
        self.assertEqual(res.problems(), [], res.describe())
        return res

    def test_settings_request_and_success(self):
        res = self.fetch("ok", {"status": 200, "json": {"exclude": ["./only/**"]}})
        self.assertLog(res, "Attempting to load configuration from cloud: " + config_url())
        self.assertLog(res, "Successfully loaded configuration from cloud")
        reqs = res.requests(CONFIG_ROUTE)
        self.assertEqual(len(reqs), 1)
        self.assertEqual((reqs[0]["method"], reqs[0]["query"], reqs[0]["scheme"]), ("GET", {"os": ["linux"]}, "https"))
        self.assertEqual(reqs[0].header("X-ORV-API-SECRET"), DEFAULT_TOKEN)
        self.assertEqual(reqs[0]["body"], "")

    def test_fallbacks(self):
        for name, response, pattern in (
                ("401", {"status": 401}, r"^Cloud config returned non-200 status code 401, using local defaults$"),
                ("500", {"status": 500, "body": "x" * 100000},
                 r"^Cloud config returned non-200 status code 500, using local defaults$"),
                ("not-json", {"status": 200, "body": "<html>"},
                 r"^Failed to decode cloud config response: .+, using local defaults$"),
                ("wrong-type", {"status": 200, "json": {"exclude": "./x"}},
                 r"^Failed to decode cloud config response: .+, using local defaults$"),
                ("dropped", {"close": True}, r"^Failed to fetch cloud config: .+, using local defaults$"),
        ):
            with self.subTest(name):
                res = self.fetch("cloud-" + name, response)
                self.assertLogMatch(res, pattern)
                self.assertNotIn("Successfully loaded configuration from cloud", res.log_messages())

    def test_hang_is_cut_after_ten_seconds(self):
        res = self.fetch("hang", {"status": 200, "hang": True})
        msgs = res.log_messages()
        line = [m for m in msgs if m.startswith("Failed to fetch cloud config: ")]
        self.assertEqual(len(line), 1, msgs)
        self.assertTrue(line[0].endswith("context deadline exceeded, using local defaults"), line)
        self.assertLess(res.seconds, 40)

    def test_region_and_override_urls(self):
        gov = build_settings()["ORV_SCANNER_GOV_DOMAIN"]
        for name, install, want in (
                ("gov", {"token": "ORV_CI_USGOV_k"}, f"https://bg.{gov}{CONFIG_ROUTE}?os=linux"),
                ("au", {"token": "ORV_CI_AU_k"}, config_url(region="au.")),
                ("unknown", {"token": "ORV_CI_XX_k"}, config_url(region="")),
                ("override", {"cloudurl": "http://127.0.0.1/"}, f"http://127.0.0.1{CONFIG_ROUTE}?os=linux"),
                ("override-two-slashes", {"cloudurl": "http://127.0.0.1//"},
                 f"http://127.0.0.1/{CONFIG_ROUTE}?os=linux"),
        ):
            with self.subTest(name):
                res = self.fetch("url-" + name, {"status": 401}, install=install)
                self.assertLog(res, "Attempting to load configuration from cloud: " + want)

    def test_proxy_lines(self):
        url = config_url()
        res = self.fetch("proxy-password", {"status": 200, "json": {}},
                         env={"HTTPS_PROXY": "http://user:s3cret@127.0.0.1:3999"})
        self.assertLog(res, f"Using proxy http://user:xxxxx@127.0.0.1:3999 for {url}")
        self.assertNotIn("s3cret", "".join(res.log_messages()))
        # Nothing listens on the proxy port, so the fetch fails and the defaults are used.
        self.assertLogMatch(res, r"^Failed to fetch cloud config: .+, using local defaults$")

        res = self.fetch("proxy-unreadable", {"status": 200, "json": {}}, env={"HTTPS_PROXY": "http://[bad"})
        self.assertLogMatch(res, r"^Proxy detection failed for " + url.replace("?", r"\?") + r": .+, connecting directly$")
        self.assertLog(res, "Successfully loaded configuration from cloud")

        res = self.fetch("no-proxy", {"status": 200, "json": {}})
        self.assertLog(res, f"No proxy detected for {url}, connecting directly")


def keys_sorted_everywhere(text):
    """True when every object in the JSON text lists its members in ascending order of their names."""
    ok = [True]

    def hook(pairs):
        names = [k for k, _ in pairs]
        if names != sorted(names, key=lambda n: n.encode("utf-8")):
            ok[0] = False
        return dict(pairs)

    json.loads(text, object_pairs_hook=hook)
    return ok[0]


class SubmissionTest(E2ETest):
    """The upload after a scan: body, headers, statuses, the outbound address and the mock key."""

    def scan(self, name, *upload, install=None, syft=None, flags=()):
        case = Case(self, name=name).install_files(**(install or {}))
        case.cloud_route(CONFIG_ROUTE, {"status": 200, "json": {}})
        if upload:
            case.cloud_route(UPLOAD_ROUTE, *upload)
        case.syft(syft or {"steps": [{"sbom": "sboms/syft0.101.1_alpine3.12.syft.json"}]})
        res = case.run_scanner(*flags, timeout=90)
        self.assertEqual(res.problems(), [], res.describe())
        return res

    def test_body_headers_and_success_lines(self):
        res = self.scan("upload-ok", {"status": 200, "json": {"ok": True}}, install={"vmtype": "web-server\n"})
        self.assertExit(res, 0)
        reqs = res.requests(UPLOAD_ROUTE)
        self.assertEqual(len(reqs), 1, res.describe())
        req = reqs[0]
        self.assertEqual((req["method"], req["scheme"]), ("POST", "https"))
        self.assertEqual(req.header("X-ORV-API-SECRET"), DEFAULT_TOKEN)
        self.assertEqual(req.header("Content-Type"), "application/json")
        body = req["body"]
        # Compact, members in key order at every depth, the SBOM embedded as an object.
        self.assertTrue(body.startswith('{"ip":"","purpose":"web-server","syft_sbom":{'), body[:80])
        self.assertNotIn("\n", body)
        self.assertTrue(keys_sorted_everywhere(body))
        doc = json.loads(body)
        self.assertEqual(list(doc), ["ip", "purpose", "syft_sbom", "version", "vm_name"])
        self.assertEqual((doc["version"], doc["vm_name"]), ("1.5.3", "e2e-host"))
        filtered = [n for n in res.files(REPORTS) if n.endswith(".filtered.json")]
        self.assertEqual(len(filtered), 1, res.files(REPORTS))
        self.assertEqual(doc["syft_sbom"], json.loads(res.read(f"{REPORTS}/{filtered[0]}")))
        # The namespace has no route out: the address is empty and the upload still happens.
        self.assertLogMatch(res, r"^Failed to get outbound IP: .+")
        api = f"https://bg.us.{primary_domain()}{UPLOAD_ROUTE}"
        msgs = res.log_messages()
        self.assertIn(f"Submitting SBOM: {REPORTS}/{filtered[0]}", msgs)
        self.assertIn(f'SBOM "{REPORTS}/{filtered[0]}" (hostname "e2e-host", ip "") successfully submitted to {api}',
                      msgs)
        self.assertEqual(msgs[-2:], [f"View your results at: https://app.us.{primary_domain()}/virtual-machines",
                                     "Scan completed successfully!"])

    def test_any_status_but_200_fails_the_run(self):
        for status in (201, 204, 401, 500):
            with self.subTest(status=status):
                res = self.scan(f"upload-{status}", {"status": status})
                self.assertExit(res, 1)
                self.assertEqual(res.log_messages()[-1], f"Failed to submit SBOM: got non-200 http status code {status}")

    def test_mock_key_skips_a_failed_submission_only(self):
        res = self.scan("mock-fails", {"status": 500}, install={"token": "ZEPHYR_DRYRUN_KEY"})
        self.assertExit(res, 0)
        self.assertEqual(res.log_messages()[-2:], ["Running in mock mode, skipping SBOM submission",
                                                   "Scan completed successfully!"])
        self.assertEqual(len(res.requests(UPLOAD_ROUTE)), 1)

        res = self.scan("mock-succeeds", {"status": 200}, install={"token": "ZEPHYR_DRYRUN_KEY"})
        self.assertExit(res, 0)
        self.assertNotIn("Running in mock mode, skipping SBOM submission", res.log_messages())

        # A key that only resembles the mock key is an ordinary key.
        res = self.scan("mock-lookalike", {"status": 500}, install={"token": "ZEPHYR_DRYRUN_KEY2"})
        self.assertExit(res, 1)

    def test_retry_after_a_failed_first_attempt(self):
        res = self.scan("retry", {"status": 200},
                        syft={"runs": [{"steps": [{"print": "first"}], "exit": 1},
                                       {"steps": [{"sbom": "sboms/syft0.101.1_alpine3.12.syft.json"}]}]})
        self.assertExit(res, 0)
        self.assertLogMatch(res, r"^Scan failed on first attempt: .+, retrying\.\.\.$")
        self.assertEqual(len(res.report()["attempts"]), 2)
        self.assertEqual(len(res.requests(UPLOAD_ROUTE)), 1)

    def test_password_in_the_cloud_url_is_shown_as_xs(self):
        res = self.scan("url-password", {"status": 200}, install={"cloudurl": "http://user:s3cret@127.0.0.1/"})
        self.assertExit(res, 0)
        base = "http://user:xxxxx@127.0.0.1"
        msgs = res.log_messages()
        self.assertIn(f"Attempting to load configuration from cloud: {base}{CONFIG_ROUTE}?os=linux", msgs)
        self.assertIn(f"No proxy detected for {base}{CONFIG_ROUTE}?os=linux, connecting directly", msgs)
        self.assertIn(f"No proxy detected for {base}{UPLOAD_ROUTE}, connecting directly", msgs)
        self.assertLogMatch(res, r'^SBOM ".+ successfully submitted to ' + re.escape(base + UPLOAD_ROUTE) + "$")
        self.assertLogMatch(res, r"^View your results at: " + re.escape(base) + r"/\S*virtual-machines$")
        self.assertNotIn("s3cret", res.log_text() + res.stdout + res.stderr)

    def test_unusable_sbom_fails_the_filtering_step(self):
        # Large enough for the runner's size check, but an array rather than an SBOM object.
        array = "[" + ",".join(['"padding"'] * 2000) + "]"
        res = self.scan("sbom-array", {"status": 200}, syft={"steps": [{"sbom_text": array}]})
        self.assertExit(res, 1)
        self.assertTrue(res.log_messages()[-1].startswith("Failed to remove irrelevant versions from SBOM: "),
                        res.log_messages()[-1])
        self.assertEqual(res.requests(UPLOAD_ROUTE), [])


class HousekeepingTest(E2ETest):
    """Emptying the reports directory and pruning old runs."""

    def test_reports_directory_is_emptied(self):
        case = Case(self)
        os.makedirs(case.host_path(REPORTS + "/sub/deeper"))
        for p in ("a.json", "sub/deeper/f"):
            with open(case.host_path(f"{REPORTS}/{p}"), "w") as f:
                f.write("old")
        case.cloud_route(CONFIG_ROUTE, {"status": 401})
        res = case.run_scanner()
        self.assertLog(res, "Reports directory: " + REPORTS)
        self.assertLog(res, f"Deleted: {REPORTS}/a.json")
        self.assertLog(res, f"Deleted: {REPORTS}/sub")
        self.assertNotIn(f"Deleted: {REPORTS}/sub/deeper", res.log_messages())
        self.assertEqual([f for f in res.files(REPORTS) if f in ("a.json", "sub")], [])

    def test_symlinked_reports_directory_is_replaced_never_followed(self):
        case = Case(self)
        elsewhere = case.host_path(LOG_DIR + "/elsewhere")
        os.makedirs(elsewhere)
        for n in ("precious.txt", "sbom-of-something-else.json"):
            with open(os.path.join(elsewhere, n), "w") as f:
                f.write("keep me")
        os.symlink("elsewhere", case.host_path(REPORTS))
        case.cloud_route(CONFIG_ROUTE, {"status": 200, "json": {}})
        case.cloud_route(UPLOAD_ROUTE, {"status": 200})
        case.syft({"steps": [{"sbom": "sboms/syft0.101.1_alpine3.12.syft.json"}]})
        res = case.run_scanner(timeout=90)
        self.assertEqual(res.problems(), [], res.describe())
        self.assertExit(res, 0)
        self.assertEqual(sorted(os.listdir(elsewhere)), ["precious.txt", "sbom-of-something-else.json"])
        self.assertFalse(os.path.islink(case.host_path(REPORTS)))
        self.assertTrue(os.path.isdir(case.host_path(REPORTS)))
        self.assertLog(res, f"{REPORTS} was a symbolic link to elsewhere; replaced it with a directory")
        self.assertEqual([m for m in res.log_messages() if m.startswith("Deleted: ")], [])
        self.assertEqual(len([n for n in res.files(REPORTS) if n.endswith(".filtered.json")]), 1, res.files(REPORTS))

    def test_current_run_survives_a_clock_set_back(self):
        # Ten earlier runs stamped in the future, as after the clock was set back.
        case = Case(self)
        future = [f"orvane-scanner-2099-01-{i + 1:02}-00-00-00" for i in range(10)]
        for stamp in future:
            for suffix in (".log", "-report.json"):
                with open(case.host_path(f"{LOG_DIR}/{stamp}{suffix}"), "w") as f:
                    f.write("old run\n")
        case.cloud_route(CONFIG_ROUTE, {"status": 401})
        res = case.run_scanner()
        left = res.files(LOG_DIR)
        own = [n for n in left if re.fullmatch(r"orvane-scanner-\d{4}(-\d\d){5}\.log", n) and "-2099-" not in n]
        self.assertEqual(len(own), 1, left)
        msgs = res.log_messages(res.read(f"{LOG_DIR}/{own[0]}"))
        self.assertIn("Starting Orvane VM Scanner v1.5.3", msgs)
        self.assertIn("Pruned 2 file(s) from 1 run(s), keeping the most recent 10", msgs)
        # The current run takes one of the ten places; the oldest of the others goes.
        for stamp in future:
            for suffix in (".log", "-report.json"):
                self.assertEqual(stamp + suffix in left, stamp != future[0], stamp + suffix)

    def old_runs(self, case, count, with_reports=True):
        names = []
        for i in range(count):
            stamp = f"2020-01-{i + 1:02}-00-00-00"
            names.append(f"orvane-scanner-{stamp}.log")
            if with_reports:
                names.append(f"orvane-scanner-{stamp}-report.json")
        for n in names:
            with open(case.host_path(f"{LOG_DIR}/{n}"), "w") as f:
                f.write("old run\n")
        return names

    def test_current_run_counts_among_the_ten(self):
        for count, with_reports, want_gone, want_line in (
                (9, True, [], None),
                (10, True, ["orvane-scanner-2020-01-01-00-00-00.log", "orvane-scanner-2020-01-01-00-00-00-report.json"],
                 "Pruned 2 file(s) from 1 run(s), keeping the most recent 10"),
                (10, False, ["orvane-scanner-2020-01-01-00-00-00.log"],
                 "Pruned 1 file(s) from 1 run(s), keeping the most recent 10"),
                (12, True, [f"orvane-scanner-2020-01-0{d}-00-00-00{s}" for d in (1, 2, 3) for s in (".log", "-report.json")],
                 "Pruned 6 file(s) from 3 run(s), keeping the most recent 10"),
        ):
            with self.subTest(count=count, with_reports=with_reports):
                case = Case(self, name=f"prune-{count}-{with_reports}")
                old = self.old_runs(case, count, with_reports)
                strangers = ["orvane-scanner-2019-01-01-00-00-00.log.1", "orvane-scanner-2019-13-01-00-00-00.log",
                             "orvane-scanner-2019-01-01-00-00-00.json", "other-2019-01-01-00-00-00.log"]
                for n in strangers:
                    with open(case.host_path(f"{LOG_DIR}/{n}"), "w") as f:
                        f.write("x")
                os.makedirs(case.host_path(f"{LOG_DIR}/orvane-scanner-2000-01-01-00-00-00.log"))
                case.cloud_route(CONFIG_ROUTE, {"status": 401})
                res = case.run_scanner()
                left = res.files(LOG_DIR)
                for n in want_gone:
                    self.assertNotIn(n, left)
                for n in set(old) - set(want_gone):
                    self.assertIn(n, left)
                for n in strangers + ["orvane-scanner-2000-01-01-00-00-00.log", "reports"]:
                    self.assertIn(n, left)
                pruned = [m for m in current_log(res) if m.startswith("Pruned ")]
                self.assertEqual(pruned, [want_line] if want_line else [])


if __name__ == "__main__":
    main()
