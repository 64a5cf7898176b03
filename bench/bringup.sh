#!/usr/bin/env bash
# Cold bring-up of the five components from an empty root with the repository warm: reinitialize + start of
# each through the control API, against the same work done directly in the same run: each package fetched and
# unpacked (curl | tar, curl + unzip), PostgreSQL's initdb, and each program started until it answers
# (pg_ctl start -w, redis-server until PING, mosquitto and nginx until their port accepts, the core stand-in
# until GET /alive). PostgreSQL gets what its manager gives it: as the superuser in the database "postgres" the
# configured role with its password, the configured database, the role's privileges on it and PostGIS; then,
# logged in as that role, PostGIS in the configured database. Both servers log each statement's duration, and
# each round shows those of the two sides step by step.
#
# Measured work against measured work: the wait for the core application to come up is left out of both
# sides. Through the API that is the core manager's prescribed pause before its first self test (and any
# further pause after a failed one), timed from the service's console log: from the last reconcile line before
# the launch to "orvik-core self test ok". Directly it is the time from starting node until GET /alive
# answers. The Redis and broker service waits pause 1 s after each query that finds the server not yet
# listening, and no log line marks them: they are timed from the launch of the service's program (its start
# time, which the service layer records) to the start request's answer, whole seconds of which are pauses.
# Those pauses are subtracted from the API's side. Each side's figure is the sum of its steps' times (the
# requests; the fetches, unpacks and starts), never the benchmark's own bookkeeping between them. The two sides take turns, ROUNDS times; each round's ratio
# compares two bring-ups made under the same load, and the goal is checked on the median of those ratios: the
# API's work at most 1.2 times the direct work. A failed step fails it.
#
# Environment: BUILD_DIR, TOP, PACKAGES, ROUNDS (default 3).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
BENCH_CLEANUPS+=(stop_stack stop_direct)
trap bench_cleanup EXIT

ROUNDS=${ROUNDS:-3}
COMPONENTS=(postgres redis mosquitto orvik-core orvik-web-app)
PGBIN=/usr/lib/postgresql/15/bin
GOAL="bringup: work through the API to the same work done directly, pauses and the core's wait left out"
fail() {
  echo "bringup: $*" >&2
  bench_goal "$GOAL" failed "<=" 1.2
  exit 1
}

# The core manager's wait for the application, in seconds, from the service's console log (stamps to the
# nanosecond): from the last reconcile before the launch to the first passing self test, both within the
# start request. "failed" when the log does not show both.
core_wait_from_log() {  # log start-ns end-ns
  local stamp msg ns launched="" passed=""
  while read -r stamp msg; do
    ns=$(date -d "$stamp" +%s%N 2>/dev/null) || continue
    if [ "$ns" -lt "$2" ] || [ "$ns" -gt "$3" ] || [ -n "$passed" ]; then continue; fi
    case $msg in
      *"orvikcore: windows: reconcile "*) launched=$ns ;;
      *"orvik-core self test ok"*) passed=$ns ;;
    esac
  done < <(grep -E 'orvikcore: windows: reconcile |orvik-core self test ok' "$1")
  if [ -n "$launched" ] && [ -n "$passed" ]; then elapsed "$launched" "$passed"; else echo failed; fi
}

# A service wait: "<whole 1-s pauses in seconds> <seconds from the launch of the service's program to the
# answer>", the launch in ticks since boot as its run state records it, the answer in seconds since boot
# (/proc/uptime read when it came). "failed" without a run state.
service_pauses() {  # service-name answer-uptime
  local up=$2 state=$ORVIK_PLATFORM_DIR/services/$1.state.json started
  started=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["start_time"])' "$state" 2>/dev/null) ||
    { echo failed; return; }
  awk -v up="$up" -v t="$started" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { w = up - t / hz; printf "%d %.2f", w + 0.05, w }'
}

# Each side starts with nothing left to write: what the other side wrote and did not flush (a runtime of a
# hundred MiB) would otherwise be written back during this side's steps and counted against it.
settle_disk() { sync; }

