# Sourced by the companion's scripts in bench/app: waiting on what they
# start, and the companion itself, headless with a private home.

# Runs the command $1 every 0.1 s until it succeeds, $2 times at most; when
# it never does, says $3 and shows the log $4.
await() {
  tries=0
  until $1; do
    tries=$((tries + 1))
    [ "$tries" -lt "$2" ] || { echo "$3" >&2; cat "$4" >&2; return 1; }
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
