#!/usr/bin/env bash
# Runs the agent from a build folder until it is stopped (Ctrl-C or SIGTERM).
# The outside programs are the stand-ins built beside it (bin/vlg/vlg, the
# login window; bin/updater/updater, the updater); its settings are the
# default config.ini beside it. The registry of this run is kept in
# <build>/run/registry, where the program folder is recorded as the
# installation the agent checks for.
set -euo pipefail
build_dir=${1:-build}
bin_dir=$(cd "$build_dir/bin" && pwd)

export VESK_REGISTRY_ROOT="$(cd "$build_dir" && pwd)/run/registry"
mkdir -p "$VESK_REGISTRY_ROOT"
"$bin_dir/vesk-register" "$bin_dir"

if [ -n "${XDG_RUNTIME_DIR:-}" ]; then logs="$XDG_RUNTIME_DIR/vesk"; else logs="/tmp/vesk-$(id -u)"; fi
echo "Running the agent (its logs are in $logs); Ctrl-C stops it." >&2
exec "$bin_dir/vesk"
