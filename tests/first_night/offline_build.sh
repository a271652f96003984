#!/bin/sh
# The daemon-only build of scripts/run-daemon on a fresh copy of the checkout
# with no npm registry to reach (a network namespace with nothing but
# loopback):
# - with an empty npm cache, configure stops with a message naming npm;
# - with a cache that holds the web files' packages (a copy of this user's
#   cache), configure installs them from it, the web files are made from
#   them, and the daemon's own build runs no other npm install (the browser
#   tests' and the benchmarks' packages are not its business).
# The second case builds the web files only; FULL=1 builds the whole daemon.
# Exits 77 (skipped) where no network namespace can be made.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)

if [ -z "${JOVIAD_NO_NETWORK-}" ]; then
  unshare --net --map-root-user true 2>/dev/null || { echo "offline_build: no network namespace here; skipped"; exit 77; }
  exec unshare --net --map-root-user env JOVIAD_NO_NETWORK=1 sh "$0" "$@"
fi
ip link set lo up

fail() {
  echo "offline_build: FAILED: $1" >&2
  exit 1
}

user_cache=$(npm config get cache)
work=$(mktemp -d "${TMPDIR:-/tmp}/joviad-offline-build-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src" "$work/empty-cache"
# The checkout's files as a clone would have them (with any uncommitted edits).
git -C "$top" ls-files -z | tar -C "$top" --null --ignore-failed-read -T - -cf - | tar -C "$work/src" -xf -
cp -a "$user_cache" "$work/filled-cache"

echo "offline_build: 1. an empty npm cache, no registry"
# npm retries an unreachable registry for over a minute; one try tells the same.
if npm_config_fetch_retries=0 npm_config_cache="$work/empty-cache" BUILD_DIR="$work/build-empty" BUILD_TARGETS=joviad-daemon \
    "$work/src/scripts/build" >"$work/empty.log" 2>&1; then
  cat "$work/empty.log"
  fail "the build succeeded without npm packages"
fi
cat "$work/empty.log"
grep -q "npm ci failed" "$work/empty.log" || fail "the failure does not name npm"
grep -q "npm needs its registry" "$work/empty.log" || fail "the failure does not say what npm needs"

echo "offline_build: 2. the web files' packages in the npm cache, no registry"
targets=local_web_built_files
if [ -n "${FULL-}" ]; then targets=joviad-daemon; fi
npm_config_cache="$work/filled-cache" BUILD_DIR="$work/build-filled" BUILD_TARGETS=$targets \
  "$work/src/scripts/build" >"$work/filled.log" 2>&1 || { cat "$work/filled.log"; fail "the build failed"; }
cat "$work/filled.log"
installs=$(grep -c "npm ci: installing" "$work/filled.log" || true)
[ "$installs" = 1 ] || fail "configure ran npm ci $installs times; the web files' install is the only one"
[ -s "$work/build-filled/components/joviad-local-web/built/shell.js" ] || fail "the web files were not made"
if ninja -C "$work/build-filled" -t commands joviad-daemon | grep -q "npm_ci.cmake"; then
  fail "building the daemon runs npm ci for other packages"
fi
echo "offline_build: passed"
