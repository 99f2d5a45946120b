#!/bin/bash
# config_host_check.sh <wine-run> <qv_config_probe.exe> <work dir>
# Readers from outside the system check config.cfg and the Run value:
# crudini reads what QVConfigManager saved and edits it for the next load,
# Wine's reg.exe lists the Run value it wrote.
set -u
wine_run=$1 probe=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
winpath="Z:${work//\//\\}"
file="$work/Quavera/Teacher/config.cfg"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$wine_run" "$probe" save "$winpath" >/dev/null || fail "probe save"
[ -f "$file" ] || { echo "FAIL: no $file"; exit 1; }
while read -r section key want; do
  got=$(crudini --get "$file" "$section" "$key" 2>&1 | tr -d '\r')
  [ "$got" = "$want" ] || fail "crudini $section $key: '$got', want '$want'"
done <<'KEYS'
VERSION CurVersion 2.3.4.5
SETTING AutoUpdate 0
SETTING Topmost 0
SETTING ExitType 2
DEVTOOLS Enable 0
AGENT Version 1.2.3.4
AGENT Enable 0
AGENT NeedUpdate 1
AGENT Port1 9600
AGENT Port2 9601
AGENT Port3 9602
LOCALSERVER Port 9200
UDP Port1 9400
UDP Port2 9401
KEYS
crudini --get "$file" AGENT Port >/dev/null 2>&1 && fail "AGENT Port was written"

# Edits made outside come back through Load: a port of 0 takes its default,
# an ExitType of 0 stays.
crudini --set "$file" LOCALSERVER Port 9300
crudini --set "$file" AGENT Port1 0
crudini --set "$file" SETTING ExitType 0
crudini --set "$file" UDP Port2 7002
loaded=$("$wine_run" "$probe" load "$winpath" | tr -d '\r')
for line in LOCALSERVER/Port=9300 AGENT/Port1=9500 SETTING/ExitType=0 UDP/Port2=7002 \
            AGENT/Port2=9601 VERSION/CurVersion=2.3.4.5; do
  grep -qxF "$line" <<<"$loaded" || fail "load: no '$line' in: $loaded"
done

name="QVTeacher.exe.hostcheck-$$"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
quoted=$("$wine_run" "$probe" autorun on "$name" | tr -d '\r')
[ -n "$quoted" ] || fail "probe autorun on"
listed=$("$wine_run" reg query "$run_key" /v "$name" 2>&1 | tr -d '\r')
grep -qF "$quoted" <<<"$listed" || fail "reg query: no $quoted in: $listed"
"$wine_run" "$probe" autorun off "$name" >/dev/null || fail "probe autorun off"
"$wine_run" reg query "$run_key" /v "$name" >/dev/null 2>&1 && fail "Run value still there"

[ "$failures" = 0 ] && echo "config.cfg and the Run value read the same from outside"
exit "$failures"
