#!/bin/sh
# ipv4host.sh COUNT TYPE ADDRESS [TXT-FILE]: a second host on the sandbox LAN
# that has only an IPv4 address, announcing COUNT services of TYPE through an
# mDNS daemon of its own, with the TXT record the file's lines hold (an entry
# each), when given. Run in fresh network and mount namespaces (unshare); the
# test then moves veth1, the far end of the sandbox's bridge port, in here.
# SIGTERM withdraws the services and gives veth1 back to the sandbox. SIGHUP
# reboots the host as after an upgrade: its daemon ends without a goodbye and
# comes back with the TXT record the file holds now. SIGUSR2 ends the daemon
# for good without a goodbye, as a host that crashed.
set -eu
count=$1
type=$2
address=$3
txt_file=${4:-}

daemon=
leave() {
  if [ -n "$daemon" ]; then kill "$daemon"; wait "$daemon" || true; fi
  ip link set veth1 netns 1 2> /dev/null || true
  exit 0
}
trap leave TERM

services() {
  txt=
  if [ -n "$txt_file" ]; then
    while IFS= read -r entry; do txt="$txt<txt-record>$entry</txt-record>"; done < "$txt_file"
  fi
  i=0
  while [ "$i" -lt "$count" ]; do
    cat > "/etc/avahi/services/s$i.service" <<END
<?xml version="1.0"?>
<service-group><name>Host4 $i</name><service><type>$type</type><port>5630</port>$txt</service></service-group>
END
    i=$((i + 1))
  done
}

start() {
  avahi-daemon --file=/run/avahi-daemon/ipv4host.conf --no-chroot --no-drop-root --no-rlimits &
  daemon=$!
}

reboot() {
  kill -KILL "$daemon"
  wait "$daemon" || true
  services
  start
}
trap reboot HUP

crash() {
  kill -KILL "$daemon"
  wait "$daemon" || true
  daemon=
}
trap crash USR2

# Its own service files, run directory and configuration.
mount -t tmpfs tmpfs /etc/avahi/services
mount -t tmpfs tmpfs /run/avahi-daemon
services
cat > /run/avahi-daemon/ipv4host.conf <<END
[server]
host-name=ipv4host
use-ipv4=yes
use-ipv6=no
allow-interfaces=veth1
enable-dbus=no
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
END

while ! ip link show veth1 > /dev/null 2>&1; do sleep 0.02; done
echo 1 > /proc/sys/net/ipv6/conf/veth1/disable_ipv6
ip link set lo up
ip address add "$address/24" dev veth1
ip link set veth1 up

start
# A signal ends the wait; the daemon may have been started anew, or ended for
# good, and the host then stays until told to leave.
while [ -z "$daemon" ] || kill -0 "$daemon" 2> /dev/null; do
  if [ -n "$daemon" ]; then wait "$daemon" || true; else sleep 1; fi
done
