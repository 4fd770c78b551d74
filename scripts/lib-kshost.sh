# Sourced by scripts/capture and scripts/tool: builds targets of a preset ($preset, default)
# and starts kshost with one simulated board in a work folder removed at exit.
# Needs: $top (the checkout), $name (the script's name, for messages).

preset=${preset:-default}
build=$top/build/$preset
work=$(mktemp -d "/tmp/$name.XXXXXX")
socket=$work/kshost.sock
stop_pids=()

finish() {
  local pid
  for pid in ${stop_pids[@]+"${stop_pids[@]}"}; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap finish EXIT

# build_targets TARGET...: configures the preset once, then builds quietly.
build_targets() {
  if [ ! -f "$build/build.ninja" ]; then
    (cd "$top" && cmake --preset "$preset" >/dev/null)
  fi
  echo "$name: building $* ($build)"
  # The preset's generator is Ninja: ninja itself spares the up-to-date check cmake's
  # own start.
  ninja -C "$build" "$@" >"$build/$name-build.log" 2>&1 ||
    { tail -n 30 "$build/$name-build.log"; echo "$name: the build failed ($build/$name-build.log)"; exit 1; }
}

# start_kshost BOARD [KSHOST ARGS]: kshost with that board on $socket (an empty BOARD:
# the boards of the arguments' --config), its process $kshost_pid; waits until it
# serves.
start_kshost() {
  local board_args=()
  [ -n "$1" ] && board_args=(--board "$1")
  "$build/host/kshost" --driver "$build/driver/kxcap64.so" --drivers-dir "$build/drivers" \
    "${board_args[@]}" "${@:2}" --socket "$socket" >"$work/kshost.log" 2>&1 &
  kshost_pid=$!
  local pid=$kshost_pid
  stop_pids+=("$pid")
  # It serves once its devices have started: looked for every 10 ms, for at most a
  # minute.
  local deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    grep -qs "socket $socket" "$work/kshost.log" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  cat "$work/kshost.log"
  echo "$name: kshost did not come up"
  exit 1
}
