# Shared helpers of the benchmark scripts (sourced). Every process started here is recorded and ended by
# bench_cleanup, which each script runs from its EXIT trap.
#
# Needs BUILD_DIR (the Release build) and TOP (the source tree).

BENCH_PIDS=()
BENCH_DIRS=()
BENCH_CLEANUPS=()

# Goals checked by the script: bench_goal records each one (a line on stdout and in $BENCH_GOALS when set), and
# the EXIT trap turns a missed goal into exit status 1.
BENCH_MISSED=0

# A measurement that fails yields the figure "failed" instead of a number; every helper below passes it on.
is_number() { [[ $1 =~ ^-?[0-9]+(\.[0-9]+)?$ ]]; }

# bench_goal "label" figure op limit [unit]; op is one of < <= > >=. A figure that is not a number (a failed
# measurement) counts as missed.
bench_goal() {
  local label=$1 figure=$2 op=$3 limit=$4 unit=${5:-} met=no
  is_number "$figure" && met=$(awk -v f="$figure" -v op="$op" -v l="$limit" 'BEGIN {
    f += 0; l += 0
    ok = (op == "<" && f < l) || (op == "<=" && f <= l) || (op == ">" && f > l) || (op == ">=" && f >= l)
    print (ok ? "yes" : "no") }')
  local line="goal: $label: $figure${unit:+ $unit} (goal $op $limit${unit:+ $unit}) met: $met"
  echo "$line"
  [ -z "${BENCH_GOALS:-}" ] || echo "$line" >>"$BENCH_GOALS"
  [ "$met" = yes ] || BENCH_MISSED=1
  return 0
}

bench_cleanup() {
  local rc=$? f p d
  for f in "${BENCH_CLEANUPS[@]}"; do "$f" || true; done
  for p in "${BENCH_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${BENCH_PIDS[@]}"; do
    # A bounded wait, then a hard stop for a program that ignores SIGTERM.
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  for d in "${BENCH_DIRS[@]}"; do rm -rf "$d"; done
  [ "$rc" -ne 0 ] || [ "$BENCH_MISSED" = 0 ] || exit 1
  exit "$rc"
}

# Sets TEMP_DIR to a new directory removed at exit (not run in a subshell, so that it is recorded).
bench_tempdir() {
  TEMP_DIR=$(mktemp -d /tmp/orvik-bench-XXXXXX)
  chmod 0755 "$TEMP_DIR"
  BENCH_DIRS+=("$TEMP_DIR")
}

