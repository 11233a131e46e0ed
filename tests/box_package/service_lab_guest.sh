#!/bin/sh
# Runs as root inside the USB lab guest (throw-away root), one part of the service's checks per
# boot (see service_lab.sh for the gadgets of each):
#   service_lab_guest.sh PART MODE SOURCE RECEIVER NETWORK_DEBUG_LIBRARY
# PART     package: installed with dpkg, updated through the web frontend with apt, removed, and
#                   the maintainer scripts where systemd runs
#          tracking: tracking over USB (tracker0) through an unplug of the tracker's cable
#          encoders: the lens values of the ProMark (acm0, PM0001) and the Indiemark (hid0) in
#                    the packets, through an unplug of the ProMark
# MODE     package: installs SOURCE's package with dpkg and runs the unit's command
#          folder: runs the program of the build's output folder SOURCE
# RECEIVER is the FreeD receiver that decodes the service's packets.
# With KX_LAB_NETWORK_LOG=debug the service binds NETWORK_DEBUG_LIBRARY in place of the device
# network, which logs at debug level, and the run prints, pass or fail, each link's start and its
# first complete node.
set -u
part=$1 mode=$2 source=$3 receiver=$4 network_debug=$5
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
out=${USBLAB_OUT:-/tmp}
unit=/lib/systemd/system/kestrovanix-norvo.service
settings=/usr/local/etc/kestrovanix-norvo
log=$out/service.log
port=40000
promark="Loled Promark (S/N: PM0001)"
indiemark="Indiemark 1 (S/N: hid0)"
truth=$out/truth
packets=$out/freed.log
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# step TEXT: when a step begins on the guest's clock, so that the output of a run that fails or
# overruns shows where its time went, and on the wall clock of the device network's log lines.
step() { echo "$(cut -d' ' -f1 /proc/uptime) s ($(date +%T.%3N)): $*"; }
# until_true SECONDS COMMAND...: true once COMMAND succeeds.
until_true() {
    limit=$(($(date +%s) + $1)); shift
    step "until $*"
    while ! "$@"; do
        [ "$(date +%s)" -lt $limit ] || return 1
        sleep 0.3
    done
}
logged() { grep -qF "$1" "$log"; }
unit_key() { sed -n "s/^$1=//p" "$unit"; }
get() { curl -s --max-time 10 "http://127.0.0.1$1"; }
# answers PATH TEXT: the answer to a GET of PATH holds TEXT.
answers() { get "$1" | grep -qF "$2"; }
# post PATH BODY: prints the status code of a JSON POST that may take as long as an installation.
post() {
    curl -s -o /dev/null -w '%{http_code}' --max-time 400 -H 'Content-Type: application/json' -d "$2" \
        "http://127.0.0.1$1"
}

# The stand-in for systemctl only records its calls: the guest has no systemd.
fake_systemd() {
    mkdir -p /run/systemd/system /usr/local/sbin
    printf '#!/bin/sh\necho "$*" >> %s/systemctl.calls\n' "$out" > /usr/local/sbin/systemctl
    chmod +x /usr/local/sbin/systemctl
    : > "$out/systemctl.calls"
}
no_systemd() { rm -rf /run/systemd/system /usr/local/sbin/systemctl; }
calls() { tr '\n' ';' < "$out/systemctl.calls"; }

# The lens encoders report what their devices last said; a gadget node blocks while unplugged.
feed() {
    [ "$part" = encoders ] || return 0
    timeout 2 sh -c "printf '1234\\n' > /dev/ttyGS0" 2>/dev/null
    timeout 2 sh -c "printf '\\065\\240\\022\\064' > /dev/hidg0" 2>/dev/null
}
values_are() { feed; answers /encoderValues "$1"; }

