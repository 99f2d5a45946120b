#!/bin/bash
# test.sh: sets everything up (tools/setup.sh), then runs the whole test suite
# under Wine with ctest. Extra arguments go to ctest (e.g. -R LogImpl).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(bash "$root/tools/setup.sh" | tail -n 1)

source "$root/tools/wine-session.sh"
wine_session_begin "$build"
trap wine_session_end EXIT

# A test that fails is run once more before it counts: a few tests here
# (listed in the closing notes) still fail now and then when every core runs
# Wine at once. A test that fails twice fails the run.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --repeat until-pass:2 "$@"
