# Sourced by the companion's scripts in bench/app: the start of the
# simulated multiplexer and of the companion, headless with a private home.

# Waits (a minute at most) for the simulated multiplexer's socket $1; shows
# its log $2 when it does not come.
wait_for_multiplexer() {
  tries=0
  until [ -S "$1" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || { echo "the simulated multiplexer did not start" >&2; cat "$2" >&2; return 1; }
    sleep 0.1
  done
}

# Becomes the companion $2, headless, with the home $1/home, the runtime
# folder $1/run and the simulated multiplexer at $1/mux.sock; the words after
# those two come before it (ip netns exec NS). Run it in the background: it
# takes the place of the shell that runs it, so that $! is the companion.
exec_companion() {
  folder=$1
  app=$2
  shift 2
  exec "$@" env -i PATH="$PATH" HOME="$folder/home" XDG_DATA_HOME="$folder/home/.local/share" \
    XDG_CONFIG_HOME="$folder/home/.config" XDG_CACHE_HOME="$folder/home/.cache" XDG_RUNTIME_DIR="$folder/run" \
    USBMUXD_SOCKET_ADDRESS="$folder/mux.sock" VELTO_ZOZEVADIR_API="http://127.0.0.1:9" "$app" --minimized
}