# tracked_since LINE FOCUS IRIS ZOOM: a packet after the first LINE lines of the receiver's output
# holds the pose of the truth (5 mm, 0.3 degrees; no placement, so the camera is the tracker) and
# the lens values. The pose of the newest packet, the truth of the newest step: the tracker stands still.
tracked_since() {
    feed
    last=$(tail -n +$(($1 + 1)) "$packets" | grep '^camera ' | tail -n 1)
    [ -n "$last" ] && [ -s "$truth" ] || return 1
    echo "$last" | awk -v focus="$2" -v iris="$3" -v zoom="$4" -v truth="$truth" '
        function wrap(d) { while (d > 180) d -= 360; while (d < -180) d += 360; return d < 0 ? -d : d }
        function most(a, b) { return a > b ? a : b }
        BEGIN {
            getline line < truth; split(line, t, " ")
            x = t[6]; y = t[7]; z = t[8]; qx = t[10]; qy = t[11]; qz = t[12]; qw = t[13]
            degree = atan2(0, -1) / 180
            pan = atan2(2 * (qx * qz + qw * qy), 1 - 2 * (qx * qx + qy * qy)) / degree
            s = 2 * (qy * qz - qx * qw)
            tilt = atan2(s, sqrt(1 - s * s)) / degree
            roll = atan2(-2 * (qx * qy + qw * qz), 1 - 2 * (qx * qx + qz * qz)) / degree
        }
        {
            # Up is Z in the packet.
            off = sqrt(($10 - x * 1000) ^ 2 + ($12 - z * 1000) ^ 2 + ($14 - y * 1000) ^ 2)
            turn = most(wrap($4 - pan), most(wrap($6 - tilt), wrap($8 - roll)))
            ok = off <= 5 && turn <= 0.3 && $16 == zoom && $18 == focus && $20 == iris
            if (!ok) printf "packet %s; truth pan %.3f tilt %.3f roll %.3f x %.1f y %.1f z %.1f\n", $0, pan, tilt, roll, x * 1000, z * 1000, y * 1000 > "/dev/stderr"
            exit !ok
        }' 2>"$out/tracked.last"
}
lines() { wc -l < "$packets"; }
# unplug GADGET, plug GADGET: its cable out, and back in once the guest has bound it again.
unplug() { step "$1 unplugged"; "$USBLAB_GADGET" unplug "$1"; }
plug() { step "$1 plugged in"; "$USBLAB_GADGET" plug "$1" --wait; }

# The simulated tracker's room, which it prints once it serves the gadget.
environment_of_tracker() {
    environment=$(sed -n 's/^simtracker: environment code //p' "$USBLAB_RUN/device-tracker0.log")
    [ -n "$environment" ]
}

