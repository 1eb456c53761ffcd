"""Runs inside the test namespace, as its process 1 when the case has a PID namespace.

  python3 inner.py CASE_DIR

Reads CASE_DIR/case.json (written by orvtest.Case), prepares the namespace, starts the stand-in cloud,
runs the program with the case's steps and writes CASE_DIR/result.json. Everything it mounts lives and
dies with the namespace.
"""

import encodings.idna  # noqa: F401  (loaded before a client forks and drops its rights)
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import time

INSTALL_DIR = "/opt/orvane-scanner-1.5.3"
LOG_DIR = "/var/log/orvane-scanner-1.5.3"
ETC_DIR = "/etc/orvane"
SIGNALS = {"TERM": signal.SIGTERM, "INT": signal.SIGINT, "KILL": signal.SIGKILL, "HUP": signal.SIGHUP,
           "USR1": signal.SIGUSR1, "QUIT": signal.SIGQUIT}


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def mount(*args):
    r = subprocess.run(["mount", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"mount {' '.join(args)}: {r.stderr.strip()}")


class Inner:
    def __init__(self, case_dir):
        self.dir = case_dir
        with open(os.path.join(case_dir, "case.json"), encoding="utf-8") as f:
            self.case = json.load(f)
        self.notes = []
        self.step_errors = []
        self.cloud = None
        self.dns = None
        self.proc = None
        self.clients = {}

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    # Preparation ---------------------------------------------------------------------------------

    def overlay(self, target, scratch):
        """Puts a throw-away writable layer over target, so that creating mount points or writing
        there never reaches the machine's own directory."""
        name = target.strip("/").replace("/", "_")
        upper, work = os.path.join(scratch, name, "u"), os.path.join(scratch, name, "w")
        os.makedirs(upper)
        os.makedirs(work)
        try:
            mount("-t", "overlay", "overlay", "-o", f"lowerdir={target},upperdir={upper},workdir={work}", target)
            return True
        except RuntimeError as e:
            self.notes.append(f"overlay over {target} failed ({e}); using an empty tmpfs")
            mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", target)
            return False

    def prepare(self):
        c = self.case
        mount("--make-rprivate", "/")
        if c.get("pid"):
            try:
                mount("-t", "sysfs", "sysfs", "/sys")
            except RuntimeError as e:
                self.notes.append(str(e))
        # Scratch space for overlay layers, visible only in this namespace.
        scratch = self.path(".ns")
        os.makedirs(scratch, exist_ok=True)
        mount("-t", "tmpfs", "-o", "mode=0700", "tmpfs", scratch)
        targets = ("/etc", "/opt", "/usr", "/var") if c.get("writable_system") else ("/etc", "/opt", "/var/log")
        for target in targets:
            self.overlay(target, scratch)
        mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run")
        os.symlink(self.dir, "/run/orv-e2e")
        if c.get("fake_systemd"):
            os.makedirs("/run/systemd/system")
            with open("/proc/self/comm", "w") as f:
                f.write("systemd")

        fs = c["fs"]
        if fs.get("opt"):
            os.makedirs(INSTALL_DIR, exist_ok=True)
            mount("--bind", fs["opt"], INSTALL_DIR)
        if fs.get("log"):
            os.makedirs(LOG_DIR, exist_ok=True)
            mount("--bind", fs["log"], LOG_DIR)
        if c.get("log_full_kb"):
            os.makedirs(LOG_DIR, exist_ok=True)
            mount("-t", "tmpfs", "-o", f"size={int(c['log_full_kb'])}k,mode=0755", "tmpfs", LOG_DIR)
            with open(os.path.join(LOG_DIR, "filler"), "wb", buffering=0) as f:
                try:
                    while True:
                        f.write(b"\0" * 4096)
                except OSError:
                    pass
        if fs.get("etc"):
            os.makedirs(ETC_DIR, exist_ok=True)
            mount("--bind", fs["etc"], ETC_DIR)

        if os.path.exists("/etc/hosts"):
            mount("--bind", self.path("net", "hosts"), "/etc/hosts")
        else:
            with open("/etc/hosts", "w") as f, open(self.path("net", "hosts")) as src:
                f.write(src.read())
        if c.get("ca_bundle"):
            target = "/etc/ssl/certs/ca-certificates.crt"
            if os.path.exists(target):
                mount("--bind", c["ca_bundle"], target)
            else:
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "w") as f, open(c["ca_bundle"]) as src:
                    f.write(src.read())
        for name, source in (c.get("etc_files") or {}).items():
            target = os.path.join("/etc", name)
            if os.path.lexists(target):  # /etc carries a throw-away layer
                os.remove(target)
            with open(target, "w") as f, open(source) as src:
                f.write(src.read())
        for proc_file, source in (c.get("proc") or {}).items():
            mount("--bind", source, proc_file)

        sh("ip", "link", "set", "lo", "up")
        if c.get("outbound"):
            sh("ip", "addr", "add", c["outbound"] + "/32", "dev", "lo")
            sh("ip", "route", "add", "default", "dev", "lo", "src", c["outbound"])
        socket.sethostname(c["hostname"])

    def start_cloud(self):
        cloud = self.case.get("cloud")
        if not cloud:
            return
        ready = self.path("records", "cloud.ready")
        argv = [sys.executable, self.path("standins", "cloud.py"), "--ready", ready]
        for listen in cloud["listen"]:
            argv += ["--listen", listen]
        if cloud.get("cert"):
            argv += ["--cert", cloud["cert"], "--key", cloud["key"]]
        log = open(self.path("records", "cloud.log"), "wb")
        self.cloud = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + 15
        while not os.path.exists(ready):
            if self.cloud.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the stand-in cloud did not start (see records/cloud.log)")
            time.sleep(0.01)

    def start_dns(self):
        if not self.case.get("dns"):
            return
        ready = self.path("records", "dns.ready")
        log = open(self.path("records", "dns.log"), "wb")
        self.dns = subprocess.Popen([sys.executable, self.path("standins", "dns.py"), "--ready", ready],
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + 15
        while not os.path.exists(ready):
            if self.dns.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the stand-in DNS servers did not start (see records/dns.log)")
            time.sleep(0.01)

    def build_root(self):
        """The empty root of Case.empty_root, made on the scratch tmpfs; returns its path."""
        spec = self.case["root"]
        root = self.path(".ns", "root")
        ca_path = spec["ca_path"]
        for d in ("/etc", "/proc", "/dev", "/tmp", "/bin", "/run/orv-e2e", "/.standin/usr", "/.standin/scripts",
                  INSTALL_DIR, LOG_DIR, ETC_DIR, os.path.dirname(ca_path)):
            os.makedirs(root + d, exist_ok=True)
        for name in ("hosts", "resolv.conf", "nsswitch.conf"):
            if os.path.exists(os.path.join("/etc", name)):
                with open(os.path.join("/etc", name), "rb") as src, open(root + "/etc/" + name, "wb") as f:
                    f.write(src.read())
        if self.case.get("ca_bundle"):
            with open(self.case["ca_bundle"], "rb") as src, open(root + ca_path, "wb") as f:
                f.write(src.read())
        mount("--rbind", "/proc", root + "/proc")
        mount("--rbind", "/dev", root + "/dev")
        mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", root + "/tmp")
        mount("--bind", self.dir, root + "/run/orv-e2e")
        for key, target in (("opt", INSTALL_DIR), ("log", LOG_DIR), ("etc", ETC_DIR)):
            if self.case["fs"].get(key):
                mount("--bind", self.case["fs"][key], root + target)
        # The stand-ins' fixtures (JSON documents), where they look for them.
        with open(self.path("data_dir")) as f:
            data_dir = f.read().strip()
        if os.path.isdir(data_dir):
            os.makedirs(root + data_dir, exist_ok=True)
            mount("--bind", data_dir, root + data_dir)
            mount("-o", "remount,bind,ro", root + data_dir)
        # The stand-ins' interpreter, out of every path where a program looks for libraries.
        mount("--bind", "/usr", root + "/.standin/usr")
        mount("-o", "remount,bind,ro", root + "/.standin/usr")
        for name, script in (("syft", "syft"), ("falco", "falco"), ("taskset", "wrapper"), ("nice", "wrapper")):
            with open(self.path("standins", script), "rb") as src, open(root + "/.standin/scripts/" + name, "wb") as f:
                f.write(src.read())
        for name in ("taskset", "nice"):
            with open(spec["launcher"], "rb") as src, open(root + "/bin/" + name, "wb") as f:
                f.write(src.read())
            os.chmod(root + "/bin/" + name, 0o755)
        if spec.get("emulator"):
            with open(spec["emulator"], "rb") as src, open(root + "/.emulator", "wb") as f:
                f.write(src.read())
            os.chmod(root + "/.emulator", 0o755)
        return root

    def stop_cloud(self):
        if self.cloud and self.cloud.poll() is None:
            self.cloud.send_signal(signal.SIGTERM)
            try:
                self.cloud.wait(3)
            except subprocess.TimeoutExpired:
                self.cloud.kill()
                self.cloud.wait()

    # The run ---------------------------------------------------------------------------------------

    def text_of(self, stream):
        """Output so far: "stdout", "stderr", or "logfile" (every *.log in the log directory)."""
        if stream == "logfile":
            log_dir = self.case["fs"].get("log")
            names = [os.path.join(log_dir, n) for n in sorted(os.listdir(log_dir)) if n.endswith(".log")] \
                if log_dir and os.path.isdir(log_dir) else []
        else:
            names = [self.path("out", stream)]
        text = ""
        for n in names:
            try:
                with open(n, encoding="utf-8", errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def records(self, name):
        try:
            with open(self.path("records", name + ".jsonl"), encoding="utf-8") as f:
                # A writer appends each record as one line; one still being written has no line end yet.
                return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]
        except FileNotFoundError:
            return []

    def reap_orphans(self):
        """As process 1 we inherit orphaned grandchildren; collect those that ended, so that a test
        looking for survivors does not find zombies. Our own children are left to subprocess."""
        if not self.case.get("pid"):
            return
        mine = {p.pid for p in (self.proc, self.cloud, self.dns) if p is not None} | set(self.clients.values())
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in mine or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] == "Z" and int(fields[1]) == os.getpid():
                try:
                    os.waitpid(int(entry), os.WNOHANG)
                except ChildProcessError:
                    pass

    def wait_until(self, what, timeout, cond):
        deadline = time.monotonic() + timeout
        while True:
            if cond():
                return True
            if time.monotonic() > deadline:
                self.step_errors.append(f"timed out after {timeout}s waiting for {what}")
                return False
            self.reap_orphans()
            time.sleep(0.02)

    def wait_program(self, timeout):
        """True when the program ended within timeout seconds."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None:
            if time.monotonic() > deadline:
                return False
            self.reap_orphans()
            time.sleep(0.02)
        return True

    def run_step(self, step):
        timeout = float(step.get("timeout", 30))
        if "sleep" in step:
            time.sleep(float(step["sleep"]))
        elif "signal" in step:
            if self.proc.poll() is None:
                os.kill(self.program_pid(), SIGNALS[step["signal"]])
        elif "wait_log" in step:
            pattern = re.compile(step["wait_log"])
            stream = step.get("stream", "stderr")
            self.wait_until(f"/{step['wait_log']}/ in {stream}", timeout,
                            lambda: pattern.search(self.text_of(stream)))
        elif "wait_request" in step:
            want = step["wait_request"]
            count = int(want.get("count", 1))

            def enough():
                got = [r for r in self.records("cloud")
                       if r["route"] == want["route"] and (not want.get("method") or r["method"] == want["method"])]
                return len(got) >= count
            self.wait_until(f"{count} request(s) to {want['route']}", timeout, enough)
        elif "wait_record" in step:
            want = dict(step["wait_record"])
            name = want.pop("name")
            count = int(want.pop("count", 1))
            self.wait_until(f"{count} {name} record(s) {want}", timeout, lambda: len(
                [r for r in self.records(name) if all(r.get(k) == v for k, v in want.items())]) >= count)
        elif "wait_file" in step:
            self.wait_until(f"file {step['wait_file']}", timeout, lambda: os.path.exists(step["wait_file"]))
        elif "cloud" in step:
            tmp = self.path("scenario", "cloud.json.tmp")
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(step["cloud"], f)
            os.replace(tmp, self.path("scenario", "cloud.json"))
        elif "client" in step:
            self.start_client(step["client"])
            if not step["client"].get("background"):
                self.wait_client(step["client"]["name"], timeout)
        elif "wait_client" in step:
            self.wait_client(step["wait_client"], timeout)
        elif "wait_exit" in step:
            if not self.wait_program(timeout):
                self.step_errors.append(f"the program did not exit within {timeout}s")
        else:
            self.step_errors.append(f"unknown step {step}")

    def program_pid(self):
        """The program's pid: under strace (an empty-root case), strace's child."""
        if (self.case.get("root") or {}).get("strace"):
            try:
                with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                    children = f.read().split()
                if children:
                    return int(children[0])
            except OSError:
                pass
        return self.proc.pid

    # A client of the program's local port that runs as a user of its own (forked, so it needs nothing
    # from the file system once its rights are dropped). It opens "connections" connections to 127.0.0.1
    # "port", sends "request" on each, keeps them all open for "hold" seconds or until answered, and records
    # {"event": "done", "name", "uid", "outcomes": {"closed" | "open" | status code: count}}.
    def start_client(self, spec):
        out = open(self.path("records", "client.jsonl"), "a", encoding="utf-8")
        pid = os.fork()
        if pid:
            out.close()
            self.clients[spec["name"]] = pid
            return
        try:
            uid = int(spec.get("uid", 0))
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            if uid:
                os.setgroups([])
                os.setgid(uid)
                os.setuid(uid)
            request = spec["request"].encode()
            socks = []
            for _ in range(int(spec.get("connections", 1))):
                s = socket.socket()
                try:
                    s.connect(("127.0.0.1", int(spec["port"])))
                    s.sendall(request)
                except OSError:
                    pass
                socks.append(s)
            deadline = time.monotonic() + float(spec.get("hold", 5))
            outcomes = {}
            for s in socks:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                try:
                    head = s.recv(4096)
                    what = head[9:12].decode() if head.startswith(b"HTTP/1.1 ") else "closed"
                except socket.timeout:
                    what = "open"
                except OSError:
                    what = "closed"
                outcomes[what] = outcomes.get(what, 0) + 1
            for s in socks:
                s.close()
            out.write(json.dumps({"event": "done", "name": spec["name"], "uid": uid, "outcomes": outcomes,
                                  "time": time.time()}) + "\n")
            out.flush()
        finally:
            os._exit(0)

    def wait_client(self, name, timeout):
        pid = self.clients.pop(name, None)
        if pid is None:
            self.step_errors.append(f"no client {name}")
            return
        deadline = time.monotonic() + timeout
        while os.waitpid(pid, os.WNOHANG)[0] == 0:
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                self.step_errors.append(f"client {name} did not finish within {timeout}s")
                return
            time.sleep(0.02)

    def run_program(self):
        prog = self.case["program"]
        os.makedirs(self.path("out"), exist_ok=True)
        out = open(self.path("out", "stdout"), "wb")
        err = open(self.path("out", "stderr"), "wb")
        cpus = self.case.get("cpus")

        def child_setup():
            if cpus is not None:
                os.sched_setaffinity(0, cpus)
            # A namespace's process 1 ignores default-action signals; its children must not inherit that.
            for s in (signal.SIGTERM, signal.SIGINT, signal.SIGPIPE):
                signal.signal(s, signal.SIG_DFL)

        argv, env = list(prog["argv"]), dict(prog["env"])
        spec = self.case.get("root")
        if spec:
            root = self.build_root()
            env["PATH"] = "/bin"
            if spec.get("emulator"):
                argv = ["/.emulator"] + argv
            argv = [spec["chroot"], root] + argv
            if spec.get("strace"):
                argv = [spec["strace"], "-f", "-qq", "-o", self.path("out", "trace"),
                        "-e", "trace=execve,open,openat,clone,clone3,fork,vfork"] + argv

        started = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, cwd=prog.get("cwd", "/"),
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=err, preexec_fn=child_setup)
        for step in self.case.get("steps", []):
            self.run_step(step)
        killed = False
        if not self.wait_program(float(self.case["timeout"]) - (time.monotonic() - started)):
            killed = True
            self.proc.kill()
            self.proc.wait()
        self.reap_orphans()
        rc = self.proc.returncode
        return {
            "exit_code": rc if rc >= 0 else None,
            "signal": signal.Signals(-rc).name if rc < 0 else None,
            "killed_by_harness": killed,
            "seconds": round(time.monotonic() - started, 3),
        }

    def main(self):
        result = {"notes": self.notes}
        try:
            self.prepare()
            self.start_cloud()
            self.start_dns()
            result.update(self.run_program())
        except Exception as e:  # reported to the test, which fails with it
            result["harness_error"] = f"{type(e).__name__}: {e}"
        finally:
            result["step_errors"] = self.step_errors
            self.stop_cloud()
            if self.dns and self.dns.poll() is None:
                self.dns.kill()
                self.dns.wait()
            tmp = self.path("result.json.tmp")
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(result, f, indent=2)
            os.replace(tmp, self.path("result.json"))


if __name__ == "__main__":
    Inner(sys.argv[1]).main()
