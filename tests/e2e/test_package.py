"""The Debian package: its contents and maintainer scripts, then a real install, reconfiguration,
upgrade, removal and purge inside a throw-away root (overlays over /etc, /opt, /usr and /var)."""

import glob
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvtest import BUILD_DIR, Case, E2ETest, main, program  # noqa: E402

PROBES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "probes.py")


def build_package(out_dir, release):
    """Builds the .deb with cpack from the configured build tree; gives its path."""
    config = os.path.join(BUILD_DIR, "CPackConfig.cmake")
    if not os.path.exists(config) or not shutil.which("cpack") or not shutil.which("dpkg-deb"):
        raise unittest.SkipTest("packaging is not configured, or cpack/dpkg-deb are missing")
    r = subprocess.run(["cpack", "-G", "DEB", "--config", config, "-B", out_dir,
                        "-D", f"CPACK_DEBIAN_PACKAGE_RELEASE={release}"], capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError(f"cpack failed:\n{r.stdout}{r.stderr}")
    debs = glob.glob(os.path.join(out_dir, f"orvane_*-{release}_*.deb"))
    if len(debs) != 1:
        raise AssertionError(f"expected one package in {out_dir}, found {debs}")
    return debs[0]


class PackageTest(E2ETest):
    def test_install_upgrade_remove(self):
        case = Case(self, fixed_dirs=False, writable_system=True)
        deb1 = build_package(os.path.join(case.dir, "pkg1"), 1)
        deb2 = build_package(os.path.join(case.dir, "pkg2"), 2)

        listing = subprocess.run(["dpkg-deb", "-c", deb1], capture_output=True, text=True, check=True).stdout
        paths = {line.split()[5] for line in listing.splitlines()}
        want = {"./opt/orvane-scanner-1.5.3/orvane-install", "./opt/orvane-scanner-1.5.3/plugins/",
                "./var/log/orvane-scanner-1.5.3/", "./lib/systemd/system/orvane-agent.service",
                "./lib/systemd/system/orvane-scanner.service", "./lib/systemd/system/orvane-scanner.timer",
                "./usr/sbin/orvane-install"}
        want |= {f"./opt/orvane-scanner-1.5.3/{p}" for p in ("orvane-scanner", "orvane-agent") if program(p)}
        self.assertLessEqual(want, paths, listing)
        self.assertFalse([p for p in paths if "/.token" in p or p.endswith("/syft") or p.endswith("/falco")],
                         "install-time files and outside programs are not part of the package")
        control = subprocess.run(["dpkg-deb", "-I", deb1], capture_output=True, text=True, check=True).stdout
        for script in ("postinst", "prerm", "postrm"):
            self.assertIn(f"*  {script}", control)

        res = case.run([sys.executable, PROBES, "package", deb1, deb2], timeout=120)
        self.assertExit(res, 0)
        out = json.loads(res.stdout)
        self.assertFalse(out["before"])
        for stage in ("install", "reinstall", "upgrade", "remove", "purge"):
            self.assertEqual(out[stage]["status"], 0, out[stage])

        inst = out["installed"]
        self.assertEqual(inst["files"][".token"], {"mode": "0o600", "uid": 0, "content": "ORV_CI_US_from-env\n"})
        self.assertEqual(inst["files"][".vmtype"]["content"], "web\n")
        self.assertEqual((inst["files"][".output"]["content"], inst["files"][".cloudurl"]["content"]),
                         ("empty_output\n", "empty_cloudurl\n"))
        self.assertEqual(inst["files"]["config.json"], {"mode": "0o644", "uid": 0, "content": "{}\n"})
        self.assertEqual(inst["enabled"], ["orvane-agent.service", "orvane-scanner.timer"])
        self.assertEqual((inst["log_dir"], inst["etc_orvane"]), ([], True))
        self.assertEqual(inst["sbin_link"], "/opt/orvane-scanner-1.5.3/orvane-install")
        self.assertEqual(out["verify"]["status"], 0, out["verify"]["output"])

        conf = out["reconfigured"]["files"]
        self.assertEqual(conf[".token"]["content"], "ORV_CI_EU_second\n")
        self.assertEqual(conf[".token"]["mode"], "0o600")
        self.assertEqual((conf[".output"]["content"], conf[".vmtype"]["content"]), ("stdout\n", "web\n"))
        self.assertEqual((conf["syft"]["mode"], conf["falco"]["mode"]), ("0o755", "0o755"))

        up = out["upgraded"]
        self.assertEqual(out["version"], "1.5.3-2")
        self.assertEqual(up["files"][".token"], conf[".token"], "an upgrade keeps the token")
        self.assertEqual(up["enabled"], ["orvane-agent.service", "orvane-scanner.timer"])

        rm = out["removed"]
        self.assertEqual(rm["enabled"], [])
        self.assertEqual(rm["units"], [])
        self.assertNotIn("orvane-install", rm["files"])
        self.assertIn(".token", rm["files"], "removal keeps the install-time files for a reinstall")
        self.assertEqual(rm["log_dir"], ["orvane-scanner-2025-01-01-00-00-00.log"])

        purged = out["purged"]
        self.assertEqual(purged["files"], {})
        self.assertFalse(out["install_dir_after_purge"])
        self.assertEqual(purged["log_dir"], ["orvane-scanner-2025-01-01-00-00-00.log"], "logs are left alone")


if __name__ == "__main__":
    main()
