#!/usr/bin/env bash
# GET /alive throughput of orvik_bus under wrk against a private nginx answering "return 200" in the same run,
# with as many server threads on each side: one (both on CPU 0, wrk on the other CPUs) and one per CPU. The
# two sides take turns, ROUNDS times, the one that goes first alternating; the goal is the median of the
# rounds' ratios, so that a change in the machine's other load falls on both sides of a ratio alike: at least
# nginx's rate with one worker each, and at parity within the machine's noise (at least 0.9 of it) with one
# per CPU, where both sides share the CPUs with wrk. Then the p99 latency of /alive while another client posts
# /status "all" in a loop.
# A round that wrk reports errors for (answers outside 2xx/3xx, socket errors) fails its side's figure.
#
# Environment: BUILD_DIR, TOP, DURATION (wrk seconds per round, default 5), ROUNDS (default 5),
# CONNECTIONS (default 50), THREADS (default 4).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
trap bench_cleanup EXIT

DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-5}
CONNECTIONS=${CONNECTIONS:-50}
THREADS=${THREADS:-4}
CPUS=$(nproc)
OTHER_CPUS=1-$((CPUS - 1))

wrk_run() {  # url seconds [cpus for wrk]
  local pin=()
  [ -z "${3:-}" ] || pin=(taskset -c "$3")
  wrk_measure "${pin[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$2s" --latency "$1"
}
# One round: "<req/s> <p99 ms>", each "failed" when wrk reported a failure (its reason goes to stderr).
round() {  # url seconds [cpus for wrk]
  local out why
  out=$(wrk_run "$@")
  why=$(wrk_failure <<<"$out")
  [ -z "$why" ] || echo "alive: $1: $why" >&2
  echo "$(wrk_figure rps <<<"$out") $(wrk_figure p99 <<<"$out")"
}
# Rounds of both sides in turn; prints "<median req/s> <median p99 ms>" for each side on two lines, then the
# median of the rounds' req/s ratios (a to b) and the ratios themselves.
compare() {  # url-a url-b [cpus for wrk]
  local a=() b=() ratios=() k ra rb
  wrk_run "$1" 1 "${3:-}" >/dev/null
  wrk_run "$2" 1 "${3:-}" >/dev/null
  for k in $(seq 1 "$ROUNDS"); do
    if [ $((k % 2)) = 1 ]; then
      ra=$(round "$1" "$DURATION" "${3:-}")
      rb=$(round "$2" "$DURATION" "${3:-}")
    else
      rb=$(round "$2" "$DURATION" "${3:-}")
      ra=$(round "$1" "$DURATION" "${3:-}")
    fi
    a+=("$ra")
    b+=("$rb")
    ratios+=("$(ratio "${ra%% *}" "${rb%% *}")")
  done
  side_medians "${a[@]}"
  side_medians "${b[@]}"
  echo "$(printf '%s\n' "${ratios[@]}" | median) ${ratios[*]}"
}
side_medians() {  # "rps p99"...
  echo "$(printf '%s\n' "$@" | cut -d' ' -f1 | median) $(printf '%s\n' "$@" | cut -d' ' -f2 | median)"
}
report() {  # label "rps p99"
  set -- "$1" $2
  printf 'alive: %-42s %10s req/s  p99 %s ms\n' "$1" "$(whole "$2")" "$3"
}

echo "alive: wrk -t$THREADS -c$CONNECTIONS, $ROUNDS rounds of ${DURATION}s per side in turn, medians, loopback"

# One thread each, on CPU 0.
prepare_bus_root
BUS_CPUS=0 start_bus
bus1_port=$BUS_PORT
start_baseline_nginx 1 0
mapfile -t one < <(compare "http://127.0.0.1:$bus1_port/alive" "http://127.0.0.1:$NGINX_PORT/" "$OTHER_CPUS")
kill "$BUS_PID"
wait "$BUS_PID" 2>/dev/null || true

# One per CPU.
prepare_bus_root
start_bus
start_baseline_nginx auto
mapfile -t all < <(compare "http://127.0.0.1:$BUS_PORT/alive" "http://127.0.0.1:$NGINX_PORT/")

report "orvik_bus GET /alive, 1 worker on CPU 0" "${one[0]}"
report "nginx return 200, 1 worker on CPU 0" "${one[1]}"
report "orvik_bus GET /alive, $CPUS workers" "${all[0]}"
report "nginx return 200, $CPUS workers" "${all[1]}"
echo "alive: ratios of the rounds, 1 worker each: ${one[2]#* }; $CPUS workers each: ${all[2]#* }"
bench_goal "alive: /alive req/s to nginx's, 1 worker each on CPU 0 (median of the rounds' ratios)" "${one[2]%% *}" ">=" 1.0
bench_goal "alive: /alive req/s to nginx's, $CPUS workers each, at parity (median of the rounds' ratios)" \
  "${all[2]%% *}" ">=" 0.9

# /alive while /status "all" is posted back to back (the program with one worker per CPU). An answer other than
# 200 means the load was not what it claims: it fails the figure.
status_loop() {
  local code
  while :; do
    code=$(curl -sS -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' -d '{"name":"all"}' \
      "http://127.0.0.1:$BUS_PORT/status" 2>/dev/null || true)
    echo "$code" >>"$BUS_ROOT/status.codes"
  done
}
: >"$BUS_ROOT/status.codes"
status_loop &
loop_pid=$!
BENCH_PIDS+=("$loop_pid")
loaded_out=$(wrk_run "http://127.0.0.1:$BUS_PORT/alive" 10)
kill "$loop_pid" 2>/dev/null || true
wait "$loop_pid" 2>/dev/null || true
posts=$(wc -l <"$BUS_ROOT/status.codes")
not_ok=$(grep -cvx 200 "$BUS_ROOT/status.codes" || true)
why=$(wrk_failure <<<"$loaded_out")
[ "$not_ok" = 0 ] || why="${why:+$why; }$not_ok of $posts /status posts not answered 200"
loaded_p99=$(wrk_figure p99 <<<"$loaded_out")
[ -z "$why" ] || { echo "alive: with /status \"all\" in a loop: $why" >&2; loaded_p99=failed; }
printf 'alive: with /status "all" in a loop (%s posts) %10s req/s  p99 %s ms\n' "$posts" \
  "$(whole "$(wrk_figure rps <<<"$loaded_out")")" "$loaded_p99"
bench_goal "alive: /alive p99 while /status \"all\" loops" "$loaded_p99" "<" 10 ms
