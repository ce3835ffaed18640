#!/bin/busybox sh
# The guest's first process. Loads the drivers the lines need, mounts the slow disk, then runs
# every case of /peer/cases.list in turn and powers off. Everything the host reads comes over
# the console as lines starting with @@:
#   @@LINES DEVICE TEXT   the modem lines a device reports (before the cases)
#   @@READY               the cases begin
#   @@BEGIN ID            a run starts: what its line carries from here on belongs to it
#   @@END ID STATUS       the run has ended: its line has sent everything
#   @@OUT|ERR|SET ID HEX  its standard output, standard error and tavo.set ("-": none)
#   @@FAIL TEXT           the guest could not do its part
#   @@SERVE VERSION       ser2net serves /dev/ttyS1 over RFC 2217 until the host sends "stop"
#   @@DONE                all cases ran
# A line of cases.list is: ID DISK ENV ARGS..., DISK "memory" or "slow", ENV "-" or one
# VARIABLE=VALUE.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
# Kernel messages stay off the console, which carries only the lines above.
echo 0 >/proc/sys/kernel/printk

say() { echo "@@$*"; }
hex() { if [ -e "$1" ]; then hexdump -v -e '/1 "%02x"' "$1"; else echo -; fi; }
waitFor() {
  i=0
  while [ ! -e "$1" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
  [ -e "$1" ] || say FAIL "$1 did not appear in 20 s"
}

# The loadable ones, each file as the kernel ships it (.ko or compressed); built-in drivers are
# not listed.
while read -r module; do
  insmod "/peer/modules/$module" || say FAIL "insmod $module"
done </peer/modules.order
waitFor /dev/ttyUSB0
waitFor /dev/vda
# QEMU's user network at its usual address, for ser2net; the kernel names the one NIC eth0.
waitFor /sys/class/net/eth0
ip link set lo up || say FAIL "no loopback"
{ ip link set eth0 up && ip addr add 10.0.2.15/24 dev eth0; } || say FAIL "eth0 not configured"
mkdir -p /run /var/lock
mkdir -p /slow
mount -t vfat /dev/vda /slow || say FAIL "cannot mount the slow disk"

for device in /dev/ttyS1 /dev/ttyUSB0; do
  say LINES "$device" "$(/peer/modem_lines "$device" 2>&1)"
done
# The line whose DSR is low must carry bytes, or a run that sends nothing on it proves nothing.
say BEGIN LineCheck_ttyS2
lines=$(/peer/modem_lines /dev/ttyS2 "line check" 2>&1)
say END LineCheck_ttyS2 $?
say LINES /dev/ttyS2 "$lines"
say READY

while read -r id disk envs args; do
  if [ "$disk" = slow ]; then dir="/slow/$id"; else dir="/tmp/$id"; fi
  mkdir -p "$dir"
  cp "/peer/cases/$id/"* "$dir/"
  sync
  cd "$dir" || say FAIL "no directory $dir"
  [ "$envs" = - ] && envs=
  say BEGIN "$id"
  # shellcheck disable=SC2086 # the variable and the arguments are split on purpose
  env $envs /peer/tavo $args >"/tmp/$id.out" 2>"/tmp/$id.err"
  status=$?
  say END "$id" "$status"
  say OUT "$id" "$(hex "/tmp/$id.out")"
  say ERR "$id" "$(hex "/tmp/$id.err")"
  say SET "$id" "$(hex tavo.set)"
  cd /
done </peer/cases.list

umount /slow

# The bench machine: ser2net hands /dev/ttyS1 to the host, which runs its cases through it while
# its far wire is stamped as for the runs above. It is stopped by its pid.
ser2net -n -d -u -c /peer/ser2net.yaml -P /run/ser2net.pid >/tmp/ser2net.log 2>&1 &
server=$!
sleep 1
if kill -0 "$server" 2>/dev/null; then
  say SERVE "$(ser2net -v 2>&1 | sed -n 's/^ser2net version //p')"
  # shellcheck disable=SC3045 # busybox's sh reads with a time limit
  read -r -t 300 _ || say FAIL "no word from the host in 300 s"
  kill "$server"
  wait "$server"
else
  say FAIL "ser2net did not start: $(tr '\n' ' ' </tmp/ser2net.log)"
  say SERVE none
fi
say DONE
poweroff -f
