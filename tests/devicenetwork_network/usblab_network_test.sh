#!/bin/sh
# Boots the USB test lab with the simulated tracker as a gadget of the tracker's vendor id
# and runs the network's USB test in the guest, from the library's folder. Exit 77 (skipped)
# when the lab cannot run here.
# usage: usblab_network_test.sh LAB_DIR DEVICE_PROGRAM VENDOR_ID LIBRARY_DIR TEST
lab=$1 device=$2 vid=$3 dir=$4 test=$5
skip() { echo "usblab test skipped: $*"; exit 77; }
[ -x "$lab/run.sh" ] || skip "no lab at $lab"
[ "$(id -u)" = 0 ] || skip "the lab runs as root only"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 missing (run $lab/setup.sh once)"
ls "${USBLAB_CACHE:-/var/cache/usblab}"/initramfs-*.cpio.gz >/dev/null 2>&1 || skip "lab not set up (run $lab/setup.sh once)"
exec "$lab/run.sh" -q --timeout 240 --gadget "tracker:vid=$vid,prog=$device" -- \
    /bin/sh -c 'cd "$1" && exec "$2"' sh "$dir" "$test"
