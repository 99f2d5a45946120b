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

# The namespace maps every user to itself, so files keep their owners and
# the peers that drop to another user (nginx) still can. Only a process that
# is root outside may write such a map, and only once the child is inside.
if [ "${QV_IN_I686_NAMESPACE:-}" != 1 ]; then
  sync=$(mktemp -u)
  mkfifo "$sync"
  QV_IN_I686_NAMESPACE=1 unshare --user --mount \
    bash -c 'read -r _ < "$0" && rm -f "$0" && exec "$@"' "$sync" "$0" "$build" "$@" &
  child=$!
  while [ "$(readlink "/proc/$child/ns/user")" = "$(readlink /proc/self/ns/user)" ]; do
    kill -0 "$child" 2>/dev/null || break
    sleep 0.05
  done
  echo "0 0 4294967295" > "/proc/$child/uid_map"
  echo "0 0 4294967295" > "/proc/$child/gid_map"
  echo go > "$sync"
  wait "$child"
  exit
fi

binfmt=$(mktemp -d)
mount -t binfmt_misc binfmt_misc "$binfmt"
# i386 ELF executables and shared objects (e_ident class 1, little-endian,
# e_machine 3). F opens the interpreter now, so it is found whatever the
# emulated program's root; O and C as qemu's own registration has them.
printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:FOC' \
  > "$binfmt/register"
# Tests skip what qemu-user emulates differently only where this handler
# (or the machine's own) really applies (qvtest::RunningUnderQemuUser).
export QV_QEMU_BINFMT=$binfmt/qemu-i386

source "$root/tools/wine-session.sh"
wine_session_begin "$build"
# The mount point outlives the namespace unless it is removed here.
trap 'wine_session_end; umount "$binfmt"; rmdir "$binfmt"' EXIT

# Emulated processes start in about a second and run CPU-bound code at about
# half speed: four at a time keep a small machine busy. A case that hangs (a
# thread nobody expected) ends at the tree's shorter time-out.
ctest --test-dir "$build" --output-on-failure -j "${QV_I686_JOBS:-4}" -L single_thread "$@"
