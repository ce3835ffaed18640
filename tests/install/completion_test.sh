#!/usr/bin/env bash
# The bash completion: its words are tavo's (the long words of `tavo --help`, the
# slash options of the parser's keyword table); sourced into bash, it answers a table of
# command lines with what tavo would take there; installed (cmake --install), it lies where
# bash-completion looks for it and is loaded by bash-completion's own loader.
#   completion_test.sh BUILD-DIR SOURCE-DIR
set -uo pipefail
build="$(cd "$1" && pwd)" source="$(cd "$2" && pwd)"
completion="$source/integrations/bash-completion/tavo"
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
loader=/usr/share/bash-completion/bash_completion
[ -r "$loader" ] || {
  echo "FAIL cannot run: bash-completion is missing ($loader; scripts/install-deps.sh test installs it)"
  exit 1
}
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One source for the words: the completion's arrays against tavo's help and keyword table.
words() { bash -c 'source "$1" && eval "printf \"%s\\n\" \"\${$2[@]}\""' sh "$completion" "$1"; }
long="$( (words _tavo_words_run; words _tavo_words_alone) | sort)"
help="$("$build/tavo" --help)" || fail "tavo --help failed"
from_help="$(grep -oE -- '(^|[ [|])--?[a-z]+' <<<"$help" | sed 's/^[ [|]//' | sort -u)"
[ "$long" = "$from_help" ] ||
  fail "the completion's long words are not tavo --help's: $(diff <(echo "$from_help") <(echo "$long"))"
table="$(sed -n '/kKeywordText\[\] =/,/;/p' "$source/src/cli/command_line.cpp" | grep -o '"[^"]*"' |
  tr -d '"\n')"
[ -n "$table" ] || fail "no keyword table found in src/cli/command_line.cpp"
from_table="$(tr '~' '\n' <<<"$table" | sed '/^$/d; s|^|/|' | tr 'a-z' 'A-Z' | sort)"
slash="$( (words _tavo_types; words _tavo_ports; words _tavo_commands; words _tavo_mirror) |
  sed 's/\\//g' | sort)"
[ "$slash" = "$from_table" ] ||
  fail "the completion's slash options are not the keyword table's: $(diff <(echo "$from_table") <(echo "$slash"))"

# LINE|EXPECTED: the words bash would offer for LINE with the cursor at its end (sorted,
# space-separated). Images and a folder of each kind lie in the directory it runs in.
mkdir -p "$work/dir/roms" && cd "$work/dir" || exit 1
touch ROM27.bin MON.HEX a.s19 b.SREC c.mot d.ihx e.ihex f.s28 g.s37 notes.txt out.json roms/x.bin
images="MON.HEX ROM27.bin a.s19 b.SREC c.mot d.ihx e.ihex f.s28 g.s37 roms"
everything="$images notes.txt out.json"
types='/010 /101 /128 /16 /256 /2716 /27010 /27101 /27128 /2732 /27256 /2764 /27512 /32 /512 /64'
ports='/1 /2 /3 /4'
commands='/D /E /F /H /R /\?'
sorted() { tr ' ' '\n' <<<"$*" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'; }
while IFS='|' read -r line expected; do
  [ -n "$line" ] || continue
  expected="$(sorted "$(eval "echo \"$expected\"")")"
  got="$(bash -c '
    source "$1"
    line="$2"
    # The words as readline makes them: split at blanks, "=" a word of its own.
    read -ra COMP_WORDS <<<"${line//=/ = }"
    [[ "$line" == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE="$line" COMP_POINT=${#line}
    _tavo tavo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' sh "$completion" "$line" 2>&1 |
    sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
  [ "$got" = "$expected" ] || fail "'$line' offers '$got', not '$expected'"
done <<'ROWS'
tavo |$images
tavo R|ROM27.bin
tavo m|
tavo roms/|roms/x.bin
tavo -|--help --json --ports --timeout --version --watch -h
tavo --w|--watch
tavo --watch -|--json --timeout
tavo --json out.json -|--ports --timeout --watch
tavo --json |$everything -
tavo --json=|$everything -
tavo --json=o|out.json
tavo --watch --json n|notes.txt
tavo --timeout |
tavo --timeout=5 -|--json --watch
tavo --timeout 0.5 --watch R|ROM27.bin
tavo --ports |--json
tavo --ports -|--json
tavo --ports --json |$everything -
tavo --ports --json - -|
tavo --help |
tavo --version -|
tavo /|$types $ports $commands /A
tavo /2|/2 /256 /2716 /27010 /27101 /27128 /2732 /27256 /2764 /27512
tavo /r|/R
tavo /?|/\?
tavo /27c|
tavo ROM27 |$types $ports /A
tavo ROM27 /|$types $ports /A
tavo ROM27.bin /27256 /|$ports /A
tavo ROM27/27256/2 /|/A
tavo /R /|$types $ports /A
tavo /27256/2 /a /|$commands /A
tavo --watch ROM27 /2 /|$types /A
tavo --watch /|$types $ports /A
tavo ROM27 x|
tavo ROM27 /2 R|
ROWS
# A path that begins with "/" is a file name, not an option.
got="$(bash -c 'source "$1"; COMP_WORDS=(tavo "$2/R"); COMP_CWORD=1; _tavo; printf "%s\n" "${COMPREPLY[@]}"' \
  sh "$completion" "$work/dir")"
[ "$got" = "$work/dir/ROM27.bin" ] || fail "'tavo $work/dir/R' offers '$got', not the image"

# Installed where bash-completion finds it, and loaded by its loader when tavo is completed.
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr --component tavo >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }
installed="$work/stage/usr/share/bash-completion/completions/tavo"
cmp -s "$installed" "$completion" || fail "cmake --install put no completion in share/bash-completion/completions"
got="$(XDG_DATA_DIRS="$work/stage/usr/share" HOME="$work" bash -c '
  source "$1"
  loader="$(complete -p -D 2>/dev/null | sed -n "s/.*-F \([^ ]*\).*/\1/p")"
  [ -n "$loader" ] || { echo "bash-completion set no loader"; exit; }
  "$loader" tavo "" tavo
  complete -p tavo' sh "$loader" 2>&1)"
[ "$got" = "complete -F _tavo tavo" ] || fail "bash-completion did not load the installed completion: $got"

[ $failures -eq 0 ] && echo "ok: the completion's words and answers, installed and loaded"
exit $((failures != 0))
