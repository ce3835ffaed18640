#!/usr/bin/env bash
# Shared code includes no system header: every file under src/ that is not named for a
# platform (posix_..., linux_..., win32_...) includes only the C++ standard library, nlohmann-json and the
# project's own shared headers. A POSIX or Win32 header, or a platform's header of the project,
# added to one of them is named here, with its line.
#   shared_code_test.sh SOURCE_DIR
set -uo pipefail
cd "$1/src" || exit 2

# The C++ standard library's headers; the C ones only in their <cxxx> form.
standard=" algorithm any array atomic bit bitset cassert cctype cerrno cfloat charconv chrono
 cinttypes climits clocale cmath compare concepts condition_variable csignal cstdarg cstddef
 cstdint cstdio cstdlib cstring ctime cwchar cwctype deque exception filesystem fstream
 functional future initializer_list iomanip ios iosfwd iostream istream iterator limits list
 map memory mutex new numbers numeric optional ostream queue random ranges ratio regex set
 shared_mutex source_location span sstream stack stdexcept stop_token streambuf string
 string_view system_error thread tuple type_traits typeinfo unordered_map unordered_set utility
 variant vector "

failures=0
checked=0
while IFS= read -r file; do
  case "${file##*/}" in
    posix_* | linux_* | win32_*) continue ;;
  esac
  checked=$((checked + 1))
  while IFS=: read -r line text; do
    header="${text#*<}"
    header="${header%%>*}"
    [[ "$header" == nlohmann/* ]] && continue  # the program's one library, header-only
    if [[ " ${standard//$'\n'/ } " != *" $header "* ]]; then
      echo "src/$file:$line: <$header> in shared code; it belongs in a posix_, linux_ or win32_ file"
      failures=$((failures + 1))
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' "$file")
  # Nor a platform's own header of the project, which would bring its system headers along.
  while IFS=: read -r line text; do
    echo "src/$file:$line: ${text#*#include } in shared code: a platform's header"
    failures=$((failures + 1))
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"([a-z0-9_]+/)+(posix_|linux_|win32_)' "$file")
done < <(find . -name '*.cpp' -o -name '*.h' | sed 's|^\./||' | sort)

[ "$checked" -gt 0 ] || { echo "no source files found under $1/src"; exit 1; }
[ "$failures" -eq 0 ] && echo "shared code: $checked files, no system header"
exit $((failures > 0))
