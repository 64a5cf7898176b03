#!/usr/bin/env bash
# What a flood of connections costs and leaves behind: 8000 clients each open a connection and send the first
# 16 000 bytes of a request head, never its end (the most a connection buffers of a head), hold them for a few
# seconds and close them all. The program holds up to its connection bound (kMaxConnections, 4096) of them at
# once; the rest wait in the listen backlog. Measured: the program's resident size (VmRSS) after start-up,
# while the connections are held, and 20 s after they were closed. Baseline: the resident size at rest.
# Goals: while held, under 512 MiB (the bound on what the whole service holds at its connection bound); 20 s
# after the flood, within 32 MiB of its rest.
#
# Environment: BUILD_DIR, TOP, CLIENTS (default 8000), HEAD_BYTES (default 16000), AFTER (seconds, default 20).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
trap bench_cleanup EXIT

CLIENTS=${CLIENTS:-8000}
HEAD_BYTES=${HEAD_BYTES:-16000}
AFTER=${AFTER:-20}
HELD_LIMIT_MIB=512
BACK_MIB=32
CROWD=$TOP/bench/crowd.py
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

rss_kib() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }
# Sockets the program holds: its connections, the listener and a few of its own.
program_sockets() { find "/proc/$BUS_PID/fd" -lname 'socket:*' 2>/dev/null | wc -l; }

prepare_bus_root
start_bus
sleep 1
rest=$(rss_kib "$BUS_PID")

bench_tempdir
# Held for 6 s: inside the read time-out (10 s), which would otherwise end them and let the backlog in.
python3 "$CROWD" partial --port "$BUS_PORT" --count "$CLIENTS" --bytes "$HEAD_BYTES" --seconds 6 \
  >"$TEMP_DIR/partial.out" 2>&1 &
crowd_pid=$!
BENCH_PIDS+=("$crowd_pid")
for _ in $(seq 1 600); do grep -q '^sent' "$TEMP_DIR/partial.out" && break; sleep 0.05; done
sleep 2
held=$(rss_kib "$BUS_PID")
held_connections=$(program_sockets)
wait "$crowd_pid" || true
grep -q '^closed' "$TEMP_DIR/partial.out" || { echo "memory: the flood did not run:" >&2; cat "$TEMP_DIR/partial.out" >&2; }
t0=$(now_ns)
sleep "$AFTER"
after=$(rss_kib "$BUS_PID")
left=$(program_sockets)

echo "memory: $CLIENTS connections, each with $HEAD_BYTES bytes of a head, held then closed"
echo "memory: VmRSS $rest KiB at rest; $held KiB while the program held $held_connections sockets;" \
  "$after KiB ${AFTER} s after they were closed ($left sockets then; $(elapsed "$t0" "$(now_ns)") s)"
echo "memory: growth while held $((held - rest)) KiB, $(awk -v g=$((held - rest)) -v n="$held_connections" \
  'BEGIN { if (n > 0) printf "%.1f", g / n; else print "-" }') KiB a connection; left after the flood" \
  "$((after - rest)) KiB"
bench_goal "memory: VmRSS with $held_connections sockets, the connections holding part of a head" "$((held / 1024))" "<" \
  "$HELD_LIMIT_MIB" MiB
bench_goal "memory: VmRSS ${AFTER} s after the flood, above its rest" "$(((after - rest) / 1024))" "<" "$BACK_MIB" MiB
