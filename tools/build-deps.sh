#!/bin/bash
# Builds the third-party libraries for the 32-bit Windows target from Debian's
# own source packages, into a cached prefix outside the work tree.
#
#   tools/build-deps.sh        -> last stdout line is the prefix path
#
# The prefix is ${QV_DEPS_ROOT:-/var/cache/quavera-deps}/<key>, where <key>
# hashes everything that can change the result: this script, the toolchain
# file, the cross compiler and the Debian source versions. A prefix holding
# .complete is reused as is, so a warm run costs well under two seconds.
# Build logs stay in $QV_DEPS_ROOT/logs/<key>/; QV_DEPS_KEEP_BUILD=1 keeps the
# scratch tree too.
#
# QV_DEPS_ARCH=x86_64 builds the same set for 64-bit Windows (with
# cmake/mingw-x86_64.cmake): the product is 32-bit, but a machine whose kernel
# runs no 32-bit code can only run the tests as 64-bit programs under Wine.
set -euo pipefail

# stdout carries only the prefix path; everything else goes to stderr.
exec 3>&1 1>&2

log() { printf '[build-deps] %s\n' "$*"; }
die() { printf '[build-deps] error: %s\n' "$*"; exit 1; }

ARCH=${QV_DEPS_ARCH:-i686}
case $ARCH in
  i686)   DEB_ARCH=i686;   LIBGCC_DLL=libgcc_s_dw2-1.dll; POINTER_SIZE=4 ;;
  x86_64) DEB_ARCH=x86-64; LIBGCC_DLL=libgcc_s_seh-1.dll; POINTER_SIZE=8 ;;
  *) die "QV_DEPS_ARCH must be i686 or x86_64, not '$ARCH'" ;;
esac

