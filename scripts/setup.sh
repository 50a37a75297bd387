#!/usr/bin/env bash
# setup.sh: installs everything the build, the tests and the demo need on a
# fresh Debian 12 machine (run as root). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
packages=(
  # build
  cmake ninja-build g++ pkg-config clang-format
  # fuzzing: clang 16 is the first that reads the C++23 library of g++ 12
  clang-16 libclang-rt-16-dev
  # libraries: crypto, JSON, HTTP, netlink, packet queue
  libgcrypt20-dev nlohmann-json3-dev libcpp-httplib-dev libmnl-dev libnetfilter-queue-dev libsystemd-dev
  libqrencode-dev  # the device link as a QR code (kestrune-server add -qr)
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  librsvg2-bin icoutils  # tray icons from their SVG sources (tray/icons/gen_icons.sh --check)
  # the Windows cross build
  mingw-w64 g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev
  # the Windows package: wixl builds the MSI, msibuild amends it, osslsigncode signs it
  wixl msitools osslsigncode
  gcc-mingw-w64-i686-posix  # the x86 stand-in wintun.dll of the Wine stage (wrong architecture)
  # running the Windows programs in the Windows stage (a virtual X display for the tray)
  wine64 wine xvfb xauth x11-apps imagemagick fonts-dejavu-core libxtst6
  # a stand-in systemd-resolved on a private bus for the DNS tests
  dbus-daemon python3-dbus python3-gi
  # the network lab
  iproute2 iptables nftables ethtool iperf3 procps psmisc iputils-ping jq mptcpize python3
  # comparison baselines and load tools of the benchmarks
  wireguard-go wireguard-tools wrk
  # the browser suite (Arabic glyphs for the screenshots)
  chromium fonts-noto-core
  # fetching Debian source packages (the single-header HTTP library for Windows)
  dpkg-dev xz-utils ca-certificates
)

# Debian's source archive, for `apt-get source` (same mirrors as the binary lists).
if ! grep -rqs '^Types: deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/kestrune-src.sources
  fi
fi

apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get install -o DPkg::Lock::Timeout=600 -y -qq --no-install-recommends "${packages[@]}" >/dev/null

# Node.js and npm drive the browser tests; keep the machine's own when present.
if ! command -v npm >/dev/null; then
  apt-get install -o DPkg::Lock::Timeout=600 -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# The Windows build compiles cpp-httplib from its single header, which only
# Debian's source package carries (the binary package ships a split build).
if [ ! -f .deps/win/httplib.h ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get source -qq --download-only cpp-httplib >/dev/null 2>&1)
  mkdir -p .deps/win
  tar -xJf "$tmp"/cpp-httplib_*.orig.tar.xz -C "$tmp"
  cp "$tmp"/*/httplib.h .deps/win/httplib.h
  rm -rf "$tmp"
fi
echo "setup: done"
