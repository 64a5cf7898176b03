#!/usr/bin/env bash
# Unpacking 20 000 and then 60 000 directories that only the files' paths name. Goals: three times the
# directories take at most 1.5 times three times the time (growth, the time's ratio over the count's, <= 1.5),
# 60 000 of them under 20 s, and the peak memory under 64 MiB.
# Environment: BUILD_DIR.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
trap bench_cleanup EXIT
rc=0
out=$("$BUILD_DIR/bench/orvik_bench_unpack" 2>&1) || rc=$?
echo "$out"
figure() { if [ "$rc" = 0 ]; then awk -v k="$1" '$1 == k { print $2 }' <<<"$out"; else echo failed; fi; }
bench_goal "unpack: time growth from 20 000 to 60 000 implied directories, over the count's" "$(figure growth)" "<=" 1.5
bench_goal "unpack: 60 000 implied directories" "$(figure large_seconds)" "<" 20 s
bench_goal "unpack: peak memory of 60 000 implied directories" "$(figure peak_mib)" "<" 64 MiB