# --- through the control API, on a new root; sets api_s, api_total and the pauses ---
api_bringup() {
  local c version t0 t1 t2 block redis_up broker_up
  local -A starts=()
  prepare_bus_root
  # The server's own time for each statement, as the direct side's server logs it.
  echo "log_min_duration_statement = 0" >>"$BUS_ROOT/conf/postgresql/postgresql.conf"
  prepare_private_repository
  start_bus
  settle_disk
  declare -gA api_s=()
  # Only the requests are timed: what the benchmark works out from the log and the run states comes after.
  for c in "${COMPONENTS[@]}"; do
    version=""
    case $c in orvik-core | orvik-web-app) version=',"version":"1.0.0"' ;; esac
    t0=$(now_ns)
    api_post /reinitialize "{\"name\":\"$c\"$version}" >/dev/null || fail "reinitialize $c failed"
    t1=$(now_ns)
    api_post /start "{\"name\":\"$c\"}" >/dev/null || fail "start $c failed"
    t2=$(now_ns)
    api_s[$c]="$(elapsed "$t0" "$t1") $(elapsed "$t1" "$t2")"
    starts[$c]="$t1 $t2"
    case $c in
      redis) read -r redis_up _ </proc/uptime ;;
      mosquitto) read -r broker_up _ </proc/uptime ;;
    esac
  done
  api_total=$(for c in "${COMPONENTS[@]}"; do echo "${api_s[$c]}"; done | awk '{ t += $1 + $2 } END { printf "%.4f", t }')
  read -r redis_pauses redis_since <<<"$(service_pauses OrvikREDIS "$redis_up")"
  read -r broker_pauses broker_since <<<"$(service_pauses OrvikBROKER "$broker_up")"
  read -r t1 t2 <<<"${starts[orvik-core]}"
  core_wait=$(core_wait_from_log "$BUS_ROOT/orvik_bus.out" "$t1" "$t2")
  block=$(api_post /status '{"name":"all"}') || fail "status all failed"
  ! grep -q "uninitialized\|stopped\|error" <<<"$block" || fail "not all running: $block"
  api_pg=$(pg_statement_ms "$BUS_ROOT/runtime/postgresql/log_file")
  is_number "$core_wait" || fail "the service's log shows no launch and passing self test of the core"
  if ! is_number "$redis_pauses" || ! is_number "$broker_pauses"; then fail "no run state of the Redis or broker service"; fi
  stop_stack
  kill "$BUS_PID" 2>/dev/null || true
  wait "$BUS_PID" 2>/dev/null || true
}

# --- the same work done directly ---
as_service() { if [ "$(id -u)" = 0 ]; then runuser -u orvik -- "$@"; else "$@"; fi; }

stop_direct() {
  [ -n "${D:-}" ] || return 0
  [ ! -d "$D/pg/data" ] || as_service "$PGBIN/pg_ctl" -D "$D/pg/data" -m immediate -w stop >/dev/null 2>&1 || true
  end_processes_below "$D"
}

fetch() {  # component file target-dir
  mkdir -p "$3"
  case $2 in
    *.zip) curl -fsS -o "$3/$2" "${REPO_URL%/}/windows/$1/$2" && unzip -qo "$3/$2" -d "$3" ;;
    *) curl -fsS "${REPO_URL%/}/windows/$1/$2" | tar -xzf - -C "$3" ;;
  esac
}

wait_until() {  # command... ; polls every 10 ms, up to 60 s
  for _ in $(seq 1 6000); do "$@" >/dev/null 2>&1 && return 0; sleep 0.01; done
  fail "gave up waiting for: $*"
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The PostgreSQL steps both sides take, as the server logged their statements' durations
# (log_min_duration_statement = 0): milliseconds for the role and its password, the database, the privileges,
# PostGIS in "postgres" (the first CREATE EXTENSION) and PostGIS in the configured database (the second).
PG_STEPS=("role and password" "database" "privileges" "PostGIS in postgres" "PostGIS in the configured database")
pg_statement_ms() {  # server log
  awk '/ duration: [0-9.]+ ms/ {
      ms = $0; sub(/.* duration: /, "", ms); sub(/ ms.*/, "", ms); s = toupper($0)
      if (s ~ /(ALTER|CREATE) (USER|ROLE) /) role += ms
      else if (s ~ /CREATE DATABASE /) db += ms
      else if (s ~ /GRANT ALL PRIVILEGES /) grant += ms
      else if (s ~ /CREATE EXTENSION POSTGIS/) gis[++n] += ms }
    END { printf "%.1f %.1f %.1f %.1f %.1f\n", role, db, grant, gis[1], gis[2] }' "$1" 2>/dev/null || echo "failed"
}

