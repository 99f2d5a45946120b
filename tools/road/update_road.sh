#!/bin/bash
# update_road.sh <build> <wine-run> <qv_road_driver.exe>
# The run command's update road with the real programs, as a person would
# take it: `tools/run-teacher.sh --offer-update` in the test's Wine session;
# the teacher client offers the stand-in's version, the person says OK; the
# updater (its window kept as a screenshot) installs the stand-in's files in
# the run tree, reports the version and starts the teacher client again,
# which is offered nothing now; the run command keeps the stand-in up all the
# while and ends once the last program of the run tree has ended.
set -u
build=$1 wine_run=$2 driver=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
run="$build/road-update"
shots="$build/screenshots"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
source "$root/tools/road/road_common.sh"
journal_count() {  # journal_count <path> <contains>
  curl -sf "http://127.0.0.1:$port/_standin/requests?path=$1&contains=$2" |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]))'
}

end_tree_programs "$run"
rm -rf "$run"
mkdir -p "$run" "$shots"
# A first run: the run command writes its own configuration. The teacher
# client shows its window on the login page.
save_config "$wine_run" "$run"

QV_RUN_TEACHER_BUILD=$build QV_RUN_DIR=$run QV_STANDIN_ARGS="--hold-update-list" \
  bash "$root/tools/run-teacher.sh" --offer-update >"$run/run-teacher.out" 2>&1 &
runner=$!
for _ in $(seq 1 300); do
  port=$(sed -n 's|^stand-in web API: http://127.0.0.1:\([0-9]*\).*|\1|p' "$run/run-teacher.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "${port:-}" ] || { cat "$run/run-teacher.out"; echo "FAIL: the run command did not start"; exit 1; }

crudini --get "$config" UPDATE StatisticsUrl | grep -qx "http://127.0.0.1:$port/api2/pcClientVersionStatistics" ||
  fail "config.cfg: the statistics address is not the stand-in's"

# The offer; the person says OK. The updater's window, while the stand-in
# holds the update list back; then the list goes out.
"$wine_run" "$driver" "$(winpath "$run/tree")" click-ok QVMessagebox 90000 || fail "no update offer came up"
first=$(tree_pids "$run" bin\\QVTeacher.exe)
"$wine_run" "$driver" "$(winpath "$run/tree")" capture QVUpdateWnd "$(winpath "$shots/road_update_window.png")" 90000 800 ||
  fail "the updater's window was not seen"
curl -sf "http://127.0.0.1:$port/_standin/release-update-list" >/dev/null || fail "the update list was not released"

# Installed, reported, and the teacher client started again. The updater
# downloads, installs and starts the client: on a loaded machine that takes
# well over half a minute, so the wait is bounded by time, not by tries.
deadline=$((SECONDS + 150))
while [ "$SECONDS" -lt "$deadline" ]; do
  now=$(tree_pids "$run" bin\\QVTeacher.exe)
  [ -n "$now" ] && [ "$now" != "$first" ] && [ -z "$(tree_pids "$run" bin\\QVUpdate.exe)" ] && break
  sleep 0.1
done
[ -n "$now" ] && [ "$now" != "$first" ] || fail "the teacher client was not started again"
[ -z "$(tree_pids "$run" bin\\QVUpdate.exe)" ] || fail "the updater still runs"
cmp -s "$run/tree/small.bin" <(python3 -c 'import sys; sys.stdout.buffer.write((bytes(range(251))*4)[:1000])') ||
  fail "small.bin was not installed in the run tree"
[ "$(stat -c %s "$run/tree/res/a/b.mp3" 2>/dev/null)" = 3000 ] || fail "res/a/b.mp3 was not installed"
[ "$(journal_count /api2/pcClientVersionStatistics clientVersion=9.9.9.9)" = 1 ] ||
  fail "the version was not reported once to the stand-in"
[ "$(crudini --get "$config" INTRODUCT ENABLE 2>/dev/null | tr -d '\r')" = 1 ] ||
  fail "the introduction of the new version is not switched on"

# The restarted client asks again and is offered nothing: no box.
for _ in $(seq 1 100); do
  [ "$(journal_count /api2/getClientVersion client_type=1)" -ge 2 ] && break
  sleep 0.1
done
[ "$(journal_count /api2/getClientVersion client_type=1)" -ge 2 ] || fail "the restarted client did not check"
"$wine_run" "$driver" "$(winpath "$run/tree")" click-ok QVMessagebox 3000 2>/dev/null && fail "the update was offered again"

# The run command still holds the session; it ends with the last program.
kill -0 "$runner" 2>/dev/null || fail "the run command ended with the first teacher client"
curl -sf "http://127.0.0.1:$port/_standin/requests?path=/none" >/dev/null || fail "the stand-in stopped early"
"$wine_run" "$driver" "$(winpath "$run/tree")" command QVTeacherWnd 5005 10000 || fail "no teacher window to quit"
for _ in $(seq 1 200); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$runner" 2>/dev/null; then
  fail "the run command did not end after the last program"
  kill "$runner"
fi
wait "$runner"
curl -sf "http://127.0.0.1:$port/_standin/requests?path=/none" >/dev/null && fail "the stand-in still runs"
grep -q "log4cplus:ERROR" "$run/run-teacher.out" && fail "log4cplus complained: $(grep log4cplus "$run/run-teacher.out" | head -1)"

# The guardian that the teacher client started ends with the session in the
# run command's own Wine session; here the test's session goes on.
end_tree_programs "$run"
restore_config
if [ "$failures" = 0 ]; then
  echo "the update road ran from the offer to the restarted teacher client"
else
  echo "--- the run command's output:"; tail -n 40 "$run/run-teacher.out"
  echo "--- the stand-in's log:"; tail -n 40 "$run/standin.log"
fi
exit "$failures"
