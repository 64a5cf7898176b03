#!/usr/bin/env bash
# Cold bring-up of the five components from an empty root with the repository warm: reinitialize + start of
# each through the control API, against the same work done directly in the same run: each package fetched and
# unpacked (curl | tar, curl + unzip), PostgreSQL's initdb, and each program started until it answers
# (pg_ctl start -w and CREATE EXTENSION postgis, redis-server until PING, mosquitto and nginx until their port
# accepts, the core stand-in until GET /alive), plus the pause the core manager prescribes before its first
# self test.
#
# Environment: BUILD_DIR, TOP, PACKAGES.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
BENCH_CLEANUPS+=(stop_stack stop_direct)
trap bench_cleanup EXIT

CORE_START_PAUSE=5  # the core manager's start_pause before its first self test, in seconds
# The Redis and broker service waits query at once and pause 1 s after a query that does not find the
# service running and listening; a program launched microseconds earlier never is, so each start pays one.
SERVICE_WAIT_PAUSES=2
PRESCRIBED=$((CORE_START_PAUSE + SERVICE_WAIT_PAUSES))
COMPONENTS=(postgres redis mosquitto orvik-core orvik-web-app)

# --- through the control API ---
prepare_bus_root
prepare_private_repository
start_bus
declare -A api_s
api_total_start=$(now_ns)
for c in "${COMPONENTS[@]}"; do
  version=""
  case $c in orvik-core | orvik-web-app) version=',"version":"1.0.0"' ;; esac
  t0=$(now_ns)
  api_post /reinitialize "{\"name\":\"$c\"$version}" >/dev/null || { echo "bringup: reinitialize $c failed" >&2; exit 1; }
  t1=$(now_ns)
  api_post /start "{\"name\":\"$c\"}" >/dev/null || { echo "bringup: start $c failed" >&2; exit 1; }
  t2=$(now_ns)
  api_s[$c]="$(elapsed "$t0" "$t1") $(elapsed "$t1" "$t2")"
done
api_total=$(elapsed "$api_total_start" "$(now_ns)")
block=$(api_post /status '{"name":"all"}')
grep -q "uninitialized\|stopped\|error" <<<"$block" && { echo "bringup: not all running: $block" >&2; exit 1; }
stop_stack

# --- the same work done directly, on other free ports ---
bench_tempdir
D=$TEMP_DIR
chown orvik "$D" 2>/dev/null || true
pg_port=$(free_port)
redis_port=$(free_port)
mqtt_port=$(free_port)
core_port=$(free_port)
web_port=$(free_port)
PGBIN=/usr/lib/postgresql/15/bin
as_service() { if [ "$(id -u)" = 0 ]; then runuser -u orvik -- "$@"; else "$@"; fi; }

stop_direct() {
  [ -n "${D:-}" ] || return 0
  [ -d "$D/pg/data" ] && as_service "$PGBIN/pg_ctl" -D "$D/pg/data" -m immediate -w stop >/dev/null 2>&1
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
  echo "bringup: gave up waiting for: $*" >&2
  return 1
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

declare -A direct_s
# PostgreSQL + PostGIS
t0=$(now_ns)
fetch postgresql postgresql-14.10-postgis-3.4.2.tar.gz "$D/pg/pkg"
mkdir -p "$D/pg/data"
chown -R orvik "$D/pg" 2>/dev/null || true
echo "pg-bench-pw" >"$D/pg/pw"
chown orvik "$D/pg/pw" 2>/dev/null || true
as_service "$PGBIN/initdb" -D "$D/pg/data" --username=postgres --pwfile="$D/pg/pw" >/dev/null 2>&1
t1=$(now_ns)
as_service "$PGBIN/pg_ctl" -D "$D/pg/data" -l "$D/pg/log" -o "-p $pg_port -k $D/pg -c listen_addresses=127.0.0.1" \
  -w start >/dev/null
PGPASSWORD=pg-bench-pw psql -qAt -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -c "CREATE DATABASE orvik" >/dev/null
PGPASSWORD=pg-bench-pw psql -qAt -h 127.0.0.1 -p "$pg_port" -U postgres -d orvik -c "CREATE EXTENSION postgis" >/dev/null
t2=$(now_ns)
direct_s[postgres]="$(elapsed "$t0" "$t1") $(elapsed "$t1" "$t2")"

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

# The core stand-in on Node.js, plus the prescribed pause before its first self test
t0=$(now_ns)
fetch node node-v18.20.4-win-x64.tar.gz "$D/node"
fetch orvik-core orvik-core_1.0.0.tar.gz "$D/core"
t1=$(now_ns)
(cd "$D/core" && PORT=$core_port LOG_DEST="$D/core/log" NODE_ENV=production \
  exec node --unhandled-rejections=warn main.js >/dev/null 2>&1) &
BENCH_PIDS+=("$!")
wait_until curl -fsS "http://127.0.0.1:$core_port/alive"
t2=$(now_ns)
direct_s[orvik-core]="$(elapsed "$t0" "$t1") $(elapsed "$t1" "$t2")"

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

# --- figures ---
printf 'bringup: %-14s %22s %22s\n' component "API reinit / start s" "direct unpack / start s"
direct_total=0
direct_starts=0
for c in "${COMPONENTS[@]}"; do
  read -r ar as <<<"${api_s[$c]}"
  read -r dr ds <<<"${direct_s[$c]}"
  printf 'bringup: %-14s %10s / %-10s %10s / %-10s\n' "$c" "$ar" "$as" "$dr" "$ds"
  direct_total=$(awk -v a="$direct_total" -v b="$dr" -v c="$ds" 'BEGIN { print a + b + c }')
  direct_starts=$(awk -v a="$direct_starts" -v c="$ds" 'BEGIN { print a + c }')
done
baseline=$(awk -v a="$direct_total" -v p="$PRESCRIBED" 'BEGIN { printf "%.3f", a + p }')
echo "bringup: through the API $api_total s; direct $direct_total s + prescribed pauses ${PRESCRIBED} s" \
  "(core ${CORE_START_PAUSE} s, one 1-s service-wait pause each for redis and the broker) = $baseline s" \
  "(program starts alone: $direct_starts s)"
echo "bringup: ratio $(ratio "$api_total" "$baseline") (goal <= 1.2)"
