#!/usr/bin/env bash
# GET /alive throughput of orvik_bus under wrk against a private nginx answering "return 200" in the same run,
# with as many server threads on each side: one (both on CPU 0, wrk on the other CPUs) and one per CPU. The
# two sides take turns, ROUNDS times, and the median of each is compared, so that other load on the machine
# falls on both alike. Then the p99 latency of /alive while another client posts /status "all" in a loop.
#
# Environment: BUILD_DIR, TOP, DURATION (wrk seconds per round, default 5), ROUNDS (default 3),
# CONNECTIONS (default 50), THREADS (default 4).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
trap bench_cleanup EXIT

DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-50}
THREADS=${THREADS:-4}
CPUS=$(nproc)
OTHER_CPUS=1-$((CPUS - 1))

wrk_run() {  # url seconds [cpus for wrk]
  local pin=()
  [ -z "${3:-}" ] || pin=(taskset -c "$3")
  "${pin[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$2s" --latency "$1"
}
# Rounds of both sides in turn; prints "<median req/s> <its p99 ms> <errors>" for each side on two lines.
compare() {  # url-a url-b [cpus for wrk]
  local a=() b=() out k
  wrk_run "$1" 1 "${3:-}" >/dev/null
  wrk_run "$2" 1 "${3:-}" >/dev/null
  for k in $(seq 1 "$ROUNDS"); do
    out=$(wrk_run "$1" "$DURATION" "${3:-}")
    a+=("$(wrk_rps <<<"$out") $(wrk_p99_ms <<<"$out") $(grep -cE 'Non-2xx|Socket errors' <<<"$out" || true)")
    out=$(wrk_run "$2" "$DURATION" "${3:-}")
    b+=("$(wrk_rps <<<"$out") $(wrk_p99_ms <<<"$out") $(grep -cE 'Non-2xx|Socket errors' <<<"$out" || true)")
  done
  printf '%s\n' "${a[@]}" | sort -g | awk -v n="$ROUNDS" 'NR == int((n + 1) / 2)'
  printf '%s\n' "${b[@]}" | sort -g | awk -v n="$ROUNDS" 'NR == int((n + 1) / 2)'
}
report() {  # label "rps p99 errors"
  set -- "$1" $2
  printf 'alive: %-42s %10.0f req/s  p99 %s ms%s\n' "$1" "$2" "$3" "$([ "$4" = 0 ] || echo "  (wrk reported errors)")"
}

echo "alive: wrk -t$THREADS -c$CONNECTIONS, $ROUNDS rounds of ${DURATION}s per side in turn, medians, loopback"

# One thread each, on CPU 0.
prepare_bus_root
BUS_CPUS=0 start_bus
bus1_port=$BUS_PORT
start_baseline_nginx 1 0
mapfile -t one < <(compare "http://127.0.0.1:$bus1_port/alive" "http://127.0.0.1:$NGINX_PORT/" "$OTHER_CPUS")
kill "$BUS_PID"
wait "$BUS_PID" 2>/dev/null || true

# One per CPU.
prepare_bus_root
start_bus
start_baseline_nginx auto
mapfile -t all < <(compare "http://127.0.0.1:$BUS_PORT/alive" "http://127.0.0.1:$NGINX_PORT/")

report "orvik_bus GET /alive, 1 worker on CPU 0" "${one[0]}"
report "nginx return 200, 1 worker on CPU 0" "${one[1]}"
report "orvik_bus GET /alive, $CPUS workers" "${all[0]}"
report "nginx return 200, $CPUS workers" "${all[1]}"
r1=$(ratio "${one[0]%% *}" "${one[1]%% *}")
rn=$(ratio "${all[0]%% *}" "${all[1]%% *}")
echo "alive: ratio to nginx with as many threads: 1 thread $r1, $CPUS threads $rn (goal >= 1.0)"

# /alive while /status "all" is posted back to back (the program with one worker per CPU).
status_loop() {
  while :; do
    curl -sS -o /dev/null -H 'Content-Type: application/json' -d '{"name":"all"}' \
      "http://127.0.0.1:$BUS_PORT/status" || true
  done
}
status_loop &
loop_pid=$!
BENCH_PIDS+=("$loop_pid")
loaded_out=$(wrk_run "http://127.0.0.1:$BUS_PORT/alive" 10)
kill "$loop_pid" 2>/dev/null || true
wait "$loop_pid" 2>/dev/null || true
printf 'alive: with /status "all" in a loop   %10.0f req/s  p99 %s ms (goal < 10 ms)\n' \
  "$(wrk_rps <<<"$loaded_out")" "$(wrk_p99_ms <<<"$loaded_out")"
