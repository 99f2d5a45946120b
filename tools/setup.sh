#!/bin/bash
# setup.sh: installs what the build needs (packages, Wine, the dependency
# prefix), configures the build tree and builds everything. Idempotent; a
# second run only rebuilds what changed.
#
# Environment: QV_BUILD_DIR (default <source>/build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}

log() { echo "[setup] $*" >&2; }

log "packages"
bash "$root/tools/install-packages.sh"

# The product is 32-bit Windows, tested under Debian's 32-bit Wine. That Wine
# needs the kernel to run 32-bit code; some kernels boot with 32-bit emulation
# off, and then no Wine can run 32-bit Windows programs either (its WoW64 mode
# needs 32-bit code segments too). There the build falls back to 64-bit
# Windows under 64-bit Wine, so the code and its tests still run; the code is
# kept free of 32-bit assumptions for that reason. QV_ARCH overrides the choice.
#
# A qemu-user binfmt handler would run the 32-bit loader under emulation,
# where Wine can't work, so its presence counts as "no 32-bit programs".
runs_32bit_natively() {
  [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ] && /usr/lib/wine/wine --version >/dev/null 2>&1
}
if runs_32bit_natively; then
  arch=${QV_ARCH:-i686}
else
  arch=${QV_ARCH:-x86_64}
fi
if [ "$arch" = x86_64 ]; then
  log "building for 64-bit Windows: this kernel runs no 32-bit programs"
  wine=/usr/lib/wine/wine64
  wineserver=/usr/lib/wine/wineserver64
else
  wine=/usr/lib/wine/wine
  wineserver=/usr/lib/wine/wineserver32
fi

log "dependencies"
deps=$(QV_DEPS_ARCH=$arch bash "$root/tools/build-deps.sh" | tail -n 1)

log "configure $build"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DQV_DEPS_PREFIX="$deps" -DQV_WINE="$wine" -DQV_WINESERVER="$wineserver" >&2

log "build"
# Clones in other folders (CI's) share the compiler cache: paths under the
# source root are hashed relative to it.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake --build "$build" >&2
echo "$build"
