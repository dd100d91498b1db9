#!/usr/bin/env bash
# Installs what is missing on Debian 12 for a part of scripts/packages.txt:
#   setup.sh run     building and running the program
#   setup.sh test    that and everything the tests need (the default)
#   setup.sh PART --missing   only prints what it would install
# Safe to run again: it only asks apt for packages that are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

part="${1:-test}"
case "$part" in
  run) sections="run" ;;
  test) sections="run test" ;;
  *) echo "setup: unknown part '$part' (run or test)" >&2; exit 2 ;;
esac
only_print=false
if [ "${2:-}" = "--missing" ]; then only_print=true; fi

# The packages of the named sections, comments and blank lines left out.
wanted=$(awk -v want=" $sections " '
  /^[[:space:]]*#/ || /^[[:space:]]*$/ { next }
  /^\[.*\]$/ { name = substr($0, 2, length($0) - 2); keep = index(want, " " name " ") > 0; next }
  keep { print $1 }' scripts/packages.txt | tr '\n' ' ')

missing=""
for p in $wanted; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $p" ;;
  esac
done
# The page's tests take their node packages from npm.
if [ "$part" = test ] && ! command -v npm >/dev/null 2>&1; then missing="$missing npm"; fi

if $only_print; then
  echo "${missing# }"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; fi
fi

if [ -n "$missing" ]; then
  echo "setup: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

# Node packages of the page's tests (no browser download: Debian's chromium is used).
if [ "$part" = test ] && [ -f ui/package.json ] && [ ! -d ui/node_modules ]; then
  (cd ui && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent >/dev/null)
fi
