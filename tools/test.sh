#!/bin/bash
# test.sh: sets everything up (tools/setup.sh), then runs the whole test suite
# under Wine with ctest. Extra arguments go to ctest (e.g. -R LogImpl).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(bash "$root/tools/setup.sh" | tail -n 1)

source "$root/tools/wine-session.sh"
wine_session_begin "$build"
trap wine_session_end EXIT

# No test gets a second try: one that fails now and then is a bug to fix.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
