#!/bin/sh
# Runs the command in a network namespace of its own with only loopback up,
# so that port 7913 is this test's alone, whatever else runs on the machine.
# Where namespaces cannot be made, the command runs as it is (the CTest
# resource lock still keeps these tests apart from each other).
if unshare --net --map-root-user true 2>/dev/null; then
  exec unshare --net --map-root-user sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
