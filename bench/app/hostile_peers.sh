#!/bin/sh
# The companion's peak memory while hostile phones and hosts send it 16 MiB
# property lists: a fresh companion for each scenario, headless as `make run`
# builds it, against the simulated multiplexer with one clean paired phone
# ("Clean iPhone") beside the hostile peers.
#
#   sudo bench/app/hostile_peers.sh [BUILD_DIR [PERCENT [SCENARIO...]]]
#
# Scenarios (default: all of the first six):
#   usb-refused       4 paired USB phones answer GetValue(DeviceName) with a
#                     list whose shared tree the reader refuses, for 60 s
#   usb-accepted      the same with a list the reader takes: distinct values
#                     beside a shared tree at the reader's bound
#   usb-nested        the same with 511 nested arrays that all hold the same
#                     leaves, beside that shared tree
#   usb-accepted-8    8 such phones (any shape, any count: usb-SHAPE-N)
#   lookup            1 paired USB phone whose installation proxy answers
#                     Lookup with 16 MiB (distinct values and the shared
#                     tree), for 60 s; lookup-N: N such phones; lookup_plain[-N]:
#                     with a list of ordinary apps, 16 MiB of XML
#   wifi-accepted     a host at a paired phone's saved Wi-Fi address (the
#                     phone has Wi-Fi connections on in wireless.json, is not
#                     on USB) answers every lockdown request with the
#                     accepted list, for 180 s; then it leaves, and the phone
#                     comes on at another address of the link and announces
#                     itself there (any shape: wifi-SHAPE)
# Shapes: refused, accepted, nested, xml-true, and small_refused,
# small_nested, small_xml that fit in a lockdown message before a session
# (hostile_lists.cpp).
#
# PERCENT (default 100) scales every stated time: 10 runs each scenario for
# a tenth of it. For each scenario it prints the companion's RSS at rest
# (once it listed the clean phone and settled), its peak from outside while
# the hostile peers were there (VmHWM of /proc/PID/status, reset with
# clear_refs as they come), the RSS a minute after they left, whether every
# status answer of the local API (polled every 2 s as the service's page
# does) listed the clean phone with its name, and how many lines the
# companion logged while they were there, per minute, with the most
# frequent ones; for wifi-*, whether the phone was found at its new address
# and how long that took. A table of all of them ends the run.
#
# Needs root: the companion runs in a network namespace of its own (its
# fixed ports and the mDNS port are its own there) with a private home and
# data folder, joined by a veth pair to a second one where the simulated
# phones and hosts listen and announce. Everything it starts is ended and
# both namespaces deleted at the end, whatever happens; the run's folder
# with the logs stays.
set -eu

build=${1:-build}
percent=${2:-100}
if [ $# -gt 2 ]; then shift 2; else set --; fi
scenarios=${*:-usb-refused usb-accepted usb-nested usb-accepted-8 lookup wifi-accepted}
build=$(cd "$build" && pwd)
app="$build/src/app/velto-zozevadir"
phones_server="$build/tests/fakes/vz_fake_phone_server"
lists_tool="$build/bench/app/app_hostile_lists"
for bin in "$app" "$phones_server" "$lists_tool"; do
  [ -x "$bin" ] || { echo "missing $bin (build it first: make build)" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 2; }
# shellcheck source=bench/app/companion.sh
. "$(dirname "$0")/companion.sh"
case $percent in '' | *[!0-9]*) echo "PERCENT must be a whole number" >&2; exit 2 ;; esac
[ "$percent" -gt 0 ] || { echo "PERCENT must be above 0" >&2; exit 2; }

# The stated time $1 in seconds, scaled; at least $2 (default 1).
scaled() {
  s=$(( $1 * percent / 100 ))
  [ "$s" -ge "${2:-1}" ] && echo "$s" || echo "${2:-1}"
}

now() { date +%s.%N; }
# $1 - $2 in seconds, one decimal.
since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

tag=$$
ns_app="vzhp${tag}a"
ns_peer="vzhp${tag}b"
net=10.214.7
peer_addr="$net.2"
saved_addr="$net.50"
moved_addr="$net.60"
clean_udid="00008110-0000000000000C01"
clean_name="Clean iPhone"
wifi_udid="00008110-0000000000000F01"
wifi_name="Wi-Fi iPhone"
dir=$(mktemp -d "${TMPDIR:-/tmp}/vz-hostile.XXXXXX")

