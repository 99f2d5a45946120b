#!/bin/bash
# setup.sh: installs what the build needs (packages, Wine, the dependency
# prefixes), configures both build trees and builds everything. Idempotent; a
# second run only rebuilds what changed.
#
# Two trees are built on every run, one per target, ccache shared:
#   - the tree that runs natively here, $QV_BUILD_DIR (default <source>/build):
#     the whole suite runs on it;
#   - the other target, beside it as <build>-i686 or <build>-x86_64.
# The last two lines of stdout are the other tree and then the native one.
#
# --native-only builds the native tree alone and prints only its path: what
# runs the programs (tools/run-teacher.sh) needs nothing of the other target.
#
# Environment: QV_BUILD_DIR; QV_ARCH=i686|x86_64 chooses the native tree's
# target instead of the machine's answer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
native_only=0
case "${1:-}" in
  --native-only) native_only=1 ;;
  "") ;;
  *) echo "usage: setup.sh [--native-only]" >&2; exit 1 ;;
esac

log() { echo "[setup] $*" >&2; }

log "packages"
bash "$root/tools/install-packages.sh"

# The product is 32-bit Windows, tested under Debian's 32-bit Wine. That Wine
# needs the kernel to run 32-bit code; some kernels boot with 32-bit emulation
# off, and then no Wine can run 32-bit Windows programs natively (its WoW64
# mode needs 32-bit code segments too). There the whole suite runs on the
# 64-bit build under 64-bit Wine, and the 32-bit build runs the cases that
# keep to one thread under qemu-user (tools/i686-emulated.sh).
#
# A qemu-user binfmt handler would run the 32-bit loader under emulation,
# so its presence counts as "no 32-bit programs".
runs_32bit_natively() {
  [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ] && /usr/lib/wine/wine --version >/dev/null 2>&1
}
if runs_32bit_natively; then
  arch=${QV_ARCH:-i686}
else
  arch=${QV_ARCH:-x86_64}
fi
case $arch in
  i686) other=x86_64 ;;
  x86_64) other=i686 ;;
  *) echo "QV_ARCH must be i686 or x86_64, not '$arch'" >&2; exit 1 ;;
esac
if [ "$arch" = x86_64 ]; then
  log "the whole suite runs on the 64-bit build; the 32-bit build runs its single-thread cases under qemu"
else
  log "the whole suite runs on the 32-bit build; the 64-bit build is compiled only"
fi

# Clones in other folders (CI's) share the compiler cache: paths under the
# source root are hashed relative to it.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

# build_tree <target> <dir> <native|emulated|compile-only>
build_tree() {
  local target=$1 dir=$2 mode=$3 deps wine wineserver emulated=OFF
  case $target/$mode in
    i686/native) wine=/usr/lib/wine/wine wineserver=/usr/lib/wine/wineserver32 ;;
    # Wine's own services run natively in a 64-bit (WoW64) prefix; only the
    # 32-bit test programs are emulated.
    i686/emulated) wine=/usr/lib/wine/wine wineserver=/usr/lib/wine/wineserver64 emulated=ON ;;
    x86_64/*) wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver64 ;;
    i686/compile-only) wine=/usr/lib/wine/wine wineserver=/usr/lib/wine/wineserver32 ;;
  esac
  log "dependencies ($target)"
  deps=$(QV_DEPS_ARCH=$target bash "$root/tools/build-deps.sh" | tail -n 1)

  log "configure $dir ($target, $mode)"
  cmake -S "$root" -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$target.cmake" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DQV_DEPS_PREFIX="$deps" -DQV_WINE="$wine" -DQV_WINESERVER="$wineserver" \
    -DQV_WINE_EMULATED="$emulated" >&2

  # The tree's Wine prefixes, made now as the test session makes them: the
  # build runs a program of its own under Wine, which would otherwise make
  # one that the session throws away. The emulated tree's are made inside
  # tools/i686-emulated.sh's namespace when its wine-run first goes there:
  # outside it, the 32-bit half of a 64-bit prefix cannot be set up.
  if [ "$mode" != emulated ]; then
    (source "$root/tools/wine-session.sh" && wine_prefixes_ready "$dir")
  fi

  log "build $dir"
  # The emulated tree's build runs its own programs (the shipped sys.db is
  # made by one): its wine-run starts each inside tools/i686-emulated.sh's
  # namespace, as the tree's tests start.
  cmake --build "$dir" >&2
}

if [ "$arch" = i686 ]; then
  build_tree i686 "$build" native
  [ "$native_only" = 1 ] || build_tree x86_64 "$build-x86_64" compile-only
else
  build_tree x86_64 "$build" native
  [ "$native_only" = 1 ] || build_tree i686 "$build-i686" emulated
fi
[ "$native_only" = 1 ] || echo "$build-$other"
echo "$build"
