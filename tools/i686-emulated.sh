#!/bin/bash
# i686-emulated.sh <i686 build tree> [ctest arguments...]: runs the 32-bit
# build's single-thread cases (label single_thread) on a machine whose kernel
# runs no 32-bit code, through qemu-user.
# i686-emulated.sh --run <i686 build tree> <command...>: runs one command the
# same way, without a session: the tree's wine-run comes here for every
# program started outside a test run (the build's own, a benchmark, a
# program started by hand).
#
# The 32-bit Wine loader is handed to qemu-i386-static by a binfmt_misc of our
# own: a user namespace with a private mount of binfmt_misc (kernel 6.7 or
# later), so the machine's own handlers are neither needed nor touched.
# Wine's own services run natively in a 64-bit prefix (tools/wine-session.sh)
# and only the test programs are emulated. Debian's wine32-preloader must be
# installed: without it every emulated process spends over a minute reserving
# memory.
#
# Under qemu-user a 32-bit process with a second thread crashes or hangs
# (qemu shares one descriptor table among the guest's threads, so their
# thread-local storage collides), which is why only the single-thread cases
# run here: every case but those that declare threads
# (testing/starts_threads.h).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=suite
if [ "${1:-}" = --run ]; then
  mode=run
  shift
fi
[ $# -ge 1 ] || { echo "usage: i686-emulated.sh [--run] <i686 build tree> ..." >&2; exit 2; }
build=$(cd "$1" && pwd)
shift

source "$root/tools/identity-userns.sh"
if [ "${QV_IN_I686_NAMESPACE:-}" != 1 ]; then
  args=("$build" "$@")
  [ "$mode" = run ] && args=(--run "${args[@]}")
  identity_userns_exec QV_IN_I686_NAMESPACE "$0" "${args[@]}"
fi

binfmt=$(mktemp -d)
mount -t binfmt_misc binfmt_misc "$binfmt"
# F opens the interpreter now, so it is found whatever the emulated
# program's root; O and C as qemu's own registration has them.
printf '%s' ":qemu-i386:M::$I386_ELF_MAGIC:$I386_ELF_MASK:/usr/bin/qemu-i386-static:FOC" \
  > "$binfmt/register"
# Tests skip what qemu-user emulates differently only where this handler
# (or the machine's own) really applies (qvtest::RunningUnderQemuUser).
export QV_QEMU_BINFMT=$binfmt/qemu-i386

source "$root/tools/wine-session.sh"
if [ "$mode" = run ]; then
  trap 'umount "$binfmt"; rmdir "$binfmt"' EXIT
  # The prefixes are made natively first: an emulated loader would make one
  # with Wine's threaded start-up programs, which qemu-user cannot run.
  wine_prefixes_ready "$build"
  status=0
  "$@" || status=$?
  exit $status
fi
wine_session_begin "$build"
# The mount point outlives the namespace unless it is removed here.
trap 'wine_session_end; umount "$binfmt"; rmdir "$binfmt"' EXIT

# Emulated processes start in about a second and run CPU-bound code at about
# half speed: four at a time keep a small machine busy. A case that hangs (a
# thread nobody expected) ends at the tree's shorter time-out.
# A run that matches no case fails: the label is set at test time, and a
# fault there must not pass as an empty green run.
results=$(mktemp -d)
status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "${QV_I686_JOBS:-4}" \
  -L single_thread --output-junit "$results/results.xml" "$@" || status=$?

# What the 32-bit run covered, for the log: the cases that passed, failed
# and were skipped (by qemu-user's shortfall or by the case), and the cases
# left out with their reason (those that start threads or that qemu-user
# cannot run, testing/starts_threads.h). A case left out without a reason
# fails the run.
ctest --test-dir "$build" --show-only=json-v1 "$@" > "$results/tests.json"
python3 "$root/tools/i686-coverage.py" "$results/tests.json" "$results/results.xml" \
  > "$results/coverage.txt" || status=1
cat "$results/coverage.txt"
# tools/test.sh ends its output with a summary of both parts.
if [ -n "${QV_TEST_RESULTS:-}" ]; then
  cp "$results/results.xml" "$QV_TEST_RESULTS/emulated.xml" 2>/dev/null || true
  cp "$results/coverage.txt" "$QV_TEST_RESULTS/emulated-coverage.txt"
fi
rm -rf "$results"
exit $status