# In a new directory on other free ports, with the API's repository; sets direct_s and direct_wait.
direct_bringup() {
  local t0 t1 t2 launched pg_port redis_port mqtt_port core_port web_port
  bench_tempdir
  D=$TEMP_DIR
  chown orvik "$D" 2>/dev/null || true
  pg_port=$(free_port)
  redis_port=$(free_port)
  mqtt_port=$(free_port)
  core_port=$(free_port)
  web_port=$(free_port)
  declare -gA direct_s=()
  settle_disk
  # PostgreSQL + PostGIS, with the section the API's side was given
  local db_user db_password db_name role_sql tf ti ts tr
  db_user=$(toml_value postgres dbuser)
  db_password=$(toml_value postgres dbpassword)
  db_name=$(toml_value postgres dbname)
  # initdb makes the superuser "postgres" only: that role gets its new password, another one is created.
  if [ "$db_user" = postgres ]; then
    role_sql="ALTER ROLE \"$db_user\" WITH PASSWORD '$db_password'"
  else
    role_sql="CREATE ROLE \"$db_user\" WITH SUPERUSER LOGIN PASSWORD '$db_password'"
  fi
  t0=$(now_ns)
  fetch postgresql postgresql-14.10-postgis-3.4.2.tar.gz "$D/pg/pkg"
  tf=$(now_ns)
  mkdir -p "$D/pg/data"
  chown -R orvik "$D/pg" 2>/dev/null || true
  echo "pg-bench-pw" >"$D/pg/pw"
  chown orvik "$D/pg/pw" 2>/dev/null || true
  as_service "$PGBIN/initdb" -D "$D/pg/data" --username=postgres --pwfile="$D/pg/pw" >/dev/null 2>&1 ||
    fail "initdb failed"
  t1=$(now_ns)
  as_service "$PGBIN/pg_ctl" -D "$D/pg/data" -l "$D/pg/log" \
    -o "-p $pg_port -k $D/pg -c listen_addresses=127.0.0.1 -c log_min_duration_statement=0" -w start >/dev/null ||
    fail "pg_ctl start failed"
  ts=$(now_ns)
  PGPASSWORD=pg-bench-pw psql -X -qAt -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres \
    -c "SELECT 1 FROM pg_roles WHERE rolname = '$db_user'" -c "$role_sql" -c "CREATE DATABASE \"$db_name\"" \
    -c "GRANT ALL PRIVILEGES ON DATABASE \"$db_name\" TO \"$db_user\"" -c "CREATE EXTENSION postgis" >/dev/null ||
    fail "the role, database, privileges or PostGIS in postgres failed"
  tr=$(now_ns)
  PGPASSWORD=$db_password psql -X -qAt -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U "$db_user" -d "$db_name" \
    -c "CREATE EXTENSION postgis" >/dev/null || fail "PostGIS in $db_name failed"
  t2=$(now_ns)
  direct_s[postgres]="$(elapsed "$t0" "$t1") $(elapsed "$t1" "$t2")"
  direct_pg_walls="fetch and unpack $(elapsed "$t0" "$tf") s, initdb $(elapsed "$tf" "$t1") s, server start"
  direct_pg_walls+=" $(elapsed "$t1" "$ts") s, in postgres $(elapsed "$ts" "$tr") s, in $db_name $(elapsed "$tr" "$t2") s"
  direct_pg=$(pg_statement_ms "$D/pg/log")

  # Redis
  t0=$(now_ns)
  fetch redis redis-8.10.2.zip "$D/redis"
  t1=$(now_ns)
  (cd "$D/redis" && exec redis-server --port "$redis_port" --bind 127.0.0.1 --daemonize yes --dir "$D/redis" --pidfile "$D/redis/redis.pid" \
    --save "" --requirepass bench-pw --logfile "$D/redis/log" >/dev/null)
  wait_until env REDISCLI_AUTH=bench-pw sh -c "redis-cli -p $redis_port PING | grep -q PONG"
  t2=$(now_ns)
  direct_s[redis]="$(elapsed "$t0" "$t1") $(elapsed "$t1" "$t2")"

  # Mosquitto
  t0=$(now_ns)
  fetch mosquitto mosquitto_2.0.17.tar.gz "$D/mqtt"
  t1=$(now_ns)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npid_file %s/mqtt/pid\nuser root\n' "$mqtt_port" "$D" >"$D/mqtt/m.conf"
  (cd "$D/mqtt" && exec mosquitto -c "$D/mqtt/m.conf" -d 2>/dev/null)
  wait_until port_open "$mqtt_port"
  t2=$(now_ns)
  direct_s[mosquitto]="$(elapsed "$t0" "$t1") $(elapsed "$t1" "$t2")"

  # The core stand-in on Node.js; the wait until it answers is left out
  t0=$(now_ns)
  fetch node node-v18.20.4-win-x64.tar.gz "$D/node"
  fetch orvik-core orvik-core_1.0.0.tar.gz "$D/core"
  t1=$(now_ns)
  (cd "$D/core" && PORT=$core_port LOG_DEST="$D/core/log" NODE_ENV=production \
    exec node --unhandled-rejections=warn main.js >/dev/null 2>&1) &
  BENCH_PIDS+=("$!")
  launched=$(now_ns)
  wait_until curl -fsS "http://127.0.0.1:$core_port/alive"
  t2=$(now_ns)
  direct_s[orvik-core]="$(elapsed "$t0" "$t1") $(elapsed "$t1" "$t2")"
  direct_wait=$(elapsed "$launched" "$t2")

  # nginx with the web application
  t0=$(now_ns)
  fetch nginx nginx-1.27.0_orvik.tar.gz "$D/nginx"
  fetch orvik-web-app orvik-web-app_1.0.0.tar.gz "$D/web"
  t1=$(now_ns)
  mkdir -p "$D/nginx/logs" "$D/nginx/tmp"
  cat >"$D/nginx/web.conf" <<EOF
pid $D/nginx/nginx.pid;
error_log $D/nginx/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $D/nginx/tmp;
  server { listen 127.0.0.1:$web_port; root $D/web; location / { index index.html; } }
}
EOF
  (cd "$D/nginx" && exec nginx -p "$D/nginx" -c "$D/nginx/web.conf" -e "$D/nginx/logs/error.log")
  wait_until port_open "$web_port"
  t2=$(now_ns)
  direct_s[orvik-web-app]="$(elapsed "$t0" "$t1") $(elapsed "$t1" "$t2")"
  stop_direct
}

