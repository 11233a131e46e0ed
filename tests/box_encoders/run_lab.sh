#!/bin/sh
# Runs the encoder test program unchanged inside the USB lab VM, against a CDC-ACM gadget with
# the ProMark's ids and serial number PM0001 and a HID gadget with the first Indiemark's ids;
# with --canon first, also a CDC-ACM gadget with the Canon RF PZA adapter's ids played by
# canon_adapter.py.
#   run_lab.sh USBLAB_DIR BINARY [--canon] [ARGUMENTS...]
# Exit 77 (skipped) only where the lab's QEMU cannot run at all.
lab=$1 binary=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../usb/lab_checks.sh"
if [ "${1:-}" = --canon ]; then
    shift
    run_lab --timeout "$lab_command_limit" --gadget acm:serial=PM0001 --gadget hid \
        --gadget "acm:vid=0x04a9,pid=0x331b,serial=C0001,prog=$here/canon_adapter.py" -- "$binary" "$@"
    exit
fi
run_lab --timeout "$lab_command_limit" --gadget acm:serial=PM0001 --gadget hid -- "$binary" "$@"