install_package() {
    step "dpkg -i"
    source=$(ls "$source"/*.deb)
    no_systemd
    dpkg -i "$source" > "$out/dpkg-install.log" 2>&1 || fail "dpkg -i: $(cat "$out/dpkg-install.log")"
    [ -d "$settings" ] || fail "postinst did not create $settings"
    [ "$(dpkg-query -W -f='${Status} ${Version}' kestrovanix-norvo)" = "install ok installed 1.0.0~rc.4" ] ||
        fail "dpkg-query: $(dpkg-query -W kestrovanix-norvo 2>&1)"
    workdir=$(unit_key WorkingDirectory) command=$(unit_key ExecStart)
    signal=$(unit_key KillSignal) stop_limit=$(unit_key TimeoutStopSec)
}

# Timer mode at a rate the emulated guest keeps; the simulated tracker's room where there is a
# tracker (else the default environment, which fails: the service waits for new settings with its
# web frontend up); the encoders where they are plugged in; info lines on the console.
write_settings() {
    tracker= encoders=
    [ "$part" = package ] || tracker="\"trackerSettings\": {\"environmentCode\": \"$environment\"},"
    [ "$part" = encoders ] &&
        encoders="\"encoderSettings\": {\"focusEncoder\": \"$promark\", \"irisEncoder\": \"$promark\", \"zoomEncoder\": \"$indiemark\"},"
    cat > "$settings/settings.json" <<JSON
{
    $encoders $tracker
    "loggerSettings": {"consoleLevel": 2, "syslogLevel": 6},
    "serverSettings": {"ip": "127.0.0.1", "port": $port, "broadcast": false, "skipEvenFrames": false,
                       "sendDataOnGenlockSignal": false, "sendDataFrequency": 20.0}
}
JSON
}

check_encoders() {
    until_true 60 answers /getencoderslist "\"$promark\"" || fail "encoders list: $(get /getencoderslist)"
    answers /getencoderslist "\"$indiemark\"" || fail "encoders list lacks the Indiemark: $(get /getencoderslist)"
    until_true 90 values_are '{"focus":1234,"iris":1234,"zoom":4660}' || fail "encoder values: $(get /encoderValues)"
    until_true 240 tracked_since 0 1234 1234 4660 || fail "no tracked packet on the truth: $(cat "$out/tracked.last")"

    # Unplugging the ProMark empties focus and iris; plugging it in brings them back. In a loaded,
    # sanitised run the values took up to 45 s after a plug to reach the frontend.
    unplug acm0
    until_true 90 values_are '{"focus":null,"iris":null,"zoom":4660}' || fail "ProMark unplugged: $(get /encoderValues)"
    seen=$(lines)
    until_true 90 tracked_since "$seen" 0 0 4660 || fail "packets with the ProMark unplugged: $(cat "$out/tracked.last")"
    plug acm0
    until_true 90 values_are '{"focus":1234,"iris":1234,"zoom":4660}' || fail "ProMark plugged in: $(get /encoderValues)"
    seen=$(lines)
    until_true 90 tracked_since "$seen" 1234 1234 4660 || fail "packets with the ProMark back: $(cat "$out/tracked.last")"
}

# The tracker's cable: the device network sees it go and come back.
check_tracking() {
    until_true 240 tracked_since 0 0 0 0 && step "tracked" ||
        fail "no tracked packet on the truth: $(cat "$out/tracked.last")"
    # The tracker's nodes appear one by one, so a cable change may take more than one update.
    last_update() { sed -n 's/.*Device network changed, update id: //p' "$log" | tail -n 1; }
    updated_after() { [ "$(last_update)" -gt "$1" ] 2>/dev/null; }
    until_true 60 updated_after 0 || fail "tracker not seen"
    before=$(last_update)
    unplug tracker0
    until_true 30 updated_after "$before" || fail "tracker unplug not seen"
    until_true 30 answers /trackingStatus '"trackingState":"Zyl disconnected"' || fail "tracker unplugged: $(get /trackingStatus)"
    before=$(last_update)
    plug tracker0
    until_true 30 updated_after "$before" || fail "tracker plug not seen"
    seen=$(lines)
    until_true 90 tracked_since "$seen" 0 0 0 && step "tracked again" ||
        fail "tracking did not resume: $(cat "$out/tracked.last")"
}

check_update() {
    # The product's repository as a local file repository with this package and a copy stamped rc.5.
    repo=/srv/kestrovanix
    mkdir -p "$repo" /tmp/rc5
    cp "$source" "$repo/"
    dpkg-deb --raw-extract "$source" /tmp/rc5
    sed -i 's/^Version: .*/Version: 1.0.0~rc.5/' /tmp/rc5/DEBIAN/control
    dpkg-deb --build /tmp/rc5 "$repo/kestrovanix-norvo_1.0.0~rc.5.deb" > /dev/null || fail "re-stamping rc.5"
    (cd "$repo" && dpkg-scanpackages --multiversion . > Packages 2> /dev/null)
    echo "deb [trusted=yes] file:$repo ./" > /etc/apt/sources.list.d/kestrovanix.list
    # The host's package lists would only slow apt down in the emulated guest.
    find /var/lib/apt/lists -maxdepth 1 -type f -name '*_Packages*' -delete
    rm -f /var/cache/apt/*.bin

    versions='{"installed":"1.0.0~rc.4","versions":["1.0.0~rc.5","1.0.0~rc.4"]}'
    step "software versions"
    until_true 60 answers /status '"' || fail "the web frontend does not answer: $(get /status)"
    # The list refresh and the cache build take a while in the emulated guest.
    answer=$(curl -s --max-time 300 http://127.0.0.1/getsoftwareversions | tr -d ' \n')
    [ "$answer" = "$versions" ] || fail "software versions: $answer"
    step "update to rc.5"
    code=$(post /updateto '{"version":"1.0.0~rc.5"}')
    [ "$code" = 200 ] || fail "updateto 1.0.0~rc.5 answered $code"
    [ "$(dpkg-query -W -f='${Version}' kestrovanix-norvo)" = 1.0.0~rc.5 ] ||
        fail "installed after update: $(dpkg-query -W kestrovanix-norvo)"
    logged "Updater::install: schedule service restart result" || fail "restart not scheduled"
    grep -Eq "not been booted with systemd|Failed to (connect|create|start)" "$log" ||
        fail "the restart's failure without systemd is not in the log"
    code=$(post /updateto '{"version":"1.0.0~rc.5; touch pwned"}')
    [ "$code" = 400 ] || fail "updateto with a command answered $code"
    [ ! -e "$workdir/pwned" ] && [ ! -e /pwned ] || fail "the version text ran a command"
    logged 'refused "1.0.0~rc.5; touch pwned"' || fail "no refusal logged"
}

# The unit's stop: its kill signal, then at most its stop time-out.
stop_service() {
    step "stop"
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
}

check_removal() {
    step "dpkg -r, the maintainer scripts"
    dpkg -r kestrovanix-norvo > "$out/dpkg-remove.log" 2>&1 || fail "dpkg -r: $(cat "$out/dpkg-remove.log")"
    [ ! -e /opt/kestrovanix-norvo/kestrovanix-norvo ] && [ ! -e "$unit" ] || fail "dpkg -r left the files"
    [ -f "$settings/settings.json" ] || fail "dpkg -r removed the settings"

    # The maintainer scripts where systemd runs, called as dpkg calls them; the manager is played
    # by a recorder of calls.
    control=$(mktemp -d)
    dpkg-deb --control "$source" "$control"
    fake_systemd
    # scripts EXPECTED_CALLS STEP...: each STEP is "SCRIPT ARGUMENTS".
    scripts() {
        expected=$1; shift
        : > "$out/systemctl.calls"
        for step in "$@"; do
            sh "$control"/$step || fail "$step failed"
        done
        [ "$(calls)" = "$expected" ] || fail "$*: systemctl calls '$(calls)', expected '$expected'"
    }
    unit_name=kestrovanix-norvo.service
    started="daemon-reload;enable $unit_name;start $unit_name;try-restart rsyslog.service;"
    scripts "$started" "preinst install" "postinst configure"
    scripts "daemon-reload;try-restart rsyslog.service;" "prerm upgrade 1.0.0~rc.5" \
        "preinst upgrade 1.0.0~rc.4" "postinst configure 1.0.0~rc.4"
    scripts "stop $unit_name;disable $unit_name;" "prerm remove"
    scripts "$started" "preinst install 1.0.0~rc.4" "postinst configure 1.0.0~rc.4"
    no_systemd
}

# The device network's lines of its links, and for each link that started the time to its first
# complete node, or "no complete node" when another link started or the log ended first.
network_links() {
    echo "--- device network links"
    grep -E ' init completed\.$|\] (Added|Removed) device |Bind for existing device|\[warning\] Device ' "$log"
    awk '
        function seconds(line) { split(substr(line, 2, 12), t, ":"); return t[1] * 3600 + t[2] * 60 + t[3] }
        function report() { if (start != "" && !done) print "link started " stamp ": no complete node" }
        / init completed\.$/ { report(); start = seconds($0); stamp = substr($0, 2, 12); done = 0 }
        /\] Added device [0-9]+ complete NodeHandle / && start != "" && !done {
            printf "link started %s: first complete node %.3f s later\n", stamp, seconds($0) - start; done = 1
        }
        END { report() }' "$log"
}

if [ "$part" != package ]; then
    until_true 30 environment_of_tracker || fail "the simulated tracker printed no environment code"
fi
if [ "$mode" = package ]; then
    install_package
else
    mkdir -p "$settings"
    workdir=$source command=$source/kestrovanix-norvo signal=SIGINT stop_limit=20
fi
write_settings
# With the device network's debug lines, the service runs in a folder of links to its own in
# which the stand-in takes the library's place.
if [ "$part" != package ] && [ "${KX_LAB_NETWORK_LOG:-}" = debug ]; then
    export KX_NETWORK_LIBRARY="$workdir/libKestrovanixDeviceNetwork.so"
    linked=/tmp/kx-network-debug
    mkdir -p "$linked"
    ln -s "$workdir"/* "$linked/"
    ln -sf "$network_debug" "$linked/libKestrovanixDeviceNetwork.so"
    workdir=$linked
fi

if [ "$part" != package ]; then
    "$receiver" --port $port > "$packets" 2>&1 &
    receiver_pid=$!
fi
(cd "$workdir" && exec "$command") > "$log" 2>&1 &
service=$!
step "service started"

case $part in
    package) check_update ;;
    tracking) check_tracking ;;
    encoders) check_encoders ;;
esac
stop_service
if [ "$part" != package ]; then
    kill -INT $receiver_pid
    wait $receiver_pid || fail "the receiver: $(tail -n 3 "$packets")"
    tail -n 1 "$packets"
fi
[ "$part" = package ] && check_removal

[ "$part" != package ] && [ "${KX_LAB_NETWORK_LOG:-}" = debug ] && network_links
step end
[ $failures = 0 ] || { echo "--- service log"; tail -n 60 "$log"; }
echo "$failures failures"
[ $failures = 0 ]
