#!/bin/sh
# Runs a test binary unchanged inside the USB lab VM, against a tracker gadget.
#   run_lab.sh USBLAB_DIR GADGET_KEYS BINARY
# Exit 77 (skipped) only where the lab's QEMU cannot run at all.
lab=$1 keys=$2 binary=$3
. "$(dirname "$0")/lab_checks.sh"
run_lab --timeout "$lab_command_limit" --gadget "tracker:$keys" -- "$binary"
