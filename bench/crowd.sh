#!/usr/bin/env bash
# GET /alive while the control API holds what would each take a thread elsewhere: 1000 idle keep-alive
# connections, 1000 senders of one byte a second, and 200 requests waiting for Redis's lock while a held
# status check runs (Redis runs, a server of ours, and its client waits until the probe's limit). Baseline:
# the same wrk load on the same program without the crowd. Goals: /alive p99 under 10 ms beside the crowd (a
# wrk error fails it), no crowd connection refused or reset, the whole crowd in place, and the waiting
# requests waiting (at most one answered per probe limit).
#
# Environment: BUILD_DIR, TOP, DURATION (wrk seconds, default 10), IDLE, SLOW, WAITING (default 1000/1000/200).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
trap bench_cleanup EXIT

DURATION=${DURATION:-10}
IDLE=${IDLE:-1000}
SLOW=${SLOW:-1000}
WAITING=${WAITING:-200}
WRK=(wrk_measure wrk -t2 -c20 -d"${DURATION}s" --latency)
CROWD=$TOP/bench/crowd.py
# Each connection is a descriptor, here and in the program (which raises its own soft limit).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

BENCH_CLEANUPS+=(stop_stack)
start_repository
export ORVIK_REPOSITORY_URL=$REPO_URL
prepare_bus_root
start_bus

quiet=$("${WRK[@]}" "http://127.0.0.1:$BUS_PORT/alive")

hold_redis_checks
bench_tempdir

crowd_seconds=$((DURATION + 5))
python3 "$CROWD" load --port "$BUS_PORT" --idle "$IDLE" --slow "$SLOW" --waiting "$WAITING" \
  --waiting-body '{"name":"redis"}' --seconds "$crowd_seconds" >"$TEMP_DIR/crowd.out" 2>&1 &
crowd_pid=$!
BENCH_PIDS+=("$crowd_pid")
# A server that holds a thread per connection never lets the whole crowd in: after 30 s it is measured as it
# stands.
for _ in $(seq 1 700); do grep -qE '^(ready|partly)' "$TEMP_DIR/crowd.out" && break; sleep 0.05; done
wait_redis_held
in_place=$(grep -E '^(ready|partly)' "$TEMP_DIR/crowd.out" || echo "not known")
# The slow senders' heads are cut off after 10 s and start again: measure once they are all in that cycle.
sleep 2
loaded=$("${WRK[@]}" "http://127.0.0.1:$BUS_PORT/alive")
wait "$crowd_pid" || true
counts=$(tail -1 "$TEMP_DIR/crowd.out")
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$BUS_PID/status" 2>/dev/null || echo '?')
crowd_total=$((IDLE + SLOW + WAITING))
# How much of the crowd got in: all of it once "ready", the count of "partly ready N of M", else failed.
case $in_place in
  ready) crowd_in=$crowd_total ;;
  "partly ready "*) crowd_in=$(awk '{ print $3 }' <<<"$in_place") ;;
  *) crowd_in=failed ;;
esac
refused=$(awk '$1 == "refused" { print $2 }' <<<"$counts")
waited=$(crowd_count waiting_still <<<"$counts")
# Every waiting request, less one answered per probe limit while the crowd lasted.
must_wait=$((WAITING - crowd_seconds / 10 - 1))
for report in quiet loaded; do
  why=$(wrk_failure <<<"${!report}")
  [ -z "$why" ] || echo "crowd: wrk on /alive ($report): $why" >&2
done

echo "crowd: $IDLE idle keep-alive connections, $SLOW one-byte-a-second senders, $WAITING requests waiting for Redis's lock; in place: $in_place; still waiting at the end: $waited"
printf 'crowd: /alive alone                %10s req/s  p99 %s ms\n' "$(whole "$(wrk_figure rps <<<"$quiet")")" \
  "$(wrk_figure p99 <<<"$quiet")"
printf 'crowd: /alive beside the crowd     %10s req/s  p99 %s ms\n' "$(whole "$(wrk_figure rps <<<"$loaded")")" \
  "$(wrk_figure p99 <<<"$loaded")"
echo "crowd: ratio of the p99s $(ratio "$(wrk_figure p99 <<<"$loaded")" "$(wrk_figure p99 <<<"$quiet")");" \
  "crowd counts: $counts; orvik_bus threads: $threads"
bench_goal "crowd: /alive p99 beside the crowd" "$(wrk_figure p99 <<<"$loaded")" "<" 10 ms
bench_goal "crowd: crowd connections refused or reset while connecting" "${refused:-failed}" "<=" 0
bench_goal "crowd: crowd connections in place" "$crowd_in" ">=" "$crowd_total"
bench_goal "crowd: waiting requests that waited the whole time" "$waited" ">=" "$must_wait"
