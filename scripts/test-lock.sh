# Sourced by the scripts that run the whole suite. take_test_lock lets one
# full run go at a time on a machine (runs from other checkouts wait): two
# runs side by side only slow each other down. The lock is held on fd 9 for
# as long as the calling script lives; VESK_TEST_LOCKED tells the scripts it
# starts that it is held already.
take_test_lock() {
  if [ -z "${VESK_TEST_LOCKED:-}" ] && command -v flock >/dev/null; then
    export VESK_TEST_LOCKED=1
    exec 9>"${TMPDIR:-/tmp}/vesk-run-tests-$(id -u).lock"
    if ! flock -n 9; then
      echo "Another test run is going on this machine; waiting for it to end." >&2
      flock 9
    fi
  fi
}
