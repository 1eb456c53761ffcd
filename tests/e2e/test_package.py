"""The Debian package: its contents, lintian, and its maintainer scripts and orvane-install at work in a
throw-away root (overlays over /etc, /opt, /usr and /var): install, reconfigure, upgrade, remove and purge,
with and without a token, with the service manager running or not, with policy-rc.d forbidding starts,
with the agent disabled or masked by the administrator, and with each bad orvane-install argument. A
stand-in systemctl records every call and keeps the units' enablement in real files."""

import gzip
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvtest import build_package, BUILD_DIR, STANDINS_DIR, Case, E2ETest, main, program  # noqa: E402

PROBES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "probes.py")
INSTALL = "opt/orvane-scanner-1.5.3"
AGENT, TIMER = "orvane-agent.service", "orvane-scanner.timer"
FINISH_LINE = "orvane: installed without a token; finish with: orvane-install --token TOKEN"
INSTALL_TIME = (".cloudurl", ".output", ".token", ".vmtype", "config.json")



_packages = {}


def packages(name):
    """The package at its default release (1) and the next one, built once per test process."""
    if name not in _packages:
        out = os.path.join(BUILD_DIR, "e2e", "packages", name)
        shutil.rmtree(out, ignore_errors=True)
        _packages[name] = (build_package("DEB", os.path.join(out, "a"), 1), build_package("DEB", os.path.join(out, "b"), 2))
    return _packages[name]


def actions(calls):
    """What systemctl was asked to do to running units: (verb, units) for start, restart, try-restart,
    stop and enable --now; queries, reloads and unit-file changes are left out."""
    out = []
    for argv in calls:
        words = [a for a in argv if not a.startswith("-")]
        if not words:
            continue
        verb = words[0]
        if verb in ("start", "restart", "try-restart", "stop") or (verb == "enable" and "--now" in argv):
            out.append((verb + (" --now" if verb == "enable" else ""), tuple(words[1:])))
    return out


class PackageCase:
    """A throw-away root with the stand-in systemctl first on PATH; fake_systemd makes the service manager
    look running (/run/systemd/system exists)."""

    def __init__(self, test, name, running):
        self.case = Case(test, name=f"{test.id()}-{name}", fixed_dirs=False, writable_system=True)
        if running:
            self.case.fake_systemd()
        with open(os.path.join(STANDINS_DIR, "systemctl")) as f:
            text = f.read()
        path = os.path.join(self.case.dir, "bin", "systemctl")
        with open(path, "w") as f:
            f.write(f"#!{sys.executable}\n" + text.split("\n", 1)[1])
        os.chmod(path, 0o755)

    def run(self, test, scenario, debs, *extra):
        res = self.case.run([sys.executable, PROBES, "package", scenario, *debs, *extra], timeout=240)
        test.assertExit(res, 0)
        return json.loads(res.stdout)


