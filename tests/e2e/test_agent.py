"""orvane-agent end to end. Skips until build/bin/orvane-agent exists.

Each class is one ctest test, so classes run side by side; the slow ones (several 30-second heartbeats,
a hanging cloud) each have a class of their own.
"""

import datetime
import glob
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvtest import DATA_DIR, Case, E2ETest, build_settings, main  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

TOKEN = "ORV_CI_US_e2e-agent-token"
ROUTING_TAG = "orvane:threat-detection"
HEARTBEAT = "/api/vm/heartbeat"
THREATS = "/infra/v1/vm/threats"
TD = "/etc/orvane/threat-detection"
RULES_FILE = f"{TD}/falco_rules.yaml"
SELECTION_FILE = f"{TD}/config.d/orvane-rules-override.yaml"
HTTP_OUTPUT_FILE = f"{TD}/config.d/orvane-http-output.yaml"
EXCEPTIONS_FILE = f"{TD}/rules.d/orvane-exceptions.yaml"
HEADER = "# Managed by Orvane VM Agent \u2014 do not edit manually.\n"
EMPTY_SELECTION = HEADER + 'rules:\n  - disable:\n      rule: "*"\n'
FALCO_ARGV = ["-o", "engine.kind=modern_ebpf", "-c", f"{TD}/falco.yaml", "-r", RULES_FILE, "-r", EXCEPTIONS_FILE]

RULE_A = "Terminal shell in container"
RULE_B = "Read sensitive file untrusted"
BACKUP_EXCEPTION = {"id": 7, "name": "Backup job", "rule_names": ["Clear Log Activities"],
                    "conditions": [{"field": "proc.name", "operator": "in", "value": "logrotate, tar"}]}
ENABLED = {"threat_detection": {"enabled": True}}
ENABLE_TWO = {"threat_detection": {"enabled": True, "rules": [RULE_A, RULE_B], "exceptions": [BACKUP_EXCEPTION]}}

_STAMP = re.compile(r"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*)$")


def lines(res):
    """The agent's log messages (standard error), without date and time."""
    return res.log_messages(res.stderr)


