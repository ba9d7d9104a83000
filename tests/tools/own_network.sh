#!/bin/sh
# own_network.sh COMMAND...
# Runs COMMAND in a network namespace of its own, with only a loopback
# interface: a test that must use the machine-wide default port then shares
# it with no other checkout or program.  Exits 77 (a skip for ctest) when
# this user may not make one.
if ! unshare --net true 2>/dev/null; then
  echo "skipped: cannot make a network namespace here (unshare --net needs root)"
  exit 77
fi
PATH=$PATH:/usr/sbin:/sbin
export PATH
exec unshare --net sh -c 'ip link set lo up && RELAYGATE_OWN_NETWORK=1 exec "$@"' own_network "$@"