class PackageContentsTest(E2ETest):
    def test_contents_documentation_and_lintian(self):
        deb, _ = packages("contents")
        listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
        paths = {line.split()[5] for line in listing.splitlines()}
        want = {f"./{INSTALL}/orvane-install", f"./{INSTALL}/plugins/", "./var/log/orvane-scanner-1.5.3/",
                "./lib/systemd/system/orvane-agent.service", "./lib/systemd/system/orvane-scanner.service",
                "./lib/systemd/system/orvane-scanner.timer", "./usr/sbin/orvane-install",
                "./usr/share/doc/orvane/copyright", "./usr/share/doc/orvane/changelog.Debian.gz",
                "./usr/share/doc/orvane/examples/config.json", "./usr/share/lintian/overrides/orvane"}
        want |= {f"./usr/share/man/man8/{p}.8.gz" for p in ("orvane-scanner", "orvane-agent", "orvane-install")}
        want |= {f"./{INSTALL}/{p}" for p in ("orvane-scanner", "orvane-agent") if program(p)}
        self.assertLessEqual(want, paths, listing)
        self.assertFalse([p for p in paths if "/.token" in p or p.endswith("/syft") or p.endswith("/falco")],
                         "install-time files and outside programs are not part of the package")
        control = subprocess.run(["dpkg-deb", "-I", deb], capture_output=True, text=True, check=True).stdout
        for script in ("postinst", "prerm", "postrm"):
            self.assertIn(f"*  {script}", control)

        unpacked = os.path.join(os.path.dirname(deb), "unpacked")
        shutil.rmtree(unpacked, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
        doc = os.path.join(unpacked, "usr/share/doc/orvane")
        with gzip.open(os.path.join(doc, "changelog.Debian.gz"), "rt") as f:
            self.assertTrue(f.readline().startswith("orvane (1.5.3-1) "), "the changelog names the packaged version")
        with open(os.path.join(doc, "copyright")) as f:
            copyright_text = f.read()
        for component, licence in (("re2", "BSD-3-clause"), ("yaml-cpp", "X11"), ("boost", "BSL-1.0"),
                                   ("fmt", "Expat with embedded exception"), ("openssl", "Apache-2.0"),
                                   ("zlib", "Zlib"), ("c-ares", "Expat"), ("glibc", "LGPL-2.1+")):
            self.assertRegex(copyright_text, rf"Files: \S*/{re.escape(component)}/\*\n(.+\n)*?License: {re.escape(licence)}\n")
            # Every licence a stanza names has its text (or, for common licences, its place) in the file.
            self.assertIn(f"\n\nLicense: {licence}\n ", copyright_text)

        # Every key the programs read is in the example, which orvane-install accepts (bad-arguments test),
        # and in the manual pages.
        with open(os.path.join(doc, "examples/config.json")) as f:
            example = json.load(f)
        keys = {"api_key", "vm_type", "output", "hostname", "select_catalogers", "cloud_url", "exclude", "debug",
                "diagnostics", "timeout_minutes", "max_cpus", "falco_proxy_port", "threat_events_url",
                "heartbeat_url"}
        self.assertEqual(set(example), keys)
        man = ""
        for page in ("orvane-scanner", "orvane-agent", "orvane-install"):
            with gzip.open(os.path.join(unpacked, f"usr/share/man/man8/{page}.8.gz"), "rt") as f:
                man += f.read()
        for key in keys:
            self.assertIn(key, man, key)
        for flag in ("api\\-key", "vm\\-type", "output", "hostname", "select\\-catalogers", "debug", "diagnostics",
                     "timeout\\-minutes", "max\\-cpus", "cloud\\-url", "version", "container\\-plugin",
                     "no\\-restart"):
            self.assertIn("\\-\\-" + flag, man, flag)
        for unit, page in ((AGENT, "orvane-agent"), ("orvane-scanner.service", "orvane-scanner"),
                           (TIMER, "orvane-scanner")):
            with open(os.path.join(unpacked, "lib/systemd/system", unit)) as f:
                self.assertIn(f"Documentation=man:{page}(8)\n", f.read())

        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        r = subprocess.run(["lintian", "--pedantic", "--fail-on", "error,warning,pedantic", deb],
                           capture_output=True, text=True)
        tags = [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:", "P:")]
        self.assertEqual((r.returncode, tags), (0, []), r.stdout + r.stderr)


class PackageLifecycleTest(E2ETest):
    def test_install_upgrade_remove_purge(self):
        out = PackageCase(self, "lifecycle", running=False).run(self, "lifecycle", packages("lifecycle"))
        self.assertFalse(out["before"])
        for stage in ("install", "reinstall", "upgrade", "remove", "purge"):
            self.assertEqual(out[stage]["status"], 0, out[stage])
        self.assertNotIn("finish with", out["install"]["output"], "a token was given")

        inst = out["installed"]
        self.assertEqual(inst["files"][".token"], {"mode": "0o600", "uid": 0, "content": "ORV_CI_US_from-env\n"})
        self.assertEqual(inst["files"][".vmtype"], {"mode": "0o644", "uid": 0, "content": "web\n"})
        self.assertEqual((inst["files"][".output"]["content"], inst["files"][".cloudurl"]["content"]),
                         ("empty_output\n", "empty_cloudurl\n"))
        self.assertEqual(inst["files"]["config.json"], {"mode": "0o600", "uid": 0, "content": "{}\n"},
                         "config.json may hold api_key: root only")
        self.assertEqual(inst["enabled"], [AGENT, TIMER])
        self.assertEqual(inst["log_dir"], {})
        self.assertEqual(inst["etc_orvane"], [])
        self.assertEqual(inst["sbin_link"], "/opt/orvane-scanner-1.5.3/orvane-install")
        self.assertEqual(inst["man"], ["orvane-agent.8.gz", "orvane-install.8.gz", "orvane-scanner.8.gz"])
        self.assertEqual(out["verify"]["status"], 0, out["verify"]["output"])
        self.assertEqual(out["verify"]["output"], "", "systemd-analyze verify has nothing to say")
        # Not running systemd: nothing is started or stopped.
        for stage in ("install", "upgrade", "remove", "purge"):
            self.assertEqual(actions(out[stage]["systemctl"]), [], stage)

        conf = out["reconfigured"]["files"]
        self.assertEqual(conf[".token"], {"mode": "0o600", "uid": 0, "content": "ORV_CI_EU_second\n"})
        self.assertEqual((conf[".output"]["content"], conf[".vmtype"]["content"]), ("stdout\n", "web\n"))
        self.assertEqual((conf["syft"]["mode"], conf["falco"]["mode"]), ("0o755", "0o755"))

        up = out["upgraded"]
        self.assertEqual(out["version"], "1.5.3-2")
        self.assertEqual(up["files"][".token"], conf[".token"], "an upgrade keeps the token")
        self.assertEqual(up["files"]["config.json"]["mode"], "0o600")
        self.assertEqual(up["enabled"], [AGENT, TIMER])

        rm = out["removed"]
        self.assertEqual(rm["units"], [])
        self.assertNotIn("orvane-install", rm["files"])
        self.assertLessEqual(set(INSTALL_TIME), set(rm["files"]), "removal keeps the install-time files")
        self.assertEqual(rm["enabled"], [AGENT, TIMER], "removal keeps the administrator's choice for a reinstall")
        self.assertEqual(set(rm["log_dir"]), {"orvane-scanner-2025-01-01-00-00-00.log", "reports", "reports/sbom.json"},
                         "removal keeps the logs")

        purged = out["purged"]
        self.assertFalse(out["install_dir_after_purge"])
        self.assertEqual((purged["files"], purged["log_dir"], purged["etc_orvane"]), ({}, None, None),
                         "purge removes the install directory, the logs with reports/, and /etc/orvane")
        self.assertEqual((purged["enabled"], purged["masks"], purged["dsh_state"]), ([], {}, []))
        self.assertEqual((purged["units"], purged["docs"], purged["man"], purged["sbin_link"]), ([], {}, [], None))

    def test_running_service_manager(self):
        out = PackageCase(self, "running", running=True).run(self, "running", packages("running"))
        for stage in ("install", "upgrade", "remove", "purge"):
            self.assertEqual(out[stage]["status"], 0, out[stage])
        self.assertEqual(actions(out["install"]["systemctl"]), [("start", (AGENT, TIMER))])
        self.assertIn(["--system", "daemon-reload"], out["install"]["systemctl"])
        self.assertEqual(actions(out["upgrade"]["systemctl"]), [("restart", (AGENT, TIMER))])
        self.assertEqual(actions(out["remove"]["systemctl"]),
                         [("stop", ("orvane-scanner.timer", "orvane-scanner.service", AGENT))])
        self.assertEqual(actions(out["purge"]["systemctl"]), [])
        self.assertEqual((out["purged"]["enabled"], out["purged"]["dsh_state"], out["purged"]["files"]), ([], [], {}))

    def test_without_a_token(self):
        out = PackageCase(self, "no-token", running=True).run(self, "no-token", packages("no-token"))
        for stage in ("install", "finish", "rotate", "upgrade", "purge"):
            self.assertEqual(out[stage]["status"], 0, out[stage])
        inst = out["installed"]
        self.assertEqual(out["install"]["stdout"].count(FINISH_LINE), 1, out["install"]["output"])
        self.assertEqual(inst["files"][".token"]["content"], "empty_token\n")
        self.assertEqual(inst["enabled"], [], "nothing that cannot work is enabled")
        self.assertEqual(actions(out["install"]["systemctl"]), [], "nor started")

        # The first token finishes the installation; a later one restarts only an agent that runs.
        self.assertEqual(actions(out["finish"]["systemctl"]), [("enable --now", (AGENT, TIMER))])
        self.assertEqual(out["finished"]["enabled"], [AGENT, TIMER])
        self.assertEqual(out["finished"]["files"][".token"]["mode"], "0o600")
        self.assertEqual(actions(out["rotate"]["systemctl"]), [("try-restart", (AGENT,))])
        self.assertEqual(actions(out["upgrade"]["systemctl"]), [("restart", (AGENT, TIMER))])
        self.assertEqual(out["upgraded"]["enabled"], [AGENT, TIMER])
        self.assertNotIn(FINISH_LINE, out["upgrade"]["output"])
        self.assertEqual((out["purged"]["enabled"], out["purged"]["dsh_state"], out["purged"]["files"]), ([], [], {}),
                         "links orvane-install made go on purge too")

    def test_token_given_at_upgrade_finishes_the_installation(self):
        out = PackageCase(self, "token-at-upgrade", running=True).run(self, "token-at-upgrade",
                                                                       packages("token-at-upgrade"))
        self.assertEqual((out["install"]["status"], out["upgrade"]["status"]), (0, 0), out)
        self.assertEqual(actions(out["install"]["systemctl"]), [])
        self.assertEqual(out["upgraded"]["enabled"], [AGENT, TIMER])
        self.assertEqual(actions(out["upgrade"]["systemctl"]), [("restart", (AGENT, TIMER))])


class PackageAdministratorTest(E2ETest):
    def test_policy_rc_d_forbids_starts_and_stops(self):
        out = PackageCase(self, "policy", running=True).run(self, "policy", packages("policy"))
        for stage in ("install", "upgrade", "remove"):
            self.assertEqual(out[stage]["status"], 0, out[stage])
            self.assertEqual(actions(out[stage]["systemctl"]), [], stage)
        self.assertEqual(out["installed"]["enabled"], [AGENT, TIMER], "enabling is not starting")

    def test_disabled_or_masked_agent_stays_so(self):
        for how in ("disable", "mask"):
            with self.subTest(how):
                out = PackageCase(self, how, running=True).run(self, how, packages("admin"))
                for stage in ("install", "admin", "upgrade", "remove", "purge"):
                    self.assertEqual(out[stage]["status"], 0, out[stage])
                # The timer is restarted with the new programs; the agent is left as the administrator left it.
                self.assertEqual(actions(out["upgrade"]["systemctl"]), [("restart", (TIMER,))])
                self.assertEqual(actions(out["reinstall"]["systemctl"]), [("try-restart", (AGENT,))])
                if how == "disable":
                    self.assertEqual(out["upgraded"]["enabled"], [TIMER], "an upgrade does not enable it again")
                else:
                    self.assertEqual(out["upgraded"]["masks"], {AGENT: "/dev/null"})
                purged = out["purged"]
                self.assertEqual((purged["enabled"], purged["dsh_state"], purged["files"]), ([], [], {}),
                                 "no enablement link is left behind")
                self.assertEqual(purged["masks"], {AGENT: "/dev/null"} if how == "mask" else {},
                                 "the administrator's mask is the administrator's")

    def test_orvane_install_refuses_bad_arguments(self):
        cases = [  # name, arguments, user (None: root), exit status, text in the message
            ("syft missing", ["--syft", "/nonexistent/syft"], None, 2, "does not exist"),
            ("syft directory", ["--syft", "/tmp/a-directory"], None, 2, "is not a regular file"),
            ("syft not executable", ["--syft", "/tmp/not-executable"], None, 2, "is not executable"),
            ("syft script", ["--syft", "/tmp/text-program"], None, 2, "is not an ELF program"),
            ("falco script", ["--falco", "/tmp/text-program"], None, 2, "is not an ELF program"),
            ("plugin directory", ["--container-plugin", "/tmp/a-directory"], None, 2, "not a readable regular file"),
            ("output bogus", ["--output", "bogus"], None, 2, "--output must be stdout, stderr or none"),
            ("token two lines", ["--token", "ORV_CI_US_a\nb"], None, 2, "must be one line"),
            ("token control", ["--token", "ORV_CI_US_a\tb"], None, 2, "control characters"),
            ("token space", ["--token", "ORV_CI_US_a b"], None, 2, "white space"),
            ("token placeholder", ["--token", "empty_token"], None, 2, "placeholder"),
            ("token empty", ["--token", ""], None, 2, "needs a value"),
            ("token missing", ["--token"], None, 2, "needs a value"),
            ("cloud url", ["--cloud-url", "ftp://example.com"], None, 2, "https://"),
            ("config passwd", ["--config", "/etc/passwd"], None, 2, "is not JSON"),
            ("config directory", ["--config", "/tmp"], None, 2, "not a readable regular file"),
            ("config array", ["--config", "/tmp/array.json"], None, 2, "must hold a JSON object"),
            ("config two values", ["--config", "/tmp/two.json"], None, 2, "must hold one JSON object"),
            ("config unknown key", ["--config", "/tmp/unknown-key.json"], None, 2, 'unknown key "exclud"'),
            ("config wrong type", ["--config", "/tmp/wrong-type.json"], None, 2, "timeout_minutes must be a whole number"),
            ("config port", ["--config", "/tmp/bad-port.json"], None, 2, "falco_proxy_port must be a port"),
            ("unknown option", ["--tokne", "x"], None, 2, "unknown argument --tokne"),
            ("not root", ["--token", "ORV_CI_US_x"], 65534, 4, "must be run as root"),
            # The good ones, in between, show that the checks let through what the programs read.
            ("good config", ["--config", "/tmp/good.json"], None, 0, ""),
            ("example config", ["--config", "/usr/share/doc/orvane/examples/config.json"], None, 0, ""),
            ("good programs", ["--syft", "/usr/bin/true", "--falco", "/usr/bin/true", "--container-plugin",
                               "/etc/hostname", "--output", "none", "--cloud-url", "https://orvane.example.com"],
             None, 0, ""),
        ]
        requested = [[name, argv, user] for name, argv, user, _, _ in cases]
        out = PackageCase(self, "bad-arguments", running=False).run(self, "bad-arguments", packages("bad-arguments"),
                                                                     json.dumps(requested))
        self.assertEqual(out["install"]["status"], 0, out["install"])
        for name, _, _, status, text in cases:
            with self.subTest(name):
                r = out["calls"][name]
                self.assertEqual(r["status"], status, r)
                if status:
                    self.assertIn(text, r["stderr"])
                    if name != "unknown option":  # which also prints the usage
                        self.assertEqual(r["stderr"].count("\n"), 1, r["stderr"])
                    self.assertFalse(r["changed"], "a refused call writes nothing")
                else:
                    self.assertEqual(r["stderr"], "")
                    self.assertTrue(r["changed"])
        self.assertEqual(out["write_failure"]["status"], 1, out["write_failure"])
        self.assertIn("could not write /opt/orvane-scanner-1.5.3/falco", out["write_failure"]["stderr"])
        left = sorted(out["after_write_failure"]["files"])
        self.assertEqual([n for n in left if n.startswith(".") and n not in INSTALL_TIME], [],
                         "no temporary file is left behind")
        self.assertEqual(out["after_write_failure"]["files"]["config.json"]["mode"], "0o600")
        self.assertEqual(out["purged"]["files"], {})


if __name__ == "__main__":
    main()
