#!/usr/bin/env bash
# Package download + verify + extract against the same file streamed once through sha256sum and tar
# (curl | tee >(sha256sum) | tar -xzf -, its checksum fetched and compared), the two taking turns. Goals: the
# median time at most 1.2 times the baseline's, and the peak memory under 64 MiB; a run of either side that
# fails fails both.
# Environment: BUILD_DIR, PACKAGES, RUNS (default 5).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
trap bench_cleanup EXIT
start_repository
rc=0
out=$("$BUILD_DIR/bench/orvik_bench_package" --url "$REPO_URL" --runs "${RUNS:-5}" 2>&1) || rc=$?
echo "$out"
figure() { if [ "$rc" = 0 ]; then awk -v k="$1" '$1 == k { print $2 }' <<<"$out"; else echo failed; fi; }
bench_goal "package: download+verify+extract time to curl | tee >(sha256sum) | tar's" "$(figure ratio)" "<=" 1.2
bench_goal "package: peak memory of download+verify+extract" "$(figure peak_mib)" "<" 64 MiB
