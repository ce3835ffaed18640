#!/usr/bin/env bash
# debian-archive.sh against apt configurations of its own (APT_CONFIG names one whose sources,
# configuration parts and lists are all in a scratch directory, so this machine's own apt
# settings play no part): which entry is Debian's main archive, its keyring, and the proxy.
# The sources name archives on local paths (file:), which the script reads as any other URI.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/debian-archive.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# expect NAME STATUS WANTED CONF: one configuration (CONF: apt.conf lines besides the paths;
# the sources are in $work/sources.list and $work/parts before the call) and the lines wanted.
expect() {
  local name="$1" status="$2" wanted="$3" conf="$4"
  {
    echo "Dir::Etc::main \"/dev/null\";"
    echo "Dir::Etc::parts \"$work/conf.d\";"
    echo "Dir::Etc::sourcelist \"$work/sources.list\";"
    echo "Dir::Etc::sourceparts \"$work/parts\";"
    echo "Dir::State::Lists \"$work/lists\";"
    echo "Dir::Cache \"$work/cache\";"
    printf '%s\n' "$conf"
  } >"$work/apt.conf"
  APT_CONFIG="$work/apt.conf" bash "$script" >"$work/out" 2>"$work/err"
  local got=$?
  local out
  out="$(paste -sd';' "$work/out")"
  if [ "$got" != "$status" ] || [ "$out" != "$wanted" ]; then
    echo "FAIL $name: status $got (want $status)"
    echo "  got:  $out"
    echo "  want: $wanted"
    sed 's/^/  stderr: /' "$work/err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# sources LIST PARTS-FILE CONTENT: a fresh set of sources (LIST: sources.list's text).
sources() {
  rm -rf "$work/parts" "$work/sources.list" "$work/lists" "$work/cache" "$work/conf.d"
  mkdir -p "$work/parts" "$work/lists/partial" "$work/cache" "$work/conf.d"
  [ -n "$1" ] && printf '%s\n' "$1" >"$work/sources.list"
  [ -n "$2" ] && printf '%s\n' "$3" >"$work/parts/$2"
  return 0
}

key=/usr/share/keyrings/debian-archive-keyring.gpg
none="http-proxy=;https-proxy="

sources "" debian.sources "Types: deb
URIs: file:/srv/mirror/debian-security
Suites: trixie-security
Components: main
Signed-By: $key

# The release itself.
Types: deb deb-src
URIs: file:/srv/mirror/debian file:/srv/other/debian
Suites: trixie trixie-updates
Components: main contrib
Signed-By: $key"
expect "deb822: the release's stanza, not security's" 0 \
  "uri=file:/srv/mirror/debian;signed-by=$key;entry=$work/parts/debian.sources:2;$none" ""

sources "" debian.sources "Types: deb
URIs: file:/srv/off/debian
Suites: trixie
Components: main
Enabled: no

Types: deb
URIs: file:/srv/on/debian
Suites: trixie
Components: main"
expect "deb822: a disabled stanza is passed over; no keyring named" 0 \
  "uri=file:/srv/on/debian;signed-by=;entry=$work/parts/debian.sources:2;$none" ""

sources "" debian.sources "Types: deb
URIs: file:/srv/inline/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----"
expect "deb822: a key written inline gives no keyring file" 0 \
  "uri=file:/srv/inline/debian;signed-by=;entry=$work/parts/debian.sources:1;$none" ""

sources "# The machine's archive
deb file:/srv/one/debian-security bookworm-security main
deb [arch=amd64 signed-by=/etc/apt/keyrings/mirror.gpg] file:/srv/one/debian bookworm main contrib
deb file:/srv/late/debian bookworm main" "" ""
expect "one-line: options in brackets, security passed over" 0 \
  "uri=file:/srv/one/debian;signed-by=/etc/apt/keyrings/mirror.gpg;entry=$work/sources.list:3;$none" ""

sources "deb-src file:/srv/src/debian bookworm main
deb file:/srv/contrib/debian bookworm contrib" "" ""
expect "no binary entry with main: status 1" 1 "" ""

sources "deb file:/srv/proxied/debian bookworm main" "" ""
expect "apt's proxies are passed on" 0 \
  "uri=file:/srv/proxied/debian;signed-by=;entry=$work/sources.list:1;http-proxy=http://proxy.example:3128/;https-proxy=http://proxy.example:3129/" \
  'Acquire::http::Proxy "http://proxy.example:3128/";
Acquire::https::Proxy "http://proxy.example:3129/";'
expect "DIRECT is no proxy" 0 \
  "uri=file:/srv/proxied/debian;signed-by=;entry=$work/sources.list:1;$none" \
  'Acquire::http::Proxy "DIRECT";'

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
