#!/usr/bin/env bash
# A forced reinstall of the running core application to a package of FILES small files (FILE_BYTES random
# bytes each, below node_modules), from a core installed with another such package: the whole request, and the
# time the core is down, from the moment its port stops taking connections to the answer (the reinstall leaves
# it stopped, ready to start; the replaced tree is left to the next start or reinstall). Baseline: the work the
# request does with the package, done by the tools: its checksum file and the package fetched from the same
# repository with curl, the package checked with sha256sum, unpacked with `tar xzf` into an empty directory, then
# one `sync -f` of that directory (its file system flushed in one pass). Goals: the whole request at most 1.5
# times the baseline, and the core down at most 2 s.
#
# Environment: BUILD_DIR, TOP, PACKAGES, FILES (default 20000), FILE_BYTES (default 400).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
BENCH_CLEANUPS+=(stop_stack)
trap bench_cleanup EXIT

FILES=${FILES:-20000}
FILE_BYTES=${FILE_BYTES:-400}

prepare_bus_root
prepare_private_repository
CORE_DIR=$PRIVATE_REPOSITORY/windows/orvik-core

# The shipped stand-in core application with FILES filler files, as versions 2.0.0 and 2.0.1.
bench_tempdir
stage=$TEMP_DIR/core
mkdir -p "$stage"
cp -a "$TOP/tests/fixtures/packages.d/core_app/." "$stage/"
python3 - "$stage/node_modules/zz-filler" "$FILES" "$FILE_BYTES" <<'EOF'
import os, random, sys
top, files, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
for i in range(files):
    d = os.path.join(top, "%02d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, str(i % 1000)), "wb") as f:
        f.write(rng.randbytes(size))
EOF
for version in 2.0.0 2.0.1; do
  echo "$version" >"$stage/version.txt"
  tar -C "$stage" --sort=name -czf "$CORE_DIR/orvik-core_$version.tar.gz" .
  sha256sum "$CORE_DIR/orvik-core_$version.tar.gz" | cut -c1-64 >"$CORE_DIR/orvik-core_$version.tar.gz.checksum"
done
package=$CORE_DIR/orvik-core_2.0.1.tar.gz

start_bus
api_post /reinitialize '{"name":"orvik-core","version":"2.0.0"}' >/dev/null
api_post /start '{"name":"orvik-core"}' >/dev/null
wait_for_port "$CORE_PORT" || { echo "reinstall: the core application does not listen" >&2; exit 1; }

# Watches the core's port: prints the time (ns) of the first connection refused.
watch_port() {
  python3 - "$CORE_PORT" <<'EOF'
import socket, sys, time
port = int(sys.argv[1])
while True:
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        print(time.time_ns(), flush=True)
        break
    finally:
        s.close()
    time.sleep(0.002)
EOF
}
bench_tempdir
watch_port >"$TEMP_DIR/down" &
watcher=$!
BENCH_PIDS+=("$watcher")
sync
t0=$(now_ns)
answer=$(api_post /reinitialize '{"name":"orvik-core","version":"2.0.1","force":true}') ||
  { echo "reinstall: the reinstall failed: $answer" >&2; exit 1; }
t1=$(now_ns)
wait "$watcher" || true
down_at=$(cat "$TEMP_DIR/down")
[ "$(cat "$BUS_ROOT/assets/orvik-core/version.txt")" = 2.0.1 ] || { echo "reinstall: 2.0.1 is not in place" >&2; exit 1; }
request=$(elapsed "$t0" "$t1")
down=failed
is_number "$down_at" && down=$(elapsed "$down_at" "$t1")

# The baseline: the same package fetched and checked, unpacked by tar, then its file system flushed once.
bench_tempdir
mkdir "$TEMP_DIR/tree"
url=${REPO_URL%/}/windows/orvik-core/$(basename "$package")
sync
b0=$(now_ns)
curl -fsS -o "$TEMP_DIR/package.checksum" "$url.checksum"
curl -fsS -o "$TEMP_DIR/package" "$url"
[ "$(sha256sum <"$TEMP_DIR/package" | cut -c1-64)" = "$(tr -d '[:space:]' <"$TEMP_DIR/package.checksum")" ] ||
  { echo "reinstall: the baseline's package does not match its checksum" >&2; exit 1; }
tar -C "$TEMP_DIR/tree" -xzf "$TEMP_DIR/package"
sync -f "$TEMP_DIR"
b1=$(now_ns)
baseline=$(elapsed "$b0" "$b1")

echo "reinstall: forced reinstall of the running core to a package of $FILES files of $FILE_BYTES bytes"
printf 'reinstall: whole request            %8s s\n' "$request"
printf 'reinstall: core down (port to answer) %6s s\n' "$down"
printf 'reinstall: baseline (curl, sha256sum, tar xzf, sync -f) %s s\n' "$baseline"
echo "reinstall: ratio of the request to the baseline $(ratio "$request" "$baseline")"
bench_goal "reinstall: whole request against curl, sha256sum, tar xzf and sync" "$(ratio "$request" "$baseline")" "<=" 1.5
bench_goal "reinstall: core down during its reinstall" "$down" "<=" 2 s
