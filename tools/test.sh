#!/bin/bash
# test.sh: sets everything up (tools/setup.sh), then runs the whole test suite
# under Wine with ctest on the build that runs natively here, and the 32-bit
# build's single-thread cases under emulation where the kernel runs no 32-bit
# code (tools/i686-emulated.sh), and ends with one summary of both parts:
# counts, then the names of the failed cases. Extra arguments go to ctest
# (e.g. -R LogImpl).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
builds=$(bash "$root/tools/setup.sh" | tail -n 2)
other=$(head -n 1 <<<"$builds")
build=$(tail -n 1 <<<"$builds")

# Both parts leave their results here, for the summary that ends the
# output (tools/test-summary.py): a failure of the first part must not be
# scrolled away behind the second.
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# The whole suite on the build that runs natively here. No test gets a
# second try: one that fails now and then is a bug to fix.
# Each part's exit status goes there too: a part can fail with no case
# failed (ctest found no case, a peer or a program was missing).
native=0
(
  source "$root/tools/wine-session.sh"
  wine_session_begin "$build"
  trap wine_session_end EXIT
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" \
    --output-junit "$results/native.xml" "$@"
) || native=$?
echo "$native" > "$results/native.status"
status=$native

# Where that build is the 64-bit one, the shipped 32-bit build runs its
# single-thread cases under emulation; elsewhere the other build is only
# compiled, since the whole suite already ran on the 32-bit one.
if grep -q '^QV_WINE_EMULATED:BOOL=ON' "$other/CMakeCache.txt"; then
  emulated=0
  QV_TEST_RESULTS=$results bash "$root/tools/i686-emulated.sh" "$other" "$@" || emulated=$?
  echo "$emulated" > "$results/emulated.status"
  [ "$emulated" = 0 ] || status=$emulated
fi
python3 "$root/tools/test-summary.py" "$results" || status=1
exit $status
