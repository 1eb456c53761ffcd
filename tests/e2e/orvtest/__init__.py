"""End-to-end test harness: runs a program as root in its own mount, network, UTS (and PID) namespaces
with the machine's fixed directories replaced, loopback only, and stand-ins for Syft, Falco, the resource
wrappers and the cloud.

    from orvtest import Case, E2ETest

    class ScannerTest(E2ETest):
        def test_uploads(self):
            case = Case(self)                                    # a fresh case directory per test
            case.cloud_route("/api/integrations/vm_scan/getConfig", {"status": 200, "json": {}})
            case.syft({"steps": [{"sbom": "sboms/syft0.101.1_alpine3.12.syft.json"}]})
            res = case.run_scanner("--timeout-minutes", "1")
            self.assertExit(res, 0)
            self.assertLog(res, "Scan completed successfully!")
            self.assertEqual(len(res.requests("/api/integrations/vm_scan/uploadScanResult")), 1)

What a case gets, inside the namespace:
- /opt/orvane-scanner-1.5.3, /var/log/orvane-scanner-1.5.3 and /etc/orvane: the case's own empty
  directories fs/opt, fs/log and fs/etc, bind-mounted (so a test reads what the program wrote);
  /etc, /opt and /var/log themselves carry a throw-away overlay, so nothing reaches the machine's own;
- the install-time files ".token", ".vmtype", ".output", ".cloudurl" and "config.json" (placeholders
  unless the case sets them), the stand-ins "syft" and "falco" in the install directory, and the
  recording wrappers systemd-run, taskset and nice first on PATH;
- only `lo`, up; the host name "e2e-host"; /etc/hosts sending every cloud host name to 127.0.0.1, and a
  CA bundle holding only the test CA; the stand-in cloud on 127.0.0.1 port 80 (HTTP) and 443 (HTTPS),
  and as a forward proxy on port 3128 (case.env(HTTPS_PROXY="http://127.0.0.1:3128"));
- optionally /proc/meminfo and /proc/version replaced, a CPU affinity set, a process 1 named systemd.
Every run has a hard time limit after which the harness kills its own unshare process by pid.
"""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
E2E_DIR = os.path.dirname(HERE)
SOURCE_DIR = os.path.dirname(os.path.dirname(E2E_DIR))
STANDINS_DIR = os.path.join(E2E_DIR, "standins")
DATA_DIR = os.path.join(SOURCE_DIR, "tests", "data")  # the real SBOMs and alerts the stand-ins serve
BUILD_DIR = os.path.abspath(os.environ.get("ORV_BUILD_DIR") or os.path.join(SOURCE_DIR, "build"))

INSTALL_DIR = "/opt/orvane-scanner-1.5.3"
LOG_DIR = "/var/log/orvane-scanner-1.5.3"
ETC_DIR = "/etc/orvane"
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
DEFAULT_TOKEN = "ORV_CI_US_e2e-test-token"
PROXY_PORT = 3128  # the stand-in cloud is also a forward proxy here

_DEFAULT_SETTINGS = {
    "ORV_SCANNER_CLOUD_DOMAIN": "orvane.example.com",
    "ORV_SCANNER_GOV_DOMAIN": "orvane-gov.example.com",
    "ORV_AGENT_HEARTBEAT_HOST": "api",
    "ORV_AGENT_HEARTBEAT_DOMAIN": "orvane.example.com",
    "ORV_AGENT_EVENTS_HOST": "events",
    "ORV_AGENT_EVENTS_DOMAIN": "orvane.example.net",
    "ORV_AGENT_GOV_DOMAIN": "orvane-gov.example.com",
}