def stamped(res):
    """[(datetime, message)] for every log line on standard error."""
    out = []
    for line in res.stderr.splitlines():
        m = _STAMP.match(line)
        if m:
            out.append((datetime.datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S"), m.group(2)))
    return out


def time_of(res, message_prefix):
    for t, msg in stamped(res):
        if msg.startswith(message_prefix):
            return t
    raise AssertionError(f"{message_prefix!r} not logged\n" + res.describe())


def agent_case(test, name=None, kernel="6.1.0-18-amd64", **files):
    case = Case(test, name).kernel_version(kernel)
    case.install_files(**{"token": TOKEN, **files})
    return case


def beat(json_value, delay=0):
    """A heartbeat answer. The first answer of a case that counts Falco's starts comes a second late, so
    that the first Falco has read its configuration before the agent restarts it."""
    return {"status": 200, "json": json_value, **({"delay": delay} if delay else {})}


def stop_after(*waits, signal="TERM", exit_within=40):
    return [*waits, {"signal": signal}, {"wait_exit": exit_within}]


def started():
    """Steps that wait until the agent runs and the stand-in Falco has read its configuration."""
    return [{"wait_log": r"Runtime detection active", "timeout": 20},
            {"wait_record": {"name": "falco", "event": "config"}, "timeout": 10}]


def falco_configs(res):
    """The configuration each Falco start read, in start order."""
    return sorted(res.records("falco", "config"), key=lambda r: r["run"])


def fixture_alerts():
    """Every real alert of tests/data, as (file, alert) in a fixed order."""
    out = []
    for path in sorted(glob.glob(os.path.join(DATA_DIR, "falco-alerts", "*.*json"))):  # not the README
        rel = os.path.relpath(path, DATA_DIR)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        items = [json.loads(l) for l in text.splitlines() if l.strip()] if path.endswith(".ndjson") else [json.loads(text)]
        out += [(rel, a) for a in items]
    return out


def cleaned(alert):
    """What the cloud should receive for an alert the stand-in posted with the routing tag added."""
    a = json.loads(json.dumps(alert))
    a["tags"] = [t for t in (a.get("tags") or []) + [ROUTING_TAG] if not t.startswith("orvane:")]
    return a


class Members(list):
    """A JSON object as its (name, value) pairs in the order written."""


def ordered_json(text):
    return json.loads(text, object_pairs_hook=Members)


def as_plain(value):
    """An ordered_json value turned back into plain dicts and lists."""
    if isinstance(value, Members):
        return {k: as_plain(v) for k, v in value}
    if isinstance(value, list):
        return [as_plain(v) for v in value]
    return value


def delivered_events(res):
    """Every event of every batch the cloud received, in arrival order, with member order kept."""
    events = []
    for r in res.requests(THREATS):
        events += dict(ordered_json(r["body"]))["events"]
    return events


class AgentStartTest(E2ETest):
    def test_fatal_start_up_errors(self):
        cases = [  # name, files, kernel, line on standard error, exit status
            # Without a token a restart cannot help: a status of its own, which the unit does not restart.
            ("empty token", {"token": "empty_token\n"}, "6.1.0",
             r"^Failed to load config: token not set at install time$", 78),
            ("blank token", {"token": " \n\t"}, "6.1.0", r"^Failed to load config: token not set at install time$", 78),
            ("no token file", {"token": None}, "6.1.0", r"^Failed to load config: failed to read token: ", 1),
            ("bad config.json", {"config": "{"}, "6.1.0", r"^Failed to load config: failed to parse config.json: ", 1),
            ("port as text", {"config": {"falco_proxy_port": "8241"}}, "6.1.0",
             r"^Failed to load config: failed to parse config.json: ", 1),
            ("kernel 5.7", {}, "5.7.19", r"^Kernel does not meet minimum version for modern eBPF \(>= 5\.8\)$", 1),
            ("kernel 4.19", {}, "4.19.0-27-amd64", r"^Kernel does not meet minimum version for modern eBPF \(>= 5\.8\)$", 1),
        ]
        for name, files, kernel, want, status in cases:
            with self.subTest(name):
                case = agent_case(self, f"{self.id()}-{name}", kernel=kernel, **files)
                res = case.run_agent(timeout=30)
                self.assertExit(res, status)
                self.assertTrue(any(re.search(want, m) for m in lines(res)), f"/{want}/ not on stderr\n" + res.describe())
                if "load config" in want:  # before anything else, so the only line
                    self.assertEqual(len(lines(res)), 1, "one clear line\n" + res.describe())
                # Fatal start-up errors end the agent before Falco or the heartbeat.
                self.assertEqual(res.records("falco", "start"), [], res.describe())
                self.assertEqual(res.requests(HEARTBEAT), [], res.describe())

    def test_failure_line_on_a_journal_stream_carries_its_priority(self):
        """Standard error is the journal when JOURNAL_STREAM names it (device and inode, as systemd sets
        it); here a file stands in for journald's stream."""
        for name, token, want in (("journal", "empty_token\n", "<3>"), ("journal-warning", None, None)):
            with self.subTest(name):
                case = agent_case(self, f"{self.id()}-{name}", **({"token": token} if token else {}))
                stderr = os.path.join(case.dir, "out", "stderr")
                open(stderr, "w").close()  # the harness reopens it for writing, keeping its inode
                st = os.stat(stderr)
                case.env(JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
                if token:
                    res = case.run_agent(timeout=30)
                    self.assertExit(res, 78)
                    self.assertRegex(res.stderr, r"^<3>\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to load config: "
                                                 r"token not set at install time\n$")
                else:
                    # A Falco that exits at once: its restart line is a warning; the start lines are information.
                    case.falco({"runs": [{"exit_after": 0.5, "exit_status": 3}, {}]})
                    res = case.run_agent(steps=stop_after({"wait_log": r"Falco exited unexpectedly", "timeout": 20}))
                    text = res.stderr.splitlines()
                    self.assertTrue(any(re.match(r"<4>\S+ \S+ Falco exited unexpectedly", t) for t in text), res.stderr)
                    self.assertTrue(any(re.match(r"\d{4}/\S+ \S+ Starting Orvane Runtime Agent", t) for t in text),
                                    res.stderr)

    def test_version_help_and_arguments(self):
        cases = [  # argv, exit status, standard output, standard error
            (["--version"], 0, r"^orvane-agent 1\.5\.3\n$", r"^$"),
            (["--help"], 0, r"^usage: orvane-agent \[--version \| --help\]\n", r"^$"),
            (["-h"], 0, r"^usage: orvane-agent", r"^$"),
            (["--token", "x"], 2, r"^$", r"^orvane-agent: unexpected argument --token\nusage: "),
            (["--version", "extra"], 2, r"^$", r"^orvane-agent: unexpected argument extra\n"),
        ]
        for argv, status, out, err in cases:
            with self.subTest(argv=argv):
                # No token, no config.json: neither is needed to answer.
                case = agent_case(self, f"{self.id()}-{'_'.join(argv)}", token=None, config=None)
                res = case.run([case._link_program("orvane-agent"), *argv], timeout=20)
                self.assertExit(res, status)
                self.assertRegex(res.stdout, out)
                self.assertRegex(res.stderr, err)
                self.assertEqual(res.records("falco", "start"), [])

    def test_unreadable_kernel_version_and_missing_falco(self):
        case = agent_case(self, f"{self.id()}-garbage").proc_file("version", "not a kernel banner\n")
        res = case.run_agent(timeout=30)
        self.assertExit(res, 1)
        self.assertLogMatch(res, r"^Failed to check kernel version: failed to parse kernel version from /proc/version: ",
                            res.stderr)

        case = agent_case(self, f"{self.id()}-nofalco")
        case.install_file("falco", None)
        res = case.run_agent(timeout=30)
        self.assertExit(res, 1)
        self.assertLogMatch(res, r"^Failed to start Falco: failed to start Falco: ", res.stderr)
        # The configuration was written before the start failed.
        self.assertTrue(res.exists(f"{TD}/falco.yaml"))

    def test_kernels_from_5_8_start(self):
        for kernel in ("5.8.0-63-generic", "6.1.0-18-amd64"):
            with self.subTest(kernel):
                case = agent_case(self, f"{self.id()}-{kernel}", kernel=kernel)
                case.cloud_route(HEARTBEAT, beat(ENABLED))
                res = case.run_agent(steps=stop_after(*started()), timeout=60)
                self.assertExit(res, 0)
                self.assertIn("Runtime detection active: Falco and proxy on port 8241", lines(res))
                self.assertEqual(len(res.records("falco", "start")), 1, res.describe())

    def test_starts_beats_and_shuts_down_on_sigterm(self):
        case = agent_case(self)
        case.cloud_route(HEARTBEAT, {"status": 200, "json": {}})
        res = case.run_agent(steps=stop_after({"wait_request": {"route": HEARTBEAT}, "timeout": 20}), timeout=60)
        self.assertExit(res, 0)
        got = lines(res)
        self.assertIn("Starting Orvane Runtime Agent v1.5.3", got)
        self.assertIn("Received signal terminated, shutting down", got)
        self.assertEqual(got[-1], "Runtime shutdown complete", res.describe())
        beat_req = res.requests(HEARTBEAT)[0]
        s = build_settings()
        self.assertEqual((beat_req["method"], beat_req["scheme"], beat_req.header("Host")),
                         ("POST", "https", f"{s['ORV_AGENT_HEARTBEAT_HOST']}.us.{s['ORV_AGENT_HEARTBEAT_DOMAIN']}"))
        self.assertEqual((beat_req.header("Authorization"), beat_req.header("X-ORV-HOSTNAME")),
                         (f"Bearer {TOKEN}", "e2e-host"))
        self.assertTrue(res.exists(f"{TD}/falco.yaml"))


class AgentConfigTest(E2ETest):
    """config.json and the token decide the port, the URLs and the host name the cloud sees."""

    def test_settings_reach_falco_and_the_cloud(self):
        s = build_settings()
        hb, gov = s["ORV_AGENT_HEARTBEAT_HOST"], s["ORV_AGENT_GOV_DOMAIN"]
        cases = [
            # name, install files, expected port, heartbeat route, expected Host, expected X-ORV-HOSTNAME
            ("no config.json", {"config": None}, 8241, HEARTBEAT, f"{hb}.us.{s['ORV_AGENT_HEARTBEAT_DOMAIN']}",
             "e2e-host"),
            ("zero port and empty host name", {"config": {"falco_proxy_port": 0, "hostname": ""}}, 8241, HEARTBEAT,
             f"{hb}.us.{s['ORV_AGENT_HEARTBEAT_DOMAIN']}", "e2e-host"),
            ("government region", {"token": "ORV_CI_USGOV_e2e"}, 8241, HEARTBEAT, f"{hb}.{gov}", "e2e-host"),
            ("other prefix", {"token": "ORV_CI_EU_e2e"}, 8241, HEARTBEAT, f"{hb}.{s['ORV_AGENT_HEARTBEAT_DOMAIN']}",
             "e2e-host"),
            ("everything set", {"config": {"Falco_Proxy_Port": 18241, "hostname": "vm-7",
                                           "heartbeat_url": "http://127.0.0.1/custom/beat", "unknown": [1, 2]}},
             18241, "/custom/beat", "127.0.0.1", "vm-7"),
        ]
        for name, files, port, route, host, hostname in cases:
            with self.subTest(name):
                case = agent_case(self, f"{self.id()}-{name}", **files)
                case.cloud_route(route, beat(ENABLED))
                res = case.run_agent(steps=stop_after({"wait_request": {"route": route}, "timeout": 20}), timeout=60)
                self.assertExit(res, 0)
                self.assertIn(f"Runtime detection active: Falco and proxy on port {port}", lines(res))
                self.assertEqual(res.read(HTTP_OUTPUT_FILE),
                                 f'{HEADER}http_output:\n  enabled: true\n  url: "http://localhost:{port}/detection"\n')
                r = res.requests(route)[0]
                self.assertEqual((r.header("Host"), r.header("X-ORV-HOSTNAME")), (host, hostname))


class AgentFilesTest(E2ETest):
    def test_falco_files_and_command_line_after_start(self):
        case = agent_case(self)
        case.cloud_route(HEARTBEAT, beat(ENABLED))
        res = case.run_agent(steps=stop_after({"wait_request": {"route": HEARTBEAT}, "timeout": 20},
                                              {"wait_record": {"name": "falco", "event": "config"}, "timeout": 10},
                                              signal="INT"), timeout=60)
        self.assertExit(res, 0)
        self.assertIn("Received signal interrupt, shutting down", lines(res))
        self.assertEqual(res.files(TD), ["config.d", "falco.yaml", "falco_rules.yaml", "rules.d"])
        self.assertEqual(res.files(f"{TD}/config.d"), ["orvane-http-output.yaml", "orvane-rules-override.yaml"])
        self.assertEqual(res.files(f"{TD}/rules.d"), ["orvane-exceptions.yaml"])
        main_cfg = res.read(f"{TD}/falco.yaml")
        self.assertTrue(main_cfg.startswith(HEADER + f"config_files:\n  - {TD}/config.d\nplugins:\n"), main_cfg)
        self.assertIn("    library_path: /opt/orvane-scanner-1.5.3/plugins/libcontainer.so\n", main_cfg)
        self.assertTrue(main_cfg.endswith("outputs_queue:\n  capacity: 1000\n"), main_cfg)
        self.assertEqual(len(main_cfg.encode()), 571 - 4 + len(f"{TD}/config.d") +
                         len("/opt/orvane-scanner-1.5.3/plugins/libcontainer.so"))
        # The bundled rules, written out unchanged.
        with open(os.path.join(SOURCE_DIR, "src", "falco", "falco_rules.yaml"), "rb") as f:
            self.assertEqual(res.read(RULES_FILE, binary=True), f.read())
        self.assertEqual(res.read(SELECTION_FILE), EMPTY_SELECTION)
        exceptions = res.read(EXCEPTIONS_FILE)
        self.assertRegex(exceptions, "^" + re.escape(HEADER) + r"-\s+rule: Read sensitive file untrusted\n")
        self.assertIn("Orvane SBOM generation", exceptions)
        for path in (f"{TD}", f"{TD}/config.d", f"{TD}/rules.d"):
            self.assertEqual(os.stat(res.path(path)).st_mode & 0o777, 0o755, path)
        for path in (f"{TD}/falco.yaml", RULES_FILE, SELECTION_FILE, HTTP_OUTPUT_FILE, EXCEPTIONS_FILE):
            self.assertEqual(os.stat(res.path(path)).st_mode & 0o777, 0o644, path)

        # Falco was started once, as the agent's child, with the fixed command line, and it found the proxy.
        starts = res.records("falco", "start")
        self.assertEqual(len(starts), 1, res.describe())
        self.assertEqual(starts[0]["argv"][1:], FALCO_ARGV)
        cfg = falco_configs(res)[0]
        self.assertEqual((cfg["url"], cfg["enabled_rules"], cfg["disable_all"]),
                         ("http://localhost:8241/detection", [], True))
        # {"enabled": true} without lists at start changes nothing.
        self.assertNotIn("Updating Falco threat detection config", lines(res))
        self.assertEqual(len(res.records("falco", "sigterm")), 1, res.describe())


class AgentAlertsTest(E2ETest):
    def test_alerts_reach_the_cloud_gzipped_without_routing_tags(self):
        alerts = fixture_alerts()
        specs = [{"json": a, "add_tags": [ROUTING_TAG]} for _, a in alerts]
        # Neither of these carries the exact routing tag: both are acknowledged and dropped.
        specs.append({"file": "falco-alerts/falcosidekick-readme_01.json"})
        specs.append({"file": "falco-alerts/plugins-collector-readme_01.json", "add_tags": ["Orvane:threat-detection"]})
        case = agent_case(self)
        case.cloud_route(HEARTBEAT, beat(ENABLED))
        case.cloud_route(THREATS, {"status": 200, "json": {}})
        case.falco({"alerts": specs})
        res = case.run_agent(steps=stop_after(
            {"wait_record": {"name": "falco", "event": "post", "count": len(specs)}, "timeout": 30},
            {"wait_request": {"route": THREATS}, "timeout": 10}), timeout=60)
        self.assertExit(res, 0)
        posts = res.records("falco", "post")
        self.assertEqual([p["status"] for p in posts], [202] * len(specs), res.describe())

        s = build_settings()
        batches = res.requests(THREATS)
        self.assertGreaterEqual(len(batches), 1)
        for r in batches:
            self.assertEqual((r["method"], r["scheme"], r.header("Host")),
                             ("POST", "https", f"{s['ORV_AGENT_EVENTS_HOST']}.us.{s['ORV_AGENT_EVENTS_DOMAIN']}"))
            self.assertEqual((r["gzip"], r.get("gzip_error")), (True, None))
            self.assertEqual((r.header("Content-Encoding"), r.header("Content-Type"), r.header("Authorization")),
                             ("gzip", "application/json", f"Bearer {TOKEN}"))
            body = ordered_json(r["body"])
            self.assertEqual([k for k, _ in body], ["events", "hostname"])
            self.assertEqual(dict(body)["hostname"], "e2e-host")
            self.assertTrue(r["body"].startswith('{"events":[{') and r["body"].endswith('],"hostname":"e2e-host"}'),
                            r["body"][:200])

        events = delivered_events(res)
        # Routed alerts only, each exactly once (batches may arrive in any order: up to three in flight).
        canon = lambda v: json.dumps(v, sort_keys=True)  # noqa: E731
        want = {canon(cleaned(a)): a for _, a in alerts}
        self.assertEqual(sorted(canon(as_plain(e)) for e in events), sorted(canon(cleaned(a)) for _, a in alerts))
        for event in events:
            keys = [k for k, _ in event]
            self.assertEqual(keys, sorted(keys))
            # Members other than tags pass unchanged: nested objects keep their order.
            alert = want[canon(as_plain(event))]
            fields = dict(event).get("output_fields")
            if isinstance(alert.get("output_fields"), dict) and alert["output_fields"]:
                self.assertEqual([k for k, _ in fields], list(alert["output_fields"]), alert.get("rule"))
        for r in batches:
            self.assertNotIn("orvane:", r["body"])
            self.assertNotIn("<", r["body"])  # written as \u003c inside strings
        self.assertLogMatch(res, r'^proxy: rule "Write below binary dir" fired with no orvane: routing tag', res.stderr)


class AgentHeartbeatAnswerTest(E2ETest):
    """What the first heartbeat's answer does; a failed heartbeat leaves Falco as it was."""

    def test_answers(self):
        failed = "Heartbeat failed: "
        cases = [
            ("204", {"status": 204}, failed + "heartbeat received non-200 response: 204 No Content"),
            ("503", {"status": 503, "body": "busy"}, failed + "heartbeat received non-200 response: 503 Service Unavailable"),
            ("not JSON", {"status": 200, "body": "<html>"}, failed + "failed to decode heartbeat response: "),
            ("wrong type", {"status": 200, "json": {"threat_detection": {"enabled": "yes"}}},
             failed + "failed to decode heartbeat response: "),
            ("rules not a list", {"status": 200, "json": {"threat_detection": {"enabled": True, "rules": "x"}}},
             failed + "failed to decode heartbeat response: "),
            ("connection dropped", {"status": 200, "close": True}, failed + "failed to send heartbeat: "),
            # Only the first JSON value counts; what follows it is not read.
            ("trailing text", {"status": 200, "body": '{"threat_detection":{"enabled":true,"rules":["%s"]}} {' % RULE_A},
             "Updating Falco threat detection config"),
        ]
        for name, answer, want in cases:
            with self.subTest(name):
                case = agent_case(self, f"{self.id()}-{name}")
                case.cloud_route(HEARTBEAT, answer)
                res = case.run_agent(steps=stop_after(*started(), {"wait_log": re.escape(want), "timeout": 15}),
                                     timeout=60)
                self.assertExit(res, 0)
                got = lines(res)
                self.assertTrue(any(m.startswith(want) for m in got), res.describe())
                self.assertNotIn("Runtime detection disabled via heartbeat, stopping Falco", got)
                if want.startswith(failed):
                    self.assertNotIn("Updating Falco threat detection config", got)
                    self.assertEqual(len(res.records("falco", "start")), 1, res.describe())


class AgentHeartbeatCadenceTest(E2ETest):
    """Slow: two heartbeats, 30 seconds apart."""

    def test_first_beat_at_once_then_every_30_seconds_and_a_failure_is_retried(self):
        case = agent_case(self)
        case.cloud_route(HEARTBEAT, {"status": 204},
                         beat({"threat_detection": {"enabled": True, "rules": [RULE_A]}}))
        res = case.run_agent(steps=stop_after(
            {"wait_request": {"route": HEARTBEAT, "count": 2}, "timeout": 45},
            {"wait_record": {"name": "falco", "event": "config", "count": 2}, "timeout": 15}), timeout=90)
        self.assertExit(res, 0)
        got = lines(res)
        self.assertIn("Heartbeat failed: heartbeat received non-200 response: 204 No Content", got)
        beats = res.requests(HEARTBEAT)
        self.assertEqual(len(beats), 2, res.describe())
        first_falco = res.records("falco", "start")[0]["time"]
        self.assertLess(beats[0]["time"] - first_falco, 3.0, "the first beat is sent at once")
        self.assertAlmostEqual(beats[1]["time"] - beats[0]["time"], 30.0, delta=1.5)
        for r in beats:
            self.assertEqual((r["method"], r["body"], r.header("Content-Length")), ("POST", "", "0"))
            self.assertEqual((r.header("Authorization"), r.header("X-ORV-HOSTNAME")), (f"Bearer {TOKEN}", "e2e-host"))
            # The agent sets only these two; the rest is the HTTP client's own framing.
            names = {k.lower() for k, _ in r["headers"]} - {"host", "content-length", "user-agent", "accept-encoding"}
            self.assertEqual(names, {"authorization", "x-orv-hostname"}, r["headers"])
        # The failed beat changed nothing; the next one applied its rule.
        self.assertEqual(got.count("Updating Falco threat detection config"), 1, res.describe())
        self.assertEqual([c["enabled_rules"] for c in falco_configs(res)], [[], [RULE_A]])


class AgentSlowHeartbeatTest(E2ETest):
    """Slow (about 32 s): a heartbeat the cloud does not answer gives up after 30 seconds, and the tick
    that fell due meanwhile sends the next one at once."""

    def test_thirty_second_exchange_limit_and_pending_tick(self):
        case = agent_case(self)
        case.cloud_route(HEARTBEAT, {"status": 200, "json": ENABLED, "delay": 45}, beat(ENABLED))
        res = case.run_agent(steps=stop_after({"wait_request": {"route": HEARTBEAT, "count": 2}, "timeout": 45}),
                             timeout=90)
        self.assertExit(res, 0)
        self.assertLogMatch(res, r"^Heartbeat failed: failed to send heartbeat: ", res.stderr)
        beats = res.requests(HEARTBEAT)
        self.assertTrue(29.5 <= beats[1]["time"] - beats[0]["time"] <= 32, beats[1]["time"] - beats[0]["time"])
        self.assertNotIn("Runtime detection disabled via heartbeat, stopping Falco", lines(res))


class AgentRuleListsTest(E2ETest):
    """Slow: three heartbeats. Lists sent, not sent (null or absent) and sent empty."""

    def test_rules_given_kept_and_emptied(self):
        case = agent_case(self)
        case.cloud_route(HEARTBEAT,
                         beat(ENABLE_TWO, delay=1),
                         # Not sent: rules null, exceptions absent (member names in another letter case).
                         beat({"Threat_Detection": {"ENABLED": True, "Rules": None}}),
                         # Rules sent empty, exceptions still not sent.
                         beat({"threat_detection": {"enabled": True, "rules": [], "exceptions": None}}))
        res = case.run_agent(steps=stop_after(
            {"wait_request": {"route": HEARTBEAT, "count": 3}, "timeout": 75},
            {"wait_record": {"name": "falco", "event": "config", "count": 3}, "timeout": 15}), timeout=120)
        self.assertExit(res, 0)
        self.assertEqual(len(res.requests(HEARTBEAT)), 3, res.describe())
        self.assertEqual(lines(res).count("Updating Falco threat detection config"), 2, res.describe())
        configs = falco_configs(res)
        self.assertEqual([c["enabled_rules"] for c in configs], [[], [RULE_A, RULE_B], []], res.describe())
        self.assertTrue(all(c["disable_all"] for c in configs))
        exc = [c["rules_files"][EXCEPTIONS_FILE] for c in configs]
        self.assertNotIn("7: Backup job", exc[0])
        for text in exc[1:]:
            self.assertRegex(text, r"(?m)^-\s+rule: Clear Log Activities$")
            self.assertIn("7: Backup job", text)
            self.assertIn("logrotate", text)
            self.assertRegex(text, "^" + re.escape(HEADER) + r"-\s+rule: Read sensitive file untrusted\n")
        # After the restart, the new Falco runs and the old one was told to stop.
        self.assertEqual(len(res.records("falco", "sigterm")), 3, res.describe())
        self.assertEqual(res.read(SELECTION_FILE), EMPTY_SELECTION)
        self.assertEqual(res.read(EXCEPTIONS_FILE), exc[2])


class AgentDetectionToggleTest(E2ETest):
    """Slow: three heartbeats. {} stops Falco; a later enable restores the stored rules and exceptions."""

    def test_disable_then_enable_restores_rules_and_exceptions(self):
        case = agent_case(self)
        case.cloud_route(HEARTBEAT, beat(ENABLE_TWO, delay=1), beat({}), beat(ENABLED))
        restored = {"name": "falco", "event": "config", "enabled_rules": [RULE_A, RULE_B], "count": 2}
        res = case.run_agent(steps=stop_after(
            {"wait_request": {"route": HEARTBEAT, "count": 3}, "timeout": 75},
            {"wait_record": restored, "timeout": 15}), timeout=120)
        self.assertExit(res, 0)
        got = lines(res)
        kinds = ("Falco started", "Updating Falco", "Runtime detection disabled", "Runtime detection enabled")
        order = [m for m in got if m.startswith(kinds)]
        pids = [int(re.search(r"\d+", m).group()) for m in order if m.startswith("Falco started")]
        self.assertEqual([re.sub(r" \(pid \d+\)$", "", m) for m in order], [
            "Falco started",
            "Updating Falco threat detection config", "Falco started",
            "Runtime detection disabled via heartbeat, stopping Falco",
            # Start writes the start-up files; the update that follows restores the stored lists.
            "Runtime detection enabled via heartbeat, starting Falco", "Falco started",
            "Updating Falco threat detection config", "Falco started"], res.describe())
        # While disabled no Falco ran: the one stopped by {} ended before the re-enable started another.
        ended = {r["pid"]: r["time"] for r in res.records("falco", "sigterm")}
        began = {r["pid"]: r["time"] for r in res.records("falco", "start")}
        self.assertIn(pids[1], ended, res.describe())
        self.assertTrue(all(t > ended[pids[1]] for p, t in began.items() if p in pids[2:]), res.describe())
        last = falco_configs(res)[-1]
        self.assertEqual(last["enabled_rules"], [RULE_A, RULE_B])
        self.assertIn("7: Backup job", last["rules_files"][EXCEPTIONS_FILE])
        self.assertEqual(res.read(SELECTION_FILE),
                         EMPTY_SELECTION + f'  - enable:\n      rule: "{RULE_A}"\n  - enable:\n      rule: "{RULE_B}"\n')
        self.assertEqual(res.read(EXCEPTIONS_FILE), last["rules_files"][EXCEPTIONS_FILE])


class AgentShutdownTest(E2ETest):
    def test_sigterm_delivers_every_accepted_alert(self):
        # Falco keeps posting for two seconds after SIGTERM; the proxy still takes those alerts, and the
        # batch client delivers all of them before the agent exits.
        case = agent_case(self)
        case.cloud_route(HEARTBEAT, beat(ENABLED))
        case.cloud_route(THREATS, {"status": 200, "json": {}})
        case.falco({"alerts": [{"file": "falco-alerts/website-docs-outputs-channels_01.json",
                                "add_tags": [ROUTING_TAG]}],
                    "repeat": 100000, "delay": 0.002, "on_sigterm": 2.0})
        res = case.run_agent(steps=stop_after({"wait_request": {"route": THREATS}, "timeout": 20},
                                              {"sleep": 0.5}, exit_within=40), timeout=60)
        self.assertExit(res, 0)
        got = lines(res)
        self.assertEqual(got[-1], "Runtime shutdown complete", res.describe())
        posts = res.records("falco", "post")
        accepted = [p for p in posts if p["status"] == 202]
        self.assertEqual(len(accepted), len(posts), "the proxy refused alerts while Falco was stopping")
        sigterm_at = res.records("falco", "sigterm")[0]["time"]
        self.assertGreater(len([p for p in accepted if p["time"] > sigterm_at + 1]), 0,
                           "Falco should still have posted during its grace period")
        # Falco may be ended between an answer and its record: at most one more event than recorded.
        events = delivered_events(res)
        self.assertIn(len(events) - len(accepted), (0, 1), res.describe())
        self.assertLess(got.index("Received signal terminated, shutting down"), got.index("Falco event proxy shutting down..."))

    def test_sigterm_aborts_a_heartbeat_in_flight(self):
        case = agent_case(self)
        case.cloud_route(HEARTBEAT, {"status": 200, "hang": True})
        res = case.run_agent(steps=stop_after(*started(), {"wait_request": {"route": HEARTBEAT}, "timeout": 10},
                                              exit_within=20), timeout=40)
        self.assertExit(res, 0)
        self.assertLogMatch(res, r"^Heartbeat failed: failed to send heartbeat: .*context canceled", res.stderr)
        took = time_of(res, "Runtime shutdown complete") - time_of(res, "Received signal terminated")
        self.assertLessEqual(took.total_seconds(), 2, res.describe())

    def test_falco_that_ignores_sigterm_is_killed_and_a_second_signal_changes_nothing(self):
        case = agent_case(self)
        case.cloud_route(HEARTBEAT, beat(ENABLED))
        case.falco({"on_sigterm": "ignore"})
        res = case.run_agent(steps=[*started(), {"signal": "TERM"}, {"sleep": 1}, {"signal": "TERM"}, {"wait_exit": 40}], timeout=60)
        self.assertExit(res, 0)
        got = lines(res)
        pid = res.records("falco", "start")[0]["pid"]
        self.assertIn(f"Falco (pid {pid}) ignored SIGTERM, killing", got)
        self.assertEqual(got.count("Received signal terminated, shutting down"), 1)
        self.assertEqual(got[-1], "Runtime shutdown complete", res.describe())
        self.assertEqual(len(res.records("falco", "sigterm")), 1)
        waited = time_of(res, "Falco (pid") - time_of(res, "Received signal terminated")
        self.assertGreaterEqual(waited.total_seconds(), 4)

    def test_proxy_port_taken_shuts_the_agent_down(self):
        # The stand-in cloud already listens on 127.0.0.1:80.
        case = agent_case(self, config={"falco_proxy_port": 80})
        case.cloud_route(HEARTBEAT, beat(ENABLED))
        res = case.run_agent(steps=[{"wait_exit": 40}], timeout=60)
        self.assertExit(res, 1)
        got = lines(res)
        err = [m for m in got if m.startswith("Falco proxy error: ")]
        self.assertEqual(len(err), 1, res.describe())
        self.assertRegex(err[0], r"^Falco proxy error: falco proxy server failed: .*127\.0\.0\.1:80.*(?i:address already in use)")
        cause = err[0][len("Falco proxy error: "):]
        self.assertEqual(got[-1], f"Runtime shutdown incomplete: {cause}", res.describe())
        self.assertNotIn("Received signal terminated, shutting down", got)
        self.assertLess(got.index("Falco proxy error: " + cause), got.index(got[-1]))


class AgentFalcoRestartTest(E2ETest):
    """Slow (about 12 s): a Falco that exits on its own is started again after the back-off delay."""

    def test_falco_exit_is_logged_and_restarted(self):
        case = agent_case(self)
        case.cloud_route(HEARTBEAT, beat(ENABLED))
        case.falco({"runs": [{"exit_after": 1, "exit_status": 3}, {}]})
        res = case.run_agent(steps=stop_after({"wait_record": {"name": "falco", "event": "config", "run": 1},
                                               "timeout": 20}), timeout=60)
        self.assertExit(res, 0)
        got = lines(res)
        # Quick exits double the delay at once: 10 s, not 5 s.
        self.assertIn("Falco exited unexpectedly (err: exit status 3), restarting in 10s", got)
        starts = sorted(res.records("falco", "start"), key=lambda r: r["run"])
        self.assertEqual(len(starts), 2, res.describe())
        exited = res.records("falco", "exit")[0]["time"]
        # The stand-in records its start once Python is up, a little after the agent started it.
        self.assertTrue(9.5 <= starts[1]["time"] - exited <= 12, starts[1]["time"] - exited)
        self.assertEqual(starts[1]["argv"][1:], FALCO_ARGV)
        self.assertEqual(got[-1], "Runtime shutdown complete", res.describe())


    def test_sigterm_during_the_restart_delay_ends_promptly(self):
        case = agent_case(self)
        case.cloud_route(HEARTBEAT, beat(ENABLED))
        case.falco({"runs": [{"exit_after": 0.5, "exit_status": 1}, {}]})
        res = case.run_agent(steps=stop_after({"wait_log": r"Falco exited unexpectedly", "timeout": 15},
                                              exit_within=20), timeout=40)
        self.assertExit(res, 0)
        self.assertIn("Falco exited unexpectedly (err: exit status 1), restarting in 10s", lines(res))
        took = time_of(res, "Runtime shutdown complete") - time_of(res, "Received signal terminated")
        self.assertLessEqual(took.total_seconds(), 2, res.describe())
        self.assertEqual(len(res.records("falco", "start")), 1, "no Falco is started once the agent stops")


def alert_request(rule, port=8241):
    body = json.dumps({"rule": rule, "tags": [ROUTING_TAG], "output_fields": {"proc.name": "sh"}})
    return (f"POST /detection HTTP/1.1\r\nHost: localhost:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n{body}")


def client(name, rule, uid, connections=1, hold=5, background=False):
    """A step: a client of the alert intake running as uid, posting one alert per connection."""
    return {"client": {"name": name, "uid": uid, "port": 8241, "request": alert_request(rule),
                       "connections": connections, "hold": hold, "background": background}, "timeout": hold + 30}


def client_outcomes(res, name):
    done = [r for r in res.records("client", "done") if r["name"] == name]
    return done[0]["outcomes"] if done else None


def delivered_rules(res):
    return [dict(e).get("rule") for e in delivered_events(res)]


class AgentPeerCheckTest(E2ETest):
    """Only root may post alerts: another user's connections are closed unread, counted and never delivered."""

    def test_root_served_and_another_user_refused(self):
        case = agent_case(self)
        case.cloud_route(HEARTBEAT, beat(ENABLED))
        case.cloud_route(THREATS, {"status": 200, "json": {}})
        res = case.run_agent(steps=stop_after(
            *started(),
            client("intruder", "Intruder alert", 65534),
            client("root", "Root alert", 0),
            {"wait_request": {"route": THREATS}, "timeout": 10}, {"sleep": 1.5}), timeout=60)
        self.assertExit(res, 0)
        self.assertEqual(client_outcomes(res, "intruder"), {"closed": 1}, res.describe())
        self.assertEqual(client_outcomes(res, "root"), {"202": 1}, res.describe())
        self.assertEqual(delivered_rules(res), ["Root alert"])
        got = lines(res)
        self.assertIn("proxy: refused 1 connection(s) from uid 65534", got)
        self.assertNotIn("Intruder alert", res.stderr)  # closed before a byte was read
        self.assertFalse([m for m in got if m.startswith("proxy: cannot tell which user connects")])

    def test_a_flood_of_held_connections_from_another_user_does_not_affect_root(self):
        # 3,000 connections held by another user, more than the intake would hold for anyone, while Falco
        # (root) posts 100 alerts: every alert is answered 202 and delivered, the flood is closed unread.
        case = agent_case(self)
        case.cloud_route(HEARTBEAT, beat(ENABLED))
        case.cloud_route(THREATS, {"status": 200, "json": {}})
        case.falco({"alerts": [{"json": {"rule": "Falco alert", "tags": [ROUTING_TAG], "output_fields": {}}}],
                    "repeat": 100, "delay": 0.03, "start_delay": 1.5})
        res = case.run_agent(steps=stop_after(
            {"wait_log": r"Runtime detection active", "timeout": 20},
            client("flood", "Flood alert", 65534, connections=3000, hold=6, background=True),
            {"wait_record": {"name": "falco", "event": "post", "count": 100}, "timeout": 40},
            {"wait_client": "flood", "timeout": 40},
            {"wait_request": {"route": THREATS}, "timeout": 10}, {"sleep": 1.5}), timeout=90)
        self.assertExit(res, 0)
        self.assertEqual(client_outcomes(res, "flood"), {"closed": 3000}, res.describe())
        posts = res.records("falco", "post")
        self.assertEqual([p["status"] for p in posts], [202] * 100, res.describe())
        self.assertEqual(delivered_rules(res), ["Falco alert"] * 100)
        refused = [m for m in lines(res) if m.startswith("proxy: refused ")]
        self.assertTrue(refused and all(re.fullmatch(r"proxy: refused \d+ connection\(s\) from uid 65534", m)
                                        for m in refused), refused)


class AgentRefusalLogSlowTest(E2ETest):
    """Slow (about 70 s): refusals are logged at most once a minute, with their count."""

    def test_one_line_a_minute_with_the_count(self):
        case = agent_case(self)
        case.cloud_route(HEARTBEAT, beat(ENABLED))
        res = case.run_agent(steps=stop_after(
            *started(),
            client("first", "x", 65534),
            client("more", "x", 65534, connections=30, hold=2),
            {"wait_log": r"proxy: refused 30 connection", "timeout": 75},
            client("later", "x", 65534)), timeout=120)
        self.assertExit(res, 0)
        refused = [(t, m) for t, m in stamped(res) if m.startswith("proxy: refused ")]
        self.assertEqual([m for _, m in refused][:2], ["proxy: refused 1 connection(s) from uid 65534",
                                                       "proxy: refused 30 connection(s) from uid 65534"],
                         res.describe())
        # Whole-second stamps: a minute can read as 59 s.
        self.assertGreaterEqual((refused[1][0] - refused[0][0]).total_seconds(), 59)
        # The one that came after the second line is held for the next minute, and logged at shutdown.
        self.assertEqual([m for _, m in refused][2:], ["proxy: refused 1 connection(s) from uid 65534"])


class AgentHangingCloudTest(E2ETest):
    """Slow: the cloud never answers an upload, so the shutdown cannot deliver and must give up in time."""

    def test_shutdown_limit_holds(self):
        case = agent_case(self)
        case.cloud_route(HEARTBEAT, beat(ENABLED))
        case.cloud_route(THREATS, {"status": 200, "hang": True})
        case.falco({"alerts": [{"file": "falco-alerts/plugins-collector-readme_01.json", "add_tags": [ROUTING_TAG]}],
                    "repeat": 3000, "on_sigterm": "ignore"})
        res = case.run_agent(steps=stop_after({"wait_request": {"route": THREATS, "count": 3}, "timeout": 30},
                                              {"sleep": 2}, exit_within=45), timeout=90)
        self.assertExit(res, 1)
        # The batch client's close limit can end at the same moment as the shutdown's, so the proxy's own
        # error line may follow; nothing else may.
        got = [l for l in lines(res) if not l.startswith("Falco proxy error: ")]
        self.assertRegex(got[-1], r"^Runtime shutdown incomplete: .*context deadline exceeded", res.describe())
        took = time_of(res, "Runtime shutdown incomplete") - time_of(res, "Received signal terminated")
        # Log stamps have whole seconds, so 30 s can read as 31; a loaded machine adds scheduling delay.
        self.assertLessEqual(took.total_seconds(), 32, res.describe())
        # Never more than three uploads in flight, and none was answered.
        self.assertEqual(len(res.requests(THREATS)), 3, res.describe())


if __name__ == "__main__":
    main()
