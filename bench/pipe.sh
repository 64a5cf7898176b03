#!/usr/bin/env bash
# The service's output on a pipe that is read slowly (RATE bytes a second, a log shipper that falls behind)
# while the core application writes long lines through it: 16 000 bytes each, every other one of ESC, which the
# relay escapes to four times its length and passes on in pieces of at most 4 KiB. Meanwhile POST /status "all"
# and refused requests (each leaves an INFO line of the service, written on an HTTP worker) loop. Measured, one
# request after another: GET /alive, POST /status "redis" (not installed: its check writes an ERROR line of the
# service, to both streams), POST /status "all" and the application's own /alive (the last two reported only:
# the stand-in answers between its lines, each written as fast as the pipe takes it, and "all" waits for that in
# its check of the core application, beside the loop's). Baseline: the same requests with the same loops and
# reader, the application running but writing nothing. Goals: the slowest /alive under 1 s, and the median
# /status "redis" within the baseline's plus half a second: each of its two lines waits for at most one piece of
# 4 KiB (62 ms at 64 KiB/s) and one line of each other writer, and the HTTP worker that serves it may be writing
# a line of a refused request meanwhile, twice (the request and the answer). A line that waits for whole lines
# of the application waits up to a second each (64 000 bytes).
#
# Environment: BUILD_DIR, TOP, PACKAGES, SAMPLES (default 40), ALL_SAMPLES (default 10), RATE (default 65536).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
BENCH_CLEANUPS+=(stop_stack)
trap bench_cleanup EXIT

SAMPLES=${SAMPLES:-40}
ALL_SAMPLES=${ALL_SAMPLES:-10}
RATE=${RATE:-65536}

prepare_bus_root
prepare_private_repository

# The reader: at most RATE bytes a second (a credit of a tenth of a second at most), its total in a file.
mkfifo "$BUS_ROOT/orvik_bus.out"
python3 -c '
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
rate, out = float(sys.argv[2]), sys.argv[3]
start, total, noted = time.monotonic(), 0, 0.0
while True:
    data = os.read(fd, 4096)
    if not data:
        break
    total += len(data)
    now = time.monotonic()
    start = max(start, now - total / rate - 0.1)
    if total / rate > now - start:
        time.sleep(total / rate - (now - start))
    if now - noted >= 0.5:
        with open(out + ".tmp", "w") as f:
            f.write(str(total))
        os.replace(out + ".tmp", out)
        noted = now
' "$BUS_ROOT/orvik_bus.out" "$RATE" "$BUS_ROOT/read.bytes" &
BENCH_PIDS+=("$!")
start_bus

post() {  # path json: fails with the answer's text on a status other than 200
  local out
  out=$(curl -sS --max-time 600 -w '\n%{http_code}' -H 'Content-Type: application/json' -d "$2" \
    "http://127.0.0.1:$BUS_PORT$1")
  [ "${out##*$'\n'}" = 200 ] || { echo "pipe: $1 $2: ${out%$'\n'*}" >&2; return 1; }
}
steer() { echo "$1" >"$BUS_ROOT/assets/orvik-core/steer.json"; }
post /reinitialize '{"name":"orvik-core","version":"1.0.0"}' >/dev/null
steer '{}'
post /start '{"name":"orvik-core"}' >/dev/null

# Requests in a loop until killed; each answer's status code a line in the file.
loop() {  # file json
  while :; do
    curl -sS -o /dev/null -w '%{http_code}\n' -H 'Content-Type: application/json' -d "$2" \
      "http://127.0.0.1:$BUS_PORT/status" >>"$1" 2>/dev/null || echo failed >>"$1"
  done
}
LOOP_PIDS=()
start_loops() {
  : >"$BUS_ROOT/loop.status"
  : >"$BUS_ROOT/loop.refused"
  loop "$BUS_ROOT/loop.status" '{"name":"all"}' &
  LOOP_PIDS=("$!")
  loop "$BUS_ROOT/loop.refused" '{"name":1}' &
  LOOP_PIDS+=("$!")
  BENCH_PIDS+=("${LOOP_PIDS[@]}")
}
stop_loops() {
  kill "${LOOP_PIDS[@]}" 2>/dev/null || true
  wait "${LOOP_PIDS[@]}" 2>/dev/null || true
}

