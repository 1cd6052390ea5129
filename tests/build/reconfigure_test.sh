#!/usr/bin/env bash
# The project configured twice, as scripts/build.sh does at every ./run.sh
# and ./test.sh: the second configure changes no compile command, so the
# build after it compiles nothing again.
set -euo pipefail
src=$1
cmake=${2:-cmake}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
commands() { find "$dir/tree" -name flags.make | sort | xargs md5sum; }
"$cmake" -S "$src" -B "$dir/tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
commands > "$dir/first"
"$cmake" -S "$src" -B "$dir/tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
commands > "$dir/second"
[ -s "$dir/first" ] || { echo "no compile commands found" >&2; exit 1; }
if ! diff "$dir/first" "$dir/second"; then
  echo "the second configure changed the compile commands above:" >&2
  for f in $(diff "$dir/first" "$dir/second" | awk '/^>/ {print $3}'); do grep -H "FLAGS\|INCLUDES" "$f" >&2; done
  exit 1
fi
