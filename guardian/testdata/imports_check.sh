#!/bin/bash
# imports_check.sh <objdump> <QVTeacherProtect.exe> <QVTeacherProtectCore.dll>
# The program must start before PATH names bin\: at load time it may bind
# Windows' own libraries only. The core library is where Common, the logging
# and the threads library come in.
set -u
objdump=$1 program=$2 core=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
imports() { "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | tr -d '\r'; }

program_imports=$(imports "$program")
[ -n "$program_imports" ] || fail "no import table read from $program"
while read -r dll; do
  [ -z "$dll" ] && continue
  case "$dll" in
    kernel32.dll|user32.dll|advapi32.dll|ole32.dll|shell32.dll|dbghelp.dll|msvcrt.dll|api-ms-win-*) ;;
    *) fail "QVTeacherProtect.exe imports $dll at load time" ;;
  esac
done <<<"$program_imports"

core_imports=$(imports "$core")
for dll in common.dll liblog4cplusu.dll libwinpthread-1.dll; do
  grep -qxF "$dll" <<<"$core_imports" || fail "the core library does not bind $dll"
done

[ "$failures" = 0 ] && echo "QVTeacherProtect.exe imports: $(echo $program_imports)"
exit "$failures"