# "<median> <max>" in ms of n requests, one after another; "failed failed" when one is not answered 200.
times() {  # n port route [json]
  local k t code out=() args=()
  [ -z "${4:-}" ] || args=(-H 'Content-Type: application/json' -d "$4")
  for k in $(seq 1 "$1"); do
    read -r code t < <(curl -sS -o /dev/null --max-time 60 -w '%{http_code} %{time_total}\n' "${args[@]}" \
      "http://127.0.0.1:$2$3" 2>/dev/null || echo "0 0")
    [ "$code" = 200 ] || { echo "pipe: $2 answered $code" >&2; echo "failed failed"; return; }
    out+=("$(awk -v t="$t" 'BEGIN { printf "%.1f", t * 1000 }')")
  done
  echo "$(printf '%s\n' "${out[@]}" | median) $(printf '%s\n' "${out[@]}" | sort -g | tail -1)"
}
# One round, the loops running: "<median> <max>" of /alive, of /status "redis", of /status "all" and of the
# application's own /alive, then the bytes read meanwhile, the loops' answers and how many of them were not as
# expected.
round() {
  local before after alive redis all own loops wrong
  start_loops
  before=$(cat "$BUS_ROOT/read.bytes" 2>/dev/null || echo 0)
  alive=$(times "$SAMPLES" "$BUS_PORT" /alive)
  redis=$(times "$SAMPLES" "$BUS_PORT" /status '{"name":"redis"}')
  all=$(times "$ALL_SAMPLES" "$BUS_PORT" /status '{"name":"all"}')
  own=$(times "$ALL_SAMPLES" "$CORE_PORT" /alive)
  after=$(cat "$BUS_ROOT/read.bytes" 2>/dev/null || echo 0)
  stop_loops
  loops=$(cat "$BUS_ROOT/loop.status" "$BUS_ROOT/loop.refused" | wc -l)
  wrong=$(( $(grep -cvx 200 "$BUS_ROOT/loop.status" || true) + $(grep -cvx 409 "$BUS_ROOT/loop.refused" || true) ))
  echo "$alive $redis $all $own $((after - before)) $loops $wrong"
}

echo "pipe: output read at $RATE bytes/s; $SAMPLES requests of /alive and /status \"redis\", $ALL_SAMPLES of" \
  "/status \"all\"; /status \"all\" and refused requests looping"
read -r qa qa_max qr qr_max qs qs_max qo qo_max q_bytes q_loops q_wrong < <(round)

# Again with the application writing its long lines for longer than the round takes.
post /stop '{"name":"orvik-core"}' >/dev/null
steer '{"chatter": 100000}'
post /start '{"name":"orvik-core"}' >/dev/null
read -r la la_max lr lr_max ls ls_max lo lo_max l_bytes l_loops l_wrong < <(round)

report() {  # label alive max redis max all max own max bytes loops wrong
  printf 'pipe: %-31s /alive %6s ms (max %6s), /status "redis" %6s ms (max %6s), "all" %7s ms (max %7s)\n' \
    "$1" "$2" "$3" "$4" "$5" "$6" "$7"
  printf 'pipe: %-31s the application'"'"'s own /alive %7s ms (max %7s); %s bytes read, %s loop answers' \
    "" "$8" "$9" "${10}" "${11}"
  echo " (${12} not as expected)"
}
echo "pipe: medians (max) of each kind:"
report "quiet application" "$qa" "$qa_max" "$qr" "$qr_max" "$qs" "$qs_max" "$qo" "$qo_max" "$q_bytes" "$q_loops" \
  "$q_wrong"
report "application writing long lines" "$la" "$la_max" "$lr" "$lr_max" "$ls" "$ls_max" "$lo" "$lo_max" "$l_bytes" \
  "$l_loops" "$l_wrong"
echo "pipe: ratio of the /status \"redis\" medians (long lines to quiet): $(ratio "$lr" "$qr")"
# A loop answered otherwise, or a round in which the application's lines did not keep the reader busy, measured
# something else.
[ "$q_wrong" = 0 ] && [ "$l_wrong" = 0 ] && [ "$l_bytes" -ge "$RATE" ] || { la_max=failed; lr=failed; }
limit=$(awk -v b="$qr" 'BEGIN { if (b + 0 == b) printf "%.1f", b + 500; else print "failed" }')
bench_goal "pipe: slowest /alive beside the long lines" "$la_max" "<" 1000 ms
bench_goal "pipe: median /status \"redis\" beside the long lines, quiet median plus 500 ms" "$lr" "<" "$limit" ms
