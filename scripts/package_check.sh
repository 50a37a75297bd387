#!/usr/bin/env bash
# package_check.sh: builds the Debian packages with `cpack -G DEB` in a build
# folder and checks them: names, dependencies and files (dpkg-deb --info and
# --contents), the maintainer scripts, each command's --help, and
# `systemd-analyze verify` on both units as packaged. With --install it also
# installs both packages on this machine with dpkg -i, verifies the installed
# units, and purges them again (nothing of theirs may be left).
#
#   bash scripts/package_check.sh [BUILD_DIR] [--install]     (default build/)
#
# Needs cmake (cpack), dpkg-deb, systemd (systemd-analyze) and man-db; root
# for --install.
set -u -o pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
install=0
for a in "$@"; do
  case $a in
    --install) install=1 ;;
    *) build=$(cd "$a" && pwd) ;;
  esac
done
failures=0
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}

# The packages hold the programs of the build folder as they are now.
ninja -C "$build" kestrune kestrune-server man_pages >/dev/null || { echo "build failed"; exit 1; }
rm -f "$build"/kestrune*_amd64.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
server_deb=$(ls "$build"/kestrune-server_*.deb)
client_deb=$(ls "$build"/kestrune_*.deb)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

field() { dpkg-deb --field "$1" "$2"; }
for pair in "kestrune-server:$server_deb:kestrune-server:8" "kestrune:$client_deb:kestrune:1"; do
  IFS=: read -r name deb prog section <<<"$pair"
  unit=/usr/lib/systemd/system/$name.service
  check "$name: package name" test "$(field "$deb" Package)" = "$name"
  check "$name: depends on the libraries it links" grep -q libgcrypt20 <<<"$(field "$deb" Depends)"
  contents=$(dpkg-deb --contents "$deb")
  for f in "./usr/bin/$prog" ".$unit" "./usr/share/man/man$section/$prog.$section.gz"; do
    check "$name: holds $f" grep -q " $f\$" <<<"$contents"
  done
  check "$name: nothing outside /usr" test -z "$(awk '{print $6}' <<<"$contents" | grep -v '^\./usr/' | grep -v '^\./$')"
  info=$(dpkg-deb --info "$deb")
  for s in postinst prerm postrm; do
    check "$name: $s" grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$s " <<<"$info"
  done

  # The unit as packaged, with its program and man page taken from the package.
  dpkg-deb -x "$deb" "$tmp/$name"
  sed "s|/usr/bin/$prog|$tmp/$name/usr/bin/$prog|" "$tmp/$name$unit" >"$tmp/$name.service"
  if MANPATH=$tmp/$name/usr/share/man systemd-analyze verify "$tmp/$name.service" >"$tmp/verify.log" 2>&1; then
    echo "ok    $name: systemd-analyze verify"
  else
    echo "FAIL  $name: systemd-analyze verify"
    sed 's/^/      | /' "$tmp/verify.log"
    failures=$((failures + 1))
  fi
  check "$name: man page renders" man -l "$tmp/$name/usr/share/man/man$section/$prog.$section.gz"
done

# Every command of each program answers -h with its usage.
for cmd in init add list remove run version; do
  check "kestrune-server $cmd -h" "$tmp/kestrune-server/usr/bin/kestrune-server" "$cmd" -h
done
for cmd in up nets probe serve import status; do
  check "kestrune $cmd -h" bash -c "'$tmp/kestrune/usr/bin/kestrune' $cmd -h 2>&1 | grep -q Usage"
done

if ((install)); then
  check "dpkg -i both packages" dpkg -i "$server_deb" "$client_deb"
  for name in kestrune-server kestrune; do
    check "$name: installed unit verifies" systemd-analyze verify "/usr/lib/systemd/system/$name.service"
  done
  check "kestrune-server runs from /usr/bin" /usr/bin/kestrune-server version
  check "man kestrune-server" man -w kestrune-server
  check "dpkg --purge both packages" dpkg --purge kestrune-server kestrune
  check "nothing left of them" test ! -e /usr/bin/kestrune-server -a ! -e /usr/bin/kestrune -a \
    ! -e /usr/lib/systemd/system/kestrune-server.service -a ! -e /usr/lib/systemd/system/kestrune.service
fi

echo "$failures failed"
((failures == 0))
