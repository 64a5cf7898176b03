#!/usr/bin/env bash
# With the whole stack running: POST /status "all" against the sum of the probes it makes, run directly;
# then the p99 latency of GET /alive under wrk while /status "all" is posted in a loop.
#
# Environment: BUILD_DIR, TOP, PACKAGES, RUNS (status repeats, default 30), DURATION (wrk seconds, default 10).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
BENCH_CLEANUPS+=(stop_stack)
trap bench_cleanup EXIT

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

"$BUILD_DIR/bench/orvik_bench_status" --root "$BUS_ROOT" --api-port "$BUS_PORT" --runs "${RUNS:-30}" \
  --pg-port "$PG_PORT" --pg-user postgres --pg-password "$(toml_value postgres dbpassword)" \
  --redis-port "$REDIS_PORT" --redis-password "$(toml_value redis password)" \
  --mqtt-port "$MQTT_PORT" --core-port "$CORE_PORT" --web-port "$WEB_PORT"

status_loop() {
  local n=0
  while [ ! -e "$BUS_ROOT/loop.stop" ]; do
    api_post /status '{"name":"all"}' >/dev/null || true
    n=$((n + 1))
  done
  echo "$n" >"$BUS_ROOT/loop.count"
}
# The same wrk load on the running stack without status checks: what the machine gives /alive at all.
quiet=$(wrk -t4 -c50 -d"${DURATION:-10}s" --latency "http://127.0.0.1:$BUS_PORT/alive")
printf 'status: /alive with the stack running, no status checks: %.0f req/s, p99 %s ms\n' \
  "$(wrk_rps <<<"$quiet")" "$(wrk_p99_ms <<<"$quiet")"
# wrk -t4 keeps every CPU busy, so the probes' programs and PostgreSQL's backends queue behind it; one client
# thread leaves room for them and shows the latency the status checks themselves add.
for threads in 4 1; do
  rm -f "$BUS_ROOT/loop.stop" "$BUS_ROOT/loop.count"
  status_loop &
  loop_pid=$!
  BENCH_PIDS+=("$loop_pid")
  out=$(wrk -t"$threads" -c50 -d"${DURATION:-10}s" --latency "http://127.0.0.1:$BUS_PORT/alive")
  touch "$BUS_ROOT/loop.stop"
  wait "$loop_pid" 2>/dev/null || true
  printf 'status: /alive (wrk -t%s -c50) while /status "all" runs in a loop (%s answers): %.0f req/s, p99 %s ms (goal < 10 ms)\n' \
    "$threads" "$(cat "$BUS_ROOT/loop.count" 2>/dev/null || echo '?')" "$(wrk_rps <<<"$out")" "$(wrk_p99_ms <<<"$out")"
done
