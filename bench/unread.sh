#!/usr/bin/env bash
# Answers that their clients never read: 40 clients each ask for the whole of a Redis log of nearly 16 MiB (the
# largest answer a log gives) and read nothing. The program holds at most 64 MiB of answers waiting to be sent
# (kWaitingAnswerBytesLimit) and refuses the rest with 503 at once. Measured while the answers wait: the
# program's anonymous resident memory (RssAnon) and its peak resident size (VmHWM), against what it had after
# start-up. Baseline: the bound itself. Goals: while the answers wait, the growth of RssAnon stays below the
# bound plus 4 MiB for the rest (the connections, the allocator); the growth of VmHWM below that plus one log
# answer read beside the held ones (logs are read one at a time, and a refused answer is freed at once); and
# the clients past the bound get another status than 200.
#
# Environment: BUILD_DIR, TOP, CLIENTS (default 40).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
trap bench_cleanup EXIT

CLIENTS=${CLIENTS:-40}
BOUND_MIB=64
ANSWER_MIB=16
REST_MIB=4
CROWD=$TOP/bench/crowd.py

status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

prepare_bus_root
start_bus
sleep 0.5
anon_start=$(status_kib "$BUS_PID" RssAnon)
hwm_start=$(status_kib "$BUS_PID" VmHWM)

# Lines of 100 bytes, just below the 16 MiB an answer of a log may hold.
log=$BUS_ROOT/runtime/redis/redis.log
mkdir -p "$(dirname "$log")"
python3 -c "
import sys
line = b'x' * 99 + b'\n'
sys.stdout.buffer.write(line * ((16 * 1024 * 1024 - 4096) // len(line)))" >"$log"

bench_tempdir
# The write time-out (10 s) ends the held answers after that: measure before.
python3 "$CROWD" unread --port "$BUS_PORT" --count "$CLIENTS" --route /logs --body '{"name":"redis","lines":0}' \
  --seconds 6 >"$TEMP_DIR/unread.out" 2>&1 &
unread_pid=$!
BENCH_PIDS+=("$unread_pid")
for _ in $(seq 1 100); do grep -q '^sent' "$TEMP_DIR/unread.out" && break; sleep 0.05; done
sleep 4
anon_held=$(status_kib "$BUS_PID" RssAnon)
hwm_held=$(status_kib "$BUS_PID" VmHWM)
wait "$unread_pid" || true
counts=$(tail -1 "$TEMP_DIR/unread.out")
held=$(awk '$1 == "answered_200" { print $2 }' <<<"$counts")
other=$(awk '$1 == "answered_200" { print $4 }' <<<"$counts")

anon_growth=$((anon_held - anon_start))
hwm_growth=$((hwm_held - hwm_start))
held_limit_kib=$(((BOUND_MIB + REST_MIB) * 1024))
peak_limit_kib=$(((BOUND_MIB + ANSWER_MIB + REST_MIB) * 1024))
echo "unread: $CLIENTS clients asking for a $(($(stat -c %s "$log") / 1024)) KiB log and reading nothing: $counts"
echo "unread: RssAnon $anon_start KiB after start-up, $anon_held KiB with the answers waiting (+$anon_growth KiB);" \
  "VmHWM $hwm_start KiB, then $hwm_held KiB (+$hwm_growth KiB); bound on waiting answers ${BOUND_MIB} MiB:" \
  "ratio of the RssAnon growth to it $(ratio "$anon_growth" $((BOUND_MIB * 1024)))"
bench_goal "unread: RssAnon growth with $CLIENTS unread log answers" "$anon_growth" "<" "$held_limit_kib" KiB
bench_goal "unread: VmHWM growth with $CLIENTS unread log answers" "$hwm_growth" "<" "$peak_limit_kib" KiB
bench_goal "unread: answers refused past the bound" "${other:-failed}" ">=" $((CLIENTS - BOUND_MIB / ANSWER_MIB))
