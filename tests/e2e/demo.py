"""The demo: runs whatever is built end to end in isolated namespaces with the stand-ins, and prints
what happened. Each section is one function in SECTIONS; a section whose program is not built yet says
so and is skipped. Run by scripts/demo.sh after the build.
"""

import json
import os
import sys
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvtest import Case, cloud_host_names, namespace_problem, program  # noqa: E402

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
        print(f"  {r['method']} {r['scheme']}://{r.header('host')}{r['path']} -> {r['status']}"
              f"{' (gzip, ' + str(r['raw_size']) + ' bytes on the wire)' if r['gzip'] else ''}")
        if short:
            print(f"      {short}")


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


def standins():
    heading("Stand-ins: Syft through the wrappers, the cloud, Falco")
    case = Case(name="demo-standins")
    case.syft({"steps": [{"lines": ["[0001]  INFO task completed task=dpkg-db-cataloger elapsed=1.5s",
                                    "[0002]  INFO task completed task=file-digest-cataloger elapsed=3.2s"],
                          "delay": 0.05},
                         {"sbom": "sboms/syft0.101.1_alpine3.12.syft.json"}]})
    case.falco({"alerts": [{"file": a, "add_tags": ["orvane:threat-detection"]} for a in ALERTS]})
    for route in ("/seq", "/slow", "/infra/v1/vm/threats", "/detection"):
        case.cloud_route(route, {"status": 200})
    res = case.run([sys.executable, PROBES, "standins"], timeout=60)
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


def scanner():
    heading("orvane-scanner")
    if not program("orvane-scanner"):
        print("  (not built yet)")
        return
    case = Case(name="demo-scanner")
    case.install_files(output="stdout", vmtype="demo-vm")
    case.cloud_route("/api/integrations/vm_scan/getConfig", {"status": 200, "json": {"exclude": ["./proc/**"]}})
    case.cloud_route("/api/integrations/vm_scan/uploadScanResult", {"status": 200, "json": {}})
    case.syft({"steps": [{"lines": ["[0001]  INFO task completed task=dpkg-db-cataloger elapsed=1.5s"]},
                         {"sbom": "sboms/syft0.101.1_alpine3.12.syft.json"}]})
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
        print("  scan report:")
        print(textwrap.indent(res.read(f"/var/log/orvane-scanner-1.5.3/{reports[0]}").rstrip(), "    "))


def agent():
    heading("orvane-agent")
    if not program("orvane-agent"):
        print("  (not built yet)")
        return
    case = Case(name="demo-agent").kernel_version("6.1.0-18-amd64")
    case.cloud_route("/api/vm/heartbeat", {"status": 200, "json": {"threat_detection": {
        "enabled": True, "rules": ["Terminal shell in container", "Read sensitive file untrusted"]}}})
    case.cloud_route("/infra/v1/vm/threats", {"status": 200})
    case.falco({"runs": [{}, {"alerts": [{"file": a, "add_tags": ["orvane:threat-detection"]} for a in ALERTS],
                              "delay": 0.1}]})
    res = case.run_agent(steps=[
        {"wait_request": {"route": "/infra/v1/vm/threats"}, "timeout": 30},
        {"signal": "TERM"}, {"wait_exit": 40}], timeout=90)
    show("exit status", res.exit_code if res.signal is None else res.signal)
    print("  standard error:")
    print(textwrap.indent(res.stderr.rstrip() or "(none)", "    "))
    for name in sorted(res.files("/etc/orvane/threat-detection/config.d")):
        print(f"  /etc/orvane/threat-detection/config.d/{name}:")
        print(textwrap.indent(res.read(f"/etc/orvane/threat-detection/config.d/{name}").rstrip(), "    "))
    print("  requests the stand-in cloud recorded:")
    show_requests(res)


SECTIONS = [namespace, standins, scanner, agent]


def main():
    problem = namespace_problem()
    if problem:
        print(f"The demo needs root and Linux namespaces: {problem}")
        return 1
    for section in SECTIONS:
        try:
            section()
        except unittest.SkipTest as e:
            print(f"  (skipped: {e})")
    print("\nEach run's files are under build/e2e/cases/demo-*/ (fs/ holds what the program wrote).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