pids=""
made_ns=""
stop_all() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do
    i=0
    while kill -0 "$p" 2>/dev/null && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pids=""
}
cleanup() {
  stop_all
  for ns in $made_ns; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$dir/lists"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The two namespaces and the link between them; the peers' side holds the
# saved address and the one the phone moves to as well.
for ns in "$ns_app" "$ns_peer"; do
  ip netns add "$ns"
  made_ns="$made_ns $ns"
done
ip link add "$ns_app" type veth peer name "$ns_peer"
ip link set "$ns_app" netns "$ns_app"
ip link set "$ns_peer" netns "$ns_peer"
ip -n "$ns_app" addr add "$net.1/24" dev "$ns_app"
for a in "$peer_addr" "$saved_addr" "$moved_addr"; do ip -n "$ns_peer" addr add "$a/24" dev "$ns_peer"; done
for ns in "$ns_app" "$ns_peer"; do
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "$ns" up
done

echo "hostile peers: scenarios $scenarios at $percent % of their time, in $dir"
"$lists_tool" "$dir/lists"

# One paired phone of phones.json with a folder of its own: udid, name, the
# last two bytes of its Wi-Fi MAC address (hex), then more JSON members.
phone_json() {
  mkdir -p "$run/phone-$3$4"
  printf '{"udid": "%s", "name": "%s", "productVersion": "17.4", "wifiMac": "a0:b1:c2:d3:%s:%s",' "$1" "$2" "$3" "$4"
  printf ' "paired": true, "folder": "%s/phone-%s%s"%s}' "$run" "$3" "$4" "$5"
}

# COUNT paired USB phones, each with FIELDS, hostile in the first stage.
hostile_phones() {
  i=1
  while [ "$i" -le "$1" ]; do
    printf ',\n%s' "$(phone_json "$(printf '00008110-00000000000001%02d' "$i")" "Hostile $i" 01 \
      "$(printf %02x "$i")" ", $2, \"from\": 1, \"until\": 2")"
    i=$((i + 1))
  done
}

# phones.json of scenario $1 into $run; sets `what`, the times `hostile` and
# `after` (seconds), and `watch_wifi` for a scenario with the Wi-Fi phone.
prepare() {
  name=$1
  shape="" count=4 watch_wifi=""
  case $name in
    lookup*)
      shape=lookup count=1
      case ${name#lookup} in
        '') ;;
        _plain) shape=lookup_plain ;;
        _plain-*) shape=lookup_plain count=${name#lookup_plain-} ;;
        -*) count=${name#lookup-} ;;
        *) echo "unknown scenario $name" >&2; return 1 ;;
      esac ;;
    usb-*-*) shape=${name#usb-}; count=${shape##*-}; shape=${shape%-*} ;;
    usb-*) shape=${name#usb-} ;;
    wifi-*) shape=${name#wifi-} ;;
    *) echo "unknown scenario $name" >&2; return 1 ;;
  esac
  case $count in '' | *[!0-9]*) echo "unknown scenario $name" >&2; return 1 ;; esac
  [ -z "$shape" ] || [ -f "$dir/lists/$shape.plist" ] || { echo "no list of shape $shape" >&2; return 1; }
  clean=$(phone_json "$clean_udid" "$clean_name" 00 c1 "")
  {
    printf '{"phones": [%s' "$clean"
    case $name in
      usb-*)
        raw="{\"request\": \"GetValue\", \"key\": \"DeviceName\", \"file\": \"$dir/lists/$shape.plist\"}"
        hostile_phones "$count" "\"rawReplies\": [$raw]"
        what="$count paired USB phones answer GetValue(DeviceName) with $shape.plist"
        hostile=$(scaled 60) ;;
      lookup*)
        hostile_phones "$count" "\"lookupReply\": \"$dir/lists/$shape.plist\""
        what="$count paired USB phone(s) answer Lookup with $shape.plist"
        hostile=$(scaled 60) ;;
      wifi-*)
        printf ',\n%s' "$(phone_json "$wifi_udid" "$wifi_name" 0f 01 ", \"connection\": \"Network\",
          \"address\": \"$moved_addr\", \"listed\": false, \"announce\": true, \"from\": 2")"
        printf '], "hosts": [{"address": "%s", "reply": "%s", "from": 1, "until": 2}' \
          "$saved_addr" "$dir/lists/$shape.plist"
        what="a host at the phone's saved address $saved_addr answers every lockdown request with $shape.plist"
        watch_wifi=yes
        hostile=$(scaled 180) ;;
    esac
    printf ']}\n'
  } > "$run/phones.json"
  after=$(scaled 60)
}

