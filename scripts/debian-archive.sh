#!/usr/bin/env bash
# Where this machine's apt takes Debian's main archive from, for scripts/fresh-root-check.sh:
# behind a proxy or a local mirror only the configured archive can be reached, so a fresh
# root is made from that one. Prints, one per line:
#   uri=URI          the archive's address, as its sources entry writes it
#   signed-by=FILE   that entry's Signed-By keyring file (empty: none named, or a key written
#                    inline, which debootstrap cannot take; then its default keyring is used)
#   entry=FILE:N     the entry: the Nth stanza of a .sources file or line N of a .list file
#   http-proxy=URL   apt's Acquire::http::Proxy (empty: none)
#   https-proxy=URL  apt's Acquire::https::Proxy (empty: none)
# The entry is the one apt's lists call Debian's own (Origin and Label "Debian", component
# main) where the lists are there; otherwise the first enabled entry for binary packages with
# component main and a suite that is a release's own (no "-updates", "-security", ...).
# Reads the files apt-config names (both the one-line sources.list and deb822 .sources
# files), so APT_CONFIG points it at another configuration. Status 1 when no entry fits.
set -euo pipefail

eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d \
  http_proxy Acquire::http::Proxy https_proxy Acquire::https::Proxy)"
list="${list:-/etc/apt/sources.list}"
parts="${parts:-/etc/apt/sources.list.d/}"

# Every entry as ENTRY<TAB>TYPES<TAB>URI<TAB>SUITES<TAB>COMPONENTS<TAB>SIGNED-BY, where
# SIGNED-BY is "-" when the entry names none and "inline" when it holds the key itself.
entries() {
  local file
  [ -f "$list" ] && one_line "$list"
  for file in "$parts"*.list; do [ -f "$file" ] && one_line "$file"; done
  for file in "$parts"*.sources; do [ -f "$file" ] && deb822 "$file"; done
  return 0
}

one_line() {
  awk -v file="$1" '
    { sub(/#.*/, "") }
    NF == 0 { next }
    {
      types = $1; i = 2; signed = "-"
      if ($2 ~ /^\[/) {
        # Options in brackets, up to the word that closes them.
        for (; i <= NF; i++) {
          word = $i; gsub(/[][]/, "", word)
          if (word ~ /^signed-by=/) { sub(/^signed-by=/, "", word); signed = word }
          if ($i ~ /\]$/) { i++; break }
        }
      }
      uri = $i; suite = $(i + 1); components = ""
      for (j = i + 2; j <= NF; j++) components = components (components == "" ? "" : " ") $j
      printf "%s:%d\t%s\t%s\t%s\t%s\t%s\n", file, NR, types, uri, suite, components, signed
    }' "$1"
}

deb822() {
  awk -v file="$1" '
    function flush() {
      if (fields && tolower(enabled) != "no")
        printf "%s:%d\t%s\t%s\t%s\t%s\t%s\n", file, stanza, types, uri, suites, components, signed
      fields = 0; types = uri = suites = components = ""; signed = "-"; enabled = "yes"; key = ""
    }
    BEGIN { signed = "-"; enabled = "yes" }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ { if (key == "signed-by") signed = "inline"; next }
    {
      if (!fields) stanza++
      fields++
      key = tolower($0); sub(/:.*/, "", key)
      value = $0; sub(/^[^:]*:[ \t]*/, "", value); sub(/[ \t]+$/, "", value)
      if (key == "types") types = value
      else if (key == "uris") { split(value, all, /[ \t]+/); uri = all[1] }
      else if (key == "suites") suites = value
      else if (key == "components") components = value
      else if (key == "enabled") enabled = value
      else if (key == "signed-by") signed = (value == "" ? "inline" : value)
    }
    END { flush() }' "$1"
}

all="$(entries)"
binary_main() {
  awk -F'\t' '(" " $2 " ") ~ / deb / && (" " $5 " ") ~ / main /' <<<"$all"
}

# Debian's own entry by apt's lists, when they are there.
entry=""
# shellcheck disable=SC2016 # apt's own field names, not the shell's
if known="$(apt-get indextargets --format \
  '$(TARGET_OF)|$(IDENTIFIER)|$(ORIGIN)|$(LABEL)|$(COMPONENT)|$(SOURCESENTRY)' 2>/dev/null)"; then
  entry="$(awk -F'|' '$1 == "deb" && $2 == "Packages" && $3 == "Debian" && $4 == "Debian" &&
    $5 == "main" { print $6; exit }' <<<"$known")"
fi
if [ -n "$entry" ]; then
  chosen="$(binary_main | awk -F'\t' -v entry="$entry" '$1 == entry { print; exit }')"
else
  chosen="$(binary_main | awk -F'\t' '{
    n = split($4, suites, /[ \t]+/)
    for (i = 1; i <= n; i++) if (suites[i] !~ /[-\/]/) { print; exit }
  }')"
fi
if [ -z "$chosen" ]; then
  echo "$0: no apt sources entry for Debian's main archive (binary packages, component main)" >&2
  exit 1
fi

IFS=$'\t' read -r entry _ uri _ _ signed <<<"$chosen"
case "$signed" in -|inline) signed="" ;; esac
# "DIRECT" is apt's word for no proxy.
[ "${http_proxy:-}" = DIRECT ] && http_proxy=""
[ "${https_proxy:-}" = DIRECT ] && https_proxy=""
printf 'uri=%s\nsigned-by=%s\nentry=%s\nhttp-proxy=%s\nhttps-proxy=%s\n' \
  "$uri" "$signed" "$entry" "${http_proxy:-}" "${https_proxy:-}"
