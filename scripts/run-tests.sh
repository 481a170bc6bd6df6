#!/usr/bin/env bash
# Runs every test of a build folder, JOBS at a time (default: one per core).
#
# The tests run in a network namespace of their own that has nothing but the
# loopback interface (when the machine lets us make one), so no test can send
# a packet anywhere else: peers such as the browser viewer then only see
# 127.0.0.1 to gather candidates on. Tests that need a display get a private
# Xvfb server for the whole run.
set -euo pipefail
build_dir=${1:-build/test}
jobs=${JOBS:-$(nproc)}

source "$(dirname "$0")/test-lock.sh"
take_test_lock

if [ -z "${VESK_TEST_NETNS:-}" ] && command -v unshare >/dev/null &&
   unshare -n true 2>/dev/null; then
  export VESK_TEST_NETNS=1
  exec unshare -n "$0" "$@"
fi
if [ -n "${VESK_TEST_NETNS:-}" ]; then
  ip link set lo up
fi

cleanup() { [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  source "$(dirname "$0")/xvfb.sh"
  mkdir -p "$build_dir/Testing/Temporary"
  start_xvfb 1920x1080x24 "" "$build_dir/Testing/Temporary/xvfb.log"
fi

cd "$build_dir"
# The tests do not hold the lock: a process one of them leaves behind (a
# test killed at its time-out) must not keep later runs waiting.
ctest --output-on-failure -j "$jobs" --timeout 300 9>&-
