#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time over its committed seed corpus;
# new inputs go to a scratch folder, so the source tree is not changed.
#   run-fuzzer.sh <fuzzer> <seed corpus dir> <seconds>
set -euo pipefail
fuzzer=$1
seeds=$2
seconds=${3:-30}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
  -artifact_prefix="$scratch/" "$scratch" "$seeds"
