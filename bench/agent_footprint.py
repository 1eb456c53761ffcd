"""orvane-agent's footprint: idle for five minutes, then 1,000 alerts per second for a minute.

Runs the built agent in the e2e harness's namespace (loopback only, stand-in Falco idle, stand-in cloud
answering heartbeats and uploads) under agent_footprint_probe.py, which samples /proc. Prints the
figures and checks them against the targets; exit status 1 when a target is missed.

  python3 bench/agent_footprint.py [--quick] [--json FILE]
"""

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from orvtest import DATA_DIR, INSTALL_DIR, Case, namespace_problem, program  # noqa: E402

TARGET_IDLE_RSS_KB = 12 * 1024
TARGET_IDLE_CPU_PCT = 0.1
TARGET_LOAD_RSS_KB = 40 * 1024
ALERT = os.path.join(DATA_DIR, "falco-alerts", "plugins-collector-readme_01.json")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true", help="30 s idle (checkpoint at 10 s) and 10 s of load")
    p.add_argument("--rate", type=float, default=1000.0, help="alerts per second during the load phase")
    p.add_argument("--json", help="also write the raw figures to this file")
    p.add_argument("--agent-env", action="append", default=[], metavar="K=V",
                   help="extra environment for the agent (for experiments)")
    p.add_argument("--smaps", help="also copy the agent's /proc/PID/smaps at the end of the idle phase to this file")
    p.add_argument("--agent", help="run this agent binary instead of build/bin/orvane-agent (for experiments)")
    args = p.parse_args()
    idle, checkpoint, load = (30, 10, 10) if args.quick else (300, 60, 60)

    if namespace_problem():
        print(f"needs root and Linux namespaces: {namespace_problem()}")
        return 2
    agent = os.path.abspath(args.agent) if args.agent else program("orvane-agent")
    if not agent:
        print("build/bin/orvane-agent is not built")
        return 2

    name = "bench-agent-footprint" + ("-" + os.path.basename(args.agent) if args.agent else "")
    case = Case(name=name).kernel_version("6.1.0-18-amd64")
    case.install_files(token="ORV_CI_US_bench-token")
    case.cloud_route("/api/vm/heartbeat", {"status": 200, "json": {"threat_detection": {"enabled": True}}})
    case.cloud_route("/infra/v1/vm/threats", {"status": 200, "json": {}})
    if args.smaps:
        case.env(FOOTPRINT_SMAPS=os.path.abspath(args.smaps))
    install_agent = f"{INSTALL_DIR}/orvane-agent"
    os.symlink(agent, case.host_path(install_agent))
    res = case.run([sys.executable, os.path.join(HERE, "agent_footprint_probe.py"), install_agent, ALERT,
                    idle, checkpoint, load, args.rate, *args.agent_env], timeout=idle + load + 120)
    try:
        out = json.loads(res.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        print("the probe printed no figures\n" + res.describe())
        return 1
    if "error" in out:
        print(out["error"] + "\n" + res.describe())
        return 1

    s = out["samples"]
    idle_cpu_pct = 100 * (s["idle_end"]["cpu_s"] - s["start"]["cpu_s"]) / (s["idle_end"]["t"] - s["start"]["t"])
    steady_cpu_pct = 100 * (s["idle_end"]["cpu_s"] - s["checkpoint"]["cpu_s"]) / (s["idle_end"]["t"] - s["checkpoint"]["t"])
    load_cpu_s = s["load_end"]["cpu_s"] - s["idle_end"]["cpu_s"]
    load_secs = out["load"]["seconds"]
    events = sum(len(json.loads(r["body"])["events"]) for r in res.requests("/infra/v1/vm/threats"))
    beats = len(res.requests("/api/vm/heartbeat"))
    figures = {
        "idle_seconds": idle, "checkpoint_seconds": checkpoint, "load_seconds": load,
        "start_rss_kb": s["start"]["rss_kb"],
        "checkpoint": {k: s["checkpoint"][k] for k in ("rss_kb", "threads", "fds")},
        "idle_end": {k: s["idle_end"][k] for k in ("rss_kb", "pss_kb", "rss_anon_kb", "rss_file_kb", "hwm_kb", "threads", "fds")},
        "idle_rss_by_mapping_kb": out.get("idle_mappings"),
        "idle_cpu_s_by_thread": out.get("idle_threads"),
        "idle_cpu_s": round(s["idle_end"]["cpu_s"] - s["start"]["cpu_s"], 2),
        "idle_cpu_pct": round(idle_cpu_pct, 3),
        "steady_cpu_pct": round(steady_cpu_pct, 3),
        "heartbeats": beats,
        "load": out["load"],
        "load_rate_per_s": round(out["load"]["posted"] / load_secs, 1),
        "load_peak_rss_kb": out["load_peak"]["rss_kb"],
        "load_end": {k: s["load_end"][k] for k in ("rss_kb", "pss_kb", "rss_anon_kb", "rss_file_kb", "hwm_kb", "threads", "fds")},
        "load_cpu_s": round(load_cpu_s, 2),
        "load_cpu_pct": round(100 * load_cpu_s / load_secs, 1),
        "events_delivered": events,
        "batches": len(res.requests("/infra/v1/vm/threats")),
        "settled": {k: s["settled"][k] for k in ("rss_kb", "threads", "fds")},
        "shutdown_s": out["shutdown_s"], "exit_code": out["exit_code"],
    }
    checks = [
        (f"idle RSS after {idle}s under 12 MB", s["idle_end"]["rss_kb"] < TARGET_IDLE_RSS_KB),
        (f"idle CPU over {idle}s under {TARGET_IDLE_CPU_PCT}% of one core", idle_cpu_pct < TARGET_IDLE_CPU_PCT),
        (f"no RSS growth between {checkpoint}s and {idle}s (within 64 kB)",
         s["idle_end"]["rss_kb"] - s["checkpoint"]["rss_kb"] <= 64),
        (f"no descriptor growth between {checkpoint}s and {idle}s", s["idle_end"]["fds"] <= s["checkpoint"]["fds"]),
        ("RSS under load under 40 MB", out["load_peak"]["rss_kb"] < TARGET_LOAD_RSS_KB),
        ("every alert accepted", out["load"]["statuses"] == {"202": out["load"]["posted"]}),
        ("every accepted alert delivered", events == out["load"]["posted"]),
        ("clean shutdown", out["exit_code"] == 0),
    ]
    print(json.dumps(figures, indent=2))
    for text, ok in checks:
        print(f"{'ok  ' if ok else 'MISS'} {text}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"figures": figures, "checks": dict(checks)}, f, indent=2)
    return 0 if all(ok for _, ok in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
