#!/bin/bash
# update_e2e.sh <wine-run> <QVUpdate.exe> <stand-in.exe> <update peer port file> <work dir>
# The real updater in a temporary install tree, with stand-ins named
# QVTeacher.exe and QVTeacherProtect.exe, against the update server:
#  1. a run killed in the middle of a download leaves the install as it was;
#  2. the next run resumes the download, installs the changed files, records
#     the version (wine reg query, crudini), ends the stand-ins and starts the
#     teacher client again.
# The updater started from bin\ hands its run to a copy of itself outside
# bin\ (the runner) and ends at once; the runner does the work.
set -u
wine_run=$1 updater=$2 standin=$3 port_file=$4 work=$5
port=$(cat "$port_file")
base="http://127.0.0.1:$port"
prefix="/e2e$$"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
winpath() { echo "Z:${1//\//\\}"; }
md5() { md5sum "$1" | cut -d' ' -f1 | tr a-f A-F; }
put() {  # put <path> <file> [query]
  curl -sf --data-binary @"$2" "$base/admin/put?path=$1&${3:-}" >/dev/null || fail "put $1"
}
count() { curl -sf "$base/admin/log?prefix=$1" | grep -c "$2"; }
kill_image() { "$wine_run" taskkill /F /IM "$1" >/dev/null 2>&1; }

rm -rf "$work"
root="$work/install"
mkdir -p "$root/bin" "$work/new/bin" "$work/new/res/skin"
cp "$updater" "$root/bin/QVUpdate.exe"
cp "$standin" "$root/bin/QVTeacher.exe"
cp "$standin" "$root/QVTeacherProtect.exe"

# The new version: a changed big file, a file in a new folder and an
# unchanged file.
head -c 2000000 /dev/urandom >"$work/new/bin/data.bin"
head -c 1000000 /dev/urandom >"$root/bin/data.bin"
head -c 5000 /dev/urandom >"$work/new/res/skin/new.png"
head -c 3000 /dev/urandom >"$root/bin/same.txt"
cp "$root/bin/same.txt" "$work/new/bin/same.txt"
old_data=$(md5 "$root/bin/data.bin")
put "$prefix/files/1.7.0.2/bin/data.bin" "$work/new/bin/data.bin" "delay=300&delays=1"
put "$prefix/files/1.7.0.2/res/skin/new.png" "$work/new/res/skin/new.png"
put "$prefix/files/1.7.0.2/bin/same.txt" "$work/new/bin/same.txt"
cat >"$work/list.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<update><url>$base$prefix/files/%s/</url><files>
<file><name>data.bin</name><path>bin/</path><md5>$(md5 "$work/new/bin/data.bin")</md5><size>2000000</size></file>
<file><name>new.png</name><path>res/skin/</path><md5>$(md5 "$work/new/res/skin/new.png")</md5><size>5000</size></file>
<file><name>same.txt</name><path>bin/</path><md5>$(md5 "$work/new/bin/same.txt")</md5><size>3000</size></file>
</files></update>
XML
put "$prefix/list" "$work/list.xml"

# The per-user data folder of this prefix; the statistics go to the server.
appdata=$("$wine_run" cmd /c echo %APPDATA% | tr -d '\r')
data=$("$wine_run" winepath -u "$appdata\\Quavera\\Teacher" | tr -d '\r')
mkdir -p "$data"
rm -rf "$data/UpdatePackage"
config="$data/config.cfg"
touch "$config"
crudini --set "$config" UPDATE StatisticsUrl "$base$prefix/api2/pcClientVersionStatistics"
crudini --del "$config" INTRODUCT ENABLE 2>/dev/null
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QVTeacher'
"$wine_run" reg delete "$key" /f /reg:32 >/dev/null 2>&1

run_updater() {
  "$wine_run" "$root/bin/QVUpdate.exe" -version=1.7.0.2 \
    "-url=$base$prefix/list?client_type=1" -pid=4242 -hwnd=0 -bUseAgent=0
}
runner="$root/QVUpdate.journal.runner/QVUpdate.exe"
starts() { [ -f "$1/started.txt" ] && wc -l <"$1/started.txt" || echo 0; }

# 1. Killed during the download (a second start meanwhile changes nothing).
run_updater
handed=$?
[ "$handed" = 0 ] || fail "QVUpdate.exe in bin exited with $handed, not handing over"
cmp -s "$runner" "$root/bin/QVUpdate.exe" || fail "no runner beside bin"
for _ in $(seq 1 300); do
  part=$(ls "$data/UpdatePackage/bin/"*.dl 2>/dev/null | head -n 1)
  [ -n "$part" ] && [ "$(stat -c %s "$part")" -gt 100000 ] && break
  sleep 0.1
