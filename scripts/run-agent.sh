#!/usr/bin/env bash
# Runs the agent from a build folder until it is stopped (Ctrl-C or SIGTERM),
# with the stand-ins of its outside programs, and prints where to watch and
# play the game it streams.
#   scripts/run-agent.sh [--free-ports] [--run-dir DIR] [build-dir]
#
# The outside programs are the stand-ins built beside it (bin/vlg/vlg, the
# login window; bin/updater/updater, the updater; bin/vesk-gateway, the
# gateway on 127.0.0.1:6600 with its viewer page on 127.0.0.1:6680;
# bin/vesk-proxy, the local proxy on 127.0.0.1:20278; bin/games/game_client,
# a game with the capture module, its picture stamped with the time and
# playing a tone, on the display or a private Xvfb; testing/report_server,
# the report server). A port that is taken is named with what holds it, and
# a free one is taken instead; with --free-ports every stand-in takes a free
# one. The agent is told the ports in its config.ini. VESK_GATEWAY_ARGS adds
# arguments to the gateway stand-in's (e.g. "--refuse CreateRoomGroup:3" has
# it refuse the first three room groups; see testing/gateway/gateway_main.cc).
#
# The run's folder (<build>/run, or DIR) holds the program folder the agent
# runs from (links to the build's programs, with the run's config.ini: the
# stand-in gateway's key as gateway_public_key, the ports, the report
# server's address), the run's registry, where that program folder is
# recorded as the installation the agent checks for, and the stand-ins' logs.
# With --run-dir the run is private: its runtime and temporary folders (the
# agent's logs, shared memory) are in DIR too.
#
# A stop (Ctrl-C, SIGINT or SIGTERM) ends the agent first, as its window's
# Close does (it leaves its rooms, unregisters and writes its stores), then
# the game, the stand-ins and last the private Xvfb; the script then exits
# with the agent's exit code (0 after a stop). The run stops so too when what
# started it ends.
set -euo pipefail

# At a terminal, the run is a job of its own that has the terminal, so that a
# Ctrl-C reaches the run (which stops in order) and not make, which would
# otherwise end as interrupted.
if [ -t 0 ] && [ -z "${VESK_RUN_JOB:-}" ]; then
  set -m
  status=0
  VESK_RUN_JOB=$$ VESK_RUN_STARTER=$PPID bash "$0" "$@" || status=$?
  exit "$status"
fi
# The run lasts as long as what started it (make, a shell, a test): when
# that ends (make killed, say), the run stops in order instead of going on
# with nobody to stop it.
starters="${VESK_RUN_JOB:-} ${VESK_RUN_STARTER:-$PPID}"
unset VESK_RUN_JOB VESK_RUN_STARTER

build_dir=build
run_dir=""
free_ports=""
while [ $# -gt 0 ]; do
  case "$1" in
    --free-ports) free_ports=1 ;;
    --run-dir) run_dir=$2; shift ;;
    *) build_dir=$1 ;;
  esac
  shift
done
build_abs=$(cd "$build_dir" && pwd)
bin_dir="$build_abs/bin"
src_dir=$(cd "$(dirname "$0")/.." && pwd)
keys="$build_abs/testing/gateway"
private=""
if [ -n "$run_dir" ]; then
  private=1
  mkdir -p "$run_dir"
  run_dir=$(cd "$run_dir" && pwd)
  # Everything of the run in its own folder: the agent's and the game's
  # runtime folder (logs, shared memory) and temporary files.
  export XDG_RUNTIME_DIR="$run_dir/runtime" TMPDIR="$run_dir/tmp"
  mkdir -p "$XDG_RUNTIME_DIR" "$TMPDIR"
  chmod 700 "$XDG_RUNTIME_DIR" "$TMPDIR"
else
  run_dir="$build_abs/run"
  mkdir -p "$run_dir"
fi

say() { echo "vesk run: $*" >&2; }
# The run's registry (every program of the run sees it).
export VESK_REGISTRY_ROOT="$run_dir/registry"
mkdir -p "$VESK_REGISTRY_ROOT"

# ---- the stop ------------------------------------------------------------

