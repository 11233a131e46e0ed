#!/bin/sh
# Checks the service's Debian package: control data, files and modes, maintainer scripts and
# the unit (systemd-analyze verify in a root made of the package and the host's units).
#   package_checks.sh PACKAGE_DIR
set -u
dir=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() { [ "$2" = "$3" ] || fail "$1: expected '$3', got '$2'"; }

deb=$(ls "$dir"/*.deb 2>/dev/null)
[ "$(echo "$deb" | wc -w)" = 1 ] || { echo "FAIL: expected one package in $dir, found: $deb"; exit 1; }
dpkg-deb --info "$deb" || fail "dpkg-deb --info"
field() { dpkg-deb --field "$deb" "$1"; }
expect Package "$(field Package)" kestrovanix-norvo
expect Version "$(field Version)" 1.0.0~rc.4
expect Architecture "$(field Architecture)" "$(dpkg --print-architecture)"
expect Recommends "$(field Recommends)" rsyslog
depends=$(field Depends)
for library in libc6 libstdc++6 libusb-1.0-0 libhidapi-hidraw0 libcpp-httplib; do
    echo "$depends" | grep -q "$library" || fail "Depends lacks $library: $depends"
done

# mode owner path, for every entry but the folders on the way.
contents=$(dpkg-deb --contents "$deb") || fail "dpkg-deb --contents"
echo "$contents"
listing=$(echo "$contents" | awk '$1 !~ /^d/ || $6 ~ /www\/$/ {print $1, $2, $6}' | sort)
opt=./opt/kestrovanix-norvo
expected=$(sort <<LIST
-rw-r--r-- root/root ./etc/rsyslog.d/30-kestrovanix-norvo.conf
-rw-r--r-- root/root ./lib/systemd/system/kestrovanix-norvo.service
-rw-r--r-- root/root $opt/libKestrovanixDeviceNetwork.so
-rw-r--r-- root/root $opt/libKestrovanixZylEnvironmentAdditionalMarkers.so
-rw-r--r-- root/root $opt/libKestrovanixZylEnvironmentArbitrary2D.so
-rw-r--r-- root/root $opt/libKestrovanixZylEnvironmentPillars.so
-rw-r--r-- root/root $opt/libKestrovanixZylEnvironmentSelector.so
-rw-r--r-- root/root $opt/libKestrovanixZylTracking.so
-rwxr-xr-x root/root $opt/kestrovanix-norvo
drwxr-xr-x root/root $opt/www/
LIST
)
# www holds whatever the web client put there.
actual=$(echo "$listing" | grep -v "^-.* $opt/www/")
echo "$listing" | grep -q " $opt/www/index.html$" || fail "no web client in $opt/www"
expect "files" "$actual" "$expected"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb --extract "$deb" "$root"
dpkg-deb --control "$deb" "$root/DEBIAN"
for script in postinst prerm; do
    [ -x "$root/DEBIAN/$script" ] || fail "$script missing or not executable"
    sh -n "$root/DEBIAN/$script" || fail "$script does not parse"
done
expect conffiles "$(cat "$root/DEBIAN/conffiles")" /etc/rsyslog.d/30-kestrovanix-norvo.conf
expect "rsyslog rule" "$(grep -v '^#' "$root/etc/rsyslog.d/30-kestrovanix-norvo.conf")" \
    ':programname, isequal, "kestrovanix-norvo-syslog" /var/log/kestrovanix.log
& stop'

unit=$root/lib/systemd/system/kestrovanix-norvo.service
key() { sed -n "s/^$1=//p" "$unit"; }
expect WorkingDirectory "$(key WorkingDirectory)" /opt/kestrovanix-norvo
expect ExecStart "$(key ExecStart)" /opt/kestrovanix-norvo/kestrovanix-norvo
expect KillSignal "$(key KillSignal)" SIGINT
expect Restart "$(key Restart)" on-failure
expect WantedBy "$(key WantedBy)" multi-user.target
expect User "$(key User)" root
timeout=$(key TimeoutStopSec)
case $timeout in '' | *[!0-9]*) fail "TimeoutStopSec not a bounded number of seconds: '$timeout'" ;; esac
grep -Eq '^(Environment|EnvironmentFile|PassEnvironment)=' "$unit" && fail "the unit sets environment variables"
if command -v systemd-analyze >/dev/null; then
    mkdir -p "$root/etc/systemd/system"
    cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
    # verify reports bad lines on stderr and still exits 0.
    report=$(systemd-analyze --root="$root" --man=no verify /lib/systemd/system/kestrovanix-norvo.service 2>&1)
    status=$?
    [ $status = 0 ] && [ -z "$report" ] || fail "systemd-analyze verify ($status): $report"
else
    fail "systemd-analyze missing"
fi

echo "$failures failures"
[ $failures = 0 ]
