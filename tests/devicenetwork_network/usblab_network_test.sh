#!/bin/sh
# Boots the USB test lab with the simulated tracker as a gadget of the tracker's vendor id, in
# tracking mode and with a file for its link faults, and runs the network's USB test in the
# guest, from the library's folder. Exit 77 (skipped) when the lab cannot run here.
# KX_LAB_NETWORK_LOG=debug keeps the library's log at debug level, and GTEST_FILTER picks rows.
# usage: usblab_network_test.sh LAB_DIR DEVICE_PROGRAM VENDOR_ID LIBRARY_DIR TEST
lab=$1 device=$2 vid=$3 dir=$4 test=$5
. "$(dirname "$0")/../usb/lab_checks.sh"
faults=/tmp/kx-link-faults
set -f  # GTEST_FILTER may hold wildcards
forwarded=
for name in KX_LAB_NETWORK_LOG GTEST_FILTER; do
    value=$(printenv "$name") && forwarded="$forwarded --env $name=$value"
done
run_lab --timeout "$lab_command_limit" --gadget "tracker:vid=$vid,prog=$device" $forwarded \
    --env "KX_SIMTRACKER_OPTIONS=--quiet --track static --link-faults $faults" --env "KX_LINK_FAULTS=$faults" -- \
    /bin/sh -c 'cd "$1" && exec "$2"' sh "$dir" "$test"