# A warm run has to finish in well under two seconds even on a loaded
# machine, where every process started costs tens of milliseconds: the code
# up to the warm-path check starts as few as it can.
SCRIPT_PATH=$(readlink -f "${BASH_SOURCE[0]}")
TOOLCHAIN_FILE=${SCRIPT_PATH%/tools/*}/cmake/mingw-$ARCH.cmake

DEPS_ROOT=${QV_DEPS_ROOT:-/var/cache/quavera-deps}
SRC_CACHE=$DEPS_ROOT/src-cache
# One file per "package_version", holding how it was fetched: ok, orig or
# unavailable. It lets a warm run know the version without the network.
# Removing the folder makes the next cold run try every version again.
FETCH_STATE=$SRC_CACHE/state

HOST=$ARCH-w64-mingw32
CC=$HOST-gcc-posix
CXX=$HOST-g++-posix
AR=$HOST-gcc-ar-posix
MINGW_SYSROOT=/usr/$HOST

# The system formats through Windows' own (wide) printf family, so MinGW's
# ANSI replacements stay off everywhere, dependencies included.
QV_CPPFLAGS="-D__USE_MINGW_ANSI_STDIO=0 -D_WIN32_WINNT=0x0601 -DWINVER=0x0601"
QV_CXXFLAGS="-O2 -std=c++17 $QV_CPPFLAGS"

SOURCE_PACKAGES=(
  sqlite3 lzma libpng1.6 libjpeg-turbo libjsoncpp tinyxml rapidxml pugixml
  libevent curl log4cplus googletest benchmark duktape ruby-nokogiri
)
# Packages whose Debian packaging part may be missing from the archive mirror;
# their upstream tarball alone is good enough because we carry the fix we need.
ORIG_ONLY_OK=(rapidxml)
# Compiler and target-library packages whose version changes the binaries.
TOOLCHAIN_PACKAGES=(
  "g++-mingw-w64-$DEB_ARCH-posix" "gcc-mingw-w64-$DEB_ARCH-posix" "mingw-w64-$DEB_ARCH-dev"
  "binutils-mingw-w64-$DEB_ARCH" libz-mingw-w64-dev libboost-dev nasm
)

# ---------------------------------------------------------------------------
# Source versions and the cache key
# ---------------------------------------------------------------------------

declare -A AVAILABLE_VERSIONS   # package -> versions apt knows, newest first
declare -A CHOSEN_VERSION       # package -> version to build
declare -A CHOSEN_STATE         # package -> ok | orig | "" (not fetched yet)

# Newest first, in Debian's version order (sort -V gets epochs and ~ wrong).
sort_versions_desc() {
  local sorted=() v i inserted
  for v in "$@"; do
    inserted=0
    for i in "${!sorted[@]}"; do
      if dpkg --compare-versions "$v" gt "${sorted[$i]}"; then
        sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
        inserted=1
        break
      fi
    done
    [ "$inserted" = 1 ] || sorted+=("$v")
  done
  echo "${sorted[*]}"
}

# apt-cache showsrc alone would eat half of a warm run's budget, so its answer
# is remembered for as long as apt's source indexes stay the same files.
source_listing() {
  local fingerprint memo listing
  fingerprint=$( { printf '%s\n' "${SOURCE_PACKAGES[@]}"
                   stat -c '%n %s %Y' /var/lib/apt/lists/*_Sources* 2>/dev/null || true
                 } | sha256sum | cut -c1-16)
  memo=$SRC_CACHE/index/$fingerprint
  if [ -s "$memo" ]; then
    cat "$memo"
    return 0
  fi
  listing=$(apt-cache showsrc --only-source "${SOURCE_PACKAGES[@]}" 2>/dev/null |
            awk '/^Package: /{p=$2} /^Version: /{print p, $2}' || true)
  if [ -n "$listing" ] && mkdir -p "$SRC_CACHE/index" 2>/dev/null; then
    printf '%s\n' "$listing" > "$memo.tmp.$$" && mv "$memo.tmp.$$" "$memo" || true
  fi
  printf '%s\n' "$listing"
}

load_available_versions() {
  local listing pkg versions
  AVAILABLE_VERSIONS=()
  listing=$(source_listing)
  for pkg in "${SOURCE_PACKAGES[@]}"; do
    versions=$(awk -v p="$pkg" '$1 == p {print $2}' <<<"$listing" | sort -u)
    if [ -z "$versions" ]; then
      rm -rf "$SRC_CACHE/index"
      return 1
    fi
    # shellcheck disable=SC2086
    AVAILABLE_VERSIONS[$pkg]=$(sort_versions_desc $versions)
  done
}

fetch_state() { cat "$FETCH_STATE/${1}_$2" 2>/dev/null || true; }
# Renamed into place so that the folder's mtime, part of the warm-path
# fingerprint, moves with every change.
set_fetch_state() {
  mkdir -p "$FETCH_STATE"
  echo "$3" > "$FETCH_STATE/.${1}_$2.$$"
  mv -f "$FETCH_STATE/.${1}_$2.$$" "$FETCH_STATE/${1}_$2"
}

# The newest version not known to be missing from the archive.
choose_versions() {
  local pkg v state
  for pkg in "${SOURCE_PACKAGES[@]}"; do
    CHOSEN_VERSION[$pkg]=""
    CHOSEN_STATE[$pkg]=""
    for v in ${AVAILABLE_VERSIONS[$pkg]}; do
      state=$(fetch_state "$pkg" "$v")
      [ "$state" = unavailable ] && continue
      CHOSEN_VERSION[$pkg]=$v
      CHOSEN_STATE[$pkg]=$state
      break
    done
  done
}

compute_key() {
  local pkg
  {
    sha256sum < "$SCRIPT_PATH"
    sha256sum < "$TOOLCHAIN_FILE"
    "$CXX" --version | head -n1
    "$CXX" -dumpfullversion
    dpkg-query -W -f='${Package}=${Version}\n' "${TOOLCHAIN_PACKAGES[@]}" 2>/dev/null || true
    for pkg in "${SOURCE_PACKAGES[@]}"; do
      echo "$pkg=${CHOSEN_VERSION[$pkg]}:${CHOSEN_STATE[$pkg]:-ok}"
    done
  } | sha256sum | cut -c1-16
}

APT_UPDATED=0
apt_update_once() {
  [ "$APT_UPDATED" = 1 ] && return 0
  APT_UPDATED=1
  log "refreshing apt's package index"
  apt-get update -q >> "$DEPS_ROOT/apt.log" 2>&1 || log "apt-get update failed (see $DEPS_ROOT/apt.log)"
}

resolve_versions() {
  if ! load_available_versions; then
    # An index that predates deb-src being enabled lists no sources at all.
    apt_update_once
    load_available_versions ||
      die "apt knows no source for some of: ${SOURCE_PACKAGES[*]} (run tools/install-packages.sh)"
  fi
  choose_versions
}

# Resolving the key costs dozens of processes. The warm path instead hashes
# what the key is made of in one go: this script and the toolchain file by
# content, and by mtime the dpkg database (compiler and target packages),
# apt's source indexes and the fetch states. A hit names the prefix directly.
warm_fingerprint() {
  { sha256sum "$SCRIPT_PATH" "$TOOLCHAIN_FILE"
    stat -c '%n %s %Y' /var/lib/dpkg/status /var/lib/apt/lists/*_Sources* "$FETCH_STATE" 2>/dev/null || true
  } | sha256sum
}

remembered_prefix() {
  local fingerprint memo
  fingerprint=$(warm_fingerprint)
  memo=$DEPS_ROOT/keys/${fingerprint:0:32}
  [ -f "$memo" ] && read -r PREFIX < "$memo" && [ -f "$PREFIX/.complete" ]
}

remember_prefix() {
  local fingerprint
  fingerprint=$(warm_fingerprint)
  mkdir -p "$DEPS_ROOT/keys"
  echo "$PREFIX" > "$DEPS_ROOT/keys/.new.$$"
  mv -f "$DEPS_ROOT/keys/.new.$$" "$DEPS_ROOT/keys/${fingerprint:0:32}"
}

# ---------------------------------------------------------------------------
# Fetching sources (cold path only)
# ---------------------------------------------------------------------------

try_download() {  # package version
  (cd "$SRC_CACHE" && apt-get source --download-only "$1=$2") >> "$SRC_CACHE/fetch.log" 2>&1
}

upstream_version() { local v=${CHOSEN_VERSION[$1]#*:}; echo "${v%-*}"; }

dsc_path() { echo "$SRC_CACHE/${1}_${2#*:}.dsc"; }

# Names of the upstream tarballs a .dsc refers to.
dsc_orig_tarballs() {
  awk '/^Files:/{f=1; next} /^[^ ]/{f=0} f && $3 ~ /\.orig(-[A-Za-z0-9-]+)?\.tar\./ {print $3}' "$1"
}

orig_only_present() {  # package version
  local dsc tarball
  dsc=$(dsc_path "$1" "$2")
  [ -f "$dsc" ] || return 1
  for tarball in $(dsc_orig_tarballs "$dsc"); do
    [ -f "$SRC_CACHE/$tarball" ] || return 1
  done
}

fetch_package() {
  local pkg=$1 v
  [ -n "${CHOSEN_STATE[$pkg]}" ] && return 0
  v=${CHOSEN_VERSION[$pkg]}
  [ -n "$v" ] || die "no version of $pkg is left to try (remove $FETCH_STATE to retry them all)"
  log "fetching $pkg $v"
  try_download "$pkg" "$v" && { set_fetch_state "$pkg" "$v" ok; return 0; }

  # The index may be stale: the archive drops superseded security uploads.
  if [ "$APT_UPDATED" = 0 ]; then
    apt_update_once
    load_available_versions || die "apt lost the source of $pkg after an update"
    choose_versions
    [ -n "${CHOSEN_STATE[$pkg]}" ] && return 0
    v=${CHOSEN_VERSION[$pkg]}
    try_download "$pkg" "$v" && { set_fetch_state "$pkg" "$v" ok; return 0; }
  fi

  # The mirror serves some versions only in part: fall back to older ones.
  local newest=$v
  for v in ${AVAILABLE_VERSIONS[$pkg]}; do
    dpkg --compare-versions "$v" lt "$newest" || continue
    [ "$(fetch_state "$pkg" "$v")" = unavailable ] && continue
    log "fetching $pkg $v (newer versions are not downloadable)"
    if try_download "$pkg" "$v"; then
      set_fetch_state "$pkg" "$newest" unavailable
      set_fetch_state "$pkg" "$v" ok
      return 0
    fi
    set_fetch_state "$pkg" "$v" unavailable
  done

  if [[ " ${ORIG_ONLY_OK[*]} " == *" $pkg "* ]] && orig_only_present "$pkg" "$newest"; then
    log "$pkg $newest: Debian's packaging part is missing; using the upstream tarball"
    set_fetch_state "$pkg" "$newest" orig
    return 0
  fi
  die "cannot download the source of $pkg (see $SRC_CACHE/fetch.log)"
}

fetch_all_sources() {
  local pkg
  mkdir -p "$SRC_CACHE"
  for pkg in "${SOURCE_PACKAGES[@]}"; do
    fetch_package "$pkg"
  done
  choose_versions
}

# Unpacks a fetched source package into $WORK/src/<package> (patches applied
# by dpkg-source) and prints that path.
unpack() {
  local pkg=$1 v=${CHOSEN_VERSION[$1]} dest=$WORK/src/$1
  local dsc
  dsc=$(dsc_path "$pkg" "$v")
  rm -rf "$dest"
  mkdir -p "$WORK/src"
  if [ "${CHOSEN_STATE[$pkg]}" = orig ]; then
    local tmp tarball entries
    tmp=$(mktemp -d "$WORK/src/.unpack.XXXXXX")
    for tarball in $(dsc_orig_tarballs "$dsc"); do
      case $tarball in *.orig.tar.*) tar -C "$tmp" -xf "$SRC_CACHE/$tarball" ;; esac
    done
    # Some upstream tarballs have a top directory, some do not.
    entries=("$tmp"/*)
    if [ "${#entries[@]}" = 1 ] && [ -d "${entries[0]}" ]; then
      mv "${entries[0]}" "$dest"
      rmdir "$tmp"
    else
      mv "$tmp" "$dest"
    fi
  else
    # apt already checked every file against the signed index.
    (cd "$WORK/src" && dpkg-source --no-check -x "$dsc" "$dest") > "$LOG_DIR/unpack-$pkg.log" 2>&1 ||
      die "dpkg-source failed for $pkg (see $LOG_DIR/unpack-$pkg.log)"
  fi
  echo "$dest"
}

# ---------------------------------------------------------------------------
# Build helpers
# ---------------------------------------------------------------------------

cmake_build() {  # name source-dir [cmake options...]
  local name=$1 src=$2
  shift 2
  local bld=$WORK/build/$name
  cmake -S "$src" -B "$bld" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN_FILE" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_C_FLAGS="$QV_CPPFLAGS" \
    -DCMAKE_CXX_FLAGS="$QV_CPPFLAGS" \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_CXX_STANDARD=17 \
    -DCMAKE_CXX_STANDARD_REQUIRED=ON \
    -DCMAKE_CXX_EXTENSIONS=OFF \
    -DZLIB_INCLUDE_DIR="$MINGW_SYSROOT/include" \
    -DZLIB_LIBRARY="$MINGW_SYSROOT/lib/libz.a" \
    "$@"
  cmake --build "$bld" -j "$JOBS"
  cmake --install "$bld"
}

# ---------------------------------------------------------------------------
# One function per dependency. Each runs in its own subshell with its output
# in $LOG_DIR/<name>.log.
# ---------------------------------------------------------------------------

# The project compiles the amalgamation into its own DLL with its own codec
# options, so only the generated sources are kept.
dep_sqlite() {
  local src
  src=$(unpack sqlite3)
  mkdir -p "$WORK/build/sqlite"
  cd "$WORK/build/sqlite"
  # Host tools generate the amalgamation; nothing here runs on the target.
  "$src/configure" --disable-tcl --disable-readline
  make -j "$JOBS" sqlite3.c
  install -d "$PREFIX/src/sqlite"
  install -m 644 sqlite3.c sqlite3.h sqlite3ext.h "$PREFIX/src/sqlite/"
}

dep_lzma() {
  local src
  src=$(unpack lzma)
  install -d "$PREFIX/src/lzma"
  cp -a "$src/C/." "$PREFIX/src/lzma/"
}

dep_libpng() {
  local src
  src=$(unpack libpng1.6)
  cmake_build libpng "$src" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON
}

# With its SIMD code (assembled by nasm) the library codes JPEG several
# times as fast; REQUIRE_SIMD makes a missing assembler fail the build rather
# than quietly give the slow library. Its cjpeg and djpeg are kept out of
# bin/ (which is shipped) as the image benchmark's anchors under Wine.
dep_libjpeg() {
  local src
  command -v nasm > /dev/null || die "nasm missing: install it (tools/install-packages.sh)"
  src=$(unpack libjpeg-turbo)
  cmake_build libjpeg "$src" \
    -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF
  install -d "$PREFIX/tools/libjpeg"
  mv "$PREFIX/bin/cjpeg.exe" "$PREFIX/bin/djpeg.exe" "$PREFIX/tools/libjpeg/"
}

dep_jsoncpp() {
  local src
  src=$(unpack libjsoncpp)
  cmake_build jsoncpp "$src" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF \
    -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
    -DJSONCPP_WITH_PKGCONFIG_SUPPORT=OFF -DJSONCPP_WITH_EXAMPLE=OFF
}

# TinyXML has no cross-capable build system; four files are easy to build by
# hand. The sources are kept as well because the project will grow its own
# lenient HTML mode inside the parser.
dep_tinyxml() {
  local src f
  src=$(unpack tinyxml)
  mkdir -p "$WORK/build/tinyxml"
  cd "$WORK/build/tinyxml"
  for f in tinyxml tinystr tinyxmlerror tinyxmlparser; do
    "$CXX" $QV_CXXFLAGS -DTIXML_USE_STL -c "$src/$f.cpp" -o "$f.o" &
  done
  wait
  for f in tinyxml tinystr tinyxmlerror tinyxmlparser; do [ -f "$f.o" ] || exit 1; done
  "$AR" rcs libtinyxml.a tinyxml.o tinystr.o tinyxmlerror.o tinyxmlparser.o
  install -d "$PREFIX/lib" "$PREFIX/include" "$PREFIX/src/tinyxml"
  install -m 644 libtinyxml.a "$PREFIX/lib/"
  install -m 644 "$src/tinyxml.h" "$src/tinystr.h" "$PREFIX/include/"
  install -m 644 "$src"/{tinyxml.cpp,tinystr.cpp,tinyxmlerror.cpp,tinyxmlparser.cpp,tinyxml.h,tinystr.h} \
    "$PREFIX/src/tinyxml/"
}

# Upstream 1.13 predates two-phase name lookup being enforced: GCC rejects
# "typename" on non-dependent names in the iterators and the printer calls
# functions before declaring them. Both edits look first, so a tree that
# already carries such fixes (Debian's packaging, when the mirror has it) is
# left as it is.
fix_rapidxml() {
  local dir=$1
  sed -i 's/typedef typename xml_\(node\|attribute\)<Ch> /typedef xml_\1<Ch> /' \
    "$dir/rapidxml_iterators.hpp"
  if ! grep -q 'OutIt print_children(OutIt out, const xml_node<Ch> \*node, int flags, int indent);' \
       "$dir/rapidxml_print.hpp"; then
    local decls=$WORK/rapidxml-decls.txt fn
    echo "        // Declared up front: print_node() calls these before their definitions." > "$decls"
    for fn in print_children print_element_node print_data_node print_cdata_node \
              print_declaration_node print_comment_node print_doctype_node print_pi_node; do
      printf '        template<class OutIt, class Ch>\n        inline OutIt %s(OutIt out, const xml_node<Ch> *node, int flags, int indent);\n' \
        "$fn" >> "$decls"
    done
    sed -i "/^        \/\/ Internal printing operations/r $decls" "$dir/rapidxml_print.hpp"
  fi
}

dep_rapidxml() {
  local src
  src=$(unpack rapidxml)
  fix_rapidxml "$src"
  install -d "$PREFIX/include/rapidxml"
  install -m 644 "$src"/{rapidxml.hpp,rapidxml_utils.hpp,rapidxml_print.hpp,rapidxml_iterators.hpp} \
    "$PREFIX/include/rapidxml/"
}

# The browser runtime's script engine. Built as C++ so that a script error
# unwinds as a C++ exception through the native functions the runtime binds
# (their destructors run, where a longjmp would skip them), and with the
# execution time-out check, which asks the runtime whether the evaluation in
# progress has run out of time. Our options go where the generated header
# keeps room for overrides, so the library and its users see the same ones.
dep_duktape() {
  local src config
  src=$(unpack duktape)
  config=$src/src/duk_config.h
  grep -q '^/\* __OVERRIDE_DEFINES__ \*/' "$config" || die "duktape: no override point in duk_config.h"
  sed -i '/^\/\* __OVERRIDE_DEFINES__ \*\//a\
#define DUK_USE_CPP_EXCEPTIONS\
#define DUK_USE_INTERRUPT_COUNTER\
duk_bool_t qv_duktape_timed_out(void *udata);\
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) qv_duktape_timed_out((udata))' "$config"
  mkdir -p "$WORK/build/duktape"
  cd "$WORK/build/duktape"
  "$CXX" $QV_CXXFLAGS -x c++ -w -c "$src/src/duktape.c" -o duktape.o
  "$AR" rcs libduktape.a duktape.o
  install -d "$PREFIX/lib" "$PREFIX/include"
  install -m 644 libduktape.a "$PREFIX/lib/"
  install -m 644 "$src/src/duktape.h" "$config" "$PREFIX/include/"
}