done
[ -n "${part:-}" ] || fail "no part file appeared"
# A second start meanwhile finds the running updater and ends at once.
"$wine_run" "$root/bin/QVUpdate.exe" -version=1.7.0.2 -url=http://127.0.0.1:1/x -hwnd=0
second=$?
[ "$second" = 0 ] || fail "a second updater exited with $second"
size=$(stat -c %s "$part" 2>/dev/null || echo 0)
for _ in $(seq 1 300); do
  [ "$(stat -c %s "$part" 2>/dev/null || echo 0)" -gt "$size" ] && break
  sleep 0.1
done
[ "$(stat -c %s "$part" 2>/dev/null || echo 0)" -gt "$size" ] || fail "the runner stopped downloading"
kill_image QVUpdate.exe
[ "$(md5 "$root/bin/data.bin")" = "$old_data" ] || fail "interrupted run changed data.bin"
[ -e "$root/res/skin/new.png" ] && fail "interrupted run installed new.png"
"$wine_run" reg query "$key" /reg:32 >/dev/null 2>&1 && fail "interrupted run wrote the uninstall entry"

# 2. The next run completes the job, with the programs running.
"$wine_run" "$root/bin/QVTeacher.exe" &
teacher_job=$!
"$wine_run" "$root/QVTeacherProtect.exe" &
guardian_job=$!
for _ in $(seq 1 100); do
  [ "$(starts "$root/bin")" = 1 ] && [ "$(starts "$root")" = 1 ] && break
  sleep 0.1
done
run_updater
code=$?
[ "$code" = 0 ] || fail "QVUpdate.exe in bin exited with $code, not handing over"
# The runner ends after it started the teacher client again.
for _ in $(seq 1 600); do [ "$(starts "$root/bin")" = 2 ] && break; sleep 0.1; done

[ "$(md5 "$root/bin/data.bin")" = "$(md5 "$work/new/bin/data.bin")" ] || fail "data.bin not updated"
cmp -s "$root/res/skin/new.png" "$work/new/res/skin/new.png" || fail "new.png not installed"
cmp -s "$root/bin/same.txt" "$work/new/bin/same.txt" || fail "same.txt changed"
[ "$(count "$prefix/files/1.7.0.2/bin/data.bin" 'range=bytes=')" -ge 1 ] || fail "the download was not resumed"
[ "$(count "$prefix/files/1.7.0.2/bin/same.txt" GET)" = 0 ] || fail "same.txt was downloaded"
[ "$(count "$prefix/api2/pcClientVersionStatistics" 'clientVersion=1.7.0.2')" = 1 ] || fail "no statistics"
[ -e "$data/UpdatePackage/bin/data.bin" ] && fail "data.bin still staged"

listed=$("$wine_run" reg query "$key" /reg:32 2>&1 | tr -d '\r')
grep -q "DisplayVersion.*REG_SZ.*1\.7\.0\.2" <<<"$listed" || fail "reg query DisplayVersion: $listed"
grep -q "DisplayName.*REG_SZ.*1\.7\.0\.2" <<<"$listed" || fail "reg query DisplayName: $listed"
enable=$(crudini --get "$config" INTRODUCT ENABLE 2>&1 | tr -d '\r')
[ "$enable" = 1 ] || fail "crudini INTRODUCT ENABLE: '$enable'"

# The running programs were ended, the teacher client started again.
for job in $teacher_job $guardian_job; do
  for _ in $(seq 1 50); do kill -0 "$job" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$job" 2>/dev/null && fail "a stand-in still runs"
done
for _ in $(seq 1 100); do [ "$(starts "$root/bin")" = 2 ] && break; sleep 0.1; done
[ "$(starts "$root/bin")" = 2 ] || fail "the teacher client was not started again"
[ "$(starts "$root")" = 1 ] || fail "the guardian was started by the updater"

kill_image QVTeacher.exe
kill_image QVTeacherProtect.exe
crudini --del "$config" UPDATE StatisticsUrl 2>/dev/null
"$wine_run" reg delete "$key" /f /reg:32 >/dev/null 2>&1
[ "$failures" = 0 ] && echo "an interrupted update was completed by the next run"
exit "$failures"
