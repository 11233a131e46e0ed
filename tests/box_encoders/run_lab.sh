#!/bin/sh
# Runs the encoder test program unchanged inside the USB lab VM, against a CDC-ACM gadget with
# the ProMark's ids and serial number PM0001 and a HID gadget with the first Indiemark's ids.
#   run_lab.sh USBLAB_DIR BINARY [ARGUMENTS...]
# Exit 77 (skipped) only where the lab's QEMU cannot run at all.
lab=$1 binary=$2
shift 2
skip() { echo "usblab test skipped: $*"; exit 77; }

[ "$(uname -m)" = x86_64 ] || skip "the lab's QEMU runs on x86_64 hosts only"
[ -n "$lab" ] && [ -x "$lab/run.sh" ] || skip "no usblab folder found (configure with -DKX_USBLAB_DIR=...)"
[ "$(id -u)" = 0 ] || skip "the lab needs root"
log=$(mktemp)
if ! "$lab/setup.sh" >"$log" 2>&1; then
    tail -n 20 "$log"; rm -f "$log"
    skip "the lab's setup failed: no QEMU or lab kernel can be had here"
fi
rm -f "$log"
exec "$lab/run.sh" -q --timeout 240 --gadget acm:serial=PM0001 --gadget hid -- "$binary" "$@"
