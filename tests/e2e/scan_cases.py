"""Shared set-up of the scan attempt cases (test_scan_*.py): a cloud that answers, Syft scenarios."""

import re

from orvtest import LOG_DIR, Case

CONFIG_ROUTE = "/api/integrations/vm_scan/getConfig"
UPLOAD_ROUTE = "/api/integrations/vm_scan/uploadScanResult"
REPORTS = LOG_DIR + "/reports"
SBOM_FIXTURE = "sboms/syft0.101.1_alpine3.12.syft.json"
GOOD_RUN = {"steps": [{"print": "[0001]  INFO task completed task=apk-db-cataloger elapsed=1.2s"},
                      {"sbom": SBOM_FIXTURE}]}


def scan_case(test, syft, cloud_settings=None, name=None):
    """A case whose cloud gives these scan settings and accepts the upload, with this Syft scenario."""
    case = Case(test, name)
    case.cloud_route(CONFIG_ROUTE, {"status": 200, "json": cloud_settings or {}})
    case.cloud_route(UPLOAD_ROUTE, {"status": 200, "json": {}})
    case.syft(syft)
    return case


def attempts(res):
    return res.report()["attempts"]


def env_value(env, name):
    """The value the last entry of NAME has in a raw environment list (what a program reads)."""
    value = None
    for entry in env:
        if entry.startswith(name + "="):
            value = entry[len(name) + 1:]
    return value


def message_blocks(res, start):
    """Log messages that begin with `start`, with their continuation lines (lines without a date)."""
    blocks, current = [], None
    stamp = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
    for line in res.log_text().splitlines():
        if stamp.match(line):
            if current is not None:
                blocks.append("\n".join(current))
                current = None
            msg = stamp.sub("", line)
            if msg.startswith(start):
                current = [msg]
        elif current is not None:
            current.append(line)
    if current is not None:
        blocks.append("\n".join(current))
    return blocks
