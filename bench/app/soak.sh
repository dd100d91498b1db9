#!/bin/sh
# The companion for a long run against eight simulated phones that come and go
# over USB and Wi-Fi while a browser's page polls the local API; its resident
# memory is sampled every minute.
#
#   bench/app/soak.sh [BUILD_DIR [MINUTES [OUT.csv]]]
#
# Defaults: ./build, 60 minutes, soak-rss.csv in the run's folder. Everything
# runs in a network namespace of its own (the program's fixed ports and the
# mDNS port are its own there) with a private home and data folder, so it can
# run beside a companion in use. Prints one line per minute and, at the end,
# the RSS at the start, at 5 minutes and at the end, and the growth per minute
# after warm-up (from minute 10 on, least squares). The anonymous part of the
# RSS is given beside it: what the program allocates, without the pages of
# its files, which the system drops and reads again as it likes.
set -eu

build=${1:-build}
minutes=${2:-60}
build=$(cd "$build" && pwd)
app="$build/src/app/velto-zozevadir"
phones_server="$build/tests/fakes/vz_fake_phone_server"
for bin in "$app" "$phones_server"; do
  [ -x "$bin" ] || { echo "missing $bin (build it first)" >&2; exit 2; }
done

# shellcheck source=bench/app/companion.sh
. "$(dirname "$0")/companion.sh"

if [ "${VZ_SOAK_INSIDE:-}" != 1 ]; then
  VZ_SOAK_INSIDE=1 exec unshare -rn "$0" "$build" "$minutes" "${3:-}"
fi

ip link set lo up
dir=$(mktemp -d "${TMPDIR:-/tmp}/vz-soak.XXXXXX")
out=${3:-"$dir/soak-rss.csv"}
mkdir -p "$dir/home" "$dir/run"
chmod 700 "$dir/run"

# Eight phones, paired and trusted, each with its own folder.
{
  printf '{"phones": ['
  i=1
  while [ "$i" -le 8 ]; do
    [ "$i" -gt 1 ] && printf ','
    printf '{"udid": "00008110-00000000000000%02d", "name": "Soak %d", "productVersion": "17.4",' "$i" "$i"
    printf ' "wifiMac": "a0:b1:c2:d3:e4:%02x", "paired": true, "folder": "%s/phone-%d"}' "$i" "$dir" "$i"
    mkdir -p "$dir/phone-$i"
    i=$((i + 1))
  done
  printf ']}\n'
} > "$dir/phones.json"

pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

"$phones_server" --socket "$dir/mux.sock" --phones "$dir/phones.json" --churn "${VZ_SOAK_CHURN_MS:-1500}" \
  > "$dir/phones.log" 2>&1 &
pids="$!"
mux_up() { [ -S "$dir/mux.sock" ]; }
await mux_up 600 "the simulated multiplexer did not start" "$dir/phones.log" || exit 1

exec_companion "$dir" "$app" > "$dir/app.out" 2>&1 &
app_pid=$!
pids="$app_pid $pids"

# The service's page in a browser asks for the status every two seconds, and
# for the full check once a minute.
(
  n=0
  while kill -0 "$app_pid" 2>/dev/null; do
    q=""
    [ $((n % 30)) -eq 0 ] && q="?crashes=1"
    curl -s -o "$dir/status.json.new" --max-time 20 -H "Origin: https://velto.app" \
      "http://127.0.0.1:47821/status$q" && mv "$dir/status.json.new" "$dir/status.json"
    n=$((n + 1))
    sleep 2
  done
) &
pids="$pids $!"

# The start is the first status answer: the program is up and has read the
# phones once.
answered() { [ -s "$dir/status.json" ]; }
await answered 1200 "the companion never answered" "$dir/app.out" || exit 1

rss() { awk '/^VmRSS:/ { r = $2 } /^RssAnon:/ { a = $2 } END { if (r != "") print r "," a }' "/proc/$app_pid/status" 2>/dev/null; }
echo "minute,rss_kb,anon_kb" > "$out"
echo "soak: $minutes minute(s) in $dir, samples in $out"
m=0
while [ "$m" -le "$minutes" ]; do
  kb=$(rss)
  [ -n "$kb" ] || { echo "the companion ended at minute $m" >&2; cat "$dir/app.out" >&2; exit 1; }
  echo "$m,$kb" >> "$out"
  echo "minute $m: RSS ${kb%,*} kB, anonymous ${kb#*,} kB"
  [ "$m" -lt "$minutes" ] && sleep 60
  m=$((m + 1))
done
echo "last status: $(grep -o '"udid":"[^"]*"' "$dir/status.json" | sort -u | wc -l) phone(s) listed"

awk -F, -v minutes="$minutes" 'NR > 1 {
    rss[$1] = $2; anon[$1] = $3
    if ($1 >= 10) { n++; sx += $1; sy += $2; sa += $3; sxx += $1 * $1; sxy += $1 * $2; sxa += $1 * $3 }
  }
  END {
    printf "RSS start %d kB, 5 min %s kB, %d min %d kB\n", rss[0], (5 in rss ? rss[5] : "-"), minutes, rss[minutes]
    printf "anonymous start %d kB, 5 min %s kB, %d min %d kB\n", anon[0], (5 in anon ? anon[5] : "-"), minutes, anon[minutes]
    if (n > 1) {
      d = n * sxx - sx * sx
      printf "growth after warm-up (minute 10 on): RSS %.1f kB/min, anonymous %.1f kB/min\n", (n * sxy - sx * sy) / d, (n * sxa - sx * sa) / d
    }
  }' "$out"
echo "log: $dir/home/.local/share/one.velto.zozevadir/logs/zozevadir.log"
