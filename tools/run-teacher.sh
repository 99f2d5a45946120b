#!/bin/bash
# run-teacher.sh: builds the native tree (tools/setup.sh) and starts the teacher
# client under Wine (on Xvfb when there is no display) against the stand-in
# web API on 127.0.0.1, so the whole road runs on one machine: the login
# page, the browser page, the local server for the students.
#
# The client runs from a copy of the install tree (build/run-teacher) whose
# sys.db points every address at the stand-in; the built install tree keeps
# the deployment's hosts. Demo account: any account name, password "secret"
# (an account ending in "-exam" logs in with an exam running).
#
# On the first run the per-user config.cfg is written with the agent and the
# classroom UDP service off ([AGENT] Enable=0), so nothing is broadcast on
# this machine's network; the settings window turns them on.
#
# Every run points the updater's version statistics ([UPDATE]
# StatisticsUrl) at the stand-in too, so the update road stays on this
# machine.
#
# Wine and the stand-in stay up while a program of the run tree runs: the
# teacher client, the updater that replaced it, the teacher client that the
# updater started again, a crash report sender. When the last of them has
# ended, the session stops, and the guardian with it (it watches the teacher
# client and never ends on its own).
#
# Options: --port N for the stand-in (default: any free port);
# --offer-update: the stand-in offers a newer version at start-up, so the
# update road runs (once installed, it is no longer offered). Further
# arguments go to QVTeacher.exe.
#
# For the road tests (tools/road): QV_RUN_TEACHER_BUILD=<build tree> runs
# that build as it is, inside the caller's Wine session, which it leaves
# running; QV_RUN_DIR replaces <build>/run-teacher; QV_STANDIN_ARGS adds
# options of the stand-in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

port=0
standin_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=$2; shift 2 ;;
    --offer-update) standin_args+=(--offer-update); shift ;;
    *) break ;;
  esac
done

if [ -n "${QV_RUN_TEACHER_BUILD:-}" ]; then
  build=$QV_RUN_TEACHER_BUILD
  own_session=0
else
  build=$(bash "$root/tools/setup.sh" --native-only | tail -n 1)
  own_session=1
fi
stage="$build/stage"
# shellcheck disable=SC2206
standin_args+=(${QV_STANDIN_ARGS:-})

source "$root/tools/wine-session.sh"
if [ "$own_session" = 1 ]; then
  # A wineserver still up from an earlier run or a test run is used as it is.
  wine_session_begin "$build" || { echo "could not start Xvfb or Wine" >&2; exit 1; }
fi

standin_pid=
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null || true
  [ "$own_session" = 1 ] && wine_session_end
  return 0
}
trap cleanup EXIT

# The stand-in web API.
run=${QV_RUN_DIR:-$build/run-teacher}
mkdir -p "$run"
port_file="$run/standin.port"
rm -f "$port_file"
python3 "$root/tools/standin-webapi/server.py" --port "$port" ${standin_args[@]+"${standin_args[@]}"} \
  --port-file "$port_file" >"$run/standin.log" 2>&1 &
standin_pid=$!
for _ in $(seq 1 100); do
  [ -s "$port_file" ] && break
  sleep 0.1
done
[ -s "$port_file" ] || { echo "the stand-in web API did not start (see $run/standin.log)" >&2; exit 1; }
port=$(cat "$port_file")

# The install tree with URL rows on the stand-in.
mkdir -p "$run/tree"
cp -a "$stage/." "$run/tree/"
sys_db="$run/tree/bin/sys.db"
rm -f "$sys_db"
"$build/wine-run" "$build/host-tools/qv_make_sys_db.exe" "Z:${sys_db//\//\\}" \
  "--local-host=127.0.0.1:$port" >"$run/sys_db.log" 2>&1 </dev/null \
  || { cat "$run/sys_db.log" >&2; exit 1; }

# First run: no agent, no UDP service. Every run: the version statistics on
# the stand-in.
appdata=$("$build/wine-run" cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')
config_dir=$("$build/wine-run" winepath -u "$appdata\\Quavera\\Teacher" 2>/dev/null | tr -d '\r')
[ -n "$config_dir" ] || { echo "could not find the per-user data folder" >&2; exit 1; }
mkdir -p "$config_dir"
config="$config_dir/config.cfg"
[ -f "$config" ] || printf '[AGENT]\r\nEnable=0\r\n' >"$config"
crudini --set "$config" UPDATE StatisticsUrl "http://127.0.0.1:$port/api2/pcClientVersionStatistics"

echo "stand-in web API: http://127.0.0.1:$port (log: $run/standin.log)"
echo "demo account: any name, password \"secret\""
echo "starting $run/tree/bin/QVTeacher.exe on display $DISPLAY"
set +e
"$build/wine-run" "$run/tree/bin/QVTeacher.exe" "$@"
code=$?
set -e

# The programs of the run tree still running: Wine shows a program's Windows
# path in its command line. Anywhere in the tree: the updater goes on from a
# copy of itself beside bin while it replaces bin's programs, and for those
# seconds it is the only one running.
tree_win="Z:${run//\//\\}\\tree\\"
run_tree_busy() {
  local cmdline args
  for cmdline in /proc/[0-9]*/cmdline; do
    mapfile -d '' args 2>/dev/null <"$cmdline" || continue
    case "${args[*]}" in
      *"$tree_win"*QVTeacher.exe*|*"$tree_win"*QVUpdate.exe*|*"$tree_win"*Crashlet.exe*)
        return 0 ;;
    esac
  done
  return 1
}
# A crashed client's report sender starts a moment after the client ended:
# the session ends only after three idle looks in a row.
idle=0
while [ "$idle" -lt 3 ]; do
  if run_tree_busy; then idle=0; else idle=$((idle + 1)); fi
  sleep 1
done
# The teacher client returns 1 after a normal run, and 0 when the updater
# ended it.
[ "$code" = 1 ] && code=0
exit "$code"