# The companion, headless, in its namespace with the run's home.
start_app() {
  exec_companion "$run" "$app" ip netns exec "$ns_app" >> "$run/app.out" 2>&1 &
  app_pid=$!
  pids="$app_pid $pids"
}

# The Wi-Fi phone set up in wireless.json, with its last address the saved
# one. A companion runs once first, so that this is not a new install (which
# starts over without the list).
set_up_wifi_phone() {
  data="$run/home/.local/share/one.velto.zozevadir"
  installed() { [ -s "$data/install.json" ]; }
  start_app
  wait_for installed 120 || { echo "the companion did not start" >&2; exit 1; }
  kill "$app_pid"
  wait "$app_pid" || true
  pids="$server_pid"
  cat > "$data/wireless.json" <<EOF
{"zozevadirId": "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b", "devices": [{"udid": "$wifi_udid", "name": "$wifi_name",
 "wifiEnabledAt": "2025-01-01T00:00:00Z", "launcherSecret": null, "wifiRefusedAt": null, "lastIp": "$saved_addr",
 "setUpAt": "2025-01-01T00:00:00Z"}]}
EOF
  chmod 600 "$data/wireless.json"
}

# The status poller: one line per answer of the local API, every 2 s as the
# service's page asks: when, how long it took, whether it answered, and for
# each udid=name given whether a phone of that udid and name was listed.
poll_status() {
  ip netns exec "$ns_app" python3 - "$run/status.log" "$app_pid" "$@" <<'EOF'
import json, os, sys, time, urllib.request
out, pid, watch = sys.argv[1], int(sys.argv[2]), [w.split("=", 1) for w in sys.argv[3:]]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
n = 0
with open(out, "a", buffering=1) as log:
    while True:
        try:
            os.kill(pid, 0)
        except OSError:
            break
        query = "?crashes=1" if n % 30 == 0 else ""
        start = time.time()
        try:
            request = urllib.request.Request("http://127.0.0.1:47821/status" + query,
                                             headers={"Origin": "https://velto.app"})
            with opener.open(request, timeout=20) as answer:
                devices = json.load(answer).get("devices") or []
            listed = {(d.get("udid"), d.get("name")) for d in devices if isinstance(d, dict)}
            flags = ["1" if (udid, name) in listed else "0" for udid, name in watch]
            ok = "1"
        except Exception:
            flags, ok = ["0"] * len(watch), "0"
        log.write("%.3f %.3f %s %s\n" % (start, time.time() - start, ok, " ".join(flags)))
        n += 1
        time.sleep(2)
EOF
}

status_field() { awk '/^'"$1"':/ { print $2 }' "/proc/$app_pid/status" 2>/dev/null; }
alive() { kill -0 "$app_pid" 2>/dev/null; }
# Waits (1 s steps, at most $2 s) for the command $1 to succeed.
wait_for() {
  i=0
  until eval "$1"; do
    i=$((i + 1))
    [ "$i" -le "$2" ] || return 1
    alive || return 1
    sleep 1
  done
}
# The next stage of the simulated peers, once they say they are in it.
next_stage() {
  stage=$1
  in_stage() { grep -q "^stage $stage\$" "$run/server.log"; }
  kill -USR1 "$server_pid"
  await in_stage 300 "the simulated peers did not reach stage $stage" "$run/server.log"
}

