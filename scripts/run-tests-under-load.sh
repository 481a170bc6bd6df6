#!/usr/bin/env bash
# Runs the whole suite (scripts/run-tests.sh) RUNS times in a row while
# 2 × nproc busy loops keep every core busy, to show that no test needs an
# idle machine: every real-time wait of a test must be a bound on a hang.
#   run-tests-under-load.sh [build folder] [runs]
# Prints each run's time and the load; stops at the first failing run. The
# busy loops are ended by their pids however the script ends.
set -euo pipefail
build_dir=${1:-build/test}
runs=${2:-3}
loops=$((2 * $(nproc)))

# The machine-wide lock of the test runs is taken first, so the loops never
# burn the cores while this waits for another run to end.
source "$(dirname "$0")/test-lock.sh"
take_test_lock

pids=()
stop_loops() {
  if [ ${#pids[@]} -gt 0 ]; then
    kill "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
  fi
}
trap stop_loops EXIT
for _ in $(seq "$loops"); do
  (while :; do :; done) 9>&- &
  pids+=($!)
done
echo "Started $loops busy loops (pids ${pids[*]})."

for run in $(seq "$runs"); do
  start=$(date +%s)
  status=0
  bash "$(dirname "$0")/run-tests.sh" "$build_dir" || status=$?
  end=$(date +%s)
  echo "Run $run of $runs: $([ $status -eq 0 ] && echo passed || echo FAILED) in $((end - start)) s;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)."
  [ $status -eq 0 ] || exit "$status"
done