def build_settings():
    """The cloud domains and host labels the programs were built with (from the CMake cache)."""
    settings = dict(_DEFAULT_SETTINGS)
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                m = re.match(r"^(ORV_[A-Z_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
                if m and m.group(1) in settings:
                    settings[m.group(1)] = m.group(2)
    except FileNotFoundError:
        pass
    return settings


def cloud_host_names(settings=None):
    """Every host name either program may ask for: each label, each region, each domain."""
    s = settings or build_settings()
    labels = ["bg", "app", s["ORV_AGENT_HEARTBEAT_HOST"], s["ORV_AGENT_EVENTS_HOST"]]
    domains = [s["ORV_SCANNER_CLOUD_DOMAIN"], s["ORV_AGENT_HEARTBEAT_DOMAIN"], s["ORV_AGENT_EVENTS_DOMAIN"]]
    govs = [s["ORV_SCANNER_GOV_DOMAIN"], s["ORV_AGENT_GOV_DOMAIN"]]
    names = []
    for label in labels:
        for d in domains:
            for region in ("", "me.", "us.", "au."):
                names.append(f"{label}.{region}{d}")
        for g in govs:
            names.append(f"{label}.{g}")
    return list(dict.fromkeys(names))


def build_package(generator, out_dir, release):
    """Builds the package of cpack generator "DEB" or "RPM" from the configured build tree, at the given
    release; gives its path. Skips the test where packaging is not configured or the tools are missing."""
    tool, release_var, pattern = {
        "DEB": ("dpkg-deb", "CPACK_DEBIAN_PACKAGE_RELEASE", f"orvane_*-{release}_*.deb"),
        "RPM": ("rpmbuild", "CPACK_RPM_PACKAGE_RELEASE", f"orvane-*-{release}.*.rpm"),
    }[generator]
    config = os.path.join(BUILD_DIR, "CPackConfig.cmake")
    if not os.path.exists(config) or not shutil.which("cpack") or not shutil.which(tool):
        raise unittest.SkipTest(f"packaging is not configured, or cpack/{tool} are missing")
    r = subprocess.run(["cpack", "-G", generator, "--config", config, "-B", out_dir,
                        "-D", f"{release_var}={release}"], capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError(f"cpack failed:\n{r.stdout}{r.stderr}")
    found = glob.glob(os.path.join(out_dir, pattern))
    if len(found) != 1:
        raise AssertionError(f"expected one package in {out_dir}, found {found}")
    return found[0]


def program(name):
    """Path of a built program (build/bin/NAME), or None when it has not been built."""
    path = os.path.join(BUILD_DIR, "bin", name)
    return path if os.access(path, os.X_OK) else None


# Test CA ---------------------------------------------------------------------------------------------

def test_tls():
    """(ca_cert, server_cert, server_key), made once per build directory with openssl. The server
    certificate names every cloud host name by wildcard, plus localhost and 127.0.0.1."""
    s = build_settings()
    domains = sorted({s[k] for k in ("ORV_SCANNER_CLOUD_DOMAIN", "ORV_AGENT_HEARTBEAT_DOMAIN",
                                     "ORV_AGENT_EVENTS_DOMAIN", "ORV_SCANNER_GOV_DOMAIN", "ORV_AGENT_GOV_DOMAIN")})
    tag = re.sub(r"[^a-z0-9.-]", "_", "-".join(domains))[:120]
    final = os.path.join(BUILD_DIR, "e2e", "tls-" + tag)
    files = tuple(os.path.join(final, n) for n in ("ca.crt", "server.crt", "server.key"))
    if all(os.path.exists(f) for f in files):
        return files
    tmp = final + f".tmp{os.getpid()}"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    sans = ["DNS:localhost", "IP:127.0.0.1"]
    for d in domains:
        sans += [f"DNS:*.{d}", f"DNS:*.me.{d}", f"DNS:*.us.{d}", f"DNS:*.au.{d}"]

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=tmp, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "ca.key", "-out", "ca.crt", "-days", "3650", "-subj", "/CN=orvane e2e test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=orvane e2e cloud")
    with open(os.path.join(tmp, "ext.cnf"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=" + ",".join(sans) + "\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "3650", "-extfile", "ext.cnf")
    try:
        os.rename(tmp, final)
    except OSError:  # another test made it first
        shutil.rmtree(tmp, ignore_errors=True)
    return files


# Namespaces -----------------------------------------------------------------------------------------

_ns_problem = None


def namespace_problem():
    """None when this machine lets us create the namespaces, else the reason (the tests then skip)."""
    global _ns_problem
    if _ns_problem is None:
        if not shutil.which("unshare"):
            _ns_problem = "unshare is not installed"
        else:
            r = subprocess.run(_unshare_argv(True) + ["true"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
            _ns_problem = "" if r.returncode == 0 else f"cannot create namespaces: {r.stderr.strip()}"
    return _ns_problem or None


def _unshare_argv(pid):
    argv = ["unshare", "--mount", "--net", "--uts", "--fork", "--kill-child"]
    if pid:
        argv += ["--pid", "--mount-proc"]
    if os.geteuid() != 0:
        argv += ["--user", "--map-root-user"]
    return argv


# Results ---------------------------------------------------------------------------------------------

class Request(dict):
    """One request the stand-in cloud recorded (see standins/cloud.py for the members)."""

    def header(self, name):
        for k, v in self["headers"]:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self["body"])


_STAMP = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


class Result:
    def __init__(self, case, raw):
        self.case = case
        self.raw = raw
        self.exit_code = raw.get("exit_code")
        self.signal = raw.get("signal")
        self.timed_out = raw.get("timed_out", False) or raw.get("killed_by_harness", False)
        self.seconds = raw.get("seconds")
        self.stdout = case._read_text("out", "stdout")
        self.stderr = case._read_text("out", "stderr")

    def problems(self):
        """What went wrong in the harness itself (not in the program), as a list of texts."""
        p = []
        if self.raw.get("harness_error"):
            p.append(self.raw["harness_error"])
        if self.raw.get("timed_out"):
            p.append("the hard time limit killed the namespace")
        return p + list(self.raw.get("step_errors", []))

    def describe(self):
        return (f"case {self.case.dir}\nexit={self.exit_code} signal={self.signal} problems={self.problems()}\n"
                f"--- stdout (tail)\n{self.stdout[-3000:]}\n--- stderr (tail)\n{self.stderr[-3000:]}\n"
                f"--- log (tail)\n{self.log_text()[-3000:]}")

    def path(self, ns_path):
        """Where a file the program saw at ns_path lives now (fixed directories only)."""
        return self.case.host_path(ns_path)

    def read(self, ns_path, binary=False):
        with open(self.path(ns_path), "rb" if binary else "r", **({} if binary else {"encoding": "utf-8"})) as f:
            return f.read()

    def exists(self, ns_path):
        return os.path.exists(self.path(ns_path))

    def files(self, ns_dir):
        """Names in a directory the program saw at ns_dir, sorted; [] when it does not exist."""
        d = self.path(ns_dir)
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    def log_files(self):
        return [n for n in self.files(LOG_DIR) if n.endswith(".log")]

    def log_text(self):
        """The scanner's log file(s) in the log directory, concatenated."""
        return "".join(self.read(f"{LOG_DIR}/{n}") for n in self.log_files())

    def log_messages(self, text=None):
        """Log lines without their date and time prefix (the scanner's log file by default)."""
        text = self.log_text() if text is None else text
        return [_STAMP.sub("", line) for line in text.splitlines()]

    def report(self):
        names = [n for n in self.files(LOG_DIR) if n.endswith("-report.json")]
        if len(names) != 1:
            raise AssertionError(f"expected one report file, found {names}")
        return json.loads(self.read(f"{LOG_DIR}/{names[0]}"))

    def requests(self, route=None, method=None):
        return [Request(r) for r in self.case.records("cloud")
                if (route is None or r["route"] == route) and (method is None or r["method"] == method)]

    def records(self, name, event=None):
        return self.case.records(name, event)

    def loaded(self):
        """For a run in an empty root under strace: the files the program's own processes (not the
        stand-ins it started) opened or tried to open that would be a shared library, a locale or a
        character-set module. None when the run was not traced."""
        trace = os.path.join(self.case.dir, "out", "trace")
        if not os.path.exists(trace):
            return None
        with open(trace, encoding="utf-8", errors="replace") as f:
            return _program_loads(f.read().splitlines(), self.case._program_path)


_LOADABLE = re.compile(r"\.so(\.|$)|/locale|/gconv|/lib(64)?/|/usr/lib")


def _program_loads(lines, program_path):
    """Paths opened by processes running program_path (and its threads) that look like something
    loaded at run time, from `strace -f -e trace=execve,open,openat,clone,clone3,fork,vfork` output."""
    parent = {}     # pid -> the pid that made it
    execs = {}      # pid -> [(line number, path)] of successful execve
    pending = {}    # pid -> path of an execve still unfinished
    rows = []
    for i, line in enumerate(lines):
        m = re.match(r"^(\d+)\s+(.*)$", line)
        if not m:
            continue
        pid, rest = int(m.group(1)), m.group(2)
        rows.append((i, pid, rest))
        call = re.match(r"^(?:<\.\.\. )?(\w+)", rest)
        name = call.group(1) if call else ""
        ret = re.search(r"= (-?\d+)", rest)
        if name == "execve":
            path = re.search(r'"([^"]*)"', rest)
            if path:
                pending[pid] = path.group(1)
            if ret and ret.group(1) == "0" and pid in pending:
                execs.setdefault(pid, []).append((i, pending.pop(pid)))
        elif name in ("clone", "clone3", "fork", "vfork") and ret and int(ret.group(1)) > 0:
            parent[int(ret.group(1))] = pid

    def image(pid, at):
        seen = set()
        while pid not in seen:
            seen.add(pid)
            done = [p for (n, p) in execs.get(pid, []) if n <= at]
            if done:
                return done[-1]
            if pid not in parent:
                return None
            pid = parent[pid]
        return None

    found = []
    for i, pid, rest in rows:
        if not re.match(r"^(open|openat)\(", rest):
            continue
        path = re.search(r'"([^"]*)"', rest)
        if path and _LOADABLE.search(path.group(1)) and image(pid, i) == program_path:
            found.append(path.group(1))
    return sorted(set(found))


def standin_launcher():
    """Path of the static launcher that runs a Python stand-in inside an empty root (built once per
    build directory), or None when it cannot be built here."""
    out = os.path.join(BUILD_DIR, "e2e", "standin-launcher")
    if os.path.exists(out):
        return out
    loader = next((os.path.realpath(p) for p in ("/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1")
                   if os.path.exists(p)), None)
    # The system's interpreter: its libraries are all under /usr, which the root gets read-only.
    python = os.path.realpath("/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable)
    if loader is None or not loader.startswith("/usr/") or not python.startswith("/usr/"):
        return None
    defs = {"LOADER": "/.standin" + loader, "LIBRARY_PATH": "/.standin" + os.path.dirname(loader),
            "PYTHON": "/.standin" + python, "PYTHON_HOME": "/.standin/usr"}
    os.makedirs(os.path.dirname(out), exist_ok=True)
    tmp = f"{out}.tmp{os.getpid()}"
    r = subprocess.run(["cc", "-static", "-O2", "-o", tmp, os.path.join(HERE, "standin_launcher.c")] +
                       [f'-D{k}="{v}"' for k, v in defs.items()], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        return None
    os.replace(tmp, out)
    return out


# Cases -----------------------------------------------------------------------------------------------

class Case:
    """One run of one program in a fresh namespace. Set it up with the methods below, then call run()
    (or run_scanner / run_agent). The directory is kept after the test for inspection."""

    def __init__(self, test=None, name=None, *, pid=True, tls=True, hostname="e2e-host", fixed_dirs=True,
                 writable_system=False):
        """fixed_dirs=False leaves the three fixed directories to the program (created in the throw-away
        layers, as on a fresh machine); writable_system=True puts throw-away layers over /usr and /var
        too, so that a package can be installed for real."""
        if name is None:
            name = test.id().split(".", 1)[-1] if test is not None else f"case-{os.getpid()}"
        self.name = re.sub(r"[^A-Za-z0-9_.-]", "_", name)
        self.dir = os.path.join(BUILD_DIR, "e2e", "cases", self.name)
        shutil.rmtree(self.dir, ignore_errors=True)
        for sub in ("fs/opt", "fs/log", "fs/etc", "scenario", "records", "out", "bin", "net", "standins", "proc"):
            os.makedirs(os.path.join(self.dir, sub))
        with open(os.path.join(self.dir, "data_dir"), "w") as f:
            f.write(DATA_DIR)
        self.pid = pid
        self.tls = tls
        self.hostname = hostname
        self._env = {"PATH": f"{self.dir}/bin:{SYSTEM_PATH}", "HOME": "/root", "LANG": "C.UTF-8"}
        self._proc = {}
        self._cpus = None
        self._outbound = None
        self._fake_systemd = False
        self._fs = {"opt": fixed_dirs, "log": fixed_dirs, "etc": fixed_dirs}
        self._log_full_kb = None
        self._writable_system = writable_system
        self._cloud_routes = []
        self._cloud_default = None
        self._hosts = None
        self._etc_files = {}
        self._dns = False
        self._root = None
        self._program_path = None
        self._install_standins()
        self.install_files()

    # Set-up

    def host_path(self, ns_path):
        for ns_dir, sub in ((INSTALL_DIR, "fs/opt"), (LOG_DIR, "fs/log"), (ETC_DIR, "fs/etc")):
            if ns_path == ns_dir or ns_path.startswith(ns_dir + "/"):
                return os.path.join(self.dir, sub, ns_path[len(ns_dir):].lstrip("/"))
        raise ValueError(f"{ns_path} is not under a directory the case provides")

    def _install_standins(self):
        def copy(src, dst):
            with open(src, encoding="utf-8") as f:
                text = f.read()
            if text.startswith("#!"):
                text = f"#!{sys.executable}\n" + text.split("\n", 1)[1]
            with open(dst, "w", encoding="utf-8") as f:
                f.write(text)
            os.chmod(dst, 0o755)

        for n in ("standin_common.py", "cloud.py", "dns.py", "syft", "falco", "wrapper"):
            copy(os.path.join(STANDINS_DIR, n), os.path.join(self.dir, "standins", n))
        for n in ("syft", "falco"):
            copy(os.path.join(STANDINS_DIR, n), self.host_path(f"{INSTALL_DIR}/{n}"))
        for n in ("systemd-run", "taskset", "nice"):
            copy(os.path.join(STANDINS_DIR, "wrapper"), os.path.join(self.dir, "bin", n))

    def install_files(self, token=DEFAULT_TOKEN, vmtype="empty_vmtype", output="empty_output",
                      cloudurl="empty_cloudurl", config=None):
        """Writes the five install-time files; None leaves a file out. config: a dict (written as JSON)
        or the exact text."""
        for name, value in ((".token", token), (".vmtype", vmtype), (".output", output), (".cloudurl", cloudurl)):
            self.install_file(name, value)
        self.config(config if config is not None else {})
        return self

    def install_file(self, name, content, mode=0o644):
        """Writes (or, with content None, removes) a file in the install directory."""
        path = self.host_path(f"{INSTALL_DIR}/{name}")
        if content is None:
            if os.path.lexists(path):
                os.remove(path)
            return self
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        os.chmod(path, mode)
        return self

    def config(self, value):
        """config.json: a dict/list (written as JSON), the exact text, or None to leave it out."""
        if isinstance(value, (dict, list)):
            value = json.dumps(value, indent=2) + "\n"
        return self.install_file("config.json", value)

    def token(self, value):
        return self.install_file(".token", value)

    def env(self, **values):
        """Adds environment variables for the program (a value None removes one)."""
        for k, v in values.items():
            if v is None:
                self._env.pop(k, None)
            else:
                self._env[k] = v
        return self

    def without_on_path(self, *names):
        """Makes the programs `names` (e.g. "taskset", "nice") unfindable on PATH: PATH becomes the
        case's bin directory plus a directory of links to every other program of the system's PATH."""
        sysbin = os.path.join(self.dir, "sysbin")
        os.makedirs(sysbin, exist_ok=True)
        for d in SYSTEM_PATH.split(":"):
            if not os.path.isdir(d):
                continue
            for n in os.listdir(d):
                link = os.path.join(sysbin, n)
                if n not in names and not os.path.lexists(link):
                    os.symlink(os.path.join(d, n), link)
        for n in names:
            for d in (os.path.join(self.dir, "bin"), sysbin):
                if os.path.lexists(os.path.join(d, n)):
                    os.remove(os.path.join(d, n))
        self._env["PATH"] = f"{self.dir}/bin:{sysbin}"
        return self

    def no_log_dir(self):
        """Leaves /var/log/orvane-scanner-1.5.3 missing."""
        self._fs["log"] = False
        return self

    def full_log_dir(self, size_kb=64):
        """Puts a small tmpfs, filled to the last byte, over /var/log/orvane-scanner-1.5.3 inside the
        namespace: files can be created there but nothing written. What the program leaves there dies
        with the namespace; the files placed in the case's log directory are hidden."""
        self._log_full_kb = size_kb
        return self

    def no_etc_dir(self):
        """Leaves /etc/orvane missing (the program may create it; it is thrown away)."""
        self._fs["etc"] = False
        return self

    def meminfo(self, total_kb, available_kb, free_kb=None):
        """Replaces /proc/meminfo with these figures (in kB, as the kernel prints them)."""
        free_kb = available_kb // 2 if free_kb is None else free_kb
        text = (f"MemTotal:       {total_kb:>8} kB\nMemFree:        {free_kb:>8} kB\n"
                f"MemAvailable:   {available_kb:>8} kB\nBuffers:               0 kB\nCached:                0 kB\n")
        return self.proc_file("meminfo", text)

    def kernel_version(self, release):
        """Replaces /proc/version with a line naming this kernel release (e.g. "5.8.0-63-generic")."""
        return self.proc_file("version", f"Linux version {release} (builder@e2e) (gcc (Debian 12.2.0-14) 12.2.0, "
                                         f"GNU ld (GNU Binutils for Debian) 2.40) #1 SMP PREEMPT_DYNAMIC\n")

    def proc_file(self, name, text):
        path = os.path.join(self.dir, "proc", name)
        with open(path, "w") as f:
            f.write(text)
        self._proc[f"/proc/{name}"] = path
        return self

    def outbound_address(self, address="10.0.2.15"):
        """Gives lo this extra address and a default route through lo from it, so that asking which
        local address would reach the internet answers `address`. Packets still never leave lo."""
        self._outbound = address
        return self

    def cpus(self, *cpus):
        """Runs the program with this CPU affinity set (as under taskset -c)."""
        self._cpus = list(cpus)
        return self

    def fake_systemd(self):
        """Process 1 is named systemd and /run/systemd/system exists (needs the PID namespace)."""
        assert self.pid, "a fake systemd host needs the PID namespace"
        self._fake_systemd = True
        return self

    def hosts_file(self, text):
        """Replaces the generated /etc/hosts (every cloud host name to 127.0.0.1) with this text."""
        self._hosts = text
        return self

    def etc_file(self, name, text):
        """Puts a file of this text at /etc/NAME (e.g. "resolv.conf", "nsswitch.conf")."""
        path = os.path.join(self.dir, "net", name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        self._etc_files[name] = path
        return self

    def dns(self, servers, zone):
        """Starts stand-in DNS servers (see standins/dns.py): servers maps a loopback address to how it
        behaves ("answer", "silent", "truncate", "refuse"), zone maps names to IPv4 addresses."""
        self._dns = True
        return self.scenario("dns", {"servers": servers, "zone": zone})

    def empty_root(self, ca_path="/etc/pki/tls/certs/ca-bundle.crt", emulator=None):
        """Runs the program chrooted into a root holding nothing but the program, the stand-ins it
        starts (syft, falco, taskset, nice), /etc/hosts, /etc/resolv.conf and /etc/nsswitch.conf as the
        case has them, the test CA at ca_path, /proc, /dev and the three fixed directories: no shared
        library and no locale file anywhere a program would look. The Python stand-ins run through a
        static launcher, with the interpreter and its libraries read-only under /.standin.
        emulator: a static user-mode emulator (qemu-aarch64-static) that runs the program.
        With strace installed, the run is traced and Result.loaded() lists what the program opened
        that a loaded library or locale would be."""
        launcher = standin_launcher()
        if launcher is None:
            raise unittest.SkipTest("cannot build the static stand-in launcher (needs cc -static)")
        for n in ("syft", "falco"):
            dst = self.host_path(f"{INSTALL_DIR}/{n}")
            os.remove(dst)
            shutil.copy2(launcher, dst)
        self._root = {"ca_path": ca_path, "launcher": launcher, "emulator": emulator,
                      "strace": shutil.which("strace"), "chroot": shutil.which("chroot")}
        return self

    def scenario(self, name, value):
        with open(os.path.join(self.dir, "scenario", name + ".json"), "w", encoding="utf-8") as f:
            json.dump(value, f, indent=1)
        return self

    def syft(self, scenario):
        """Scenario of the Syft stand-in (see standins/syft)."""
        return self.scenario("syft", scenario)

    def falco(self, scenario):
        """Scenario of the Falco stand-in (see standins/falco)."""
        return self.scenario("falco", scenario)

    def wrapper(self, name, scenario):
        """Scenario of a recording wrapper: name is "systemd-run", "taskset" or "nice"."""
        return self.scenario(name, scenario)

    def cloud_route(self, path, *responses, method=None, prefix=False):
        """Scripted answers of the stand-in cloud for one path (see standins/cloud.py)."""
        route = {"path": path, "responses": list(responses) or [{"status": 200}], "prefix": prefix}
        if method:
            route["method"] = method
        self._cloud_routes.append(route)
        return self

    def cloud_default(self, response):
        self._cloud_default = response
        return self

    def cloud_scenario(self):
        s = {"routes": self._cloud_routes}
        if self._cloud_default:
            s["default"] = self._cloud_default
        return s

    # Reading back

    def _read_text(self, *parts):
        try:
            with open(os.path.join(self.dir, *parts), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def records(self, name, event=None):
        text = self._read_text("records", name + ".jsonl")
        rows = [json.loads(line) for line in text.splitlines() if line.strip()]
        return [r for r in rows if event is None or r.get("event") == event]

    # Running

    def run(self, argv, *, timeout=60, steps=(), cwd="/", hard_limit=None):
        """Runs argv in the namespace and returns its Result. steps run while the program runs:
          {"wait_log": REGEX, "stream": "stderr"|"stdout"|"logfile", "timeout": S}
          {"wait_request": {"route": PATH, "method": M, "count": N}, "timeout": S}
          {"wait_record": {"name": "falco", "event": "post", "count": N}, "timeout": S}
          {"wait_file": NS_PATH}, {"signal": "TERM"}, {"sleep": S}, {"cloud": SCENARIO}, {"wait_exit": S}
        The program is killed with SIGKILL when it is still running `timeout` seconds after its start; the
        whole namespace is killed `hard_limit` seconds after it started (default: 30 seconds later)."""
        problem = namespace_problem()
        if problem:
            raise unittest.SkipTest(problem)
        self.scenario("cloud", self.cloud_scenario())
        cloud = {"listen": ["http:127.0.0.1:80", f"http:127.0.0.1:{PROXY_PORT}"]}
        ca_bundle = None
        if self.tls:
            ca, cert, key = test_tls()
            cloud.update({"listen": cloud["listen"] + ["https:127.0.0.1:443"], "cert": cert, "key": key})
            ca_bundle = ca
        with open(os.path.join(self.dir, "net", "hosts"), "w") as f:
            if self._hosts is not None:
                f.write(self._hosts)
            else:
                f.write("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
                        f"127.0.1.1\t{self.hostname}\n")
                for name in cloud_host_names():
                    f.write(f"127.0.0.1\t{name}\n")
        case = {
            "hostname": self.hostname, "pid": self.pid, "fake_systemd": self._fake_systemd,
            "writable_system": self._writable_system,
            "fs": {k: (os.path.join(self.dir, "fs", k) if on else None) for k, on in self._fs.items()},
            "ca_bundle": ca_bundle, "proc": self._proc, "cpus": self._cpus,
            "outbound": self._outbound, "cloud": cloud, "log_full_kb": self._log_full_kb,
            "program": {"argv": [str(a) for a in argv], "env": self._env, "cwd": cwd},
            "steps": list(steps), "timeout": timeout,
            "etc_files": self._etc_files, "dns": self._dns, "root": self._root,
        }
        with open(os.path.join(self.dir, "case.json"), "w", encoding="utf-8") as f:
            json.dump(case, f, indent=1)
        result_path = os.path.join(self.dir, "result.json")
        hard_limit = timeout + 30 if hard_limit is None else hard_limit
        with open(os.path.join(self.dir, "inner.log"), "wb") as log:
            proc = subprocess.Popen(_unshare_argv(self.pid) + [sys.executable, os.path.join(HERE, "inner.py"),
                                                               self.dir],
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        timed_out = False
        try:
            proc.wait(hard_limit)
        except subprocess.TimeoutExpired:
            timed_out = True
            os.kill(proc.pid, signal.SIGKILL)  # --kill-child and the PID namespace end the rest
            proc.wait()
        try:
            with open(result_path, encoding="utf-8") as f:
                raw = json.load(f)
        except FileNotFoundError:
            raw = {"harness_error": "the namespace ended without a result: " + self._read_text("inner.log")[-2000:]}
        raw["timed_out"] = timed_out
        return Result(self, raw)

    def run_scanner(self, *flags, timeout=60, steps=()):
        """Runs build/bin/orvane-scanner (linked into the install directory) with these flags."""
        self._program_path = self._link_program("orvane-scanner")
        return self.run([self._program_path, *flags], timeout=timeout, steps=steps)

    def run_agent(self, steps=(), timeout=60):
        """Runs build/bin/orvane-agent; steps usually end with {"signal": "TERM"} and {"wait_exit": S}."""
        self._program_path = self._link_program("orvane-agent")
        return self.run([self._program_path], timeout=timeout, steps=steps)

    def _link_program(self, name):
        built = os.environ.get("ORV_E2E_" + name.upper().replace("-", "_")) or program(name)
        if not built:
            raise unittest.SkipTest(f"{name} is not built")
        link = self.host_path(f"{INSTALL_DIR}/{name}")
        if self._root is not None:  # a link would point out of the root
            shutil.copy2(built, link)
        elif not os.path.lexists(link):
            os.symlink(built, link)
        return f"{INSTALL_DIR}/{name}"


# unittest glue ------------------------------------------------------------------------------------------

class E2ETest(unittest.TestCase):
    maxDiff = None

    def assertExit(self, res, code):
        self.assertEqual(res.problems(), [], res.describe())
        self.assertEqual((res.exit_code, res.signal), (code, None), res.describe())

    def assertLog(self, res, message, text=None):
        """The message appears as a whole log line (date and time prefix ignored)."""
        self.assertIn(message, res.log_messages(text), res.describe())

    def assertLogMatch(self, res, pattern, text=None):
        rx = re.compile(pattern)
        self.assertTrue(any(rx.search(m) for m in res.log_messages(text)), f"/{pattern}/ not logged\n" + res.describe())


def main():
    """unittest.main, but exits 77 (ctest: skipped) when every test was skipped."""
    prog = unittest.main(exit=False, verbosity=2)
    r = prog.result
    skipped = {getattr(t, "test_case", t).id() for t, _ in r.skipped}
    if r.testsRun and len(skipped) == r.testsRun and r.wasSuccessful():
        sys.exit(77)
    sys.exit(0 if r.wasSuccessful() else 1)


__all__ = ["Case", "E2ETest", "Result", "Request", "program", "main", "build_settings", "cloud_host_names",
           "INSTALL_DIR", "LOG_DIR", "ETC_DIR", "DATA_DIR", "BUILD_DIR", "DEFAULT_TOKEN", "PROXY_PORT"]
