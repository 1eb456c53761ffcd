"""The .rpm: built with cpack, installed, upgraded and erased with `rpm --root` in a throw-away root (the
machine's /usr below a writable layer, its own /etc, /opt and /var), its scriptlets run as the Debian
package's maintainer scripts would."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvtest import build_package, Case, E2ETest, main, program  # noqa: E402

INSTALL_DIR = "/opt/orvane-scanner-1.5.3"

# Runs inside the test namespace: makes the throw-away root, then installs, upgrades and erases.
PROBE = r'''
import json, os, subprocess, sys
pkg1, pkg2, root = sys.argv[1], sys.argv[2], sys.argv[3]
def sh(*argv):
    subprocess.run(argv, check=True)
for d in ("usr", "etc/systemd/system", "var/lib/rpm", "opt", "run", "proc", "dev", "tmp", ".u", ".w"):
    os.makedirs(os.path.join(root, d), exist_ok=True)
sh("mount", "-t", "overlay", "overlay", "-o", f"lowerdir=/usr,upperdir={root}/.u,workdir={root}/.w", f"{root}/usr")
# As on the rpm families: no Debian helpers for the scriptlets to lean on.
for tool in ("deb-systemd-helper", "deb-systemd-invoke"):
    if os.path.exists(f"{root}/usr/bin/{tool}"):
        os.remove(f"{root}/usr/bin/{tool}")
for link in ("bin", "sbin", "lib", "lib64"):
    if os.path.islink("/" + link):
        os.symlink(os.readlink("/" + link), os.path.join(root, link))
for f in ("passwd", "group"):
    with open("/etc/" + f) as src, open(os.path.join(root, "etc", f), "w") as dst:
        dst.write(src.read())
sh("mount", "--rbind", "/proc", f"{root}/proc")
sh("mount", "--rbind", "/dev", f"{root}/dev")

def rpm(*args, env=None):
    r = subprocess.run(["rpm", "--root", root, *args], capture_output=True, text=True, env=env)
    return {"status": r.returncode, "output": r.stdout + r.stderr}

def state():
    d = root + "/opt/orvane-scanner-1.5.3"
    files = {}
    if os.path.isdir(d):
        for n in sorted(os.listdir(d)):
            st = os.lstat(os.path.join(d, n))
            files[n] = {"mode": oct(st.st_mode & 0o7777), "uid": st.st_uid}
            if n == ".token":
                files[n]["content"] = open(os.path.join(d, n)).read()
    enabled = sorted(n for w in ("multi-user.target.wants", "timers.target.wants")
                     if os.path.isdir(f"{root}/etc/systemd/system/{w}")
                     for n in os.listdir(f"{root}/etc/systemd/system/{w}"))
    return {"files": files, "enabled": enabled, "log_dir": os.path.isdir(root + "/var/log/orvane-scanner-1.5.3"),
            "etc_orvane": os.path.isdir(root + "/etc/orvane"),
            "sbin_link": os.readlink(root + "/usr/sbin/orvane-install")
                         if os.path.islink(root + "/usr/sbin/orvane-install") else None}

out = {"initdb": rpm("--initdb")}
env = dict(os.environ, ORVANE_TOKEN="ORV_CI_US_from-env")
out["install"] = rpm("-i", "--nodeps", pkg1, env=env)
out["installed"] = state()
out["version"] = rpm("-q", "orvane")["output"].strip()
out["upgrade"] = rpm("-U", "--nodeps", pkg2)
out["upgraded"] = state()
out["upgraded_version"] = rpm("-q", "orvane")["output"].strip()
out["erase"] = rpm("-e", "--nodeps", "orvane")
out["erased"] = state()
print(json.dumps(out))
'''



class RpmPackageTest(E2ETest):
    def test_install_upgrade_erase(self):
        if not program("orvane-scanner") or not program("orvane-agent"):
            raise unittest.SkipTest("the programs are not built")
        case = Case(self, fixed_dirs=False)
        rpm1 = build_package("RPM", os.path.join(case.dir, "pkg1"), 1)
        rpm2 = build_package("RPM", os.path.join(case.dir, "pkg2"), 2)
        probe = os.path.join(case.dir, "probe.py")
        with open(probe, "w", encoding="utf-8") as f:
            f.write(PROBE)
        res = case.run([sys.executable, probe, rpm1, rpm2, os.path.join(case.dir, "root")], timeout=120)
        self.assertExit(res, 0)
        out = json.loads(res.stdout)
        for stage in ("initdb", "install", "upgrade", "erase"):
            self.assertEqual(out[stage]["status"], 0, out[stage])

        inst = out["installed"]
        self.assertEqual(inst["files"][".token"], {"mode": "0o600", "uid": 0, "content": "ORV_CI_US_from-env\n"})
        for name in ("orvane-scanner", "orvane-agent", "orvane-install"):
            self.assertEqual(inst["files"][name]["mode"], "0o755", name)
        self.assertEqual(inst["enabled"], ["orvane-agent.service", "orvane-scanner.timer"])
        self.assertEqual((inst["log_dir"], inst["etc_orvane"]), (True, True))
        self.assertEqual(inst["sbin_link"], f"{INSTALL_DIR}/orvane-install")
        self.assertTrue(out["version"].startswith("orvane-1.5.3-1."), out["version"])

        up = out["upgraded"]
        self.assertTrue(out["upgraded_version"].startswith("orvane-1.5.3-2."), out["upgraded_version"])
        self.assertEqual(up["files"][".token"], inst["files"][".token"], "an upgrade keeps the token")
        self.assertEqual(up["enabled"], ["orvane-agent.service", "orvane-scanner.timer"],
                         "the old package's scriptlets must not disable the units on upgrade")

        gone = out["erased"]
        self.assertEqual(gone["enabled"], [])
        self.assertNotIn("orvane-agent", gone["files"])
        self.assertIn(".token", gone["files"], "erasing keeps the install-time files, as apt-get remove does")
        self.assertIsNone(gone["sbin_link"])


if __name__ == "__main__":
    main()
