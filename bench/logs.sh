#!/usr/bin/env bash
# The logs request on logs another program decides the size of: a 150 MB log of line feeds asked for its last
# line, the same log asked for all of it (refused: larger than an answer may hold), and a log that is a link
# to /dev/zero (refused at once). Baseline: `tail -n 1` of the same file. Goals: the peak resident memory
# (VmHWM) of orvik_bus after all three stays under 64 MiB, each answer is the one expected, and the last
# line comes back within 50 times tail's time.
#
# Environment: BUILD_DIR, TOP, LOG_MB (default 150).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
trap bench_cleanup EXIT

LOG_MB=${LOG_MB:-150}

hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
# The status code of a /logs request; the body goes to $2.
logs_status() {  # json body-file
  curl -sS --max-time 600 -o "$2" -w '%{http_code}' -H 'Content-Type: application/json' -d "$1" \
    "http://127.0.0.1:$BUS_PORT/logs"
}

prepare_bus_root
start_bus
sleep 0.5
hwm_start=$(hwm_kib "$BUS_PID")

log=$BUS_ROOT/runtime/redis/redis.log
mkdir -p "$(dirname "$log")"
head -c $((LOG_MB * 1024 * 1024)) /dev/zero | tr '\0' '\n' >"$log"
cat "$log" >/dev/null  # both sides read it from the page cache

failures=()
t0=$(now_ns)
status=$(logs_status '{"name":"redis","lines":1}' "$BUS_ROOT/one.out")
t1=$(now_ns)
[ "$status" = 200 ] && [ "$(od -An -c "$BUS_ROOT/one.out" | tr -d ' ')" = '\n' ] ||
  failures+=("lines 1 answered $status: $(head -c 200 "$BUS_ROOT/one.out")")
ours=$(elapsed "$t0" "$t1")

t0=$(now_ns)
tail -n 1 "$log" >/dev/null
t1=$(now_ns)
theirs=$(elapsed "$t0" "$t1")

status=$(logs_status '{"name":"redis","lines":0}' "$BUS_ROOT/all.out")
[ "$status" = 500 ] && grep -q 'more than' "$BUS_ROOT/all.out" ||
  failures+=("lines 0 answered $status: $(head -c 200 "$BUS_ROOT/all.out")")

rm -f "$log"
ln -s /dev/zero "$log"
for lines in 1 0; do
  status=$(logs_status "{\"name\":\"redis\",\"lines\":$lines}" "$BUS_ROOT/zero.out")
  [ "$status" = 500 ] && grep -q 'symbolic link' "$BUS_ROOT/zero.out" ||
    failures+=("/dev/zero with lines $lines answered $status: $(head -c 200 "$BUS_ROOT/zero.out")")
done

hwm_end=$(hwm_kib "$BUS_PID")
echo "logs: orvik_bus VmHWM after start-up $hwm_start KiB, after the requests $hwm_end KiB"
echo "logs: last line of a ${LOG_MB} MB log in ${ours}s, tail -n 1 in ${theirs}s: ratio $(ratio "$ours" "$theirs")"
if [ ${#failures[@]} -gt 0 ]; then
  printf 'logs: %s\n' "${failures[@]}" >&2
  hwm_end=failed ours=failed
fi
bench_goal "logs: VmHWM of orvik_bus after the ${LOG_MB} MB and /dev/zero logs" "$hwm_end" "<" $((64 * 1024)) KiB
bench_goal "logs: last line of a ${LOG_MB} MB log against tail -n 1" "$(ratio "$ours" "$theirs")" "<" 50
