#!/bin/sh
# Runs the encoder test program unchanged inside the USB lab VM, against a CDC-ACM gadget with
# the ProMark's ids and serial number PM0001 and a HID gadget with the first Indiemark's ids.
#   run_lab.sh USBLAB_DIR BINARY [ARGUMENTS...]
# Exit 77 (skipped) only where the lab's QEMU cannot run at all.
lab=$1 binary=$2
shift 2
. "$(dirname "$0")/../usb/lab_checks.sh"
exec "$lab/run.sh" -q --timeout 240 --gadget acm:serial=PM0001 --gadget hid -- "$binary" "$@"