# A port nobody listens on now (the kernel picks it; it is released before use).
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_for_port() {  # port [tries of 0.05 s]
  local tries=${2:-200}
  for _ in $(seq 1 "$tries"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

now_ns() { date +%s%N; }

# Seconds between two now_ns readings, with 4 decimals.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b - a) / 1e9 }'; }

ratio() {
  if ! is_number "$1" || ! is_number "$2"; then echo failed; return; fi
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "inf"; else printf "%.2f", a / b }'
}

# The median of the figures on stdin, one a line; "failed" when one of them failed or there is none.
median() {
  local v all=()
  while read -r v; do
    is_number "$v" || { echo failed; return; }
    all+=("$v")
  done
  [ ${#all[@]} -gt 0 ] || { echo failed; return; }
  printf '%s\n' "${all[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# A figure rounded to a whole number for a report; "failed" stays as it is.
whole() { if is_number "$1"; then printf '%.0f' "$1"; else printf '%s' "$1"; fi; }

# Prepares a root for orvik_bus: the shipped templates with every component on a free port, so that the
# bench never meets another server on the default ports. Sets BUS_ROOT, BUS_PORT and the component ports.
prepare_bus_root() {
  bench_tempdir
  BUS_ROOT=$TEMP_DIR
  BUS_PORT=$(free_port)
  PG_PORT=$(free_port)
  REDIS_PORT=$(free_port)
  MQTT_PORT=$(free_port)
  CORE_PORT=$(free_port)
  WEB_PORT=$(free_port)
  cp -r "$TOP/conf" "$BUS_ROOT/conf"
  local t=$BUS_ROOT/conf/public.toml
  sed -i -e "s/^service_port = .*/service_port = $BUS_PORT/" \
    -e "s/^dbport = 5432/dbport = $PG_PORT/" \
    -e "s/^mqtt_port = .*/mqtt_port = $MQTT_PORT/" -e "s/^mqtt_mask_port = .*/mqtt_mask_port = $MQTT_PORT/" "$t"
  # The section-local "port" keys, one section at a time.
  awk -v redis="$REDIS_PORT" -v mqtt="$MQTT_PORT" -v core="$CORE_PORT" -v web="$WEB_PORT" '
    /^\[/ { sec = $0 }
    /^port = / {
      if (sec == "[redis]") $0 = "port = " redis
      else if (sec == "[mosquitto]") $0 = "port = " mqtt
      else if (sec == "[orvik_core]") $0 = "port = " core
      else if (sec == "[orvik_web]") $0 = "port = " web
    }
    { print }' "$t" >"$t.new"
  mv "$t.new" "$t"
}

# Starts orvik_bus on BUS_ROOT with its own platform directory; waits for /alive. Sets BUS_PID. With BUS_CPUS
# (a taskset list) it runs on those CPUs only, and so with one HTTP worker per CPU in the list.
start_bus() {
  export ORVIK_PLATFORM_DIR=$BUS_ROOT/platform
  local pin=()
  [ -z "${BUS_CPUS:-}" ] || pin=(taskset -c "$BUS_CPUS")
  "${pin[@]}" "$BUILD_DIR/src/orvik_bus" --root-path "$BUS_ROOT" --port "$BUS_PORT" >"$BUS_ROOT/orvik_bus.out" 2>&1 &
  BUS_PID=$!
  BENCH_PIDS+=("$BUS_PID")
  for _ in $(seq 1 200); do
    curl -fsS "http://127.0.0.1:$BUS_PORT/alive" >/dev/null 2>&1 && return 0
    kill -0 "$BUS_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench: orvik_bus did not answer /alive" >&2
  cat "$BUS_ROOT/orvik_bus.out" >&2
  return 1
}

# POST to the control API; prints the body, fails on a status other than 200.
api_post() {  # path json
  curl -fsS --max-time 600 -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$BUS_PORT$1"
}

# A private nginx answering "return 200" on a free port; sets NGINX_PORT. With a CPU list it runs on those
# CPUs only.
start_baseline_nginx() {  # worker_processes [cpus]
  bench_tempdir
  local d=$TEMP_DIR
  NGINX_PORT=$(free_port)
  mkdir -p "$d/logs" "$d/tmp"
  cat >"$d/nginx.conf" <<EOF
daemon off;
worker_processes $1;
pid $d/nginx.pid;
error_log $d/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $d/tmp/body;
  proxy_temp_path $d/tmp/proxy;
  fastcgi_temp_path $d/tmp/fastcgi;
  uwsgi_temp_path $d/tmp/uwsgi;
  scgi_temp_path $d/tmp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200; }
  }
}
EOF
  local pin=()
  [ -z "${2:-}" ] || pin=(taskset -c "$2")
  "${pin[@]}" nginx -p "$d" -c "$d/nginx.conf" -e "$d/logs/error.log" >"$d/logs/stdout" 2>&1 &
  BENCH_PIDS+=("$!")
  wait_for_port "$NGINX_PORT" || { echo "bench: nginx did not start" >&2; cat "$d/logs/error.log" >&2; return 1; }
}

# Runs a wrk command line (wrk ..., or taskset ... wrk ...) with its own failure kept in its report: a status
# other than 0 becomes the report's last line.
wrk_measure() {  # command...
  local rc=0
  "$@" 2>&1 || rc=$?
  [ "$rc" = 0 ] || echo "wrk exited with status $rc"
}

# Why a wrk report cannot stand as a figure, on one line; nothing when it can. Answers outside 2xx and 3xx,
# socket errors (refused, reset, timed out), wrk's own failure, or no rate at all.
wrk_failure() {
  awk '/Non-2xx or 3xx responses:|Socket errors:|^wrk exited with status/ {
      sub(/^ +/, ""); why = why (why == "" ? "" : "; ") $0 }
    /^Requests\/sec:/ { rate = 1 }
    END { if (!rate) why = why (why == "" ? "" : "; ") "no rate in the report"; print why }'
}

# A figure of a wrk --latency report, "failed" when the report shows a failure: rps (requests per second) or
# p99 (the 99th percentile latency in ms).
wrk_figure() {  # rps|p99 <<<report
  local report
  report=$(cat)
  if [ -n "$(wrk_failure <<<"$report")" ]; then echo failed; return; fi
  case $1 in
    rps) wrk_rps <<<"$report" ;;
    p99) wrk_p99_ms <<<"$report" ;;
  esac
}

