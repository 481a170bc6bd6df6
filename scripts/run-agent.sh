#!/usr/bin/env bash
# Runs the agent from a build folder until it is stopped (Ctrl-C or SIGTERM).
# The outside programs are the stand-ins built beside it (bin/vlg/vlg, the
# login window; bin/updater/updater, the updater; bin/vesk-gateway, the
# gateway on 127.0.0.1:6600; bin/vesk-proxy, the local proxy on
# 127.0.0.1:20278; bin/games/game_client, a game with the capture module, on
# the display or a private Xvfb; testing/report_server, the report server);
# its settings are the default config.ini beside it, with the stand-in
# gateway's key as gateway_public_key and the report server's address. The registry of this run
# is kept in <build>/run/registry, where the program folder is recorded as
# the installation the agent checks for.
set -euo pipefail
build_dir=${1:-build}
build_abs=$(cd "$build_dir" && pwd)
bin_dir="$build_abs/bin"
keys="$build_abs/testing/gateway"

export VESK_REGISTRY_ROOT="$build_abs/run/registry"
mkdir -p "$VESK_REGISTRY_ROOT"
"$bin_dir/vesk-register" "$bin_dir"

config="$bin_dir/config.ini"
# Sets one key of config.ini (config.ini keeps what follows a line's last '=').
set_setting() {
  grep -v "^$1=" "$config" > "$config.new" || true
  echo "$1=$2" >> "$config.new"
  mv "$config.new" "$config"
}
# The agent proves the gateway's session key with this key (written without
# its base64 padding).
set_setting gateway_public_key "$("$bin_dir/vesk-gateway" --keys "$keys" --print-key | tr -d '=')"

run_dir="$build_abs/run"
# The report server's stand-in, where the window menu's error report goes:
# TLS on loopback with the build's test certificate, which the agent is told
# to trust; every upload is checked and written to report_server.jsonl.
src_dir=$(cd "$(dirname "$0")/.." && pwd)
certs="$build_abs/testing/crash_report_server"
report_pid=""
rm -f "$run_dir/report.port"
if [ -f "$certs/server-cert.pem" ] && command -v python3 >/dev/null; then
  python3 "$src_dir/testing/report_server/report_server.py" --cert "$certs/server-cert.pem" \
    --key "$certs/server-key.pem" --port-file "$run_dir/report.port" \
    --log "$run_dir/report_server.jsonl" 2> "$run_dir/report_server.log" &
  report_pid=$!
  for _ in $(seq 100); do [ -s "$run_dir/report.port" ] && break; sleep 0.05; done
  if [ -s "$run_dir/report.port" ]; then
    set_setting report_server_live 127.0.0.1
    set_setting report_server_port "$(cat "$run_dir/report.port")"
    set_setting report_server_ca_file "$certs/server-cert.pem"
  fi
fi
"$bin_dir/vesk-gateway" --keys "$keys" --port 6600 2> "$run_dir/gateway.log" &
gateway_pid=$!
"$bin_dir/vesk-proxy" --port 20278 2> "$run_dir/proxy.log" &
proxy_pid=$!
# A game for the agent to find: the game-client stand-in with the capture
# module loaded, playing for the gateway stand-in's user, on the display (a
# private Xvfb when there is none).
xvfb_pid=""
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  source "$src_dir/scripts/xvfb.sh"
  start_xvfb 1280x720x24
fi
game_pid=""
if [ -n "${DISPLAY:-}" ] && [ -x "$bin_dir/games/game_client" ]; then
  "$bin_dir/games/game_client" --key=K1_HVS_LIVE --user=user-1000 --loader=2 --size=640x360 \
    --module="$build_abs/lib/libk1v64.so" > "$run_dir/game_client.log" 2>&1 < /dev/null &
  game_pid=$!
fi
cleanup() {
  kill "$gateway_pid" "$proxy_pid" $game_pid $xvfb_pid $report_pid 2>/dev/null || true
}
trap cleanup EXIT

if [ -n "${XDG_RUNTIME_DIR:-}" ]; then logs="$XDG_RUNTIME_DIR/vesk"; else logs="/tmp/vesk-$(id -u)"; fi
cat >&2 <<INFO
Running the agent; Ctrl-C stops it.
  agent logs:      $logs/v1aN.log (main), v1aP.log (gateway traffic), v1aPing.log
                   read them with: $bin_dir/vesk-logcat
                   (this machine's key; or name files after the command)
  stand-in logs:   $run_dir/gateway.log, $run_dir/proxy.log, $run_dir/game_client.log,
                   $run_dir/report_server.jsonl (error reports received)
  agent window:    on display ${DISPLAY:-none} (headless without one); its menu opens the pages,
                   settings and the error report
INFO
"$bin_dir/vesk" || status=$?
exit "${status:-0}"
