#!/usr/bin/env bash
# Event-forwarding benchmarks, all on loopback:
#  1. wrk posting a real 1.4 KB Falco alert to the proxy (route to a sender that accepts at once) and, in
#     the same run, to an nginx instance of our own answering 202; at 1 and at 64 connections.
#  2. 200,000 alerts end to end: proxy -> batch client -> stand-in cloud with gzip, counted exactly once.
#  3. The agent's peak RSS while a slow cloud keeps the batch client's queue full.
#  4. 1,000 new connections a second, one alert each, to the proxy and to nginx.
# Usage: bench/run_event_bench.sh [BUILD_DIR] [SECONDS_PER_WRK_RUN]
#   BUILD_DIR is a build configured with -DORV_BUILD_BENCH=ON (default: build-bench).
set -euo pipefail
# In a network namespace of its own with only loopback up: nothing it sends can leave the machine.
if [ -z "${ORV_BENCH_NETNS:-}" ]; then
  exec unshare -n -- env ORV_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/bench_deps.sh"
bench_need nginx-light wrk
build=${1:-build-bench}
dur=${2:-10}
bin=$build/bin/event_bench
alert=$here/testdata/falco-alert-gcpaudit-routed.json
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

pick_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 200); do
    (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 never opened" >&2
  return 1
}
# Converts wrk's "1.23ms" / "850.00us" / "1.01s" to microseconds.
to_us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else print n * 1000000 }'; }

# --- nginx answering 202 ---
nport=$(pick_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nport;
    location / { return 202; }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx/stderr" &
pids+=($!)

# --- the proxy; its one log line per alert goes to a file, as the agent's would to the journal ---
pport=$(pick_port)
"$bin" serve "$pport" >"$work/serve.out" 2>"$work/serve.log" &
spid=$!
pids+=($spid)
wait_port "$nport"
wait_port "$pport"

cat >"$work/post.lua" <<EOF
local f = io.open("$alert", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
EOF

run_wrk() {  # threads conns port -> "rps p99_us"
  local out
  out=$(wrk -t"$1" -c"$2" -d"${dur}s" --latency -s "$work/post.lua" "http://127.0.0.1:$3/detection")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  echo "$rps $(to_us "$p99")"
}

# Like with like: nginx runs one worker per processor ("auto"), the proxy at most one poller per processor
# (two to eight).
nginx_workers=$(pgrep -P "${pids[0]}" | wc -l)
echo "== machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg); nginx workers: $nginx_workers"
echo "== proxy vs nginx (wrk, ${dur}s per run, alert $(wc -c <"$alert") bytes)"
printf '%-6s %12s %12s %10s %12s %12s %10s\n' conns nginx_rps proxy_rps rps_ratio nginx_p99us proxy_p99us p99_ratio
for conns in 1 64; do
  threads=$((conns == 1 ? 1 : 4))
  read -r nrps np99 < <(run_wrk "$threads" "$conns" "$nport")
  read -r prps pp99 < <(run_wrk "$threads" "$conns" "$pport")
  awk -v c="$conns" -v nr="$nrps" -v pr="$prps" -v np="$np99" -v pp="$pp99" 'BEGIN {
    printf "%-6s %12.0f %12.0f %10.2f %12.0f %12.0f %10.2f\n", c, nr, pr, pr / nr, np, pp, pp / np }'
done
# New connections: each alert on a connection of its own, 1,000 a second for 10 s; the proxy accepts,
# checks the peer's owner (one socket-diagnostics query) and closes each one.
echo "== new connections (1,000 a second, ${dur}s, one alert each)"
printf '%-10s %10s %10s %10s %14s\n' server answered p50_us p99_us cpu_us_per_conn
read -r nok np50 np99 ncpu < <(python3 "$here/new_connections.py" "$nport" "$alert" 1000 "$dur" $(pgrep -P "${pids[0]}") "${pids[0]}")
read -r pok pp50 pp99 pcpu < <(python3 "$here/new_connections.py" "$pport" "$alert" 1000 "$dur" "$spid")
printf '%-10s %10s %10s %10s %14s\n' nginx "$nok" "$np50" "$np99" "$ncpu" proxy "$pok" "$pp50" "$pp99" "$pcpu"
echo "proxy threads after the runs: $(ls "/proc/$spid/task" | wc -l)"
kill -TERM "$spid"
wait "$spid" || true
cat "$work/serve.out"

# --- end to end: proxy -> batch client -> stand-in cloud ---
e2e() {  # alerts conns cloud_delay_ms label
  local cport aport cpid apid start end
  cport=$(pick_port)
  aport=$(pick_port)
  "$bin" cloud "$cport" "$3" >"$work/cloud.out" 2>/dev/null &
  cpid=$!
  pids+=($cpid)
  wait_port "$cport"
  "$bin" agent "$aport" "http://127.0.0.1:$cport/infra/v1/vm/threats" >"$work/agent.out" 2>"$work/agent.log" &
  apid=$!
  pids+=($apid)
  wait_port "$aport"
  start=$(date +%s.%N)
  "$bin" post "$aport" "$alert" "$1" "$2" >"$work/post.out"
  # Stopping the agent closes the batch client, which delivers what it accepted before the agent exits.
  kill -TERM "$apid"
  wait "$apid" || true
  end=$(date +%s.%N)
  kill -TERM "$cpid"
  wait "$cpid" || true
  echo "== $4"
  cat "$work/post.out" "$work/agent.out" "$work/cloud.out"
  local accepted unique dups
  accepted=$(sed -n 's/.*accepted=\([0-9]*\).*/\1/p' "$work/post.out")
  unique=$(sed -n 's/.* unique=\([0-9]*\).*/\1/p' "$work/cloud.out")
  dups=$(sed -n 's/.* duplicates=\([0-9]*\).*/\1/p' "$work/cloud.out")
  awk -v a="$accepted" -v u="$unique" -v d="$dups" -v s="$start" -v e="$end" 'BEGIN {
    printf "exactly_once=%s end_to_end_events_per_s=%.0f\n", (a == u && d == 0) ? "yes" : "NO", a / (e - s) }'
  grep -c "batchclient: dropping" "$work/agent.log" | sed 's/^/dropping_lines=/' || true
}
e2e 200000 8 0 "200,000 alerts, 8 keep-alive connections, cloud answering at once"
e2e 30000 64 25 "30,000 alerts, 64 connections, cloud taking 25 ms per batch (queue full, callers held)"
echo "== load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
