#!/bin/sh
# Runs as root inside the USB lab guest (throw-away root) with the gadgets tracker0 (the
# simulated tracker), acm0 (ProMark, PM0001) and hid0 (Indiemark), see service_lab.sh.
#   service_lab_guest.sh package DIR FREED_RECEIVER    installs DIR's package with dpkg, runs the unit's command
#   service_lab_guest.sh folder OUT_DIR FREED_RECEIVER runs the program of a build's output folder
set -u
mode=$1 source=$2 receiver=$3
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
out=${USBLAB_OUT:-/tmp}
unit=/lib/systemd/system/kestrovanix-norvo.service
settings=/usr/local/etc/kestrovanix-norvo
log=$out/service.log
port=40000
promark="Loled Promark (S/N: PM0001)"
indiemark="Indiemark 1 (S/N: hid0)"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# until SECONDS COMMAND...: true once COMMAND succeeds.
until_true() {
    limit=$(($(date +%s) + $1)); shift
    while ! "$@"; do
        [ "$(date +%s)" -lt $limit ] || return 1
        sleep 0.3
    done
}
logged() { grep -qF "$1" "$log"; }
unit_key() { sed -n "s/^$1=//p" "$unit"; }

# The stand-in for systemctl only records its calls: the guest has no systemd.
fake_systemd() {
    mkdir -p /run/systemd/system /usr/local/sbin
    printf '#!/bin/sh\necho "$*" >> %s/systemctl.calls\n' "$out" > /usr/local/sbin/systemctl
    chmod +x /usr/local/sbin/systemctl
    : > "$out/systemctl.calls"
}
no_systemd() { rm -rf /run/systemd/system /usr/local/sbin/systemctl; }
calls() { tr '\n' ';' < "$out/systemctl.calls"; }

if [ "$mode" = package ]; then
    source=$(ls "$source"/*.deb)
    no_systemd
    dpkg -i "$source" > "$out/dpkg-install.log" 2>&1 || fail "dpkg -i: $(cat "$out/dpkg-install.log")"
    [ -d "$settings" ] || fail "postinst did not create $settings"
    [ "$(dpkg-query -W -f='${Status} ${Version}' kestrovanix-norvo)" = "install ok installed 1.0.0~rc.4" ] ||
        fail "dpkg-query: $(dpkg-query -W kestrovanix-norvo 2>&1)"
    workdir=$(unit_key WorkingDirectory) command=$(unit_key ExecStart)
    signal=$(unit_key KillSignal) stop_limit=$(unit_key TimeoutStopSec)
else
    mkdir -p "$settings"
    workdir=$source command=$source/kestrovanix-norvo signal=SIGINT stop_limit=20
fi

# Timer mode at a rate the emulated guest keeps; info lines on the console for the checks below.
cat > "$settings/settings.json" <<JSON
{
    "encoderSettings": {"focusEncoder": "$promark", "irisEncoder": "$promark", "zoomEncoder": "$indiemark"},
    "loggerSettings": {"consoleLevel": 2, "syslogLevel": 6},
    "serverSettings": {"ip": "127.0.0.1", "port": $port, "broadcast": false, "skipEvenFrames": false,
                       "sendDataOnGenlockSignal": false, "sendDataFrequency": 20.0}
}
JSON

(cd "$workdir" && exec "$command") > "$log" 2>&1 &
service=$!

until_true 60 logged "EncoderManager: zoom encoder connected: $indiemark" || fail "Indiemark not bound to zoom"
until_true 30 logged "EncoderManager: focus encoder connected: $promark" || fail "ProMark not bound to focus"
until_true 30 logged "EncoderManager: iris encoder connected: $promark" || fail "ProMark not bound to iris"

# Unplugging the ProMark ends its encoder; plugging it in binds it again.
"$USBLAB_GADGET" unplug acm0
until_true 30 logged "EncoderManager: device disconnected: $promark" || fail "ProMark unplug not seen"
"$USBLAB_GADGET" plug acm0 --wait
until_true 30 sh -c "[ \$(grep -cF 'EncoderManager: focus encoder connected: $promark' '$log') -ge 2 ]" ||
    fail "ProMark not bound again after plug"

# The unit's stop: its kill signal, then at most its stop time-out.
kill -s "${signal#SIG}" $service
waited=0
while kill -0 $service 2>/dev/null && [ $waited -lt $((stop_limit * 10)) ]; do
    sleep 0.1; waited=$((waited + 1))
done
if kill -0 $service 2>/dev/null; then
    fail "still running ${stop_limit} s after $signal"
    kill -KILL $service
fi
wait $service
status=$?
[ $status = 0 ] || fail "exit status $status after $signal"
logged "TERMINATE SIGNAL RECEIVED" || fail "no terminate line"

if [ "$mode" = package ]; then
    dpkg -r kestrovanix-norvo > "$out/dpkg-remove.log" 2>&1 || fail "dpkg -r: $(cat "$out/dpkg-remove.log")"
    [ ! -e /opt/kestrovanix-norvo/kestrovanix-norvo ] && [ ! -e "$unit" ] || fail "dpkg -r left the files"
    [ -f "$settings/settings.json" ] || fail "dpkg -r removed the settings"

    # The maintainer scripts where systemd runs (its manager played by a recorder of calls).
    fake_systemd
    dpkg -i "$source" > "$out/dpkg-systemd.log" 2>&1 || fail "dpkg -i with systemd: $(cat "$out/dpkg-systemd.log")"
    case $(calls) in *"enable kestrovanix-norvo.service;start kestrovanix-norvo.service;"*) ;;
        *) fail "fresh install: systemctl calls: $(calls)" ;; esac
    : > "$out/systemctl.calls"
    dpkg -i "$source" > "$out/dpkg-upgrade.log" 2>&1 || fail "dpkg -i over itself: $(cat "$out/dpkg-upgrade.log")"
    case $(calls) in *kestrovanix-norvo.service*) fail "upgrade touched the unit: $(calls)" ;; esac
    dpkg -r kestrovanix-norvo > /dev/null 2>&1 || fail "dpkg -r with systemd"
    case $(calls) in *"stop kestrovanix-norvo.service;"*) ;; *) fail "removal: systemctl calls: $(calls)" ;; esac
    no_systemd
fi

[ $failures = 0 ] || { echo "--- service log"; tail -n 60 "$log"; }
echo "$failures failures"
[ $failures = 0 ]
