#!/bin/bash
# The teacher's UDP server engine against peers that share no code with it
# (udp_peers.py: a python3 student and second teacher written from the
# datagram layout), inside a network namespace of its own with two links, so
# nothing leaves this process tree. tshark captures the
# namespace's traffic on the side: every datagram on the wire must be a
# 1400-byte datagram or a 24-byte acknowledgement.
#
# Usage: udp_peers_netns_check.sh <build dir> <wineserver> <driver.exe>
#        <udp_peers.py> <work dir>
set -u
build=$1 wineserver=$2 driver=$3 peers=$4 work=$5
if [ "${QV_IN_NETNS:-}" != 1 ]; then
  exec flock "$build/netns.lock" unshare -n env QV_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up
# Two links, one address each: the teacher's machine with two network
# adapters. (Wine binds an interface socket to its adapter rather than to the
# address, so two addresses on one adapter would share a source address.)
ip link add qvt0 type veth peer name qvt1
ip addr add 192.0.2.1/24 dev qvt0
ip link add qvt2 type veth peer name qvt3
ip addr add 198.51.100.1/24 dev qvt2
for link in qvt0 qvt1 qvt2 qvt3; do ip link set "$link" up; done
ip route add default dev qvt0

rm -rf "$work"
mkdir -p "$work"
events="$work/events.txt"
port=9400

capture=
if command -v dumpcap >/dev/null; then
  dumpcap -q -i lo -f udp -i qvt0 -f udp -i qvt2 -f udp -w "$work/wire.pcapng" >"$work/dumpcap.log" 2>&1 &
  capture=$!
  for _ in $(seq 50); do [ -s "$work/wire.pcapng" ] && break; sleep 0.1; done
fi

export QV_NETNS=1
export QV_WINEPREFIX="$build/wineprefix-netns"
windows_events="Z:${events//\//\\}"
"$build/wine-run" "$driver" "$windows_events" "$port" 120 192.0.2.1 198.51.100.1 \
  >"$work/driver.log" 2>&1 &
driver_pid=$!

python3 "$peers" "$events" "$port" 198.51.100.1
rc=$?

touch "$events.stop"
wait "$driver_pid"
WINEPREFIX="$QV_WINEPREFIX" "$wineserver" -k 2>/dev/null
WINEPREFIX="$QV_WINEPREFIX" "$wineserver" -w 2>/dev/null
grep -q '^stopped$' "$events" || { echo "FAIL the driver did not stop"; rc=1; }

if [ -n "$capture" ]; then
  kill -INT "$capture"
  wait "$capture"
  # UDP lengths include the 8-byte header: 1408 and 32.
  lengths=$(tshark -r "$work/wire.pcapng" -Y udp -T fields -e udp.length 2>/dev/null | sort | uniq -c)
  echo "wire (count, UDP length):"
  echo "$lengths"
  if ! echo "$lengths" | grep -qE '^ *[0-9]+ 1408$' || ! echo "$lengths" | grep -qE '^ *[0-9]+ 32$'; then
    echo "FAIL capture: no 1400-byte datagram or no 24-byte acknowledgement on the wire"
    rc=1
  elif echo "$lengths" | grep -vqE '^ *[0-9]+ (1408|32)$'; then
    echo "FAIL capture: a datagram of another size on the wire"
    rc=1
  else
    echo "ok capture: only 1400-byte datagrams and 24-byte acknowledgements on the wire"
  fi
else
  echo "FAIL capture: dumpcap (tshark) is not installed"
  rc=1
fi
exit $rc
