#!/usr/bin/env bash
# With the whole stack running: POST /status "all" against the sum of the probes it makes, run directly, on a
# quiet machine and again while it carries a crowd of idle processes (a check that looks through every process
# slows down with their number; the probes do not); then the p99 latency of GET /alive under wrk while
# /status "all" is posted in a loop. Every status answer must read "running" for all five, and no request of
# the loop may fail.
#
# Environment: BUILD_DIR, TOP, PACKAGES, RUNS (status repeats, default 30), DURATION (wrk seconds, default 10),
# IDLE (idle processes of the loaded run, default 3000).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# The idle crowd: `sleep` processes in a session of their own, ended as a whole by its id, which the session
# leader writes before it starts them.
CROWD_PID=
end_idle_crowd() {
  local session dir=${BUS_ROOT:-/nonexistent}
  if session=$(cat "$dir/crowd.session" 2>/dev/null); then
    kill -KILL -- "-$session" 2>/dev/null || true
    # Until the last one is reaped, so that what follows runs on the quiet machine again.
    for _ in $(seq 1 300); do kill -0 -- "-$session" 2>/dev/null || break; sleep 0.1; done
  fi
  # The shell reports the killed leader itself: its own stderr is silenced for the wait.
  [ -z "$CROWD_PID" ] || { wait "$CROWD_PID"; } 2>/dev/null || true
  rm -f "$dir/crowd.session" "$dir/crowd.ready"
  CROWD_PID=
}
start_idle_crowd() {  # count
  setsid bash -c 'echo $$ >"$2/crowd.session"; for _ in $(seq 1 "$1"); do sleep 1d & done; touch "$2/crowd.ready"
    wait' _ "$1" "$BUS_ROOT" </dev/null >/dev/null 2>&1 &
  CROWD_PID=$!
  for _ in $(seq 1 600); do
    [ -e "$BUS_ROOT/crowd.ready" ] && return 0
    sleep 0.1
  done
  echo "status: the idle processes did not start" >&2
  return 1
}

BENCH_CLEANUPS+=(end_idle_crowd stop_stack)
trap bench_cleanup EXIT

echo "status: machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
prepare_bus_root
prepare_private_repository
start_bus

bring_up() {  # name [version]
  local body="{\"name\":\"$1\"${2:+,\"version\":\"$2\"}}"
  api_post /reinitialize "$body" >/dev/null || { echo "status: reinitialize $1 failed" >&2; return 1; }
  api_post /start "{\"name\":\"$1\"}" >/dev/null || { echo "status: start $1 failed" >&2; return 1; }
}
bring_up postgres
bring_up redis
bring_up mosquitto
bring_up orvik-core 1.0.0
bring_up orvik-web-app 1.0.0

# Prints the program's report; the ratio is left in RATIO ("failed" when it could not measure).
measure_status() {  # label
  local out
  RATIO=failed
  out=$("$BUILD_DIR/bench/orvik_bench_status" --label "$1" --root "$BUS_ROOT" --api-port "$BUS_PORT" \
    --runs "${RUNS:-30}" --pg-port "$PG_PORT" --pg-user postgres --pg-password "$(toml_value postgres dbpassword)" \
    --redis-port "$REDIS_PORT" --redis-password "$(toml_value redis password)" \
    --mqtt-port "$MQTT_PORT" --core-port "$CORE_PORT" --web-port "$WEB_PORT" \
    --pq-exchange "$BUILD_DIR/src/orvik_pq_exchange") || { echo "$out"; return 0; }
  echo "$out"
  RATIO=$(sed -n 's/^status ([^)]*): ratio //p' <<<"$out")
}

measure_status quiet
bench_goal "status: POST /status \"all\" against its probes run directly, quiet machine" "$RATIO" "<=" 1.5
idle=${IDLE:-3000}
start_idle_crowd "$idle"
echo "status: processes on the machine: $(find /proc -maxdepth 1 -name '[0-9]*' | wc -l), load average $(cut -d' ' -f1-3 /proc/loadavg)"
measure_status "$idle idle processes"
bench_goal "status: POST /status \"all\" against its probes run directly, $idle idle processes" "$RATIO" "<=" 1.5
end_idle_crowd

# Posts /status "all" until told to stop; writes "<answers> <failures>", an answer that is not all five
# running counting as a failure.
status_loop() {
  local n=0 failed=0 body
  while [ ! -e "$BUS_ROOT/loop.stop" ]; do
    if body=$(api_post /status '{"name":"all"}') && [ "$(grep -c ': running,' <<<"$body")" = 5 ]; then
      n=$((n + 1))
    else
      failed=$((failed + 1))
    fi
  done
  echo "$n $failed" >"$BUS_ROOT/loop.count"
}
# Requests wrk saw fail: connection errors and answers other than 2xx/3xx.
wrk_failures() {
  awk '/Socket errors:/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 } /Non-2xx or 3xx responses:/ { n += $NF }
    END { print n + 0 }'
}
# The same wrk load on the running stack without status checks: what the machine gives /alive at all.
quiet=$(wrk -t4 -c50 -d"${DURATION:-10}s" --latency "http://127.0.0.1:$BUS_PORT/alive")
printf 'status: /alive with the stack running, no status checks: %.0f req/s, p99 %s ms\n' \
  "$(wrk_rps <<<"$quiet")" "$(wrk_p99_ms <<<"$quiet")"
# wrk -t4 keeps every CPU busy, so the probes' programs and PostgreSQL's backends queue behind it; one client
# thread leaves room for them and shows the latency the status checks themselves add.
failures=0
for threads in 4 1; do
  rm -f "$BUS_ROOT/loop.stop" "$BUS_ROOT/loop.count"
  status_loop &
  loop_pid=$!
  BENCH_PIDS+=("$loop_pid")
  out=$(wrk -t"$threads" -c50 -d"${DURATION:-10}s" --latency "http://127.0.0.1:$BUS_PORT/alive")
  touch "$BUS_ROOT/loop.stop"
  wait "$loop_pid" 2>/dev/null || true
  read -r answers status_failed <"$BUS_ROOT/loop.count" || { answers='?'; status_failed=1; }
  alive_failed=$(wrk_failures <<<"$out")
  failures=$((failures + status_failed + alive_failed))
  p99=$(wrk_p99_ms <<<"$out")
  printf 'status: /alive (wrk -t%s -c50) while /status "all" runs in a loop (%s answers, %s failed): %.0f req/s, p99 %s ms, %s failed\n' \
    "$threads" "$answers" "$status_failed" "$(wrk_rps <<<"$out")" "$p99" "$alive_failed"
  bench_goal "status: /alive p99 (wrk -t$threads -c50) while /status \"all\" runs in a loop" "$p99" "<" 10 ms
done
bench_goal "status: failed requests of /alive and /status \"all\" in the loop" "$failures" "<=" 0
