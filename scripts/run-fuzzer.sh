#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time over its committed seed corpus;
# new inputs go to a scratch folder under TMPDIR, so the source tree is not
# changed. The folder is removed after a clean run; after a failure it stays,
# with the input that failed, and its path is printed.
#   run-fuzzer.sh <fuzzer> <seed corpus dir> <seconds>
set -euo pipefail
fuzzer=$1
seeds=$2
seconds=${3:-30}
scratch=$(mktemp -d)
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
  -artifact_prefix="$scratch/" "$scratch" "$seeds" || status=$?
if [ "$status" -eq 0 ]; then
  rm -rf "$scratch"
else
  echo "run-fuzzer.sh: $fuzzer failed ($status); its inputs and the failing one stay in $scratch" >&2
fi
exit "$status"
