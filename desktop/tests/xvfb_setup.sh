# Sourced by the tests that drive the native windows under Xvfb; call it as
#   kv_xvfb_setup "$@"
# It runs the calling script again inside xvfb-run when it is not there yet;
# there it gives the script a scratch folder $work (removed on exit) holding
# HOME and the XDG folders, with no headless, dialog-answer or Wayland
# setting inherited, and fail() that counts $failures.
kv_xvfb_setup() {
  if [[ -z "${KV_IN_XVFB:-}" ]]; then
    export KV_IN_XVFB=1
    exec xvfb-run -a -s "-screen 0 1400x1000x24 -nolisten tcp" bash "$0" "$@"
  fi
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
  mkdir -p "$HOME"
  unset KV_HEADLESS KV_DIALOG_ANSWERS WAYLAND_DISPLAY KV_TRACE
  failures=0
}

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
