#!/bin/sh
# Runs one benchmark program with a temporary folder ($TMPDIR) of its own and
# lists what the run left in it. Exit status: the program's, or 3 when the
# program succeeded but left files behind. The folder is removed afterwards.
#   usage: tools/bench-leftovers.sh <benchmark program> [its arguments]
[ $# -ge 1 ] || { sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
base=${TMPDIR:-/tmp}
own=$(mktemp -d "$base/bench-tmp-XXXXXX") || exit 2
trap 'rm -rf "$own"' EXIT
trap 'exit 130' INT TERM
TMPDIR=$own "$@"
status=$?
left=$(find "$own" -mindepth 1 -maxdepth 2 | sed "s|^$own/||")
if [ -n "$left" ]; then
  echo "$(basename "$1") left in the temporary folder:"
  echo "$left" | sed 's/^/  /'
  [ $status -eq 0 ] && status=3
fi
exit $status
