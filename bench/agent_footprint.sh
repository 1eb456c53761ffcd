#!/usr/bin/env bash
# orvane-agent's resident memory, CPU time, threads and descriptors: five minutes idle (stand-in Falco
# idle, stand-in cloud answering heartbeats), then 1,000 alerts per second for a minute. Runs the built
# agent in the e2e harness's namespace; needs root. --quick: 30 s idle and 10 s of load.
#   bench/agent_footprint.sh [--quick] [--rate N] [--json FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/agent_footprint.py "$@"
