"""The demo: runs both programs end to end in isolated namespaces with the stand-ins, and prints what
happened. Each section is one function in SECTIONS, which returns what went wrong (an empty list when
nothing did). Run by scripts/demo.sh after the build. Exits 1, naming every failure at the end, when a
program is missing, the scan did not succeed and upload its SBOM, or the agent did not deliver the alerts
it accepted: a demo that only prints would hide a broken run.
"""

import json
import os
import sys
import textwrap
import traceback
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvtest import Case, build_settings, cloud_host_names, namespace_problem, program  # noqa: E402

PROBES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "probes.py")
ALERTS = ["falco-alerts/website-docs-outputs-channels_01.json", "falco-alerts/plugins-collector-readme_01.json"]


def heading(text):
    print(f"\n=== {text}")


def show(label, value):
    text = value if isinstance(value, str) else json.dumps(value)
    print(textwrap.indent(f"{label}: {text}", "  "))


def show_requests(res):
    for r in res.requests():
        body = r["body"]
        short = body if len(body) <= 160 else body[:157] + "..."
        if r["method"] == "CONNECT":
            target = f"{r['path']} (proxy tunnel)"
        elif r.get("proxied"):
            target = f"{r['path']} (through the proxy)"
        else:
            target = f"{r['scheme']}://{r.header('host')}{r['path']}"
        print(f"  {r['method']} {target} -> {r['status']}"
              f"{' (gzip, ' + str(r['raw_size']) + ' bytes on the wire)' if r['gzip'] else ''}")
        if short:
            print(f"      {short}")


def how_it_ended(res):
    return f"signal {res.signal}" if res.signal is not None else f"exit status {res.exit_code}"


def namespace():
    heading("Isolated namespace")
    case = Case(name="demo-namespace").meminfo(total_kb=8_000_000, available_kb=5_000_000).cpus(0)
    case.cloud_route("/probe", {"status": 200, "body": "hello from the stand-in cloud"})
    host = cloud_host_names()[0]
    res = case.run([sys.executable, PROBES, "namespace", host], timeout=30)
    facts = json.loads(res.stdout)
    for d, f in facts["dirs"].items():
        show(d, f"own mount, writable, holds {f['entries']}")
    show("network interfaces (up)", facts["links"])
    show("host name", facts["hostname"])
    show("/proc/meminfo first line", facts["memtotal"])
    show("CPU affinity", facts["affinity"])
    show("plain HTTP to 127.0.0.1", facts["http"])
    show(f"HTTPS to {host} (test CA)", facts["https"])
    show("any outside address", facts["outside"])
    return []


def standins():
    heading("Stand-ins: Syft through the wrappers, the cloud, Falco")
    case = Case(name="demo-standins")
    case.syft({"steps": [{"lines": ["[0001]  INFO task completed task=dpkg-db-cataloger elapsed=1.5s",
                                    "[0002]  INFO task completed task=file-digest-cataloger elapsed=3.2s"],
                          "delay": 0.05},
                         {"sbom": "sboms/syft0.101.1_alpine3.12.syft.json"}]})
    case.falco({"alerts": [{"file": a, "add_tags": ["orvane:threat-detection"]} for a in ALERTS]})
    for route in ("/seq", "/slow", "/via-proxy", "/infra/v1/vm/threats", "/detection"):
        case.cloud_route(route, {"status": 200})
    res = case.run([sys.executable, PROBES, "standins", build_settings()["ORV_SCANNER_CLOUD_DOMAIN"]], timeout=60)
    out = json.loads(res.stdout)
    for name in ("taskset", "nice"):
        for r in res.records(name, "start"):
            show(f"{name} started as", " ".join(r["argv"][1:]))
    start = res.records("syft", "start")[0]
    show("syft started as", " ".join(start["argv"][1:]))
    show("syft ran with affinity / niceness", f"{start['affinity']} / {start['nice']}")
    show("syft printed", out["syft"]["stderr"].strip().replace("\n", " | "))
    show("SBOM written (bytes)", out["syft"]["sbom_size"])
    show("systemd-run without a manager", out["systemd_run"]["stderr"].strip())
    show("falco read its output URL", res.records("falco", "config")[0]["url"])
    print("  requests the stand-in cloud recorded:")
    show_requests(res)
    return []


