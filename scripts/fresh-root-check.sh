#!/usr/bin/env bash
# The README's two commands on a machine that has nothing yet. Makes a fresh Debian 12 root
# with debootstrap (the minimal variant), installs there only what a newcomer would (git and
# sudo), creates a normal user with passwordless sudo and a private (0700) home, clones this
# repository's HEAD into that home and runs scripts/setup.sh and scripts/test.sh there as that
# user. Fails when either fails, so an install step the scripts lack shows here even where the
# machine running the check has the package. Afterwards checks that no service was left
# enabled by the installs.
#   fresh-root-check.sh     run as root (debootstrap and the mounts need it)
# The root lives under /var/tmp and is removed at the end. It runs in a private mount and PID
# namespace with a /dev of its own (null, zero, full, random, urandom, tty, a private devpts
# and shm, and kvm and net/tun where the machine has them): this machine's serial devices are
# not there, and every mount and process of the check ends with it. Downloaded packages are
# kept in /var/cache/tavo-fresh-root to speed the next run; nothing is cached in the repository.
set -euo pipefail
source="$(cd "$(dirname "$0")/.." && pwd)"
suite=bookworm
mirror=http://deb.debian.org/debian
cache=/var/cache/tavo-fresh-root
user=newcomer

if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root (debootstrap and mounts); run it as root or through sudo" >&2
  exit 1
fi
"$source/scripts/install-deps.sh" fresh-root

work="$(mktemp -d /var/tmp/tavo-fresh-root.XXXXXX)"
root="$work/root"
log="$work/debootstrap.log"
cleanup() {
  local status=$?
  # The mounts lived in the check's own namespace; if one were still seen here, removing
  # the tree could reach through it, so the tree is left and the run fails.
  if findmnt -rn -o TARGET | grep -qF "$work"; then
    echo "fresh root: mounts left under $work; not removed" >&2
    exit 1
  fi
  rm -rf --one-file-system "$work"
  exit $status
}
trap cleanup EXIT

start=$SECONDS
mkdir -p "$cache/debootstrap" "$cache/apt/partial"
echo "fresh root: debootstrap $suite ($mirror) into $root"
debootstrap --variant=minbase --cache-dir="$cache/debootstrap" "$suite" "$root" "$mirror" \
  >"$log" 2>&1 || { tail -20 "$log" >&2; exit 1; }
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The machine's own name (the root shares it), as an installer writes it.
hostname >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
  "$(hostname)" >"$root/etc/hosts"
echo "fresh root: made in $((SECONDS - start)) s"

# What is being tested: HEAD of this clone (its branch, if it is on one), as a bundle the
# newcomer clones from.
branch="$(git -C "$source" symbolic-ref -q --short HEAD || true)"
git -C "$source" bundle create "$root/srv/tavo.bundle" HEAD ${branch:+"$branch"} 2>/dev/null

