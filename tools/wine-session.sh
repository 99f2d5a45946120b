# Sourced by test.sh and run-teacher.sh: one Xvfb display (unless a display is
# already there) and one persistent wineserver for the build's Wine prefixes,
# stopped again by wine_session_end.
#
# A persistent wineserver with its helper processes started once, and their
# output kept off our pipes, makes each test program start in a fraction of
# a second instead of seconds, and keeps ctest's output pipe from being held
# open by Wine's background processes.

# wine_fixed_layout <loader> <args...>: runs the Wine loader as the build's
# wine-run does: the 64-bit one with its address layout unrandomized, or now
# and then its heap lies where Wine maps the data every process shares, and
# the program (or a service it starts, which inherits the layout) ends at once.
wine_fixed_layout() {
  case "$1" in
    */wine64) setarch "$(uname -m)" --addr-no-randomize "$@" ;;
    *) "$@" ;;
  esac
}

# wine_prefixes_ready <build>: the build's Wine prefixes, made if missing by
# the Wine that serves them natively, with Wine's environment for our
# programs exported. Sets WINE_SESSION_BOOT to the loader that made them.
# Also used without a session by tools/i686-emulated.sh --run, so that no
# prefix is ever made by an emulated loader.
wine_prefixes_ready() {
  local build=$1
  local wine wineserver emulated
  wine=$(sed -n 's/^QV_WINE:[A-Z]*=//p' "$build/CMakeCache.txt")
  wineserver=$(sed -n 's/^QV_WINESERVER:[A-Z]*=//p' "$build/CMakeCache.txt")
  emulated=$(sed -n 's/^QV_WINE_EMULATED:[A-Z]*=//p' "$build/CMakeCache.txt")
  # No menu builder: Wine starts it for every shortcut written, and it
  # would inherit the output pipe of the test that wrote one.
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  # Debian's 32-bit loader makes a 64-bit prefix when 64-bit Wine is
  # installed too, and the 32-bit server refuses such a prefix: the kind is
  # named.
  local boot=$wine arch=win64
  [ "$(basename "$wineserver")" = wineserver32 ] && arch=win32
  local made_by
  if [ "$emulated" = ON ]; then
    # The 32-bit build under qemu-user (tools/i686-emulated.sh): the prefix
    # is a 64-bit one, made and served natively, so that only the test
    # programs themselves are emulated. A crash ends the program at once
    # instead of starting the debugger, which would hang under emulation.
    # Its 32-bit half is set up by 32-bit programs, so it is made only where
    # the namespace's binfmt handler runs them.
    boot=$(dirname "$wine")/wine64
    export WINESERVER=$wineserver
    WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winedbg.exe=d"
    if [ -z "${QV_QEMU_BINFMT:-}" ]; then
      echo "[wine] the emulated tree's prefixes are made inside tools/i686-emulated.sh" >&2
      return 1
    fi
  fi
  made_by="$arch $boot $wineserver${QV_QEMU_BINFMT:+ with 32-bit programs under qemu}"
  mkdir -p "$build/winehome"
  local prefix
  for prefix in "$build/wineprefix" "$build/wineprefix-netns"; do
    # A prefix made for another target or server (the tree was configured
    # anew) cannot be used: a 32-bit server refuses a 64-bit prefix.
    if [ -f "$prefix/system.reg" ] && [ "$(cat "$prefix/.qv-made-by" 2>/dev/null)" != "$made_by" ]; then
      echo "[wine] removing prefix $prefix, made for another Wine" >&2
      rm -rf "$prefix"
    fi
    if [ ! -f "$prefix/system.reg" ]; then
      echo "[wine] creating prefix $prefix" >&2
      WINEARCH=$arch HOME="$build/winehome" WINEPREFIX="$prefix" wine_fixed_layout "$boot" wineboot -i >/dev/null 2>&1 || true
      HOME="$build/winehome" WINEPREFIX="$prefix" "$wineserver" -w
      echo "$made_by" > "$prefix/.qv-made-by"
    fi
  done
  WINE_SESSION_BOOT=$boot
}

wine_session_begin() {
  # Wine takes only an absolute prefix: with a relative one the closing
  # `wineserver -k` is refused and the session's server outlives it.
  local build
  build=$(cd "$1" && pwd) || return 1
  local wineserver
  wineserver=$(sed -n 's/^QV_WINESERVER:[A-Z]*=//p' "$build/CMakeCache.txt")
  WINE_SESSION_SERVER=$wineserver
  WINE_SESSION_BUILD=$build
  WINE_SESSION_XVFB=

  if [ -z "${DISPLAY:-}" ]; then
    local n
    for n in $(seq 90 140); do
      [ -e "/tmp/.X$n-lock" ] && continue
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
      WINE_SESSION_XVFB=$!
      sleep 0.5
      if kill -0 "$WINE_SESSION_XVFB" 2>/dev/null; then
        export DISPLAY=":$n"
        break
      fi
      WINE_SESSION_XVFB=
    done
    [ -n "${DISPLAY:-}" ] || { echo "could not start Xvfb" >&2; return 1; }
  fi

  wine_prefixes_ready "$build"
  local boot=$WINE_SESSION_BOOT
  HOME="$build/winehome" WINEPREFIX="$build/wineprefix" "$wineserver" -p
  HOME="$build/winehome" WINEPREFIX="$build/wineprefix" wine_fixed_layout "$boot" cmd /c exit >/dev/null 2>&1 </dev/null || true

  # Wine's desktop, started and held for the whole session by a program of
  # ours whose output goes nowhere (testing/desktop_holder.cpp): a desktop
  # started by a test keeps that test's output pipe open, and ctest waiting.
  local holder=$build/tests/qv_desktop_holder.exe ready=$build/winehome/desktop-held
  # A tree built before every test program brought the holder along.
  if [ ! -f "$holder" ]; then
    cmake --build "$build" --target qv_desktop_holder >/dev/null 2>&1 ||
      echo "[wine] could not build the desktop holder; a test that starts the desktop" \
        "runs as long as the window tests beside it" >&2
  fi
  if [ -f "$holder" ]; then
    rm -f "$ready"
    "$build/wine-run" "$holder" "Z:${ready//\//\\}" >/dev/null 2>&1 </dev/null &
    local waited=0
    while [ ! -f "$ready" ] && [ "$waited" -lt 120 ]; do
      sleep 0.5
      waited=$((waited + 1))
    done
    [ -f "$ready" ] || echo "[wine] the desktop holder did not start; tests may start the desktop" >&2
  fi
}

wine_session_end() {
  HOME="$WINE_SESSION_BUILD/winehome" WINEPREFIX="$WINE_SESSION_BUILD/wineprefix" "$WINE_SESSION_SERVER" -k 2>/dev/null || true
  HOME="$WINE_SESSION_BUILD/winehome" WINEPREFIX="$WINE_SESSION_BUILD/wineprefix-netns" "$WINE_SESSION_SERVER" -k 2>/dev/null || true
  if [ -n "${WINE_SESSION_XVFB:-}" ]; then
    kill "$WINE_SESSION_XVFB" 2>/dev/null || true
  fi
}
