#!/usr/bin/env bash
# Builds the plain Win32 code and its tests with MinGW-w64, then runs them under Wine in a fresh
# prefix of their own. Usage: run_under_wine.sh <repository> <build folder>
set -euo pipefail

source_dir=$1
build_dir=$2

for tool in cmake x86_64-w64-mingw32-g++ wine wineboot wineserver; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup installs it)"; exit 1; }
done

if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$source_dir/tests/win32/windows" -B "$build_dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" -DVEXO_SOURCE_DIR="$source_dir" >/dev/null
fi
cmake --build "$build_dir"

# Everything Wine writes stays in a temporary folder: the prefix, and a home of its own (so no
# menu entries or file associations reach the user's).
work=$(mktemp -d /tmp/vexo-wine.XXXXXX)
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$HOME"
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

cleanup() {
  # Only this prefix's server and its processes.
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

started=$(date +%s%N)
timeout 600 wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; echo "wineboot failed"; exit 1; }
echo "Wine prefix created in $(( ($(date +%s%N) - started) / 1000000 )) ms"

status=0
for test in "$build_dir"/*_test.exe; do
  echo "== $(basename "$test")"
  started=$(date +%s%N)
  timeout 120 wine "$test" || status=1
  echo "   ran in $(( ($(date +%s%N) - started) / 1000000 )) ms"
done
exit $status
