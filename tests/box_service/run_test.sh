#!/bin/sh
# tools/run for a few seconds against a test build: decoded packets with a pose, and exit 0.
run=$1
build=$2
output=$("$run" --build "$build" --seconds 3 2>&1)
status=$?
printf '%s\n' "$output"
if [ $status -ne 0 ]; then
  echo "FAILED: tools/run exited with $status"
  exit 1
fi
if ! printf '%s\n' "$output" | grep -q '^camera .* x [1-9]'; then
  echo "FAILED: no decoded packet with a pose"
  exit 1
fi
