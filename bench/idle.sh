#!/usr/bin/env bash
# orvik_bus at rest: its memory right after start-up and after a burst of requests, and the CPU time (utime +
# stime) it uses over an idle period. Baselines: a do-nothing program linked with the same shared libraries
# (the floor the libraries alone set), and a private idle nginx (master + worker). The goals are on the memory
# that is the program's own, after the burst and the idle period: its private pages (Private_Clean +
# Private_Dirty) in every mapping but the shared libraries' files (its executable, heap, stacks, anonymous
# mappings) under 8 MiB, and anonymous memory (RssAnon) under 4 MiB; and no CPU tick over the idle period.
# Shared libraries' pages are reported beside them, not a goal: a library page counts as private while no other
# process maps it, so both the private total and Pss move with whatever else runs on the machine (measured
# here, same build: private 4.0 and 5.6 MiB beside other programs, 14.3 MiB alone). A burst that failed (a
# wrk error, a /status answer other than 200) fails them all.
#
# Environment: BUILD_DIR, TOP, IDLE_SECONDS (default 10).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
trap bench_cleanup EXIT

IDLE_SECONDS=${IDLE_SECONDS:-10}

# Private pages (clean and dirty) of every mapping that is not a shared library's file.
own_private_kib() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { lib = ($6 ~ /\.so(\.[0-9.]+)?$/) }
       !lib && ($1 == "Private_Clean:" || $1 == "Private_Dirty:") { sum += $2 }
       END { print sum + 0 }' "/proc/$1/smaps"
}
smaps_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/smaps_rollup"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
anon_kib() { awk '/^RssAnon:/ { print $2 }' "/proc/$1/status"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
# utime + stime in clock ticks (fields 14 and 15; the name in field 2 has no spaces here).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

prepare_bus_root
start_bus
sleep 1
rss_start=$(rss_kib "$BUS_PID")

# A burst like the one a client makes, then the idle period.
burst=$(wrk_measure wrk -t2 -c20 -d2s "http://127.0.0.1:$BUS_PORT/alive")
burst_failure=$(wrk_failure <<<"$burst")
status_failed=0
for _ in $(seq 1 20); do api_post /status '{"name":"all"}' >/dev/null || status_failed=$((status_failed + 1)); done
[ "$status_failed" = 0 ] || burst_failure="${burst_failure:+$burst_failure; }$status_failed of 20 /status posts failed"
sleep 1
rss_after=$(rss_kib "$BUS_PID")
ticks_before=$(cpu_ticks "$BUS_PID")
sleep "$IDLE_SECONDS"
ticks_after=$(cpu_ticks "$BUS_PID")
rss_idle=$(rss_kib "$BUS_PID")
pss=$(smaps_kib "$BUS_PID" Pss)
private_all=$(( $(smaps_kib "$BUS_PID" Private_Clean) + $(smaps_kib "$BUS_PID" Private_Dirty) ))
private=$(own_private_kib "$BUS_PID")
anon=$(anon_kib "$BUS_PID")
tck=$(getconf CLK_TCK)

start_baseline_nginx 1
sleep 0.5
nginx_pids=$(pgrep -f "nginx.*$TEMP_DIR" || true)
nginx_rss=0
for p in $nginx_pids; do nginx_rss=$((nginx_rss + $(rss_kib "$p"))); done

# The same NEEDED libraries as orvik_bus, loaded by a program that only waits.
bench_tempdir
printf '#include <unistd.h>\nint main(void) { pause(); return 0; }\n' >"$TEMP_DIR/floor.c"
mapfile -t needed < <(readelf -d "$BUILD_DIR/src/orvik_bus" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/-l:\1/p')
cc -o "$TEMP_DIR/floor" "$TEMP_DIR/floor.c" -Wl,--no-as-needed "${needed[@]}"
"$TEMP_DIR/floor" &
floor_pid=$!
BENCH_PIDS+=("$floor_pid")
sleep 0.5
floor_rss=$(rss_kib "$floor_pid")

ticks=$((ticks_after - ticks_before))
echo "idle: orvik_bus VmRSS after start-up $rss_start KiB, after a burst $rss_after KiB, after ${IDLE_SECONDS}s idle" \
  "$rss_idle KiB ($(threads "$BUS_PID") threads)"
echo "idle: orvik_bus after ${IDLE_SECONDS}s idle: own private $private KiB (shared libraries' files left out)," \
  "anonymous (RssAnon) $anon KiB; private with the libraries $private_all KiB and Pss $pss KiB (not goals: they" \
  "depend on what else maps the same libraries)"
echo "idle: a program that only loads the same ${#needed[@]} libraries: VmRSS $floor_rss KiB;" \
  "orvik_bus above it $((rss_idle - floor_rss)) KiB"
echo "idle: ratio to idle nginx ($nginx_rss KiB, master + 1 worker) $(ratio "$rss_idle" "$nginx_rss")"
echo "idle: CPU time over ${IDLE_SECONDS}s idle: $ticks ticks of 1/$tck s"
if [ -n "$burst_failure" ]; then
  echo "idle: the burst failed: $burst_failure" >&2
  private=failed anon=failed ticks=failed
fi
bench_goal "idle: own private memory (libraries' files left out) after a burst and ${IDLE_SECONDS}s idle" "$private" "<" $((8 * 1024)) KiB
bench_goal "idle: anonymous memory (RssAnon) after a burst and ${IDLE_SECONDS}s idle" "$anon" "<" $((4 * 1024)) KiB
bench_goal "idle: CPU ticks over ${IDLE_SECONDS}s idle" "$ticks" "<=" 0
