#!/usr/bin/env bash
# demo.sh: installs what is needed, builds, and shows Kestrune at work on this
# machine: a device link is issued and imported, the networks are listed, and
# the bonding core spreads traffic over three simulated links of 40, 20 and
# 10 Mbit/s in virtual time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build kestrune multipath_sim $(ninja -C build -t targets all | grep -q '^kestrune-server:' && echo kestrune-server)

work=$(mktemp -d /tmp/kestrune-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
kestrune=$root/build/client/kestrune

# A device link as an administrator hands it out: server endpoint, ports, the
# server's public key and the device's private key, as base64url JSON.
b64() { head -c 32 /dev/urandom | base64 -w0; }
json=$(printf '{"n":"demo-laptop","e":"203.0.113.10:4433","p":[4434,4435],"s":"%s","k":"%s"}' "$(b64)" "$(b64)")
link="kestrune://$(printf '%s' "$json" | base64 -w0 | tr '+/' '-_' | tr -d '=')"

echo
echo "== importing a device link"
"$kestrune" import "$link" -config "$work/Kestrune/config.json"
echo "   saved configuration (private key hidden):"
sed -E 's/("k": ")[^"]+/\1<hidden>/' "$work/Kestrune/config.json" | sed 's/^/   /'
echo
echo "   folder and file modes: $(stat -c '%a' "$work/Kestrune") $(stat -c '%a' "$work/Kestrune/config.json")"

if "$kestrune" nets >/dev/null 2>&1; then
  echo
  echo "== networks this machine could bond"
  "$kestrune" nets | sed 's/^/   /'
fi

echo
echo "== bonding three links of 40, 20 and 10 Mbit/s (simulated, 60 s of virtual time per case)"
"$root/build/bench/multipath_sim"
