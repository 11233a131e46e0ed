#!/bin/sh
# Instructions per cotask step, counted by callgrind: a run of N steps minus a run of none.
#   count_instructions.sh <tracking_cotask_step_driver> [steps]
set -eu
driver=$1
steps=${2:-10000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
total() {
  valgrind --tool=callgrind --callgrind-out-file="$work/out.$1" "$driver" "$1" >/dev/null 2>"$work/log.$1"
  sed -n 's/^summary: \([0-9]*\).*/\1/p' "$work/out.$1"
}
full=$(total "$steps")
empty=$(total 0)
echo "$(( (full - empty) / steps )) instructions per step ($steps steps)"
