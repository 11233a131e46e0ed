#!/bin/sh
# Boots the USB test lab with the simulated tracker as the gadget's device program and
# runs the usbfs probe in the guest. Exit 77 (skipped) when the lab cannot run here.
# usage: usblab_test.sh LAB_DIR DEVICE_PROGRAM PROBE
lab=$1 device=$2 probe=$3
skip() { echo "usblab test skipped: $*"; exit 77; }
[ -x "$lab/run.sh" ] || skip "no lab at $lab"
[ "$(id -u)" = 0 ] || skip "the lab runs as root only"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 missing (run $lab/setup.sh once)"
ls "${USBLAB_CACHE:-/var/cache/usblab}"/initramfs-*.cpio.gz >/dev/null 2>&1 || skip "lab not set up (run $lab/setup.sh once)"
exec "$lab/run.sh" -q --timeout 90 --gadget "tracker:prog=$device" -- "$probe"
