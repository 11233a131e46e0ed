# Sourced by the USB lab runners after they set $lab to the lab's folder: exits 77 (skipped)
# where the lab's QEMU cannot run at all, and returns when the lab is ready, with
# $lab_command_limit set to the guest command's time limit in seconds: the one kx_lab_test derives
# from the test's time-out, so that the lab reports a command that overran before CTest ends the
# test; run.sh's own default when a runner is started by hand.
skip() { echo "usblab test skipped: $*"; exit 77; }

[ "$(uname -m)" = x86_64 ] || skip "the lab's QEMU runs on x86_64 hosts only"
[ -n "$lab" ] && [ -x "$lab/run.sh" ] || skip "no usblab folder found (configure with -DKX_USBLAB_DIR=...)"
[ "$(id -u)" = 0 ] || skip "the lab needs root"
# setup.sh rewrites the cache's name of its kernel on every call, so a call beside another run's
# can read that name empty: ours is tried once more, and run.sh's calls get the kernel by name.
log=$(mktemp)
if ! "$lab/setup.sh" --print >"$log" 2>&1 && ! "$lab/setup.sh" --print >"$log" 2>&1; then
    tail -n 20 "$log"; rm -f "$log"
    skip "the lab's setup failed: no QEMU or lab kernel can be had here"
fi
export USBLAB_KERNEL_PKG="linux-image-$(sed -n 's/^KVER=//p' "$log")"
rm -f "$log"
lab_command_limit=${KX_LAB_COMMAND_LIMIT:-600}

# run.sh with the runner's arguments. Emulated on a loaded machine, the guest's kernel can give up
# at boot (its check of the timer interrupt runs out), or not reach its first line within the lab's
# boot limit (60 s emulated, after 20 s with KVM where there is one): the lab then fails on its own
# (125) before the guest command could run, and is booted once more.
run_lab() {
    started=$(date +%s)
    "$lab/run.sh" "$@"
    status=$?
    if [ "$status" -eq 125 ] && [ $(($(date +%s) - started)) -lt 120 ]; then
        echo "usblab: the lab failed on its own within two minutes; booting it once more"
        "$lab/run.sh" "$@"
        status=$?
    fi
    return "$status"
}