agent_pid="" game_pid="" gateway_pid="" proxy_pid="" report_pid="" xvfb_pid="" input_pid=""
stopping=""
# Ends `pid` with SIGTERM and waits for it; SIGKILL after `seconds`.
end_process() {
  local pid=$1 seconds=$2
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq $((seconds * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
# The game ends by its own command, so that it lets go of its shared memory.
end_game() {
  [ -n "$game_pid" ] || return 0
  echo quit >&7 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$game_pid" 2>/dev/null || break
    sleep 0.1
  done
  end_process "$game_pid" 2
}
cleanup() {
  end_process "$input_pid" 1
  end_game
  end_process "$gateway_pid" 5
  end_process "$proxy_pid" 5
  end_process "$report_pid" 5
  end_process "$xvfb_pid" 5
  rm -f "$run_dir/game_client.in"
}
on_stop() { stopping=1; }
trap cleanup EXIT
trap on_stop INT TERM HUP

# ---- ports ---------------------------------------------------------------

# What listens on 127.0.0.1:`port` ("" when nothing does).
port_holder() {
  local port=$1 line
  if command -v ss >/dev/null; then
    line=$(ss -ltnpH "sport = :$port" 2>/dev/null | head -1) || true
    [ -n "$line" ] || return 0
    if [[ $line =~ users:\(\(\"([^\"]*)\",pid=([0-9]+) ]]; then
      echo "${BASH_REMATCH[1]} (pid ${BASH_REMATCH[2]})"
    else
      echo "a program of another user"
    fi
  elif (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "another program"
  fi
}
# The port for a stand-in: its usual one, or 0 (a free one) with
# --free-ports or when the usual one is taken.
pick_port() {
  local port=$1 what=$2 held
  if [ -n "$free_ports" ]; then
    echo 0
    return
  fi
  held=$(port_holder "$port")
  if [ -n "$held" ]; then
    say "port $port ($what) is taken by $held; the $what takes a free port instead"
    echo 0
  else
    echo "$port"
  fi
}
# Waits until a stand-in wrote its port file and prints the port; fails when
# the stand-in ended first or took more than 20 s.
wait_port() {
  local file=$1 pid=$2
  for _ in $(seq 400); do
    if [ -s "$file" ]; then
      cat "$file"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
# Stops the run because a stand-in did not start.
not_started() {
  local what=$1 log=$2
  say "the $what did not start; the run stops. Its log ($log) says:"
  tail -n 5 "$log" >&2 || true
  exit 1
}

# ---- the program folder and its settings ----------------------------------

program="$run_dir/program"
rm -rf "$program"
mkdir -p "$program/vlg" "$program/updater"
for file in vesk vesk-logcat vlg/vlg updater/updater; do
  ln -f "$bin_dir/$file" "$program/$file" 2>/dev/null || cp -f "$bin_dir/$file" "$program/$file"
done
config="$program/config.ini"
cp "$bin_dir/config.ini" "$config"
# Sets one key of config.ini (config.ini keeps what follows a line's last '=').
set_setting() {
  grep -v "^$1=" "$config" > "$config.new" || true
  echo "$1=$2" >> "$config.new"
  mv "$config.new" "$config"
}
"$bin_dir/vesk-register" "$program"
# The agent proves the gateway's session key with this key (written without
# its base64 padding).
set_setting gateway_public_key "$("$bin_dir/vesk-gateway" --keys "$keys" --print-key | tr -d '=')"

# ---- the stand-ins ---------------------------------------------------------
# Each in a session of its own: a Ctrl-C at the terminal reaches the agent
# only, and the script ends the rest in order after it.

# The report server's stand-in, where the window menu's error report goes:
# TLS on loopback with the build's test certificate, which the agent is told
# to trust; every upload is checked and written to report_server.jsonl.
certs="$build_abs/testing/crash_report_server"
rm -f "$run_dir/report.port"
if [ -f "$certs/server-cert.pem" ] && command -v python3 >/dev/null; then
  setsid python3 "$src_dir/testing/report_server/report_server.py" --cert "$certs/server-cert.pem" \
    --key "$certs/server-key.pem" --port-file "$run_dir/report.port" \
    --log "$run_dir/report_server.jsonl" 2> "$run_dir/report_server.log" < /dev/null &
  report_pid=$!
  report_port=$(wait_port "$run_dir/report.port" "$report_pid") ||
    not_started "report server's stand-in" "$run_dir/report_server.log"
  set_setting report_server_live 127.0.0.1
  set_setting report_server_port "$report_port"
  set_setting report_server_ca_file "$certs/server-cert.pem"
fi

# The gateway, and beside it its viewer side: the page a person opens.
gateway_port=$(pick_port 6600 "gateway")
viewer_port=$(pick_port 6680 "viewer page")
rm -f "$run_dir/gateway.port" "$run_dir/viewer.port"
setsid "$bin_dir/vesk-gateway" --keys "$keys" --port "$gateway_port" \
  --port-file "$run_dir/gateway.port" --viewer-port "$viewer_port" \
  --viewer-port-file "$run_dir/viewer.port" --page-dir "$src_dir/testing/viewer/page" \
  ${VESK_GATEWAY_ARGS:-} 2> "$run_dir/gateway.log" < /dev/null > /dev/null &
gateway_pid=$!
gateway_port=$(wait_port "$run_dir/gateway.port" "$gateway_pid") ||
  not_started "gateway's stand-in" "$run_dir/gateway.log"
viewer_port=$(cat "$run_dir/viewer.port")
set_setting port "$gateway_port"

proxy_port=$(pick_port 20278 "local proxy")
rm -f "$run_dir/proxy.port"
setsid "$bin_dir/vesk-proxy" --port "$proxy_port" --port-file "$run_dir/proxy.port" \
  2> "$run_dir/proxy.log" < /dev/null > /dev/null &
proxy_pid=$!
proxy_port=$(wait_port "$run_dir/proxy.port" "$proxy_pid") ||
  not_started "local proxy's stand-in" "$run_dir/proxy.log"
set_setting proxy_port "$proxy_port"

# A game for the agent to find: the game-client stand-in with the capture
# module loaded, playing for the gateway stand-in's user, on the display (a
# private Xvfb when there is none, or with --run-dir).
if { [ -z "${DISPLAY:-}" ] || [ -n "$private" ]; } && command -v Xvfb >/dev/null; then
  unset DISPLAY
  source "$src_dir/scripts/xvfb.sh"
  start_xvfb 1280x720x24 setsid
  [ -n "${DISPLAY:-}" ] || not_started "private Xvfb" /dev/null
  echo "${DISPLAY#:}" > "$run_dir/xvfb.display"
fi
# The game reads its commands (see testing/game_client/game_client.cc; "say
# <text>" sends a chat line to the viewers) from this pipe; at a terminal the
# lines typed there go to it too.
rm -f "$run_dir/game_client.in"
mkfifo -m 600 "$run_dir/game_client.in"
exec 7<> "$run_dir/game_client.in"
if [ -n "${DISPLAY:-}" ] && [ -x "$bin_dir/games/game_client" ]; then
  setsid "$bin_dir/games/game_client" --key=K1_HVS_LIVE --user=user-1000 --loader=2 \
    --size=640x360 --time-stamp --audio=float --module="$build_abs/lib/libk1v64.so" \
    > "$run_dir/game_client.log" 2>&1 <&7 7>&- &
  game_pid=$!
fi
if [ -t 0 ]; then
  # (A command started in the background reads nothing unless told where.)
  exec 6<&0
  cat <&6 >&7 6<&- &
  input_pid=$!
fi

# ---- the agent ---------------------------------------------------------------

if [ -n "${XDG_RUNTIME_DIR:-}" ]; then logs="$XDG_RUNTIME_DIR/vesk"; else logs="/tmp/vesk-$(id -u)"; fi
logcat="$program/vesk-logcat"
[ -z "$private" ] || logcat="XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR $logcat"
cat >&2 <<INFO
Running the agent (its window on display ${DISPLAY:-none}; headless without one).
  agent logs:      $logs/v1aN.log (main), v1aP.log (gateway traffic), v1aPing.log
                   read them with: $logcat
  stand-in logs:   $run_dir/gateway.log (with the viewer page's figures), $run_dir/proxy.log,
                   $run_dir/game_client.log (every record the game receives),
                   $run_dir/report_server.jsonl (error reports received)
  gateway:         127.0.0.1:$gateway_port, local proxy: 127.0.0.1:$proxy_port
  game chat:       type "say <text>" here (or: echo "say hi" > $run_dir/game_client.in)
Watch and play: http://127.0.0.1:$viewer_port/
Stop with Ctrl-C.
INFO
[ -z "$stopping" ] || exit 0
agent_started=$SECONDS
setsid "$program/vesk" < /dev/null 7>&- &
agent_pid=$!
# Until the agent ends by itself (its window's Close) or the run is
# stopped: then the agent first.
starter_gone() {
  local pid
  for pid in $starters; do
    if ! kill -0 "$pid" 2>/dev/null; then
      say "what started the run (pid $pid) has ended"
      return 0
    fi
  done
  return 1
}
while kill -0 "$agent_pid" 2>/dev/null; do
  if [ -n "$stopping" ] || starter_gone; then
    stopping=1
    say "stopping: the agent first, then the stand-ins"
    kill -TERM "$agent_pid" 2>/dev/null || true
    break
  fi
  sleep 0.2 &
  wait $! 2>/dev/null || true
done
status=0
# The agent's own end (leaving its rooms, the gateway) has a deadline of its
# own; this one only bounds a hang.
for _ in $(seq 300); do
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1 &
  wait $! 2>/dev/null || true
done
if kill -0 "$agent_pid" 2>/dev/null; then
  say "the agent did not end within 30 s; it is killed"
  kill -KILL "$agent_pid" 2>/dev/null || true
fi
wait "$agent_pid" || status=$?
say "the agent ended ($status)"
if [ -z "$stopping" ] && [ $((SECONDS - agent_started)) -lt 10 ]; then
  # One agent runs for a user at a time: a second start asks the running
  # one to show its window and ends; other reasons are in its log.
  say "it ended at once: an agent of this user may be running already (its window was asked" \
    "to come forward), or the agent's log says why"
fi
exit "$status"