summary="$dir/summary.txt"
: > "$summary"
for scenario in $scenarios; do
  run="$dir/$scenario"
  mkdir -p "$run/home" "$run/run"
  chmod 700 "$run/run"
  prepare "$scenario"
  echo
  echo "== $scenario: $what, ${hostile} s"

  ip netns exec "$ns_peer" "$phones_server" --socket "$run/mux.sock" --phones "$run/phones.json" \
    > "$run/server.log" 2>&1 &
  server_pid=$!
  pids="$server_pid"
  mux_up() { [ -S "$run/mux.sock" ]; }
  await mux_up 600 "the simulated multiplexer did not start" "$run/server.log" || exit 1

  if [ -n "$watch_wifi" ]; then
    set_up_wifi_phone
    : > "$run/app.out"
  fi
  start_app
  if [ -n "$watch_wifi" ]; then
    poll_status "$clean_udid=$clean_name" "$wifi_udid=$wifi_name" &
  else
    poll_status "$clean_udid=$clean_name" &
  fi
  pids="$pids $!"

  # At rest: the clean phone listed, then a while to settle.
  clean_listed() { [ -s "$run/status.log" ] && tail -n 1 "$run/status.log" | awk '{ exit !($4 == 1) }'; }
  if ! wait_for clean_listed 180; then
    echo "the companion never listed the clean phone" >&2
    tail -n 20 "$run/app.out" >&2
    exit 1
  fi
  sleep "$(scaled 30 10)"
  rest=$(status_field VmRSS)
  reset="reset as they came"
  echo 5 > "/proc/$app_pid/clear_refs" 2>/dev/null || reset="not reset: since the start"
  lines_before=$(wc -l < "$run/app.out")

  next_stage 1
  t1=$(now)
  end=$(awk -v t="$t1" -v d="$hostile" 'BEGIN { printf "%d", t + d }')
  while [ "$(date +%s)" -lt "$end" ] && alive; do sleep 1; done
  alive || { echo "the companion ended while the hostile peers were there" >&2; tail -n 20 "$run/app.out" >&2; exit 1; }
  peak=$(status_field VmHWM)
  lines_during=$(( $(wc -l < "$run/app.out") - lines_before ))
  head -n "$((lines_before + lines_during))" "$run/app.out" | tail -n "$lines_during" > "$run/during.log"

  next_stage 2
  t2=$(now)
  end=$(awk -v t="$t2" -v d="$after" 'BEGIN { printf "%d", t + d }')
  while [ "$(date +%s)" -lt "$end" ] && alive; do sleep 1; done
  after_rss=$(status_field VmRSS)
  found=""
  if [ -n "$watch_wifi" ]; then
    # Found: the first status answer after the host left that lists the
    # phone with its name; waited for up to 180 s in all.
    wifi_found() { awk -v t="$t2" '$1 >= t && $5 == 1 { found = 1 } END { exit !found }' "$run/status.log"; }
    waited=$(since "$(now)" "$t2")
    wait_for wifi_found "$(awk -v w="$waited" 'BEGIN { w = 180 - w; printf "%d", (w > 0 ? w : 0) }')" || true
    found=$(awk -v t="$t2" '$1 >= t && $5 == 1 { printf "found after %.1f s", $1 + $2 - t; exit }' "$run/status.log")
    [ -n "$found" ] || found="not found within 180 s"
  fi
  alive || { echo "the companion ended after the hostile peers left" >&2; exit 1; }
  total_peak=$(status_field VmHWM)
  stop_all

  # The status answers while the hostile peers were there.
  listed=$(awk -v a="$t1" -v b="$t2" '$1 >= a && $1 < b { n++; if ($4 == 1) l++ } END { printf "%d of %d", l, n }' \
    "$run/status.log")
  slowest=$(awk -v a="$t1" -v b="$t2" '$1 >= a && $1 < b && $2 > s { s = $2 } END { printf "%.1f", s }' \
    "$run/status.log")
  per_minute=$(awk -v n="$lines_during" -v s="$(since "$t2" "$t1")" 'BEGIN { printf "%.0f", n * 60 / s }')

  echo "   RSS at rest $(mib "$rest") MiB; peak $(mib "$peak") MiB ($reset), +$(mib $((peak - rest))) MiB"
  from_rest=$(awk -v d=$((after_rss - rest)) 'BEGIN { printf "%+.1f", d / 1024 }')
  echo "   RSS ${after} s after they left $(mib "$after_rss") MiB, $from_rest MiB from rest;" \
    "peak of the whole run $(mib "$total_peak") MiB"
  echo "   the clean phone listed with its name in $listed status answers (the slowest took $slowest s)"
  [ -z "$found" ] || echo "   the phone at its new address $moved_addr: $found"
  echo "   log: $lines_during lines while they were there ($per_minute a minute)"
  if [ "$lines_during" -gt 0 ]; then
    echo "   the most frequent (without their time):"
    cut -d' ' -f2- "$run/during.log" | cut -c1-200 | sort | uniq -c | sort -rn | head -n 5 | sed 's/^/     /'
  fi
  printf '%-18s %8s %8s %8s %8s %-14s %8s %8s  %s\n' "$scenario" "$(mib "$rest")" "$(mib "$peak")" \
    "$(mib $((peak - rest)))" "$(mib "$after_rss")" "$listed" "$slowest" "$per_minute" "$found" >> "$summary"
done

echo
printf '%-18s %8s %8s %8s %8s %-14s %8s %8s  %s\n' "scenario" "rest MiB" "peak MiB" "added" "after" \
  "clean listed" "slowest" "log/min" ""
cat "$summary"
