"""Programs the harness's own tests run inside a test namespace; each prints one JSON object.

  probes.py namespace DOMAIN_HOST     facts about the namespace (mounts, interfaces, names, cloud)
  probes.py standins                  drives the stand-ins the way the two programs will
  probes.py package SCENARIO DEB DEB2 [CASES]   installs, reconfigures, upgrades, removes and purges the
                                                package (scenarios: see package())
"""

import gzip
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request

FIXED = ["/opt/orvane-scanner-1.5.3", "/var/log/orvane-scanner-1.5.3", "/etc/orvane"]


def http(url, data=None, headers=None, method=None):
    ctx = ssl.create_default_context(cafile="/etc/ssl/certs/ca-certificates.crt")
    req = urllib.request.Request(url, data=data, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(req, timeout=5, context=ctx) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except Exception as e:  # the probe reports, the test judges
        return None, f"{type(e).__name__}: {e}"


def writable(d):
    try:
        p = os.path.join(d, ".probe")
        with open(p, "w") as f:
            f.write("x")
        os.remove(p)
        return True
    except OSError:
        return False


def namespace(host):
    facts = {"dirs": {}}
    for d in FIXED:
        facts["dirs"][d] = {"exists": os.path.isdir(d), "mount": os.path.ismount(d),
                            "entries": sorted(os.listdir(d)) if os.path.isdir(d) else None,
                            "writable": writable(d)}
    links = json.loads(subprocess.run(["ip", "-j", "link"], capture_output=True, text=True, check=True).stdout)
    facts["links"] = {link["ifname"]: "UP" in link["flags"] for link in links}
    facts["hostname"] = socket.gethostname()
    with open("/proc/1/comm") as f:
        facts["pid1"] = f.read().strip()
    with open("/proc/meminfo") as f:
        facts["memtotal"] = f.readline().strip()
    facts["affinity"] = sorted(os.sched_getaffinity(0))
    facts["http"] = http("http://127.0.0.1/probe")
    facts["https"] = http(f"https://{host}/probe")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(("192.0.2.1", 80))
        facts["outside"] = "connected " + s.getsockname()[0]
    except OSError as e:
        facts["outside"] = e.strerror
    finally:
        s.close()
    # Writes that must stay in the namespace's throw-away layers.
    for d in ("/etc", "/opt", "/var/log"):
        with open(os.path.join(d, "orv-e2e-probe"), "w") as f:
            f.write("probe")
    return facts


def falco_done():
    try:
        with open("/run/orv-e2e/records/falco.jsonl") as f:
            return any('"event": "posted_all"' in line for line in f)
    except FileNotFoundError:
        return False


def standins():
    out = {}
    reports = "/var/log/orvane-scanner-1.5.3/reports"
    os.makedirs(reports)
    sbom = f"{reports}/sbom.json"
    # Syft through the recording wrappers, as the scanner's retry attempt starts it.
    r = subprocess.run(["taskset", "-c", "0", "nice", "-n", "19", "/opt/orvane-scanner-1.5.3/syft", "/",
                        "--output", f"syft-json={sbom}", "--quiet", "--parallelism", "1"],
                       capture_output=True, text=True, env={**os.environ, "GOMAXPROCS": "1"})
    out["syft"] = {"status": r.returncode, "stdout": r.stdout, "stderr": r.stderr,
                   "sbom_size": os.path.getsize(sbom) if os.path.exists(sbom) else None}
    r = subprocess.run(["systemd-run", "--scope", "-p", "Nice=19", "/bin/true"], capture_output=True, text=True)
    out["systemd_run"] = {"status": r.returncode, "stderr": r.stderr}

    # The cloud: a gzip body, and a scripted sequence of answers.
    body = json.dumps({"events": [1, 2]}).encode()
    out["gzip_post"] = http("http://127.0.0.1/infra/v1/vm/threats", gzip.compress(body),
                            {"Content-Encoding": "gzip", "Content-Type": "application/json"})
    out["sequence"] = [http("http://127.0.0.1/seq", b"", method="POST")[0] for _ in range(4)]
    # The cloud as a forward proxy: HTTPS through CONNECT, plain HTTP in absolute form.
    proxies = urllib.request.ProxyHandler({"https": "http://user:secret@127.0.0.1:3128",
                                           "http": "http://127.0.0.1:3128"})
    opener = urllib.request.build_opener(proxies, urllib.request.HTTPSHandler(
        context=ssl.create_default_context(cafile="/etc/ssl/certs/ca-certificates.crt")))
    out["via_proxy"] = [opener.open(f"{scheme}://bg.us.{sys.argv[2]}/via-proxy", timeout=5).status
                        for scheme in ("https", "http")]
    t = time.monotonic()
    out["delayed"] = http("http://127.0.0.1/slow")[0]
    out["delay_seconds"] = time.monotonic() - t

    # Falco: reads its HTTP output URL from the agent's files, posts, ignores the first SIGTERM.
    conf = "/etc/orvane/threat-detection"
    os.makedirs(f"{conf}/config.d")
    with open(f"{conf}/falco.yaml", "w") as f:
        f.write(f"# header\nconfig_files:\n  - {conf}/config.d\nplugins:\n  - name: container\n")
    with open(f"{conf}/config.d/orvane-http-output.yaml", "w") as f:
        f.write('# header\nhttp_output:\n  enabled: true\n  url: "http://localhost:80/detection"\n')
    with open(f"{conf}/config.d/orvane-rules-override.yaml", "w") as f:
        f.write('# header\nrules:\n  - disable:\n      rule: "*"\n  - enable:\n      rule: "Terminal shell in container"\n')
    p = subprocess.Popen(["/opt/orvane-scanner-1.5.3/falco", "-o", "engine.kind=modern_ebpf", "-c", f"{conf}/falco.yaml",
                          "-r", f"{conf}/falco_rules.yaml"], stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not falco_done():
        time.sleep(0.02)
    p.send_signal(signal.SIGTERM)
    time.sleep(0.3)
    out["falco_alive_after_term"] = p.poll() is None
    p.kill()
    p.wait()
    return out


INSTALL = "/opt/orvane-scanner-1.5.3"
LOG = "/var/log/orvane-scanner-1.5.3"
UNITS = {"orvane-agent.service": "/etc/systemd/system/multi-user.target.wants/orvane-agent.service",
         "orvane-scanner.timer": "/etc/systemd/system/timers.target.wants/orvane-scanner.timer"}
DSH_STATE = ("/var/lib/systemd/deb-systemd-helper-enabled", "/var/lib/systemd/deb-systemd-helper-masked")
SYSTEMCTL_RECORDS = "/run/orv-e2e/records/systemctl.jsonl"


def tree(root):
    """Every path below root (relative), with its mode and owner; {} when root does not exist."""
    out = {}
    for d, dirs, names in os.walk(root):
        for n in dirs + names:
            path = os.path.join(d, n)
            st = os.lstat(path)
            out[os.path.relpath(path, root)] = {"mode": oct(st.st_mode & 0o7777), "uid": st.st_uid, "gid": st.st_gid}
    return out


def package_state():
    files = {}
    if os.path.isdir(INSTALL):
        for name in sorted(os.listdir(INSTALL)):
            path = os.path.join(INSTALL, name)
            st = os.lstat(path)
            content = None
            if name in (".token", ".vmtype", ".output", ".cloudurl", "config.json"):
                with open(path) as f:
                    content = f.read()
            files[name] = {"mode": oct(st.st_mode & 0o7777), "uid": st.st_uid, "content": content}
    masks = {u: os.readlink(f"/etc/systemd/system/{u}") for u in UNITS
             if os.path.islink(f"/etc/systemd/system/{u}")}
    return {
        "files": files,
        "plugins": sorted(os.listdir(f"{INSTALL}/plugins")) if os.path.isdir(f"{INSTALL}/plugins") else None,
        "enabled": sorted(u for u, link in UNITS.items() if os.path.lexists(link)),
        "masks": masks,
        "log_dir": tree(LOG) if os.path.isdir(LOG) else None,
        "etc_orvane": sorted(os.listdir("/etc/orvane")) if os.path.isdir("/etc/orvane") else None,
        "sbin_link": os.path.realpath("/usr/sbin/orvane-install") if os.path.lexists("/usr/sbin/orvane-install") else None,
        "units": sorted(n for n in os.listdir("/lib/systemd/system") if n.startswith("orvane-")),
        "dsh_state": sorted(os.path.relpath(os.path.join(d, n), "/var/lib/systemd")
                            for root in DSH_STATE for d, _, names in os.walk(root) for n in names
                            if "orvane" in n),
        "docs": tree("/usr/share/doc/orvane"),
        "man": sorted(n for n in os.listdir("/usr/share/man/man8") if n.startswith("orvane-"))
        if os.path.isdir("/usr/share/man/man8") else [],
    }


_calls_seen = 0


def systemctl_calls():
    """The stand-in systemctl's calls since the last look, each as its argument list."""
    global _calls_seen
    try:
        with open(SYSTEMCTL_RECORDS) as f:
            rows = [json.loads(line)["argv"] for line in f if line.strip()]
    except FileNotFoundError:
        rows = []
    new, _calls_seen = rows[_calls_seen:], len(rows)
    return new


def step(argv, env=None, user=None):
    if user is not None:
        argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + argv
    r = subprocess.run(argv, capture_output=True, text=True, env={**os.environ, **(env or {})})
    return {"argv": argv, "status": r.returncode, "output": r.stdout + r.stderr, "stdout": r.stdout,
            "stderr": r.stderr, "systemctl": systemctl_calls()}


def stub_programs():
    """systemd-analyze checks each ExecStart program exists; stand-ins for programs not built yet."""
    stubs = [os.path.join(INSTALL, p) for p in ("orvane-agent", "orvane-scanner")
             if not os.path.exists(os.path.join(INSTALL, p))]
    for path in stubs:
        with open(path, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(path, 0o755)
    return stubs


def verify_units():
    stubs = stub_programs()
    r = step(["systemd-analyze", "verify", "--man=no"] +
             [f"/lib/systemd/system/{u}" for u in ("orvane-agent.service", "orvane-scanner.service",
                                                   "orvane-scanner.timer")])
    for path in stubs:
        os.remove(path)
    return r


def write_log_files():
    os.makedirs(f"{LOG}/reports", exist_ok=True)
    with open(f"{LOG}/orvane-scanner-2025-01-01-00-00-00.log", "w") as f:
        f.write("a log line\n")
    with open(f"{LOG}/reports/sbom.json", "w") as f:
        f.write("{}")


ELF = "/usr/bin/true"  # an ELF program for this machine, standing in for Syft and Falco
WITH_TOKEN = {"ORVANE_TOKEN": "ORV_CI_US_from-env", "ORVANE_VM_TYPE": "web"}


def lifecycle(deb1, deb2):
    """Install with a token, reconfigure, upgrade, remove, purge (no service manager running)."""
    out = {"before": os.path.exists(INSTALL)}
    out["install"] = step(["dpkg", "-i", deb1], WITH_TOKEN)
    out["installed"] = package_state()
    out["verify"] = verify_units()
    out["reinstall"] = step(["orvane-install", "--token", "ORV_CI_EU_second", "--output", "stdout",
                             "--syft", ELF, "--falco", ELF])
    out["reconfigured"] = package_state()
    write_log_files()
    out["upgrade"] = step(["dpkg", "-i", deb2])
    out["upgraded"] = package_state()
    out["version"] = step(["dpkg-query", "-W", "-f", "${Version}", "orvane"])["output"]
    out["remove"] = step(["dpkg", "-r", "orvane"])
    out["removed"] = package_state()
    out["purge"] = step(["dpkg", "-P", "orvane"])
    out["purged"] = package_state()
    out["install_dir_after_purge"] = os.path.exists(INSTALL)
    return out


def running(deb1, deb2):
    """The same on a machine whose service manager runs: which units are started, restarted, stopped."""
    out = {"install": step(["dpkg", "-i", deb1], WITH_TOKEN)}
    out["upgrade"] = step(["dpkg", "-i", deb2])
    out["remove"] = step(["dpkg", "-r", "orvane"])
    out["removed"] = package_state()
    out["purge"] = step(["dpkg", "-P", "orvane"])
    out["purged"] = package_state()
    return out


def no_token(deb1, deb2):
    """Installed without a token; the operator finishes with orvane-install; then upgrade and purge."""
    out = {"install": step(["dpkg", "-i", deb1])}
    out["installed"] = package_state()
    out["finish"] = step(["orvane-install", "--token", "ORV_CI_US_late"])
    out["finished"] = package_state()
    out["rotate"] = step(["orvane-install", "--token", "ORV_CI_US_rotated"])
    out["upgrade"] = step(["dpkg", "-i", deb2])
    out["upgraded"] = package_state()
    out["purge"] = step(["dpkg", "-P", "orvane"])
    out["purged"] = package_state()
    return out


def token_at_upgrade(deb1, deb2):
    """Installed without a token, then upgraded with one in the environment."""
    out = {"install": step(["dpkg", "-i", deb1])}
    out["upgrade"] = step(["dpkg", "-i", deb2], WITH_TOKEN)
    out["upgraded"] = package_state()
    return out


def policy(deb1, deb2):
    """policy-rc.d forbids every start and stop (status 101)."""
    with open("/usr/sbin/policy-rc.d", "w") as f:
        f.write("#!/bin/sh\nexit 101\n")
    os.chmod("/usr/sbin/policy-rc.d", 0o755)
    out = {"install": step(["dpkg", "-i", deb1], WITH_TOKEN)}
    out["installed"] = package_state()
    out["upgrade"] = step(["dpkg", "-i", deb2])
    out["remove"] = step(["dpkg", "-r", "orvane"])
    return out


def administrator(deb1, deb2, how):
    """The administrator stops the agent and disables or masks it; upgrade, remove and purge follow."""
    out = {"install": step(["dpkg", "-i", deb1], WITH_TOKEN)}
    out["admin"] = step(["systemctl", "stop", "orvane-agent.service"])
    out["admin"]["status"] |= step(["systemctl", how, "orvane-agent.service"])["status"]
    out["after_admin"] = package_state()
    out["upgrade"] = step(["dpkg", "-i", deb2])
    out["upgraded"] = package_state()
    out["reinstall"] = step(["orvane-install", "--token", "ORV_CI_US_rotated"])
    out["remove"] = step(["dpkg", "-r", "orvane"])
    out["purge"] = step(["dpkg", "-P", "orvane"])
    out["purged"] = package_state()
    return out


def bad_arguments(deb1, deb2, cases):
    """Each bad orvane-install call after an installation with a token: its status and output, and
    whether anything in the install directory changed."""
    out = {"install": step(["dpkg", "-i", deb1], WITH_TOKEN)}
    with open("/tmp/text-program", "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod("/tmp/text-program", 0o755)
    os.makedirs("/tmp/a-directory", exist_ok=True)
    shutil.copy(ELF, "/tmp/not-executable")
    os.chmod("/tmp/not-executable", 0o644)
    fixtures = {"unknown-key.json": '{"api_key": "k", "exclud": []}', "wrong-type.json": '{"timeout_minutes": "30"}',
                "array.json": "[]", "two.json": "{} {}", "bad-port.json": '{"falco_proxy_port": 70000}',
                "good.json": '{"API_KEY": "k", "exclude": ["/srv"], "debug": null, "falco_proxy_port": 9000}'}
    for name, text in fixtures.items():
        with open(f"/tmp/{name}", "w") as f:
            f.write(text)
    before = package_state()
    out["calls"] = {}
    for name, argv, user in cases:
        r = step(["orvane-install"] + argv, user=user)
        after = package_state()
        r["changed"] = after["files"] != before["files"] or after["plugins"] != before["plugins"]
        before = after
        out["calls"][name] = r
    # A write that fails half way (a directory where Falco goes) leaves no temporary file behind.
    if os.path.lexists(f"{INSTALL}/falco"):
        os.remove(f"{INSTALL}/falco")
    os.makedirs(f"{INSTALL}/falco")
    out["write_failure"] = step(["orvane-install", "--falco", ELF])
    out["after_write_failure"] = package_state()
    out["purge"] = step(["dpkg", "-P", "orvane"])
    out["purged"] = package_state()
    return out


def package(what, deb1, deb2, extra=None):
    # A container's image may forbid starts for every package (policy-rc.d exit 101); the throw-away root
    # starts as a machine without one, and the policy scenario writes its own.
    if os.path.lexists("/usr/sbin/policy-rc.d"):
        os.remove("/usr/sbin/policy-rc.d")
    if what == "lifecycle":
        return lifecycle(deb1, deb2)
    if what == "running":
        return running(deb1, deb2)
    if what == "no-token":
        return no_token(deb1, deb2)
    if what == "token-at-upgrade":
        return token_at_upgrade(deb1, deb2)
    if what == "policy":
        return policy(deb1, deb2)
    if what in ("disable", "mask"):
        return administrator(deb1, deb2, what)
    if what == "bad-arguments":
        return bad_arguments(deb1, deb2, json.loads(extra))
    raise ValueError(what)


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "namespace":
        result = namespace(sys.argv[2])
    elif what == "package":
        result = package(sys.argv[2], sys.argv[3], sys.argv[4], *sys.argv[5:])
    else:
        result = standins()
    print(json.dumps(result))