# --- figures ---
# One round's table and its work on each side; appends to api_works, direct_works and ratios.
report_round() {  # round
  local c ar as dr ds direct_total=0 direct_starts=0 api_wait api_work direct_work
  printf 'bringup: round %s: %-14s %22s %24s\n' "$1" component "API reinit / start s" "direct unpack / start s"
  for c in "${COMPONENTS[@]}"; do
    read -r ar as <<<"${api_s[$c]}"
    read -r dr ds <<<"${direct_s[$c]}"
    printf 'bringup: round %s: %-14s %10s / %-10s %10s / %-10s\n' "$1" "$c" "$ar" "$as" "$dr" "$ds"
    direct_total=$(awk -v a="$direct_total" -v b="$dr" -v c="$ds" 'BEGIN { print a + b + c }')
    direct_starts=$(awk -v a="$direct_starts" -v c="$ds" 'BEGIN { print a + c }')
  done
  api_wait=$(awk -v a="$core_wait" -v b="$redis_pauses" -v c="$broker_pauses" 'BEGIN { printf "%.4f", a + b + c }')
  api_work=$(awk -v a="$api_total" -v w="$api_wait" 'BEGIN { printf "%.4f", a - w }')
  direct_work=$(awk -v a="$direct_total" -v w="$direct_wait" 'BEGIN { printf "%.4f", a - w }')
  echo "bringup: round $1: postgres directly: $direct_pg_walls"
  printf 'bringup: round %s: postgres statements, server ms %36s %10s\n' "$1" API direct
  local k api_ms=() direct_ms=()
  read -r -a api_ms <<<"$api_pg"
  read -r -a direct_ms <<<"$direct_pg"
  for k in "${!PG_STEPS[@]}"; do
    printf 'bringup: round %s:   %-50s %10s %10s\n' "$1" "${PG_STEPS[$k]}" "${api_ms[$k]:-failed}" "${direct_ms[$k]:-failed}"
  done
  echo "bringup: round $1: left out of both sides, the wait for the core application: through the API the core" \
    "manager's pause from its launch to the first passing self test, timed from the service's log, $core_wait s;" \
    "directly from starting node until GET /alive answers, $direct_wait s"
  echo "bringup: round $1: left out of the API's side, the service waits' 1-s pauses: redis $redis_pauses s" \
    "(answered $redis_since s after its launch), mosquitto $broker_pauses s (answered $broker_since s after its launch)"
  echo "bringup: round $1: through the API $api_total s - $api_wait s = $api_work s; directly $direct_total s" \
    "- $direct_wait s = $direct_work s (of which program starts" \
    "$(awk -v a="$direct_starts" -v w="$direct_wait" 'BEGIN { printf "%.4f", a - w }') s); ratio $(ratio "$api_work" "$direct_work")"
  api_works+=("$api_work")
  direct_works+=("$direct_work")
  ratios+=("$(ratio "$api_work" "$direct_work")")
}

api_works=()
direct_works=()
ratios=()
for round in $(seq 1 "$ROUNDS"); do
  api_bringup
  direct_bringup
  report_round "$round"
done
echo "bringup: $ROUNDS rounds, the two sides in turn: medians through the API" \
  "$(printf '%s\n' "${api_works[@]}" | median) s, directly $(printf '%s\n' "${direct_works[@]}" | median) s;" \
  "ratios ${ratios[*]}"
bench_goal "$GOAL (median of the rounds' ratios)" "$(printf '%s\n' "${ratios[@]}" | median)" "<=" 1.2
