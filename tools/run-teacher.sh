#!/bin/bash
# run-teacher.sh: sets everything up (tools/setup.sh) and starts the teacher
# client from the built install tree under Wine, on Xvfb when there is no
# display. Until the teacher client exists it lists the install tree and says
# what it would start.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(bash "$root/tools/setup.sh" | tail -n 1)
stage="$build/stage"

source "$root/tools/wine-session.sh"
wine_session_begin "$build"
trap wine_session_end EXIT

teacher="$stage/bin/QVTeacher.exe"
if [ ! -f "$teacher" ]; then
  echo "Install tree: $stage"
  (cd "$stage" && find . -maxdepth 2 | sort)
  echo "The teacher client is not built yet; this command would start:"
  echo "  $build/wine-run $teacher"
  exit 0
fi
exec "$build/wine-run" "$teacher" "$@"
