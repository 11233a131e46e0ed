#!/bin/sh
# fixed_ports.sh COMMAND [ARGS...]
# Runs a test that binds the box's fixed loopback ports (the web frontend's 80, FreeD's 40000,
# the tracker link's 48101 and 48052) in a network namespace of its own with only a loopback,
# so that it meets neither the other tests nor another job on this machine and needs no turn.
# Where the machine allows no namespace, it waits for the machine-wide lock of those ports.
if [ "$1" = --inside ]; then
  shift
  ip link set lo up || exit 1
  exec "$@"
fi
if unshare --net true 2>/dev/null; then
  exec unshare --net sh "$0" --inside "$@"
fi
exec flock /tmp/kx-fixed-ports.lock "$@"
