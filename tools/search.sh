#!/bin/bash
# search.sh [-R regex] [--minutes N] [--runs K] [--case-minutes M] [--jobs J]
#           [--emulated]:
# explores. The test command runs every seeded search from its fixed base
# and its corpus, so one commit gives one verdict; this runs the searches
# with new base seeds instead (QV_SEARCH_EXPLORE=1), each again and again
# until the time box (N minutes in all, 10 by default), K runs of it or M
# minutes of its own end, J at a time (half the cores by default). It prints per search the runs,
# the seeds or inputs tried, and each failure with the setting that
# replays it; a failing run's whole output is kept under
# <build>/search-findings. It exits with 1 when a search found something.
#
# The searches are those the corpus files name (testing/search_corpus/
# *.seeds, the `case` line); -R picks those whose case or corpus name
# matches. --emulated runs them on the 32-bit tree under qemu-user
# (tools/i686-emulated.sh), where only the cases that start no thread run.
#
# A finding is a fault of the product or of the search's own model: mend
# it, and put the failing seed into the search's corpus file, with what it
# found, in the same commit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = --inside ]; then
  # Inside the tree's Wine session (and, for the emulated tree, inside
  # tools/i686-emulated.sh's namespace).
  tree=$2
  shift 2
  source "$root/tools/wine-session.sh"
  wine_session_begin "$tree"
  trap wine_session_end EXIT
  status=0
  python3 "$root/tools/search-explore.py" --root "$root" --build "$tree" "$@" || status=$?
  exit $status
fi

emulated=0
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --emulated) emulated=1 ;;
    -R|--minutes|--runs|--case-minutes|--jobs)
      [ $# -ge 2 ] || { echo "search.sh: $1 needs a value" >&2; exit 2; }
      args+=("$1" "$2")
      shift
      ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "search.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if [ "$emulated" = 1 ]; then
  builds=$(bash "$root/tools/setup.sh" | tail -n 2)
  other=$(head -n 1 <<<"$builds")
  if ! grep -q '^QV_WINE_EMULATED:BOOL=ON' "$other/CMakeCache.txt"; then
    echo "search.sh: the 32-bit tree runs natively here; run without --emulated" >&2
    exit 2
  fi
  exec bash "$root/tools/i686-emulated.sh" --run "$other" bash "$0" --inside "$other" "${args[@]}"
fi
build=$(bash "$root/tools/setup.sh" --native-only | tail -n 1)
exec bash "$0" --inside "$build" "${args[@]}"
