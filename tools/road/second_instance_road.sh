#!/bin/bash
# second_instance_road.sh <build> <wine-run> <qv_road_driver.exe>
# The teacher client started a second time, as a person would by opening it
# again while it sits in the tray: the run command starts the first (the
# stand-in web API up, its window closed to the tray), then the run tree's
# QVTeacher.exe runs once more. The second must bring the first's window
# back to the front and end with code 0, leaving one main window and one
# teacher client. Everything is looked at from outside the processes.
set -u
build=$1 wine_run=$2 driver=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
run="$build/road-second"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
source "$root/tools/road/road_common.sh"

end_tree_programs "$run"
rm -rf "$run"
mkdir -p "$run"
save_config "$wine_run" "$run"
# No agent, no UDP service (as the run command's first run), and the close
# button hides the window to the tray.
mkdir -p "$(dirname "$config")"
printf '[AGENT]\r\nEnable=0\r\n[SETTING]\r\nExitType=1\r\n' >"$config"

QV_RUN_TEACHER_BUILD=$build QV_RUN_DIR=$run \
  bash "$root/tools/run-teacher.sh" >"$run/run-teacher.out" 2>&1 &
runner=$!
tree=$(winpath "$run/tree")
drive() { "$wine_run" "$driver" "$tree" "$@"; }
finish() {
  drive command QVTeacherWnd 5005 10000 >/dev/null 2>&1
  for _ in $(seq 1 200); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$runner" 2>/dev/null && { fail "the run command did not end"; kill "$runner"; }
  wait "$runner" 2>/dev/null
  # The guardian the client started outlives it in the test's Wine session.
  for pid in $(tree_pids "$run" QVTeacherProtect.exe) $(tree_pids "$run" bin\\QVTeacher.exe); do
    kill "$pid" 2>/dev/null
  done
  for _ in $(seq 1 100); do
    [ -z "$(tree_pids "$run" QVTeacherProtect.exe)$(tree_pids "$run" bin\\QVTeacher.exe)" ] && break
    sleep 0.1
  done
  restore_config
}

state() { drive state QVTeacherWnd 2>/dev/null | tr -d '\r'; }
wait_state() {  # wait_state <state> <seconds>
  local deadline=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ "$(state)" = "$1" ] && return 0
    sleep 0.2
  done
  return 1
}

if ! wait_state "windows=1 visible=1" 60; then
  cat "$run/run-teacher.out"
  fail "the first teacher client showed no window (state: $(state))"
  finish
  exit "$failures"
fi
first=$(tree_pids "$run" bin\\QVTeacher.exe)
drive close QVTeacherWnd 5000 || fail "could not close the window"
wait_state "windows=1 visible=0" 20 || fail "closing did not hide the window: $(state)"

# The second start: it finds the first, shows it in front and ends at once.
# The front is watched from before the start, so that a moment in front
# counts even if a window of another test takes the front right after.
drive await-front QVTeacherWnd 60000 >"$run/front.out" 2>&1 &
watcher=$!
timeout 120 "$wine_run" "$run/tree/bin/QVTeacher.exe" >"$run/second.out" 2>&1
code=$?
[ "$code" = 0 ] || fail "the second teacher client ended with code $code, not 0"
wait "$watcher" || fail "the first window did not come to the front: $(cat "$run/front.out")"
[ "$(state)" = "windows=1 visible=1" ] || fail "the first window is not shown alone: $(state)"
[ "$(tree_pids "$run" bin\\QVTeacher.exe)" = "$first" ] ||
  fail "teacher clients running: $(tree_pids "$run" bin\\QVTeacher.exe | xargs), want only $first"

finish
[ "$failures" = 0 ] && echo "the second start brought the first teacher client back and ended"
exit "$failures"