# The browser runtime's HTML parser: Gumbo, the HTML5 tree builder, from the
# copy Debian ships inside Nokogiri's source. That copy is the parser's
# maintained line (the stand-alone gumbo-parser source stopped at 0.10.1), and
# the stand-alone source is not downloadable from the archive mirror this
# project builds from. Only the C parser is built; nothing of Nokogiri itself.
dep_gumbo() {
  local src f
  src=$(unpack ruby-nokogiri)/gumbo-parser/src
  [ -f "$src/gumbo.h" ] || die "gumbo: no gumbo-parser/src in Nokogiri's source"
  mkdir -p "$WORK/build/gumbo"
  cd "$WORK/build/gumbo"
  for f in "$src"/*.c; do
    "$CC" -std=gnu99 -O2 $QV_CPPFLAGS -c "$f" -o "$(basename "${f%.c}").o" &
  done
  wait
  for f in "$src"/*.c; do [ -f "$(basename "${f%.c}").o" ] || exit 1; done
  "$AR" rcs libgumbo.a ./*.o
  install -d "$PREFIX/lib" "$PREFIX/include"
  install -m 644 libgumbo.a "$PREFIX/lib/"
  install -m 644 "$src/gumbo.h" "$PREFIX/include/"
}

dep_pugixml() {
  local src
  src=$(unpack pugixml)
  cmake_build pugixml "$src" -DBUILD_SHARED_LIBS=OFF -DPUGIXML_BUILD_TESTS=OFF
}

dep_libevent() {
  local src
  src=$(unpack libevent)
  # libevent's date header passes the address of a time_t to _gmtime64_s
  # when that function exists. On 32-bit Windows time_t is 32 bits, so the
  # call reads 4 bytes beyond it, fails, and libevent ends the process on the
  # first HTTP reply. Plain gmtime is mapped by the headers to the width
  # time_t has (and is per-thread in the C runtime).
  cmake_build libevent "$src" \
    -DEVENT__LIBRARY_TYPE=STATIC -DEVENT__DISABLE_OPENSSL=ON \
    -DEVENT__DISABLE_SAMPLES=ON -DEVENT__DISABLE_TESTS=ON \
    -DEVENT__DISABLE_BENCHMARK=ON -DEVENT__DISABLE_REGRESS=ON \
    -DEVENT__HAVE__GMTIME64_S=0 -DEVENT__HAVE__GMTIME64=0
}

dep_curl() {
  local src
  src=$(unpack curl)
  # Debian's series ends with two patches that rename the library for its
  # GnuTLS and NSS flavours; the plain libcurl is the one without them.
  local tail2
  tail2=$(grep -v '^[[:space:]]*\(#\|$\)' "$src/debian/patches/series" | tail -n2 | tr '\n' ' ')
  [ "$tail2" = "90_gnutls.patch 99_nss.patch " ] ||
    die "curl: unexpected end of Debian's patch series: $tail2"
  (cd "$src" && patch -R -p1 -s < debian/patches/99_nss.patch &&
                patch -R -p1 -s < debian/patches/90_gnutls.patch)
  # zlib is linked in statically so the program folder needs no zlib1.dll.
  cmake_build curl "$src" \
    -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
    -DCURL_TARGET_WINDOWS_VERSION=0x0601 \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF \
    -DCURL_USE_BEARSSL=OFF -DCURL_USE_NSS=OFF -DCURL_USE_WOLFSSL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_GSSAPI=OFF -DCURL_ZSTD=OFF -DCURL_BROTLI=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_ZLIB=ON
}

# A DLL because the guardian program delay-loads it; UNICODE makes
# log4cplus::tstring a std::wstring like the rest of the project's strings.
# No thread pool: nothing logs asynchronously, and the pool's threads are
# joined from the DLL's detach at process exit, which hangs every program.
dep_log4cplus() {
  local src
  src=$(unpack log4cplus)
  cmake_build log4cplus "$src" \
    -DBUILD_SHARED_LIBS=ON -DUNICODE=ON -D_WIN32_WINNT=0x0601 \
    -DLOG4CPLUS_BUILD_TESTING=OFF -DLOG4CPLUS_BUILD_LOGGINGSERVER=OFF \
    -DWITH_UNIT_TESTS=OFF -DBUILD_TESTING=OFF -DLOG4CPLUS_ENABLE_THREAD_POOL=OFF
}

# Header-only use (smart pointers), so Debian's native headers serve as is.
dep_boost() {
  [ -f /usr/include/boost/shared_ptr.hpp ] ||
    die "boost headers missing: install libboost-dev (tools/install-packages.sh)"
  install -d "$PREFIX/include"
  ln -sfn /usr/include/boost "$PREFIX/include/boost"
}

dep_googletest() {
  local src
  src=$(unpack googletest)
  cmake_build googletest "$src" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

dep_benchmark() {
  local src
  src=$(unpack benchmark)
  # Debian's patches stop it asking git for its version; it must be told.
  cmake_build benchmark "$src" \
    -DGIT_VERSION="$(upstream_version benchmark)" \
    -DBUILD_SHARED_LIBS=OFF \
    -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
    -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_LTO=OFF \
    -DBENCHMARK_ENABLE_INSTALL=ON -DBENCHMARK_INSTALL_DOCS=OFF \
    -DBENCHMARK_USE_BUNDLED_GTEST=OFF
}

# bin/ is shipped beside the programs as a whole: the libraries' tools and
# *-config scripts have no place there.
tidy_bin() {
  find "$PREFIX/bin" -maxdepth 1 ! -type d ! -name '*.dll' -delete
}

# The C++ runtime of the posix-thread compiler; the win32-thread flavour has
# an incompatible libstdc++, so the DLLs are asked of the compiler itself.
copy_runtime_dlls() {
  local dll path
  install -d "$PREFIX/bin"
  for dll in libstdc++-6.dll "$LIBGCC_DLL" libwinpthread-1.dll; do
    path=$("$CXX" -print-file-name="$dll")
    [ -f "$path" ] || die "$CXX does not know $dll"
    install -m 644 "$path" "$PREFIX/bin/"
  done
}

# ---------------------------------------------------------------------------
# deps.cmake
# ---------------------------------------------------------------------------

# Prints the prefix-relative path of the first existing candidate.
pick() {
  local rel
  for rel in "$@"; do
    [ -e "$PREFIX/$rel" ] && { echo "$rel"; return 0; }
  done
  die "none of these was installed: $*"
}

write_deps_cmake() {
  local png jpeg jsoncpp pugixml ev_core ev_extra curl_dll curl_imp l4c_dll l4c_imp dll dlls=""
  png=$(pick lib/libpng16.a lib/libpng.a)
  jpeg=$(pick lib/libjpeg.a)
  jsoncpp=$(pick lib/libjsoncpp.a lib/libjsoncpp_static.a)
  pugixml=$(pick lib/libpugixml.a)
  ev_core=$(pick lib/libevent_core.a)
  ev_extra=$(pick lib/libevent_extra.a)
  curl_dll=$(cd "$PREFIX" && ls bin/libcurl*.dll | head -n1)
  curl_imp=$(pick lib/libcurl.dll.a lib/libcurl_imp.lib)
  l4c_dll=$(cd "$PREFIX" && ls bin/liblog4cplus*.dll | head -n1)
  l4c_imp=$(cd "$PREFIX" && ls lib/liblog4cplus*.dll.a | head -n1)
  [ -n "$curl_dll" ] && [ -n "$l4c_dll" ] && [ -n "$l4c_imp" ] || die "a DLL is missing from $PREFIX"
  for dll in $(cd "$PREFIX" && ls bin/*.dll); do
    dlls+="  \"\${QV_DEPS_PREFIX}/$dll\"\n"
  done
  local have_benchmark=OFF
  [ -f "$PREFIX/lib/libbenchmark.a" ] && have_benchmark=ON

  {
    cat <<EOF
# Generated by tools/build-deps.sh: the third-party libraries built for the
# 32-bit Windows target. include() it after project(); it defines qv::*
# imported targets, the source folders the project compiles itself, and
# QV_RUNTIME_DLLS to ship beside the programs.
# (No cmake_minimum_required here: it would reset the includer's policies.)
if(CMAKE_VERSION VERSION_LESS 3.16)
  message(FATAL_ERROR "deps.cmake needs CMake 3.16 or newer")
endif()
get_filename_component(QV_DEPS_PREFIX "\${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)

set(QV_DEPS_ARCH $ARCH)
if(CMAKE_SIZEOF_VOID_P AND NOT CMAKE_SIZEOF_VOID_P EQUAL $POINTER_SIZE)
  message(FATAL_ERROR "\${QV_DEPS_PREFIX} holds $ARCH libraries; this build is not $ARCH")
endif()

if(NOT TARGET qv::zlib)

set(QV_SQLITE_SRC_DIR  "\${QV_DEPS_PREFIX}/src/sqlite")
set(QV_LZMA_SRC_DIR    "\${QV_DEPS_PREFIX}/src/lzma")
set(QV_TINYXML_SRC_DIR "\${QV_DEPS_PREFIX}/src/tinyxml")
set(QV_DEPS_INCLUDE_DIR "\${QV_DEPS_PREFIX}/include")
# libjpeg-turbo's own cjpeg.exe and djpeg.exe, built with the library.
set(QV_JPEG_TOOLS_DIR  "\${QV_DEPS_PREFIX}/tools/libjpeg")

# Lets find_package() see the prefix through the toolchain's root path rules.
list(APPEND CMAKE_FIND_ROOT_PATH "\${QV_DEPS_PREFIX}")
list(APPEND CMAKE_PREFIX_PATH "\${QV_DEPS_PREFIX}")

function(_qv_static name location)
  add_library(\${name} STATIC IMPORTED GLOBAL)
  set_target_properties(\${name} PROPERTIES
    IMPORTED_LOCATION "\${location}"
    INTERFACE_INCLUDE_DIRECTORIES "\${QV_DEPS_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "\${ARGN}")
endfunction()

function(_qv_shared name dll implib)
  add_library(\${name} SHARED IMPORTED GLOBAL)
  set_target_properties(\${name} PROPERTIES
    IMPORTED_LOCATION "\${dll}"
    IMPORTED_IMPLIB "\${implib}"
    INTERFACE_INCLUDE_DIRECTORIES "\${QV_DEPS_INCLUDE_DIR}")
endfunction()

# Debian's MinGW zlib, linked statically so no zlib1.dll needs shipping.
add_library(qv::zlib STATIC IMPORTED GLOBAL)
set_target_properties(qv::zlib PROPERTIES IMPORTED_LOCATION "$MINGW_SYSROOT/lib/libz.a")

_qv_static(qv::png      "\${QV_DEPS_PREFIX}/$png" qv::zlib)
_qv_static(qv::jpeg     "\${QV_DEPS_PREFIX}/$jpeg")
_qv_static(qv::jsoncpp  "\${QV_DEPS_PREFIX}/$jsoncpp")
_qv_static(qv::tinyxml  "\${QV_DEPS_PREFIX}/lib/libtinyxml.a")
# tinyxml.h forces TIXML_USE_STL itself; saying it here keeps every user's
# view of the classes identical even with a different copy of the header.
set_property(TARGET qv::tinyxml APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS TIXML_USE_STL)
_qv_static(qv::pugixml  "\${QV_DEPS_PREFIX}/$pugixml")
# The library calls qv_duktape_timed_out(), which its user defines.
_qv_static(qv::duktape  "\${QV_DEPS_PREFIX}/lib/libduktape.a")
_qv_static(qv::gumbo    "\${QV_DEPS_PREFIX}/lib/libgumbo.a")

_qv_static(qv::event_core  "\${QV_DEPS_PREFIX}/$ev_core" ws2_32 iphlpapi advapi32 shell32)
_qv_static(qv::event_extra "\${QV_DEPS_PREFIX}/$ev_extra" qv::event_core)
add_library(qv::event INTERFACE IMPORTED GLOBAL)
set_target_properties(qv::event PROPERTIES
  INTERFACE_LINK_LIBRARIES "qv::event_extra;qv::event_core")

_qv_shared(qv::curl "\${QV_DEPS_PREFIX}/$curl_dll" "\${QV_DEPS_PREFIX}/$curl_imp")

_qv_shared(qv::log4cplus "\${QV_DEPS_PREFIX}/$l4c_dll" "\${QV_DEPS_PREFIX}/$l4c_imp")
# The DLL was built with UNICODE: its tstring is std::wstring only if the
# users see the same macros.
set_property(TARGET qv::log4cplus PROPERTY INTERFACE_COMPILE_DEFINITIONS UNICODE _UNICODE)

add_library(qv::boost INTERFACE IMPORTED GLOBAL)
set_target_properties(qv::boost PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "\${QV_DEPS_INCLUDE_DIR}")

# googletest's and benchmark's own package files carry the compile
# definitions and thread libraries they were built with; reuse them.
find_package(GTest CONFIG REQUIRED PATHS "\${QV_DEPS_PREFIX}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
foreach(_qv_t gtest gtest_main gmock gmock_main)
  set_target_properties(GTest::\${_qv_t} PROPERTIES IMPORTED_GLOBAL TRUE)
  add_library(qv::\${_qv_t} ALIAS GTest::\${_qv_t})
endforeach()

set(QV_HAVE_BENCHMARK $have_benchmark)
if(QV_HAVE_BENCHMARK)
  find_package(benchmark CONFIG REQUIRED PATHS "\${QV_DEPS_PREFIX}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  foreach(_qv_t benchmark benchmark_main)
    set_target_properties(benchmark::\${_qv_t} PROPERTIES IMPORTED_GLOBAL TRUE)
    add_library(qv::\${_qv_t} ALIAS benchmark::\${_qv_t})
  endforeach()
endif()

set(QV_RUNTIME_DLLS
EOF
    printf '%b' "$dlls"
    cat <<'EOF'
)

endif()
EOF
  } > "$PREFIX/deps.cmake"
}

# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------

# Longest first: the slow configure steps then overlap with everything else.
DEPS=(libevent curl log4cplus sqlite duktape googletest benchmark libjpeg libpng
      jsoncpp pugixml tinyxml lzma rapidxml boost gumbo)
# Deps the project can live without: a failure is reported, not fatal.
OPTIONAL_DEPS=(benchmark)

# Runs the dependency builds side by side: most of the cold time is
# single-threaded configure checks, so overlapping them pays off.
build_all() {
  local max=$(( JOBS > 2 ? JOBS : 2 )) dep status failed=()
  mkdir -p "$WORK/status"
  for dep in "${DEPS[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$max" ]; do wait -n || true; done
    log "building $dep"
    # errexit only holds in the inner subshell if nothing around it tests
    # its status, hence the separate "echo $?".
    {
      set +e
      (
        set -e
        cd "$WORK"
        SECONDS=0
        "dep_$dep"
        echo "done in ${SECONDS}s"
      ) > "$LOG_DIR/$dep.log" 2>&1 < /dev/null
      echo $? > "$WORK/status/$dep"
    } &
  done
  wait
  for dep in "${DEPS[@]}"; do
    status=$(cat "$WORK/status/$dep" 2>/dev/null || echo 1)
    if [ "$status" != 0 ]; then
      if [[ " ${OPTIONAL_DEPS[*]} " == *" $dep "* ]]; then
        log "optional dependency $dep failed; going on without it (see $LOG_DIR/$dep.log)"
      else
        failed+=("$dep")
        log "$dep failed; last lines of $LOG_DIR/$dep.log:"
        tail -n 30 "$LOG_DIR/$dep.log" | sed 's/^/    /'
      fi
    else
      log "$dep: $(tail -n1 "$LOG_DIR/$dep.log")"
    fi
  done
  [ "${#failed[@]}" = 0 ] || die "failed: ${failed[*]}"
}

WORK=""
cleanup() {
  if [ -n "$WORK" ] && [ -d "$WORK" ] && [ "${QV_DEPS_KEEP_BUILD:-0}" != 1 ]; then
    rm -rf "$WORK"
  fi
}

main() {
  [ -f "$TOOLCHAIN_FILE" ] || die "no toolchain file $TOOLCHAIN_FILE"
  if remembered_prefix; then
    echo "$PREFIX" >&3
    return 0
  fi
  resolve_versions
  KEY=$(compute_key)
  PREFIX=$DEPS_ROOT/$KEY
  if [ -f "$PREFIX/.complete" ]; then
    remember_prefix
    echo "$PREFIX" >&3
    return 0
  fi

  mkdir -p "$DEPS_ROOT"
  exec 9> "$DEPS_ROOT/.lock"
  if ! flock -n 9; then
    log "another build-deps run is busy in $DEPS_ROOT; waiting for it"
    flock 9
  fi
  SECONDS=0
  JOBS=$(nproc)

  fetch_all_sources
  # A fallback to another version while fetching changes the key.
  KEY=$(compute_key)
  PREFIX=$DEPS_ROOT/$KEY
  if [ -f "$PREFIX/.complete" ]; then
    remember_prefix
    echo "$PREFIX" >&3
    return 0
  fi
  local pkg
  for pkg in "${SOURCE_PACKAGES[@]}"; do
    log "source $pkg ${CHOSEN_VERSION[$pkg]} (${CHOSEN_STATE[$pkg]})"
  done

  LOG_DIR=$DEPS_ROOT/logs/$KEY
  rm -rf "$LOG_DIR" "$PREFIX"
  mkdir -p "$LOG_DIR" "$PREFIX"
  WORK=$(mktemp -d "$DEPS_ROOT/build.XXXXXX")
  trap cleanup EXIT
  log "building into $PREFIX (logs in $LOG_DIR)"

  build_all
  tidy_bin
  copy_runtime_dlls
  write_deps_cmake
  for pkg in "${SOURCE_PACKAGES[@]}"; do
    echo "$pkg ${CHOSEN_VERSION[$pkg]} ${CHOSEN_STATE[$pkg]}"
  done > "$PREFIX/sources.txt"
  touch "$PREFIX/.complete"
  remember_prefix
  log "done in ${SECONDS}s"
  echo "$PREFIX" >&3
}

main "$@"
