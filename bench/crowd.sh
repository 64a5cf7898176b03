#!/usr/bin/env bash
# GET /alive while the control API holds what would each take a thread elsewhere: 1000 idle keep-alive
# connections, 1000 senders of one byte a second, and 200 requests waiting for PostgreSQL's lock while a held
# status check runs (its login waits at a port that never answers). Baseline: the same wrk load on the same
# program without the crowd. Goals: /alive p99 under 10 ms beside the crowd (a wrk error fails it), no crowd
# connection refused or reset, and the whole crowd in place.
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

# PostgreSQL's login goes to a port that accepts and never answers.
bench_tempdir
python3 "$CROWD" silent >"$TEMP_DIR/silent.port" &
BENCH_PIDS+=("$!")
for _ in $(seq 1 100); do [ -s "$TEMP_DIR/silent.port" ] && break; sleep 0.05; done
SILENT_PORT=$(cat "$TEMP_DIR/silent.port")

prepare_bus_root
sed -i "0,/^dbport = $PG_PORT/s//dbport = $SILENT_PORT/" "$BUS_ROOT/conf/public.toml"
start_bus

quiet=$("${WRK[@]}" "http://127.0.0.1:$BUS_PORT/alive")

# PostgreSQL's programs present and a cluster configured: every status check now logs in and waits.
mkdir -p "$BUS_ROOT/assets/postgresql/bin" "$BUS_ROOT/runtime/postgresql/db"
for p in initdb psql; do printf '#!/bin/sh\nexit 0\n' >"$BUS_ROOT/assets/postgresql/bin/$p"; done
chmod 0755 "$BUS_ROOT/assets/postgresql/bin/"*
echo >"$BUS_ROOT/runtime/postgresql/db/postgresql.conf"

crowd_seconds=$((DURATION + 5))
python3 "$CROWD" load --port "$BUS_PORT" --idle "$IDLE" --slow "$SLOW" --waiting "$WAITING" \
  --waiting-body '{"name":"postgres"}' --seconds "$crowd_seconds" >"$TEMP_DIR/crowd.out" 2>&1 &
crowd_pid=$!
BENCH_PIDS+=("$crowd_pid")
# A server that holds a thread per connection never lets the whole crowd in: after 30 s it is measured as it
# stands.
for _ in $(seq 1 700); do grep -qE '^(ready|partly)' "$TEMP_DIR/crowd.out" && break; sleep 0.05; done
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
for report in quiet loaded; do
  why=$(wrk_failure <<<"${!report}")
  [ -z "$why" ] || echo "crowd: wrk on /alive ($report): $why" >&2
done

echo "crowd: $IDLE idle keep-alive connections, $SLOW one-byte-a-second senders, $WAITING requests waiting for PostgreSQL's lock; in place: $in_place"
printf 'crowd: /alive alone                %10s req/s  p99 %s ms\n' "$(whole "$(wrk_figure rps <<<"$quiet")")" \
  "$(wrk_figure p99 <<<"$quiet")"
printf 'crowd: /alive beside the crowd     %10s req/s  p99 %s ms\n' "$(whole "$(wrk_figure rps <<<"$loaded")")" \
  "$(wrk_figure p99 <<<"$loaded")"
echo "crowd: ratio of the p99s $(ratio "$(wrk_figure p99 <<<"$loaded")" "$(wrk_figure p99 <<<"$quiet")");" \
  "crowd counts: $counts; orvik_bus threads: $threads"
bench_goal "crowd: /alive p99 beside the crowd" "$(wrk_figure p99 <<<"$loaded")" "<" 10 ms
bench_goal "crowd: crowd connections refused or reset while connecting" "${refused:-failed}" "<=" 0
bench_goal "crowd: crowd connections in place" "$crowd_in" ">=" "$crowd_total"
