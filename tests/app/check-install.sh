#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks the installed tree: exactly the
# program (one executable, no libraries of its own), its desktop entry, metainfo, icons and
# licence, each valid where a validator exists.
#   check-install.sh BUILD_DIR BINDIR DATADIR
set -uo pipefail
build=$1 bindir=$2 datadir=$3
prefix=$(mktemp -d "${TMPDIR:-/tmp}/gw-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
  cat "$prefix.log"; rm -f "$prefix.log"
  echo "FAIL: cmake --install"; exit 1
fi
rm -f "$prefix.log"

sizes=(16 22 24 32 48 64 128 256)
expected=(
  "$bindir/glimwatch"
  "$datadir/applications/org.glimwatch.Glimwatch.desktop"
  "$datadir/metainfo/org.glimwatch.Glimwatch.metainfo.xml"
  "$datadir/icons/hicolor/scalable/apps/glimwatch.svg"
  "$datadir/doc/glimwatch/copyright"
)
for s in "${sizes[@]}"; do expected+=("$datadir/icons/hicolor/${s}x${s}/apps/glimwatch.png"); done

# Exactly these files: no tests, tools, benchmarks or libraries slip in.
diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort) \
  || fail "installed files differ from the expected list (< expected, > installed)"

[ -x "$prefix/$bindir/glimwatch" ] || fail "$bindir/glimwatch is not executable"

# The installed program needs nothing of the build tree: every library resolves, none from the
# build folder.
if command -v ldd >/dev/null; then
  out=$(ldd "$prefix/$bindir/glimwatch" 2>&1)
  if grep -q "not found" <<<"$out"; then fail "$bindir/glimwatch: a library is not found: $out"; fi
  if grep -qF "$build" <<<"$out"; then fail "$bindir/glimwatch: uses the build folder: $out"; fi
fi

# Each hicolor PNG has the size of its folder (width and height are bytes 16-23 of the header).
for s in "${sizes[@]}"; do
  png="$prefix/$datadir/icons/hicolor/${s}x${s}/apps/glimwatch.png"
  [ -f "$png" ] || continue
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [ "$w" = "$s" ] && [ "$h" = "$s" ] || fail "${s}x${s} icon is ${w}x${h}"
done

desktop="$prefix/$datadir/applications/org.glimwatch.Glimwatch.desktop"
if command -v desktop-file-validate >/dev/null; then
  if out=$(desktop-file-validate "$desktop" 2>&1); then
    [ -z "$out" ] || echo "desktop-file-validate: $out"
  else
    fail "desktop-file-validate: $out"
  fi
else
  echo "SKIP: desktop-file-validate not installed (package desktop-file-utils)"
fi

if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$prefix/$datadir/metainfo/org.glimwatch.Glimwatch.metainfo.xml" \
    || fail "appstreamcli validate"
  # The metainfo's launchable and the icon it implies must be found in the tree itself.
  appstreamcli validate-tree --no-net "$prefix" || fail "appstreamcli validate-tree"
else
  echo "SKIP: appstreamcli not installed (package appstream)"
fi

[ "$failures" -eq 0 ] && echo "PASS: installed tree of ${#expected[@]} files" && exit 0
exit 1
