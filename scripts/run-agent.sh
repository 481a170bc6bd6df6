#!/usr/bin/env bash
# Runs the agent from a build folder until it is stopped (Ctrl-C).
set -euo pipefail
build_dir=${1:-build}
exec "$build_dir/bin/vesk"