# wrk's requests per second and p99 latency (ms) from its --latency report.
wrk_rps() { awk '/^Requests\/sec:/ { print $2 }'; }
wrk_p99_ms() {
  awk '$1 == "99%" {
    v = $2
    if (v ~ /us$/) { sub(/us$/, "", v); v = v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v) }
    else if (v ~ /s$/) { sub(/s$/, "", v); v = v * 1000 }
    printf "%.3f", v }'
}

# The fixture repository server on a free port over PACKAGES; sets REPO_URL.
start_repository() {
  bench_tempdir
  local out=$TEMP_DIR/repo.out
  "$BUILD_DIR/tests/fixtures/orvik_repo_server" --dir "$PACKAGES" --port 0 >"$out" 2>&1 &
  BENCH_PIDS+=("$!")
  for _ in $(seq 1 100); do
    grep -q "listening on" "$out" && break
    sleep 0.05
  done
  REPO_URL=$(sed -n 's/^listening on //p' "$out")
  [ -n "$REPO_URL" ] || { echo "bench: the repository server did not start" >&2; cat "$out" >&2; return 1; }
}

# A private repository: links to the shared packages, and a web application package whose nginx listens on
# WEB_PORT (the shared one listens on a fixed port). Starts the repository server over it; PRIVATE_REPOSITORY
# is its directory (packages added there later are served too).
prepare_private_repository() {
  bench_tempdir
  local repo=$TEMP_DIR comp f
  PRIVATE_REPOSITORY=$repo
  for comp in "$PACKAGES"/windows/*; do
    mkdir -p "$repo/windows/$(basename "$comp")"
    for f in "$comp"/*; do ln -s "$f" "$repo/windows/$(basename "$comp")/$(basename "$f")"; done
  done
  local stage=$repo/webapp_stage web=$repo/windows/orvik-web-app
  mkdir -p "$stage/static"
  chmod 0755 "$stage" "$stage/static"
  echo '<!doctype html><html><body><p>Orvik web application 1.0.0</p></body></html>' >"$stage/index.html"
  echo "console.log('web application');" >"$stage/static/app.js"
  printf 'server {\n    listen 127.0.0.1:%s;\n    root "$root_path";\n    location / { index index.html; }\n}\n' \
    "$WEB_PORT" >"$stage/nginx.conf"
  rm -f "$web/orvik-web-app_1.0.0.tar.gz" "$web/orvik-web-app_1.0.0.tar.gz.checksum"
  tar -C "$stage" -czf "$web/orvik-web-app_1.0.0.tar.gz" .
  sha256sum "$web/orvik-web-app_1.0.0.tar.gz" | cut -c1-64 >"$web/orvik-web-app_1.0.0.tar.gz.checksum"
  local shared=$PACKAGES
  PACKAGES=$repo
  start_repository
  PACKAGES=$shared
  export ORVIK_REPOSITORY_URL=$REPO_URL
}

# Every process whose program, working directory or command line lies below a directory (daemons that
# rename themselves, such as nginx workers and redis-server, are found by their working directory).
processes_below() {
  local p exe cwd
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" = $$ ] && continue
    exe=$(readlink "/proc/$p/exe" 2>/dev/null || true)
    cwd=$(readlink "/proc/$p/cwd" 2>/dev/null || true)
    if [[ "$exe" == "$1"/* || "$cwd" == "$1" || "$cwd" == "$1"/* ]] ||
      { tr '\0' ' ' <"/proc/$p/cmdline"; } 2>/dev/null | grep -qF "$1/"; then echo "$p"; fi
  done
}

# Ends every process below a directory: SIGTERM, a few seconds, then SIGKILL.
end_processes_below() {
  local round pids
  for round in 1 2 3 4 5 6 7; do
    pids=$(processes_below "$1" | grep -vx "${2:-none}" || true)
    [ -n "$pids" ] || return 0
    # shellcheck disable=SC2086
    kill $([ $round -lt 6 ] || echo -9) $pids 2>/dev/null || true
    sleep 1
  done
}

# Stops the components through the API (the applications first), then ends whatever still runs from the root.
stop_stack() {
  [ -n "${BUS_ROOT:-}" ] || return 0
  if [ -n "${BUS_PID:-}" ] && kill -0 "$BUS_PID" 2>/dev/null; then
    local c
    for c in orvik-web-app orvik-core mosquitto redis postgres; do
      api_post /stop "{\"name\":\"$c\"}" >/dev/null 2>&1 || true
    done
  fi
  end_processes_below "$BUS_ROOT" "${BUS_PID:-none}"
}

# A string value of a section in the root's configuration template.
toml_value() {  # section key
  awk -v sec="[$1]" -v key="$2" '/^\[/ { in_sec = ($0 == sec) }
    in_sec && $1 == key { v = $0; sub(/^[^=]*= *"/, "", v); sub(/" *$/, "", v); print v; exit }' \
    "$BUS_ROOT/conf/public.toml"
}

# Status checks of Redis held behind a server of ours, as the tests hold them: Redis installed from the
# repository and started through the API (its registered server listens on REDIS_PORT, so a check runs its
# client), then every redis-cli of its assets replaced by one that waits at a gate. From then on each status
# check of Redis holds Redis's lock until the probe's limit (10 s) ends its client, and the next waiter's check
# holds it again. Needs ORVIK_REPOSITORY_URL set before start_bus (start_repository). REDIS_HELD appears once
# a check waits at the gate; the gate opens at exit, before the stack is stopped.
hold_redis_checks() {
  api_post /reinitialize '{"name":"redis"}' >/dev/null || { echo "bench: reinitialize redis failed" >&2; return 1; }
  api_post /start '{"name":"redis"}' >/dev/null || { echo "bench: start redis failed" >&2; return 1; }
  bench_tempdir
  chmod 1777 "$TEMP_DIR"  # the client runs as the components' account
  REDIS_HELD=$TEMP_DIR/held
  REDIS_GATE=$TEMP_DIR/open
  local cli found=0
  while IFS= read -r cli; do
    mv "$cli" "$cli.real"
    printf '#!/bin/sh\n: >%q\nwhile [ ! -e %q ]; do sleep 0.05; done\nexec "$0.real" "$@"\n' \
      "$REDIS_HELD" "$REDIS_GATE" >"$cli"
    chmod 0755 "$cli"
    found=1
  done < <(find "$BUS_ROOT/assets/redis" -name redis-cli -type f)
  [ "$found" = 1 ] || { echo "bench: no redis-cli in Redis's assets" >&2; return 1; }
  BENCH_CLEANUPS=(open_redis_gate "${BENCH_CLEANUPS[@]}")
}
open_redis_gate() { [ -z "${REDIS_GATE:-}" ] || : >"$REDIS_GATE"; }

# Until a held check waits at the gate (after the first status request of Redis).
wait_redis_held() {
  for _ in $(seq 1 600); do [ -e "$REDIS_HELD" ] && return 0; sleep 0.05; done
  echo "bench: no status check of Redis reached the gate" >&2
  return 1
}

# The count of a "<name> <count>" pair in crowd.py's last line of counts; "failed" without one.
crowd_count() {  # name <<<counts
  awk -v k="$1" '{ for (i = 1; i < NF; ++i) if ($i == k) { print $(i + 1); found = 1 } }
    END { if (!found) print "failed" }'
}
