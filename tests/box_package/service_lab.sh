#!/bin/sh
# Boots the USB lab with the gadgets of one part of the service's checks and runs
# service_lab_guest.sh in the guest:
#   package   none: the service runs without a tracker while it is installed, updated and removed
#   tracking  the simulated tracker (the tracker vendor id)
#   encoders  the simulated tracker, a CDC-ACM ProMark with serial PM0001 and a HID Indiemark
#   service_lab.sh LAB_DIR TRACKER_DEVICE_PROGRAM VENDOR_ID PART package|folder PACKAGE_DIR|OUT_DIR RECEIVER
#                  NETWORK_DEBUG_LIBRARY
# KX_LAB_NETWORK_LOG=debug in the environment runs the service with the device network's debug
# lines, and prints each link's start and first complete node (see service_lab_guest.sh).
# Exit 77 (skipped) only where the lab's QEMU cannot run at all.
lab=$1 device=$2 vid=$3 part=$4
shift 3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../usb/lab_checks.sh"
tracker="tracker:vid=$vid,prog=$device"
case $part in
    package) gadgets=--no-gadget ;;
    tracking) gadgets="--gadget $tracker" ;;
    encoders) gadgets="--gadget $tracker --gadget acm:serial=PM0001 --gadget hid" ;;
    *) echo "unknown part: $part"; exit 2 ;;
esac
# The sanitiser builds' options and the log setting reach the guest (their values hold no blanks).
forwarded=
for name in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS KX_LAB_NETWORK_LOG; do
    value=$(printenv "$name") && forwarded="$forwarded --env $name=$value"
done
# The tracker tracks standing still; its truth and its room's code land in the run folder.
tracking="--quiet --track static --truth /run/usblab/out/truth"
run_lab --timeout "$lab_command_limit" --mem 1024 $forwarded --env "KX_SIMTRACKER_OPTIONS=$tracking" \
    $gadgets -- sh "$here/service_lab_guest.sh" "$@"
