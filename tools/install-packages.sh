#!/bin/bash
# Installs the Debian packages the build and the tests need: the MinGW-w64
# cross compilers, Wine, Xvfb, and the tools the test peers use.
# Idempotent: does nothing when everything is already present.
set -euo pipefail

PACKAGES=(
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  mingw-w64-i686-dev libz-mingw-w64-dev
  # The 64-bit fallback for kernels that run no 32-bit programs (tools/setup.sh).
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev
  wine wine32:i386 wine64
  # The 32-bit build's tests where the kernel runs no 32-bit code
  # (tools/i686-emulated.sh): qemu-user, and Wine's preloader, without which
  # every emulated process spends over a minute reserving its memory.
  qemu-user-static wine32-preloader:i386
  xvfb xauth x11-utils
  cmake ninja-build ccache make autoconf automake libtool pkg-config
  # Assembles libjpeg-turbo's SIMD code (tools/build-deps.sh).
  nasm
  dpkg-dev tcl python3 curl nginx-light iproute2 util-linux
  # An independent capture of the classroom datagrams on the wire; the load
  # generator of the classroom benchmark.
  tshark wrk
  # Independent readers the tests check our files against: XML, INI, links,
  # PE images.
  libxml2-utils crudini liblnk-utils python3-pefile
  libboost-dev
  # Signs a throw-away test library so the signer lookup is tested for real.
  osslsigncode openssl
  # Builds the small Windows Installer packages the product detection
  # tests install with Wine's msiexec.
  wixl
  # Chinese UI text: Wine finds this face through fontconfig, and the skinned
  # windows fall back to it where Microsoft YaHei is missing.
  fonts-wqy-microhei
  # Independent readers of the images, icons and game database the media
  # code writes.
  python3-pil libjpeg-turbo-progs pngcheck icoutils sqlite3
  # The font installer's test makes a font of its own family and reads it back.
  python3-fonttools fontconfig
)

need_install=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  need_install=1
fi

# Source packages for the dependencies come from Debian's own archive.
if [ ! -f /etc/apt/sources.list.d/quavera-src.sources ]; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
    > /etc/apt/sources.list.d/quavera-src.sources
  need_install=1
fi

for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    need_install=1
    break
  fi
done

if [ "$need_install" = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${PACKAGES[@]}"
fi
