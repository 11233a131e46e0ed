#!/bin/sh
# Boots the USB lab with the simulated tracker (the tracker vendor id), a CDC-ACM ProMark with
# serial PM0001 and a HID Indiemark, and runs service_lab_guest.sh in the guest.
#   service_lab.sh LAB_DIR TRACKER_DEVICE_PROGRAM VENDOR_ID package|folder PACKAGE_DIR|OUT_DIR RECEIVER
# Exit 77 (skipped) only where the lab's QEMU cannot run at all.
lab=$1 device=$2 vid=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../usb/lab_checks.sh"
# The sanitiser builds' options reach the service in the guest (their values hold no blanks).
forwarded=
for name in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    value=$(printenv "$name") && forwarded="$forwarded --env $name=$value"
done
# The tracker tracks standing still; its truth and its room's code land in the run folder.
tracking="--quiet --track static --truth /run/usblab/out/truth"
exec "$lab/run.sh" -q --timeout 500 --mem 1024 $forwarded --env "KX_SIMTRACKER_OPTIONS=$tracking" --gadget "tracker:vid=$vid,prog=$device" --gadget acm:serial=PM0001 \
    --gadget hid -- sh "$here/service_lab_guest.sh" "$@"