def syft_diagnostics_run():
    """A stand-in Syft run at the trace level: it walks the filesystem for a second, reads files in a few
    directories (most of the time under /usr/bin, where the binary cataloger looks), reports its
    catalogers and its runtime's collector, then writes a real SBOM from tests/data."""
    def files(directory, names, delay):
        return {"lines": [f"[0001] TRACE parsing file contents path={directory}/{n}" for n in names], "delay": delay}

    gc = ("gc {n} @{t}s {p}%: 0.031+1.2+0.024 ms clock, 0.12+0.35/1.1/0.88+0.099 ms cpu, {a}->{b}->{live} MB, "
          "{goal} MB goal, 0 MB stacks, 0 MB globals, 2 P")
    return {"steps": [
        {"print": "[0000] DEBUG indexing filetree path=/"},
        {"sleep": 1.0},
        {"print": gc.format(n=3, t="1.012", p=1, a=24, b=25, live=12, goal=25)},
        files("/lib/apk/db", ["installed", "triggers"], 0.1),
        files("/usr/lib/python3.8/site-packages", ["six-1.15.0.dist-info/METADATA",
                                                   "urllib3-1.25.9.dist-info/METADATA"], 0.15),
        files("/usr/bin", ["busybox", "python3.8", "openssl", "curl", "ssh"], 0.3),
        {"print": gc.format(n=11, t="2.871", p=3, a=61, b=64, live=31, goal=63)},
        {"lines": ["[0003]  INFO task completed elapsed=1.62s task=binary-classifier-cataloger",
                   "[0003]  INFO task completed task=python-installed-package-cataloger elapsed=340ms",
                   "[0003]  INFO task completed task=apk-db-cataloger elapsed=210ms",
                   "[0003]  INFO task completed task=file-digest-cataloger elapsed=95ms"]},
        {"sbom": "sboms/syft0.101.1_alpine3.12.syft.json"}]}


def scanner():
    heading("orvane-scanner")
    if not program("orvane-scanner"):
        print("  (not built)")
        return ["orvane-scanner is not built"]
    case = Case(name="demo-scanner")
    case.install_files(output="stdout", vmtype="demo-vm")
    case.cloud_route("/api/integrations/vm_scan/getConfig", {"status": 200, "json": {"exclude": ["./proc/**"]}})
    case.cloud_route("/api/integrations/vm_scan/uploadScanResult", {"status": 200, "json": {}})
    case.syft(syft_diagnostics_run())
    res = case.run_scanner("--timeout-minutes", "5", "--diagnostics", timeout=120)
    show("exit status", res.exit_code if res.signal is None else res.signal)
    print("  log:")
    print(textwrap.indent(res.log_text().rstrip() or "(none)", "    "))
    for r in res.records("syft", "start"):
        show("syft started as", " ".join(r["argv"][1:]))
    print("  requests the stand-in cloud recorded:")
    show_requests(res)
    reports = [n for n in res.files("/var/log/orvane-scanner-1.5.3") if n.endswith("-report.json")]
    if reports:
        text = res.read(f"/var/log/orvane-scanner-1.5.3/{reports[0]}")
        print("  scan report at a glance:")
        for a in json.loads(text)["attempts"]:
            show(f"attempt {a['attempt']}", f"{a['elapsed_seconds']}s, walking {a.get('indexing_seconds', 0)}s, "
                                            f"cataloging {a.get('cataloging_seconds', 0)}s"
                                            + (f", error: {a['error']}" if a.get("error") else ""))
            for t in a["tasks"]:
                show("  task", f"{t['task']} {t['seconds']}s")
            for d in a.get("directory_timings", []):
                show("  directory", f"{d['directory']} {d['seconds']}s over {d['files']} files")
            for sentence in a.get("diagnosis", []):
                show("  diagnosis", sentence)
        print("  scan report:")
        print(textwrap.indent(text.rstrip(), "    "))

    problems = []
    if res.signal is not None or res.exit_code != 0:
        problems.append(f"the scan ended with {how_it_ended(res)}")
    if "Scan completed successfully!" not in res.log_text():
        problems.append("the scanner never logged \"Scan completed successfully!\"")
    uploads = res.requests("/api/integrations/vm_scan/uploadScanResult")
    if not any(r["status"] == 200 for r in uploads):
        problems.append(f"no SBOM upload was answered 200 ({len(uploads)} upload request(s))")
    return problems


