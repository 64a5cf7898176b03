#!/usr/bin/env bash
# GET /alive throughput of orvik_bus under wrk against a private nginx answering "return 200" in the same run,
# then the p99 latency of /alive while another client posts /status "all" in a loop.
#
# Environment: BUILD_DIR, TOP, DURATION (wrk seconds, default 10), CONNECTIONS (default 50), THREADS (default 4).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
trap bench_cleanup EXIT

DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-50}
THREADS=${THREADS:-4}
WRK=(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency)

prepare_bus_root
start_bus

# A short warm-up of each side so that neither pays for its first connections in the measured run.
start_baseline_nginx 1
nginx1_port=$NGINX_PORT
start_baseline_nginx auto
nginxn_port=$NGINX_PORT
for url in "http://127.0.0.1:$BUS_PORT/alive" "http://127.0.0.1:$nginx1_port/" "http://127.0.0.1:$nginxn_port/"; do
  wrk -t2 -c10 -d1s "$url" >/dev/null
done

bus_out=$("${WRK[@]}" "http://127.0.0.1:$BUS_PORT/alive")
nginx1_out=$("${WRK[@]}" "http://127.0.0.1:$nginx1_port/")
nginxn_out=$("${WRK[@]}" "http://127.0.0.1:$nginxn_port/")
bus_rps=$(wrk_rps <<<"$bus_out")
nginx1_rps=$(wrk_rps <<<"$nginx1_out")
nginxn_rps=$(wrk_rps <<<"$nginxn_out")
bus_errors=$(grep -E 'Non-2xx|Socket errors' <<<"$bus_out" || true)

echo "alive: wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, loopback"
printf 'alive: orvik_bus GET /alive          %10.0f req/s  p99 %s ms\n' "$bus_rps" "$(wrk_p99_ms <<<"$bus_out")"
printf 'alive: nginx return 200 (1 worker)    %10.0f req/s  p99 %s ms\n' "$nginx1_rps" "$(wrk_p99_ms <<<"$nginx1_out")"
printf 'alive: nginx return 200 (%s workers)  %10.0f req/s  p99 %s ms\n' "$(nproc)" "$nginxn_rps" \
  "$(wrk_p99_ms <<<"$nginxn_out")"
[ -n "$bus_errors" ] && echo "alive: orvik_bus errors: $bus_errors"
r1=$(ratio "$bus_rps" "$nginx1_rps")
rn=$(ratio "$bus_rps" "$nginxn_rps")
echo "alive: ratio vs nginx 1 worker $r1, vs nginx $(nproc) workers $rn (goal >= 0.3)"

# /alive while /status "all" is posted back to back.
status_loop() {
  while :; do
    curl -sS -o /dev/null -H 'Content-Type: application/json' -d '{"name":"all"}' \
      "http://127.0.0.1:$BUS_PORT/status" || true
  done
}
status_loop &
loop_pid=$!
BENCH_PIDS+=("$loop_pid")
loaded_out=$("${WRK[@]}" "http://127.0.0.1:$BUS_PORT/alive")
kill "$loop_pid" 2>/dev/null || true
wait "$loop_pid" 2>/dev/null || true
loaded_p99=$(wrk_p99_ms <<<"$loaded_out")
printf 'alive: with /status "all" in a loop   %10.0f req/s  p99 %s ms (goal < 10 ms)\n' \
  "$(wrk_rps <<<"$loaded_out")" "$loaded_p99"

