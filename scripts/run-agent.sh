#!/usr/bin/env bash
# Runs the agent from a build folder until it is stopped (Ctrl-C or SIGTERM).
# The outside programs are the stand-ins built beside it (bin/vlg/vlg, the
# login window; bin/updater/updater, the updater; bin/vesk-gateway, the
# gateway on 127.0.0.1:6600; bin/vesk-proxy, the local proxy on
# 127.0.0.1:20278; bin/games/game_client, a game with the capture module, on
# the display or a private Xvfb); its settings are the default config.ini beside it, with
# the stand-in gateway's key as gateway_public_key. The registry of this run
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

# The agent proves the gateway's session key with this key (written without
# its base64 padding: config.ini keeps what follows a line's last '=').
key=$("$bin_dir/vesk-gateway" --keys "$keys" --print-key | tr -d '=')
config="$bin_dir/config.ini"
grep -v '^gateway_public_key=' "$config" > "$config.new" || true
echo "gateway_public_key=$key" >> "$config.new"
mv "$config.new" "$config"

run_dir="$build_abs/run"
"$bin_dir/vesk-gateway" --keys "$keys" --port 6600 2> "$run_dir/gateway.log" &
gateway_pid=$!
"$bin_dir/vesk-proxy" --port 20278 2> "$run_dir/proxy.log" &
proxy_pid=$!
# A game for the agent to find: the game-client stand-in with the capture
# module loaded, playing for the gateway stand-in's user, on the display (a
# private Xvfb when there is none).
xvfb_pid=""
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  for n in $(seq 140 170); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1280x720x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb_pid=$!
      export DISPLAY=":$n"
      for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      break
    fi
  done
fi
game_pid=""
if [ -n "${DISPLAY:-}" ] && [ -x "$bin_dir/games/game_client" ]; then
  "$bin_dir/games/game_client" --key=K1_HVS_LIVE --user=user-1000 --loader=2 --size=640x360 \
    --module="$build_abs/lib/libk1v64.so" > "$run_dir/game_client.log" 2>&1 < /dev/null &
  game_pid=$!
fi
cleanup() {
  kill "$gateway_pid" "$proxy_pid" $game_pid $xvfb_pid 2>/dev/null || true
}
trap cleanup EXIT

if [ -n "${XDG_RUNTIME_DIR:-}" ]; then logs="$XDG_RUNTIME_DIR/vesk"; else logs="/tmp/vesk-$(id -u)"; fi
cat >&2 <<INFO
Running the agent; Ctrl-C stops it.
  agent logs:      $logs/v1aN.log (main), v1aP.log (gateway traffic), v1aPing.log
                   read them with: $bin_dir/vesk-logcat
                   (this machine's key; or name files after the command)
  stand-in logs:   $run_dir/gateway.log, $run_dir/proxy.log, $run_dir/game_client.log
INFO
"$bin_dir/vesk" || status=$?
exit "${status:-0}"
