#!/bin/bash
# i686-emulated.sh <i686 build tree> [ctest arguments...]: runs the 32-bit
# build's single-thread cases (label single_thread) on a machine whose kernel
# runs no 32-bit code, through qemu-user.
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
# run here; testing/single_thread.cmake lists them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
shift

if [ "${QV_IN_I686_NAMESPACE:-}" != 1 ]; then
  exec unshare --user --map-root-user --mount env QV_IN_I686_NAMESPACE=1 "$0" "$build" "$@"
fi

binfmt=$(mktemp -d)
mount -t binfmt_misc binfmt_misc "$binfmt"
# i386 ELF executables and shared objects (e_ident class 1, little-endian,
# e_machine 3). F opens the interpreter now, so it is found whatever the
# emulated program's root; O and C as qemu's own registration has them.
printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:FOC' \
  > "$binfmt/register"

source "$root/tools/wine-session.sh"
wine_session_begin "$build"
trap wine_session_end EXIT

# Emulated processes start in about a second and run CPU-bound code at about
# half speed: four at a time keep a small machine busy, and a case that hangs
# (a thread nobody expected) ends at its time-out instead of holding the run.
ctest --test-dir "$build" --output-on-failure -j "${QV_I686_JOBS:-4}" -L single_thread \
  --timeout 120 "$@"