# Inside, as root: what a newcomer's machine gets from its administrator, then the newcomer.
# Between the steps, the disk used (apt's cache of the downloads aside: 'apt-get clean'
# empties it) and the size of the packages each step downloaded.
{
  echo "user=$user"
  cat <<'EOF'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends git sudo >/srv/apt.log 2>&1 ||
  { cat /srv/apt.log; exit 1; }
useradd --create-home --shell /bin/bash "$user"
chmod 0700 "/home/$user"
echo "$user ALL=(ALL) NOPASSWD: ALL" >"/etc/sudoers.d/$user"
chmod 0440 "/etc/sudoers.d/$user"

used() { du -sxm --exclude=/var/cache/apt/archives / | cut -f1; }
packages() { dpkg-query -W -f='${Package}\n' | sort >"$1"; }
downloaded() {
  comm -13 "$1" "$2" | xargs -r apt-cache show --no-all-versions |
    awk '/^Size:/ { s += $2 } END { printf "%d", s / 1e6 }'
}
as_newcomer() { su --login "$user" --command "set -e; $1"; }

echo "fresh root: as $user (uid $(id -u "$user"), home 0700, sudo): git clone, then in ~/tavo"
echo "fresh root: scripts/setup.sh and scripts/test.sh"
as_newcomer 'git clone -q -c advice.detachedHead=false /srv/tavo.bundle tavo'
packages /srv/before
before=$(used)
as_newcomer 'cd tavo && scripts/setup.sh'
packages /srv/setup
setup=$(used)
as_newcomer 'cd tavo && scripts/test.sh'
packages /srv/test
tested=$(used)
builds=$(cd "/home/$user/tavo" && du -sm build build-test build-fuzz build-win |
  awk '{ printf "%s%s %s MB", s, $2, $1; s = ", " }')
echo "fresh root: disk: setup.sh $((setup - before)) MB more" \
  "($(downloaded /srv/before /srv/setup) MB downloaded), test.sh $((tested - setup)) MB more" \
  "($(downloaded /srv/setup /srv/test) MB downloaded); of these $builds"

# Root in a private home: the tests that drop to another user, on the newcomer's own build
# (its home is 0700, so nobody cannot reach the binary there).
echo "fresh root: as root, the tests that run a refusal as another user, on that build"
cd "/home/$user/tavo/build-test"
./tests/host/tavo_host_tests --gtest_brief=1 --gtest_filter='PosixHostFiles.*'
./tests/e2e/tavo_e2e_tests --gtest_brief=1 --gtest_filter='HostEdgesEndToEnd.*:ImagePathsEndToEnd.*'
./tests/e2e/tavo_pty_e2e_tests --gtest_brief=1 --gtest_filter='PtyEndToEnd.ARefusedOpenSaysWhy'
cd /

# Nothing the installs brought may be left to start at boot with its own configuration, or
# running now.
left=""
for link in /etc/systemd/system/*.wants/ser2net.service /etc/rc[2-5].d/S*ser2net; do
  if [ -e "$link" ] || [ -L "$link" ]; then left="$left $link"; fi
done
for process in /proc/[0-9]*/comm; do
  if [ "$(cat "$process" 2>/dev/null)" = ser2net ]; then left="$left ${process%/comm}"; fi
done
if [ -n "$left" ]; then
  echo "fresh root: ser2net's own service was left enabled or running:$left"
  exit 1
fi
EOF
} >"$root/srv/stage.sh"

# The namespace: a bind of the root onto itself, kernel file systems, a /dev of its own and
# the package cache; then the root is pivoted to, so that no path leads out (and user
# namespaces, which some tests make, are allowed as outside a chroot).
stage_start=$SECONDS
unshare --mount --pid --fork --kill-child --propagation private \
  bash -euo pipefail -s "$root" "$cache/apt" <<'EOF'
root="$1" apt="$2"
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount -t tmpfs -o mode=0755,nosuid run "$root/run"
mkdir -m 1777 "$root/run/lock"
mkdir -p "$root/run/netns"
mount -t tmpfs -o mode=0755,nosuid dev "$root/dev"
node() { mknod -m "$1" "$root/dev/$2" c "$3" "$4"; }
node 0666 null 1 3
node 0666 zero 1 5
node 0666 full 1 7
node 0666 random 1 8
node 0666 urandom 1 9
node 0666 tty 5 0
# As a Debian 12 system makes it (systemd's default), the virtual machine may use it.
[ -c /dev/kvm ] && node 0666 kvm 10 232
[ -c /dev/net/tun ] && mkdir "$root/dev/net" && node 0666 net/tun 10 200
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mount --bind "$apt" "$root/var/cache/apt/archives"
cd "$root"
mkdir .outside
pivot_root . .outside
umount -l /.outside
rmdir /.outside
exec chroot / /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root TERM=dumb LANG=C.UTF-8 /bin/bash /srv/stage.sh
EOF
echo "fresh root: passed (root made in $((stage_start - start)) s, the two commands in $((SECONDS - stage_start)) s)"
