#!/bin/bash
# One row of the federation's fault table, measured by hand (not a test):
# two NATS nodes, site A (posting 4000 messages, 50 every 100 ms) on node 0
# and site B (listening) on node 1, each able to fail over to the other;
# during the stream one fault:
#   kill   kill -9 of B's node, started again after HOLD seconds
#   killa  the same for A's node
#   stop   SIGSTOP of B's node for HOLD seconds
#   stopa  the same for A's node
# Prints what A published, what B routed and its host got, the loss as B
# counts it (lost, late) and as this script counts it (published - routed).
#   tests/federation/fault_rows.sh BUILD_BIN_DIR FAULT [HOLD]
# Uses the ports 24211-24242 of 127.0.0.1.
set -u
BIN=${1:?give the bin directory of a build}
FAULT=${2:-kill}; HOLD=${3:-3}
ROOT=$(mktemp -d /tmp/relaygate-faults.XXXX)
P0=24211; P1=24212; R0=24221; R1=24222; M0=24231; M1=24232
node() { # index client route monitor peer
  nats-server -a 127.0.0.1 -p $2 -m $4 -n n$1 --cluster_name t --cluster nats://127.0.0.1:$3 --routes nats://127.0.0.1:$5 >$ROOT/n$1.log 2>&1 & echo $!; }
N0=$(node 0 $P0 $R0 $M0 $R1); N1=$(node 1 $P1 $R1 $M1 $R0)
site() { # name port servers
  mkdir -p $ROOT/$1/config $ROOT/$1/run; chmod 700 $ROOT/$1 $ROOT/$1/config $ROOT/$1/run
  printf "[Relaygate]\nListeningPort=$2\nLogFile=$ROOT/$1/log\nServiceHost=/bin/false\nFederationServers=$3\nFederationReconnectWaitMillis=200\n" > $ROOT/$1/config/plant.ini
  chmod 600 $ROOT/$1/config/plant.ini
  RELAYGATE_CONFIG_DIR=$ROOT/$1/config RELAYGATE_RUNTIME_DIR=$ROOT/$1/run $BIN/relaygated --foreground --domain plant >$ROOT/$1/stderr 2>&1 & echo $!; }
sleep 1
SA=$(site a 24241 nats://127.0.0.1:$P0,nats://127.0.0.1:$P1); SB=$(site b 24242 nats://127.0.0.1:$P1,nats://127.0.0.1:$P0)
sleep 1.5
envb="RELAYGATE_CONFIG_DIR=$ROOT/b/config RELAYGATE_RUNTIME_DIR=$ROOT/b/run"
enva="RELAYGATE_CONFIG_DIR=$ROOT/a/config RELAYGATE_RUNTIME_DIR=$ROOT/a/run"
mkfifo $ROOT/in; sleep 100000 > $ROOT/in & HOLDER=$!

env $envb $BIN/relaygate_federation_host listen plant orders < $ROOT/in > $ROOT/listen.out 2>&1 &
LST=$!
sleep 1.5
# 500 msg/s for ~8 s: 40 bursts of 100 at 5 per 10 ms... keep simple: bursts of 50 every 100 ms
( for i in $(seq 1 80); do env $enva $BIN/relaygate_federation_host post plant orders m 50 >/dev/null; sleep 0.1; done ) &
POSTER=$!
sleep 2
case $FAULT in
  kill) kill -9 $N1; sleep $HOLD; N1=$(node 1 $P1 $R1 $M1 $R0);;
  killa) kill -9 $N0; sleep $HOLD; N0=$(node 0 $P0 $R0 $M0 $R1);;
  stopa) kill -STOP $N0; sleep $HOLD; kill -CONT $N0;;
  stop) kill -STOP $N1; sleep $HOLD; kill -CONT $N1;;
esac
wait $POSTER
sleep 3
sent=$(curl -s 127.0.0.1:24241/status | python3 -c 'import json,sys; print(json.load(sys.stdin)["federation"]["published"])')
fb=$(curl -s 127.0.0.1:24242/status | python3 -c 'import json,sys; f=json.load(sys.stdin)["federation"]; print(f["received"], f["lost"], f["droppedIn"], f["duplicates"], f["reconnects"], f["late"])')
got=$(grep -c '"payload"' $ROOT/listen.out || true)
set -- $fb
echo "fault=$FAULT hold=${HOLD}s sent=$sent routed_at_b=$1 host_got=$got lost_counted=$2 droppedIn=$3 dup=$4 reconnects=$5 late=$6 lost_by_script=$((sent - $1))"
grep -h "did not arrive" $ROOT/b/log | head -3
kill -CONT $N0 $N1 2>/dev/null; kill $HOLDER $LST $SA $SB $N0 $N1 2>/dev/null; wait 2>/dev/null
rm -rf "$ROOT"
rm -rf "$ROOT"
