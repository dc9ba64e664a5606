#!/usr/bin/env bash
# The run paths of the build: every ELF file of the build tree (bin/, lib/) and
# of a copy installed into a temporary prefix holds no empty run path entry
# (the loader reads it as the working folder) and no relative one, and those
# installed name only folders relative to their own place ($ORIGIN); and regsvr,
# of the build and installed, started in a folder that holds working copies of
# the libraries it needs, loads none of them (LD_DEBUG=libs shows each library
# whose initializer runs).
#
#   runpaths_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}

elves=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
  elves=$((elves + 1))
  readelf -d "$file" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*: \[\(.*\)\]$/\2/p' >"$work/paths"
  bad=$(awk -F: '{ for (i = 1; i <= NF; i++) if ($i == "" || ($i !~ /^\// && $i !~ /^\$ORIGIN(\/|$)/)) printf "entry %d \"%s\" ", i, $i }' "$work/paths")
  if [ -n "$bad" ]; then
    echo "$file: run path [$(cat "$work/paths")]: $bad(empty or relative)"
    failed=1
  fi
  # Installed, only the copy's own place: never the build tree's folders.
  case $file in
    "$work/prefix"/*)
      outside=$(awk -F: '{ for (i = 1; i <= NF; i++) if ($i !~ /^\$ORIGIN(\/|$)/) printf "entry %d \"%s\" ", i, $i }' "$work/paths")
      if [ -n "$outside" ]; then
        echo "$file: run path [$(cat "$work/paths")]: $outside(installed, not relative to \$ORIGIN)"
        failed=1
      fi
      ;;
  esac
done < <(find "$build/bin" "$build/lib" "$work/prefix" -type f -print0)
if [ "$elves" -eq 0 ]; then
  echo "no ELF file found in $build/bin, $build/lib and the installed copy"
  failed=1
fi

# The planted folder: a working copy of every library the program needs from outside the build.
plant=$work/plant
mkdir -p "$plant"
for program in "$build/bin/regsvr" "$work/prefix/bin/regsvr"; do
  ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | while read -r library; do
    case $library in "$build"/* | "$work"/*) continue ;; esac
    cp -L "$library" "$plant/"
  done
done
if [ -z "$(ls "$plant")" ]; then
  echo "nothing to plant: regsvr needs no library from outside the build"
  failed=1
fi
for program in "$build/bin/regsvr" "$work/prefix/bin/regsvr"; do
  (cd "$plant" && LD_DEBUG=libs "$program" >/dev/null 2>"$work/loads") || true
  loaded=$(sed -n 's/.*calling init: //p' "$work/loads" | grep -v '^/' || true)
  loaded+=$(sed -n 's/.*calling init: //p' "$work/loads" | grep "^$plant/" || true)
  if [ -n "$loaded" ]; then
    echo "$program, started in a folder with planted libraries, loaded: $loaded"
    failed=1
  fi
  if ! grep -q 'calling init: /' "$work/loads"; then
    echo "$program: LD_DEBUG=libs showed no library's initializer:"
    head -20 "$work/loads"
    failed=1
  fi
done
exit $failed