def agent():
    heading("orvane-agent: Falco supervised, alerts forwarded, detection steered by the heartbeat")
    if not program("orvane-agent"):
        print("  (not built)")
        return ["orvane-agent is not built"]
    td = "/etc/orvane/threat-detection"
    rules = ["Terminal shell in container", "Read sensitive file untrusted"]
    exception = {"id": 7, "name": "Backup job", "rule_names": ["Read sensitive file untrusted"],
                 "conditions": [{"field": "proc.name", "operator": "in", "value": "tar, rsync"},
                                {"field": "fd.name", "operator": "startswith", "value": "/etc/"}]}
    case = Case(name="demo-agent").kernel_version("6.1.0-18-amd64")
    # The first answer comes a second late, so the first Falco has read its start-up files by then.
    case.cloud_route("/api/vm/heartbeat", {"status": 200, "delay": 1, "json": {"threat_detection": {
        "enabled": True, "rules": rules, "exceptions": [exception]}}})
    case.cloud_route("/infra/v1/vm/threats", {"status": 200})
    # Real alerts; the stand-in posts only those of rules its configuration enables (open_from_cat is not).
    alerts = [{"file": a, "add_tags": ["orvane:threat-detection"]} for a in
              ALERTS + ["falco-alerts/falco-test_single_rule_with_cat_write.ndjson"]]
    falco = {"alerts": alerts, "only_enabled": True, "repeat": 4, "delay": 0.3}
    case.falco({"runs": [falco, falco]})
    res = case.run_agent(steps=[
        {"wait_request": {"route": "/infra/v1/vm/threats", "count": 2}, "timeout": 30},
        {"sleep": 2}, {"signal": "TERM"}, {"wait_exit": 40}], timeout=90)
    show("exit status", res.exit_code if res.signal is None else res.signal)
    stderr = [line for line in res.stderr.splitlines() if "proxy: event received" not in line]
    received = len(res.stderr.splitlines()) - len(stderr)
    cut = next((i for i, line in enumerate(stderr) if "Received signal" in line), len(stderr))
    print("  standard error until the signal (the proxy's per-alert lines left out: "
          f"{received} alerts received):")
    print(textwrap.indent("\n".join(stderr[:cut]) or "(none)", "    "))

    print("  what each Falco start read (the stand-in records its configuration):")
    for r in sorted(res.records("falco", "config"), key=lambda r: r["run"]):
        exc = r["rules_files"].get(f"{td}/rules.d/orvane-exceptions.yaml", "")
        names = [line.split("name:", 1)[1].strip() for line in exc.splitlines() if "name:" in line]
        show(f"run {r['run']}", f"all rules disabled={r['disable_all']}, enabled={r['enabled_rules']}, "
                                f"exceptions={names}")
    stops = {r["run"]: r for r in res.records("falco", "sigterm")}
    starts = {r["run"]: r for r in res.records("falco", "start")}
    if 0 in stops and 1 in starts:
        show("restart", f"Falco pid {starts[1]['pid']} replaced pid {starts[0]['pid']} (the new one is started "
                        "before the old one is sent SIGTERM, so detection has no gap)")
    for path in (f"{td}/config.d/orvane-rules-override.yaml", f"{td}/rules.d/orvane-exceptions.yaml"):
        print(f"  {path}:")
        print(textwrap.indent(res.read(path).rstrip(), "    "))

    print("  heartbeats the stand-in cloud recorded:")
    for r in res.requests("/api/vm/heartbeat"):
        print(f"    POST {r['scheme']}://{r.header('host')}{r['path']}  Authorization: "
              f"{(r.header('authorization') or '')[:16]}...  X-ORV-HOSTNAME: {r.header('x-orv-hostname')}")
    print("  event batches the stand-in cloud recorded:")
    for r in res.requests("/infra/v1/vm/threats"):
        body = json.loads(r["body"])
        rules_seen = sorted({e.get("rule") for e in body["events"]})
        print(f"    POST {r['scheme']}://{r.header('host')}{r['path']}  Content-Encoding: "
              f"{r.header('content-encoding')}  {r['raw_size']} bytes gzip -> {len(r['body'])} bytes JSON, "
              f"{len(body['events'])} event(s) from {body['hostname']}: {rules_seen}")
    first = next(iter(res.requests("/infra/v1/vm/threats")), None)
    if first:
        e = json.loads(first["body"])["events"][0]
        show("first event's members (sorted) and tags (routing tag removed)", f"{list(e)} {e.get('tags')}")
    posted = [p for p in res.records("falco", "post")]
    accepted = sum(1 for p in posted if p["status"] == 202)
    delivered = sum(len(json.loads(r["body"])["events"]) for r in res.requests("/infra/v1/vm/threats"))
    show("alerts Falco posted / accepted (202) / delivered to the cloud", f"{len(posted)} / {accepted} / {delivered}")
    print("  the orderly shutdown (heartbeat, then Falco, then the proxy, which drains the batch client):")
    print(textwrap.indent("\n".join(stderr[cut:]) or "(none)", "    "))
    last = max(starts) if starts else None
    if last is not None and last in stops:
        show("Falco", f"pid {starts[last]['pid']} got SIGTERM and exited with status "
                      f"{next((r['status'] for r in res.records('falco', 'exit') if r['run'] == last), '?')}")

    problems = []
    if res.signal is not None or res.exit_code != 0:
        problems.append(f"the agent ended with {how_it_ended(res)}")
    if delivered == 0:
        problems.append(f"no alert reached the cloud ({len(posted)} posted by Falco, {accepted} accepted)")
    elif delivered != accepted:
        problems.append(f"{accepted} alerts were accepted but {delivered} delivered")
    return problems


SECTIONS = [namespace, standins, scanner, agent]


def main():
    problem = namespace_problem()
    if problem:
        print(f"The demo needs root and Linux namespaces: {problem}")
        return 1
    failures = []
    for section in SECTIONS:
        try:
            failures += [f"{section.__name__}: {p}" for p in section()]
        except unittest.SkipTest as e:
            print(f"  (skipped: {e})")
            failures.append(f"{section.__name__}: skipped ({e})")
        except Exception:  # a broken section must not hide the others, nor end the demo with status 0
            traceback.print_exc(file=sys.stdout)
            failures.append(f"{section.__name__}: {traceback.format_exc().strip().splitlines()[-1]}")
    print("\nEach run's files are under build/e2e/cases/demo-*/ (fs/ holds what the program wrote).")
    if failures:
        print("\nDEMO FAILED:")
        for f in failures:
            print(f"  - {f}")
        return 1
    print("\nDemo succeeded: the scan uploaded its SBOM and the agent delivered every alert it accepted.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
