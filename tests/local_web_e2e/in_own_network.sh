#!/bin/sh
# Runs the command in a network namespace of its own with loopback up, so
# that port 7913 is this test's alone, whatever else runs on the machine.
# A second address on the loopback device (JOVIAD_TEST_LAN_ADDR) lets a
# test reach the server from an address that is not loopback, as a computer
# on the network would; there is no route out, so the server's LAN address
# stays unknown. Where namespaces cannot be made, the command runs as it is
# (the CTest resource lock still keeps these tests apart from each other).
if unshare --net --map-root-user true 2>/dev/null; then
  exec unshare --net --map-root-user sh -c '
    ip link set lo up
    if ip addr add 10.79.13.1/32 dev lo 2>/dev/null; then
      export JOVIAD_TEST_LAN_ADDR=10.79.13.1
    fi
    exec "$@"' sh "$@"
fi
exec "$@"
