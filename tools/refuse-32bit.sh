#!/bin/bash
# refuse-32bit.sh <command...>: runs the command as on a machine whose kernel
# runs no 32-bit code, on one that does: in a user and mount namespace of its
# own (every id mapped to itself), with a private binfmt_misc whose rule for
# i386 ELF programs hands them to a handler that refuses them (exit 126).
# There Debian's 32-bit Wine loader fails as the kernel's "Exec format
# error" makes it fail, tools/setup.sh picks the 64-bit tree for the whole
# suite, and the 32-bit build runs under tools/i686-emulated.sh, whose own
# nested namespace registers qemu-user for them again.
#
#   bash tools/refuse-32bit.sh bash .ci/run
#
# Needs root and a kernel of 6.7 or later (binfmt_misc per user namespace).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: refuse-32bit.sh <command...>" >&2; exit 2; }

source "$root/tools/identity-userns.sh"
if [ "${QV_IN_REFUSING_NAMESPACE:-}" != 1 ]; then
  identity_userns_exec QV_IN_REFUSING_NAMESPACE "$0" "$@"
fi

work=$(mktemp -d)
mkdir "$work/binfmt"
mount -t binfmt_misc binfmt_misc "$work/binfmt"
trap 'umount "$work/binfmt"; rm -rf "$work"' EXIT
printf '#!/bin/sh\necho "refused: a 32-bit program ($1)" >&2\nexit 126\n' > "$work/refuse"
chmod +x "$work/refuse"
printf '%s' ":refuse-i386:M::$I386_ELF_MAGIC:$I386_ELF_MASK:$work/refuse:" > "$work/binfmt/register"
# The check proves the rule itself refused the loader: a loader that fails
# for another reason (no 32-bit Wine installed at all) would pass a check of
# its failure alone, and the run would then not show what it claims to.
check_status=0
check_output=$(/usr/lib/wine/wine --version 2>&1) || check_status=$?
if [ "$check_status" != 126 ] || ! grep -q "^refused: a 32-bit program" <<<"$check_output"; then
  echo "refuse-32bit.sh: the refusing rule did not refuse the 32-bit Wine loader (exit $check_status): $check_output" >&2
  exit 1
fi
status=0
"$@" || status=$?
exit "$status"
