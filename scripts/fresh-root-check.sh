#!/usr/bin/env bash
# The README's two commands on a machine that has nothing yet. Makes a fresh Debian root with
# debootstrap (the minimal variant) from the archive this machine's apt is configured for
# (scripts/debian-archive.sh: its address, keyring and proxy), then, by the mode:
#   newcomer  installs what a newcomer's administrator would (git and sudo), creates a normal
#             user with passwordless sudo and a private (0700) home, clones this repository's
#             HEAD into that home and runs scripts/setup.sh and scripts/test.sh there as that
#             user; then, as root, the tests that run a refusal as another user, on that build
#   root      installs git alone (a machine run as root may have no sudo) and runs both
#             commands as root in a clone under /root (0700)
# Fails when a command fails, so an install step the scripts lack shows here even where the
# machine running the check has the package. Reports the time each step took and what each
# command added to the disk, and checks that no ser2net or labgrid coordinator service was left
# enabled or running.
#   fresh-root-check.sh SUITE MODE   as root (debootstrap and the mounts need it)
#     SUITE: bookworm (Debian 12), trixie (Debian 13) or testing; MODE: newcomer or root
# Its last line, "fresh root SUITE/MODE: summary: ...", holds the figures.
# TAVO_FRESH_ROOT_QUICK=1 (a developer's aid for trying the machinery) runs setup.sh alone.
# The root gives the commands the cores this process may use (taskset limits them).
# The root lives under /var/tmp and is removed at the end. It runs in a private mount and PID
# namespace with a /dev of its own (null, zero, full, random, urandom, tty, a private devpts
# and shm, and kvm and net/tun where the machine has them): this machine's serial devices are
# not there, and every mount and process of the check ends with it. Downloaded packages are
# kept per suite in /var/cache/tavo-fresh-root/SUITE to speed the next run (TAVO_FRESH_ROOT_CACHE
# names another folder than /var/cache/tavo-fresh-root, for a second check running at the same
# time: apt locks its cache); nothing is cached in the repository.
set -euo pipefail
source="$(cd "$(dirname "$0")/.." && pwd)"
usage="usage: $0 bookworm|trixie|testing newcomer|root"
suite="${1:-}" mode="${2:-}"
case "$suite" in bookworm | trixie | testing) ;; *) echo "$usage" >&2 && exit 2 ;; esac
case "$mode" in newcomer | root) ;; *) echo "$usage" >&2 && exit 2 ;; esac
[ $# -eq 2 ] || { echo "$usage" >&2 && exit 2; }
quick="${TAVO_FRESH_ROOT_QUICK:-0}"
name="fresh root $suite/$mode"
cache="${TAVO_FRESH_ROOT_CACHE:-/var/cache/tavo-fresh-root}/$suite"
user=newcomer

if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root (debootstrap and mounts); run it as root or through sudo" >&2
  exit 1
fi
"$source/scripts/install-deps.sh" fresh-root

# The archive as this machine's apt reaches it.
archive="$("$source/scripts/debian-archive.sh")"
field() { sed -n "s/^$1=//p" <<<"$archive"; }
mirror="$(field uri)" keyring="$(field signed-by)"
http_proxy="$(field http-proxy)" https_proxy="$(field https-proxy)"
export http_proxy https_proxy
about="$mirror (from $(field entry))${keyring:+, keyring $keyring}"
echo "$name: archive $about${http_proxy:+, through $http_proxy}"

work="$(mktemp -d "/var/tmp/tavo-fresh-root.$suite-$mode.XXXXXX")"
root="$work/root"
log="$work/debootstrap.log"
cleanup() {
  local status=$?
  # The mounts lived in the check's own namespace; if one were still seen here, removing
  # the tree could reach through it, so the tree is left and the run fails.
  if findmnt -rn -o TARGET | grep -qF "$work"; then
    echo "$name: mounts left under $work; not removed" >&2
    exit 1
  fi
  rm -rf --one-file-system "$work"
  exit $status
}
trap cleanup EXIT

start=$SECONDS
mkdir -p "$cache/debootstrap" "$cache/apt/partial"
echo "$name: debootstrap $suite into $root"
# The host's debootstrap may predate the suite's own name; "testing" and every release name it
# knows use the same script.
debootstrap --variant=minbase --cache-dir="$cache/debootstrap" ${keyring:+--keyring="$keyring"} \
  "$suite" "$root" "$mirror" >"$log" 2>&1 || { tail -20 "$log" >&2; exit 1; }
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The machine's own name (the root shares it), as an installer writes it.
hostname >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
  "$(hostname)" >"$root/etc/hosts"

# The root's apt: the same archive, keyring and proxy. The root's own keyring package is newer
# than the host's for a newer suite, so a keyring at the same path there is taken as it is.
if [ -n "$keyring" ] && [ ! -e "$root$keyring" ]; then
  mkdir -p "$(dirname "$root$keyring")"
  cp "$keyring" "$root$keyring"
fi
rm -f "$root/etc/apt/sources.list"
{
  echo "Types: deb"
  echo "URIs: $mirror"
  echo "Suites: $suite"
  echo "Components: main"
  if [ -n "$keyring" ]; then echo "Signed-By: $keyring"; fi
  # The testing these machines reach is a snapshot whose Release files are past their
  # Valid-Until date; apt refuses it until told to accept that, for this source alone.
  if [ "$suite" = testing ]; then echo "Check-Valid-Until: no"; fi
} >"$root/etc/apt/sources.list.d/debian.sources"
if [ "$suite" = testing ]; then
  echo "$name: Acquire::Check-Valid-Until \"false\" for testing alone (Check-Valid-Until: no" \
    "on its source in the root): the archive serves a snapshot whose Release files are past" \
    "their Valid-Until date"
fi
if [ -n "$http_proxy$https_proxy" ]; then
  {
    if [ -n "$http_proxy" ]; then echo "Acquire::http::Proxy \"$http_proxy\";"; fi
    if [ -n "$https_proxy" ]; then echo "Acquire::https::Proxy \"$https_proxy\";"; fi
  } >"$root/etc/apt/apt.conf.d/01proxy"
fi
made=$((SECONDS - start))
echo "$name: made in $made s"

# What is being tested: HEAD of this clone (its branch, if it is on one), as a bundle the
# clone inside is made from.
branch="$(git -C "$source" symbolic-ref -q --short HEAD || true)"
git -C "$source" bundle create "$root/srv/tavo.bundle" HEAD ${branch:+"$branch"} 2>/dev/null

# Inside, as root: what the machine gets from its administrator, then the two commands.
# Between the steps, the disk used (apt's cache of the downloads aside: 'apt-get clean'
# empties it) and the size of the packages each step downloaded.
{
  echo "user=$user mode=$mode quick=$quick name='$name'"
  cat <<'EOF'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if [ "$mode" = newcomer ]; then tools="git sudo"; else tools=git; fi
apt-get install -y -qq --no-install-recommends $tools >/srv/apt.log 2>&1 ||
  { cat /srv/apt.log; exit 1; }
if [ "$mode" = newcomer ]; then
  useradd --create-home --shell /bin/bash "$user"
  chmod 0700 "/home/$user"
  echo "$user ALL=(ALL) NOPASSWD: ALL" >"/etc/sudoers.d/$user"
  chmod 0440 "/etc/sudoers.d/$user"
  home="/home/$user"
  run() { su --login "$user" --command "set -e; $1"; }
  echo "$name: as $user (uid $(id -u "$user"), home 0700, sudo, $(nproc) cores): git clone," \
    "then in ~/tavo scripts/setup.sh and scripts/test.sh"
else
  chmod 0700 /root
  home=/root
  run() { (cd /root && bash --login -c "set -e; $1"); }
  echo "$name: as root (home /root, 0700, no sudo, $(nproc) cores): git clone, then in" \
    "/root/tavo scripts/setup.sh and scripts/test.sh"
fi

used() { du -sxm --exclude=/var/cache/apt/archives / | cut -f1; }
packages() { dpkg-query -W -f='${Package}\n' | sort >"$1"; }
downloaded() {
  comm -13 "$1" "$2" | xargs -r apt-cache show --no-all-versions |
    awk '/^Size:/ { s += $2 } END { printf "%d", s / 1e6 }'
}

run 'git clone -q -c advice.detachedHead=false /srv/tavo.bundle tavo'
packages /srv/before
before=$(used)
at=$SECONDS
run 'cd tavo && scripts/setup.sh'
setup_time=$((SECONDS - at))
packages /srv/setup
setup=$(used)
summary="setup.sh ${setup_time} s, +$((setup - before)) MB disk ($(downloaded /srv/before /srv/setup) MB downloaded)"
if [ "$quick" = 1 ]; then
  echo "$name: TAVO_FRESH_ROOT_QUICK=1: setup.sh alone"
  echo "$summary" >/srv/summary
  exit 0
fi
at=$SECONDS
run 'cd tavo && scripts/test.sh'
test_time=$((SECONDS - at))
packages /srv/test
tested=$(used)
builds=$(cd "$home/tavo" && du -sm build build-test build-fuzz build-win 2>/dev/null |
  awk '{ printf "%s%s %s MB", s, $2, $1; s = ", " }')
summary="$summary; test.sh ${test_time} s, +$((tested - setup)) MB disk ($(downloaded /srv/setup /srv/test) MB downloaded; of the disk $builds)"

# Root in a private home: the tests that drop to another user, on the newcomer's own build
# (its home is 0700, so nobody cannot reach the binary there).
if [ "$mode" = newcomer ]; then
  echo "$name: as root, the tests that run a refusal as another user, on that build"
  # A filter that matched nothing would pass with no test run, so a renamed test fails here.
  refusals() {
    local out status=0
    out="$("$1" --gtest_brief=1 --gtest_filter="$2" 2>&1)" || status=1
    echo "$out"
    grep -Eq '^\[==========\] [1-9][0-9]* tests? ' <<<"$out" ||
      { echo "$name: no test in $1 matches $2"; status=1; }
    return $status
  }
  cd "/home/$user/tavo/build-test"
  refusals ./tests/host/tavo_host_tests 'PosixHostFiles.*'
  refusals ./tests/e2e/tavo_e2e_tests 'HostEdgesEndToEnd.*:ImagePathsEndToEnd.*'
  refusals ./tests/e2e/tavo_pty_e2e_tests 'PtyEndToEnd.ARefusedOpenSaysWhy'
  cd /
fi

# Nothing the installs brought may be left to start at boot with its own configuration, or
# running now.
left=""
for service in ser2net labgrid-coordinator; do
  for link in /etc/systemd/system/*.wants/$service.service /etc/rc[2-5].d/S*$service; do
    if [ -e "$link" ] || [ -L "$link" ]; then left="$left $link"; fi
  done
  for process in /proc/[0-9]*/cmdline; do
    if tr '\0' '\n' <"$process" 2>/dev/null | head -2 | grep -q "/$service\$\|^$service\$"; then
      left="$left ${process%/cmdline}"
    fi
  done
done
if [ -n "$left" ]; then
  echo "$name: a service of its own was left enabled or running:$left"
  exit 1
fi
echo "$summary" >/srv/summary
EOF
} >"$root/srv/stage.sh"

# The namespace: a bind of the root onto itself, kernel file systems, a /dev of its own and
# the package cache; then the root is pivoted to, so that no path leads out (and user
# namespaces, which some tests make, are allowed as outside a chroot).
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
echo "$name: passed"
echo "$name: summary: made in $made s; $(cat "$root/srv/summary"); all in $((SECONDS - start)) s"
