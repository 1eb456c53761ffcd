"""The programs as shipped: static, so they must find names, trusted roots and everything else without
the machine's C library, its name-service modules or its OpenSSL. Runs them in a root that holds no
shared library at all, and resolves the cloud's names through stand-in DNS servers.

ORV_E2E_ORVANE_SCANNER / ORV_E2E_ORVANE_AGENT name other builds of the programs (the arm64 ones), and
ORV_E2E_EMULATOR the user-mode emulator that runs them (scripts/arm64.sh sets all three)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvtest import Case, E2ETest, cloud_host_names, main  # noqa: E402
from scan_cases import CONFIG_ROUTE, GOOD_RUN, UPLOAD_ROUTE, scan_case  # noqa: E402

HEARTBEAT = "/api/vm/heartbeat"
THREATS = "/infra/v1/vm/threats"
EMULATOR = os.environ.get("ORV_E2E_EMULATOR") or None

# Modules a static program cannot load, as desktop, systemd-resolved and mDNS machines name them.
NSSWITCH = "passwd: files systemd\ngroup: files systemd\n" \
           "hosts: files mdns4_minimal [NOTFOUND=return] resolve [!UNAVAIL=return] dns myhostname\n"
HOSTS_LOCAL_ONLY = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"


def zone(suffix=""):
    return {name + suffix: "127.0.0.1" for name in cloud_host_names()}


def dns_queries(res):
    """Each (server, transport) the stand-in DNS servers were asked through, in the order first asked
    (A and AAAA queries go out together)."""
    return list(dict.fromkeys((r["server"], r["transport"]) for r in res.records("dns")))


class EmptyRootTest(E2ETest):
    """No shared library anywhere a program looks; names in /etc/hosts; the test CA where RHEL keeps
    the system bundle; an nsswitch.conf naming modules that cannot be loaded."""

    def root_case(self, case):
        case.etc_file("nsswitch.conf", NSSWITCH)
        case.etc_file("resolv.conf", "nameserver 127.0.0.53\noptions timeout:1 attempts:1\n")
        return case.empty_root(ca_path="/etc/pki/tls/certs/ca-bundle.crt", emulator=EMULATOR)

    def assertLoadedNothing(self, res):
        loaded = res.loaded()
        if loaded is None:
            return  # strace is not installed: the run itself shows that nothing was needed
        self.assertEqual(loaded, [], res.describe())

    def test_scanner_scans_and_uploads_over_https(self):
        case = self.root_case(scan_case(self, GOOD_RUN))
        res = case.run_scanner("--timeout-minutes", "1", timeout=120)
        self.assertExit(res, 0)
        self.assertLog(res, "Scan completed successfully!")
        uploads = res.requests(UPLOAD_ROUTE)
        self.assertEqual([(r["method"], r["scheme"]) for r in uploads], [("POST", "https")], res.describe())
        self.assertEqual(len(res.requests(CONFIG_ROUTE)), 1)
        self.assertEqual(len(res.records("syft", "exit")), 1)
        self.assertLoadedNothing(res)

    def test_agent_beats_and_forwards_an_alert_over_https(self):
        case = self.root_case(Case(self).kernel_version("6.1.0-18-amd64"))
        case.cloud_route(HEARTBEAT, {"status": 200, "json": {"threat_detection": {"enabled": True}}})
        case.cloud_route(THREATS, {"status": 200, "json": {}})
        case.falco({"alerts": [{"json": {"rule": "Terminal shell in container", "priority": "Notice",
                                         "output": "shell", "tags": ["orvane:threat-detection"],
                                         "output_fields": {"proc.name": "bash"}}}]})
        res = case.run_agent(steps=[
            {"wait_request": {"route": HEARTBEAT}, "timeout": 40},
            {"wait_record": {"name": "falco", "event": "post"}, "timeout": 40},
            {"wait_request": {"route": THREATS}, "timeout": 20},
            {"signal": "TERM"}, {"wait_exit": 40}], timeout=120)
        self.assertExit(res, 0)
        beats = res.requests(HEARTBEAT)
        self.assertGreaterEqual(len(beats), 1, res.describe())
        self.assertEqual(beats[0]["scheme"], "https")
        self.assertEqual([p["status"] for p in res.records("falco", "post")], [202], res.describe())
        batches = res.requests(THREATS)
        self.assertEqual([r["scheme"] for r in batches], ["https"], res.describe())
        self.assertIn("Terminal shell in container", batches[0]["body"])
        self.assertLoadedNothing(res)

    def test_no_trusted_roots_is_a_clear_error(self):
        case = self.root_case(scan_case(self, GOOD_RUN))
        case.empty_root(ca_path="/nowhere/ca.pem", emulator=EMULATOR)
        res = case.run_scanner("--timeout-minutes", "1", timeout=120)
        self.assertEqual(res.requests(UPLOAD_ROUTE), [])
        text = res.log_text()
        self.assertIn("no trusted CA certificates found", text, res.describe())
        for place in ("/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"):
            self.assertIn(place, text)


class NameResolutionTest(E2ETest):
    """Cloud names that only DNS knows, as /etc/resolv.conf says to ask for them."""

    def run_scan(self, case):
        res = case.run_scanner("--timeout-minutes", "1", timeout=120)
        self.assertExit(res, 0)
        self.assertLog(res, "Scan completed successfully!")
        self.assertEqual(len(res.requests(UPLOAD_ROUTE)), 1, res.describe())
        return res

    def test_lookups_as_resolv_conf_says(self):
        # name, hosts file, servers, zone, resolv.conf, the (server, transport) pairs asked through in order
        cases = [
            ("hosts file first: DNS is not asked", None, {"127.0.0.53": "answer"}, zone(),
             "nameserver 127.0.0.53\n", None),
            ("DNS when the hosts file has no entry", HOSTS_LOCAL_ONLY, {"127.0.0.53": "answer"}, zone(),
             "nameserver 127.0.0.53\n", [("127.0.0.53", "udp")]),
            ("a silent first server times out and the second answers", HOSTS_LOCAL_ONLY,
             {"127.0.0.54": "silent", "127.0.0.53": "answer"}, zone(),
             "nameserver 127.0.0.54\nnameserver 127.0.0.53\noptions timeout:1 attempts:1\n",
             [("127.0.0.54", "udp"), ("127.0.0.53", "udp")]),
            ("a truncated answer is asked again over TCP", HOSTS_LOCAL_ONLY, {"127.0.0.53": "truncate"}, zone(),
             "nameserver 127.0.0.53\n", [("127.0.0.53", "udp"), ("127.0.0.53", "tcp")]),
            ("names found through the search domain", HOSTS_LOCAL_ONLY, {"127.0.0.53": "answer"},
             zone(".corp.example"), "search corp.example\nnameserver 127.0.0.53\n", [("127.0.0.53", "udp")]),
        ]
        for name, hosts, servers, names, resolv, first in cases:
            with self.subTest(name):
                case = scan_case(self, GOOD_RUN, name=f"{self.id()}.{name}")
                if hosts is not None:
                    case.hosts_file(hosts)
                case.etc_file("resolv.conf", resolv).etc_file("nsswitch.conf", NSSWITCH)
                case.dns(servers, names)
                res = self.run_scan(case)
                queries = dns_queries(res)
                if first is None:
                    self.assertEqual(queries, [], res.describe())
                else:
                    self.assertEqual(queries, first, res.describe())
                if name.startswith("names found"):
                    asked = [r["name"] for r in res.records("dns")]
                    self.assertTrue(any(n.endswith(".corp.example") for n in asked), asked)

class NameResolutionSlowTest(E2ETest):
    """No server answers: the scanner's retries wait out their pauses (about 90 seconds)."""

    def test_no_answer_anywhere_names_the_host(self):
        case = scan_case(self, GOOD_RUN).hosts_file(HOSTS_LOCAL_ONLY)
        case.etc_file("resolv.conf", "nameserver 127.0.0.53\nnameserver 127.0.0.54\noptions timeout:1 attempts:1\n")
        case.dns({"127.0.0.53": "silent", "127.0.0.54": "refuse"}, zone())
        res = case.run_scanner("--timeout-minutes", "1", timeout=180)
        self.assertEqual(res.requests(), [])
        self.assertRegex(res.log_text(), r"could not resolve host: bg\.[a-z.]+ \(")


if __name__ == "__main__":
    main()
