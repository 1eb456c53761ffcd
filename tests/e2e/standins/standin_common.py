"""Shared helpers of the stand-ins (syft, falco, the cloud, the recording wrappers).

Inside a test namespace the harness links /run/orv-e2e to the case directory. A stand-in reads its
scenario from /run/orv-e2e/scenario/<name>.json and appends one JSON object per line to
/run/orv-e2e/records/<name>.jsonl. Outside a namespace (a stand-in run by hand) ORV_E2E_CASE_DIR may
name the case directory instead.
"""

import fcntl
import json
import os
import time

CASE_DIR = os.environ.get("ORV_E2E_CASE_DIR") or "/run/orv-e2e"


def case_path(*parts):
    return os.path.join(CASE_DIR, *parts)


def load_scenario(name):
    """The scenario of stand-in `name`, or {} when the case gave none."""
    try:
        with open(case_path("scenario", name + ".json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def record(name, entry):
    """Appends one record line; records of several processes never interleave."""
    entry = dict(entry)
    entry.setdefault("time", time.time())
    entry.setdefault("pid", os.getpid())
    line = (json.dumps(entry, sort_keys=True) + "\n").encode()
    os.makedirs(case_path("records"), exist_ok=True)
    fd = os.open(case_path("records", name + ".jsonl"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, line)
    finally:
        os.close(fd)


def load_records(name):
    """The records stand-in `name` appended so far in this case."""
    try:
        with open(case_path("records", name + ".jsonl"), encoding="utf-8") as f:
            # A writer appends each record as one line; one still being written has no line end yet.
            return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]
    except FileNotFoundError:
        return []


def next_run_index(name):
    """0 for the first start of stand-in `name` in this case, 1 for the second, and so on."""
    os.makedirs(case_path("records"), exist_ok=True)
    fd = os.open(case_path("records", name + ".count"), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        raw = os.read(fd, 64)
        n = int(raw) if raw.strip() else 0
        os.lseek(fd, 0, os.SEEK_SET)
        os.ftruncate(fd, 0)
        os.write(fd, str(n + 1).encode())
        return n
    finally:
        os.close(fd)


def pick_run(scenario, index):
    """A scenario may hold "runs": a list with one entry per start; the last entry repeats."""
    runs = scenario.get("runs")
    if not runs:
        return scenario
    return runs[min(index, len(runs) - 1)]


def raw_environ():
    """The process environment as the exact list of entries, order and duplicates kept."""
    try:
        with open("/proc/self/environ", "rb") as f:
            data = f.read()
        return [e.decode("utf-8", "replace") for e in data.split(b"\0") if e]
    except OSError:
        return [f"{k}={v}" for k, v in os.environ.items()]


def data_path(rel):
    """A path under the project's test data directory (tests/data)."""
    if os.path.isabs(rel):
        return rel
    with open(case_path("data_dir"), encoding="utf-8") as f:
        return os.path.join(f.read().strip(), rel)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]
