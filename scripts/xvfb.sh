# Sourced by the scripts that need an X display. start_xvfb <screen> [launcher]
# [log] starts a private Xvfb on a display number it picks itself (none that
# is in use), its messages in the log file when one is named, and waits, at
# most a minute, until it takes connections: then DISPLAY names it and
# xvfb_pid is its pid. Without a server that started, both stay unset. A
# launcher (setsid, say) runs the server. -noreset: by default the server
# resets when its last client leaves and drops one that connects meanwhile,
# which tests starting beside each other hit.
start_xvfb() {
  local number_file number
  number_file=$(mktemp)
  ${2:-} Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp -noreset 3>"$number_file" >/dev/null \
    2>"${3:-/dev/null}" 9>&- < /dev/null &
  xvfb_pid=$!
  # Xvfb writes its number (and a new line) once it is ready.
  for _ in $(seq 600); do
    [ "$(wc -l < "$number_file")" -ge 1 ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  number=$(head -n 1 "$number_file")
  rm -f "$number_file"
  if [ -n "$number" ]; then
    export DISPLAY=":$number"
  else
    kill "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  fi
}
