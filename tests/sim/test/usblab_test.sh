#!/bin/sh
# Boots the USB test lab with the simulated tracker as the gadget's device program and
# runs the usbfs probe in the guest. Exit 77 (skipped) when the lab cannot run here.
# usage: usblab_test.sh LAB_DIR DEVICE_PROGRAM PROBE
lab=$1 device=$2 probe=$3
. "$(dirname "$0")/../../usb/lab_checks.sh"
run_lab --timeout "$lab_command_limit" --gadget "tracker:prog=$device" -- "$probe"
