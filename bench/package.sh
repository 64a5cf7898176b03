#!/usr/bin/env bash
# Package download + verify + extract against curl -o + sha256sum + tar -xzf of the same file.
# Environment: BUILD_DIR, PACKAGES, RUNS (default 5).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
trap bench_cleanup EXIT
start_repository
"$BUILD_DIR/bench/orvik_bench_package" --url "$REPO_URL" --runs "${RUNS:-5}"
