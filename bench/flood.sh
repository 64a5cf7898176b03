#!/usr/bin/env bash
# GET /alive while a component's queue is full and a flood of clients asks for that component again and again:
# Redis runs (a server of ours) and its status check is held (its redis-cli waits until the probe's limit),
# 600 status requests wait for it (the queue takes 512, the rest are refused), and 2000 clients each send a
# status request, read the 503, close and start again. Baseline: the same wrk load on the same program
# without the flood. Goals: /alive p99 under 10 ms beside the flood (a wrk error fails it), the flood refused
# with 503 and nothing else, and the queue's requests waiting (at most one answered per probe limit).
#
# Environment: BUILD_DIR, TOP, DURATION (wrk seconds, default 10), FLOOD (default 2000, from FLOOD_PROCESSES
# processes, default 1), WAITING (default 600).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
trap bench_cleanup EXIT

DURATION=${DURATION:-10}
FLOOD=${FLOOD:-2000}
FLOOD_PROCESSES=${FLOOD_PROCESSES:-1}
WAITING=${WAITING:-600}
WRK=(wrk_measure wrk -t2 -c20 -d"${DURATION}s" --latency)
CROWD=$TOP/bench/crowd.py
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# CPU seconds the program has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"
}

BENCH_CLEANUPS+=(stop_stack)
start_repository
export ORVIK_REPOSITORY_URL=$REPO_URL
prepare_bus_root
start_bus

quiet=$("${WRK[@]}" "http://127.0.0.1:$BUS_PORT/alive")

hold_redis_checks
bench_tempdir
flood_seconds=$((DURATION + 5))
# The waiting requests first, so that they hold the queue; then the flood, from a few processes so that the
# clients can be spread when one is the bottleneck.
python3 "$CROWD" load --port "$BUS_PORT" --waiting "$WAITING" --waiting-body '{"name":"redis"}' \
  --seconds "$((flood_seconds + 2))" >"$TEMP_DIR/waiting.out" 2>&1 &
waiting_pid=$!
BENCH_PIDS+=("$waiting_pid")
for _ in $(seq 1 700); do grep -qE '^(ready|partly)' "$TEMP_DIR/waiting.out" && break; sleep 0.05; done
wait_redis_held
flood_pids=()
for k in $(seq 1 "$FLOOD_PROCESSES"); do
  python3 "$CROWD" load --port "$BUS_PORT" --flood $((FLOOD / FLOOD_PROCESSES)) --flood-body '{"name":"redis"}' \
    --seconds "$flood_seconds" >"$TEMP_DIR/flood.$k.out" 2>&1 &
  flood_pids+=("$!")
  BENCH_PIDS+=("$!")
done
for _ in $(seq 1 700); do
  [ "$(cat "$TEMP_DIR"/flood.*.out | grep -cE '^(ready|partly)')" -ge "$FLOOD_PROCESSES" ] && break
  sleep 0.05
done
in_place=$(cat "$TEMP_DIR/waiting.out" "$TEMP_DIR"/flood.*.out | grep -E '^(ready|partly)' | sort | uniq -c | xargs)
sleep 1
cpu0=$(cpu_seconds "$BUS_PID")
t0=$(now_ns)
loaded=$("${WRK[@]}" "http://127.0.0.1:$BUS_PORT/alive")
t1=$(now_ns)
cpu1=$(cpu_seconds "$BUS_PID")
for p in "${flood_pids[@]}" "$waiting_pid"; do wait "$p" || true; done
# The flood's answers with a status (503), or with any other (other), over all its processes.
flood_answers() {
  cat "$TEMP_DIR"/flood.*.out | awk -v want="$1" '{
    for (i = 1; i < NF; ++i)
      if ($i ~ /^flood_/ && (want == "other" ? $i != "flood_503" : $i == "flood_" want)) n += $(i + 1)
  } END { print n + 0 }'
}
refused_503=$(flood_answers 503)
other=$(flood_answers other)
waited=$(tail -1 "$TEMP_DIR/waiting.out" | crowd_count waiting_still)
# The queue's requests, less one answered per probe limit while the load lasted.
queued=$((WAITING < 512 ? WAITING : 512))
must_wait=$((queued - (flood_seconds + 2) / 10 - 1))
counts="flood answers 503: $refused_503, other: $other; waiting requests still waiting at the end: $waited of $WAITING"
for report in quiet loaded; do
  why=$(wrk_failure <<<"${!report}")
  [ -z "$why" ] || echo "flood: wrk on /alive ($report): $why" >&2
done

echo "flood: $WAITING status requests for a held Redis check, $FLOOD clients asking again after each answer;" \
  "in place: $in_place"
printf 'flood: /alive alone                %10s req/s  p99 %s ms\n' "$(whole "$(wrk_figure rps <<<"$quiet")")" \
  "$(wrk_figure p99 <<<"$quiet")"
printf 'flood: /alive beside the flood     %10s req/s  p99 %s ms\n' "$(whole "$(wrk_figure rps <<<"$loaded")")" \
  "$(wrk_figure p99 <<<"$loaded")"
echo "flood: ratio of the p99s $(ratio "$(wrk_figure p99 <<<"$loaded")" "$(wrk_figure p99 <<<"$quiet")");" \
  "orvik_bus CPU $(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { printf "%.2f", b - a }') s in $(elapsed "$t0" "$t1") s;" \
  "flood counts: $counts"
bench_goal "flood: /alive p99 beside the flood" "$(wrk_figure p99 <<<"$loaded")" "<" 10 ms
bench_goal "flood: flood requests refused with 503" "${refused_503:-failed}" ">" 0
bench_goal "flood: flood requests answered otherwise" "$other" "<=" 0
bench_goal "flood: queued status requests that waited the whole time" "$waited" ">=" "$must_wait"
