#!/bin/sh
# Runs the command as the first process of a PID namespace of its own, with
# a /proc that shows that namespace: whatever a test leaves running (a
# helper that escaped the daemon it tests) ends with the test program, and
# never outlives the run. Where no such namespace can be made, the command
# runs as it is.
if unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc --kill-child "$@"
fi
if unshare --user --map-root-user --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  exec unshare --user --map-root-user --pid --fork --mount-proc --kill-child "$@"
fi
exec "$@"
