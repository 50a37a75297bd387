# lab.sh: the network-namespace test lab. Source it from bash, then lab_up ...
# lab_down. A client namespace reaches a server namespace over several links
# through a router namespace that shapes each link with tbf and delays, drops
# and cuts its packets with linkemu (NFQUEUE). All traffic stays inside the
# lab's own namespaces. Needs root, iproute2, iptables-nft, ethtool, flock.
#
#   client  <prefix>-<id>-c        router  <prefix>-<id>-r                server  <prefix>-<id>-s
#   l1 10.71.1.2/24 ---veth--- r1 10.71.1.1 -.
#   l2 10.71.2.2/24 ---veth--- r2 10.71.2.1 --+- FORWARD: NFQUEUE -+- rs 10.79.0.254 ---veth--- s0 10.79.0.1/24
#   l3 10.71.3.2/24 ---veth--- r3 10.71.3.1 -'   (linkemu)
#
# Link N: client->server leaves rN's ingress through ifb uN (tbf, the upload
# rate) and queue N of linkemu; server->client goes through queue 10+N and
# rN's root tbf (the download rate). Each client link has a default route
# with metric N*100 and a source rule (from 10.71.N.2 -> table 100+N), so a
# socket bound to an interface or to a link's address leaves by that link.
#
# Settings (environment, read by lab_up):
#   LAB_PREFIX    name prefix, default "kt"
#   LAB_ID        run id, default the shell's PID; names are <prefix>-<id>-c/r/s
#   LAB_LINKEMU   linkemu binary; default: the newest build*/tools/linkemu
#   LAB_QUEUE_MS  tbf queue length as time at the link's rate, default 50
#   LAB_BURST_MS  tbf burst as time at the link's rate (at least 2 packets), default 2
#   LAB_OFFLOADS  "off" (default for lab_up) or "on" (default for lab_up_single)
#   LAB_SEED      seed of linkemu's loss draws, default 1
#   LAB_EMU_RT    linkemu's SCHED_FIFO priority, default 50 (0: normal scheduling;
#                 without it a busy machine delays releases by many ms)
#   LAB_NO_TRAP   set to 1 to keep lab_up from installing lab_down as EXIT trap
#   LAB_QUIET     set to 1 to keep lab_down from printing linkemu's summary
#   LAB_KEEP_DIR  set to 1 to keep LAB_DIR (logs, linkemu's state) after lab_down

LAB_SERVER_IP=10.79.0.1
LAB_ROUTER_SERVER_IP=10.79.0.254
LAB_MAX_LINKS=9
LAB_CMD_TIMEOUT_S=5

_lab_err() { echo "lab: $*" >&2; }

_lab_root_dir() { cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd; }

# The client's address on link N, the router's, and the client's interface.
lab_client_ip() { echo "10.71.$1.2"; }
lab_router_ip() { echo "10.71.$1.1"; }
lab_link_dev() { echo "l$1"; }

lab_exec_client() { ip netns exec "$LAB_NS_C" "$@"; }
lab_exec_router() { ip netns exec "$LAB_NS_R" "$@"; }
lab_exec_server() { ip netns exec "$LAB_NS_S" "$@"; }

# Background runs inside a namespace; lab_down stops them. The PID is left in
# LAB_BG_PID. Redirect the call to keep the program's output:
#   lab_bg_server iperf3 -s -p 5201 >"$LAB_DIR/iperf3.log" 2>&1
lab_bg_client() { _lab_bg "$LAB_NS_C" "$@"; }
lab_bg_router() { _lab_bg "$LAB_NS_R" "$@"; }
lab_bg_server() { _lab_bg "$LAB_NS_S" "$@"; }

_lab_bg() {
  local ns=$1
  shift
  [[ -n ${LAB_DIR:-} && -d $LAB_DIR ]] || { _lab_err "no lab is up"; return 1; }
  ip netns exec "$ns" "$@" &
  LAB_BG_PID=$!
  echo "$LAB_BG_PID $(_lab_start_time "$LAB_BG_PID")" >>"$LAB_DIR/pids"
}

# Field 22 of /proc/PID/stat: tells a PID we started from a later reuse.
_lab_start_time() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  stat=${stat##*) }
  read -r -a fields <<<"$stat"
  echo "${fields[19]}"
}

_lab_alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

# Stops one process: SIGTERM, up to 3 s, then SIGKILL.
_lab_stop_pid() {
  local pid=$1 i
  _lab_alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 300; i++)); do
    _lab_alive "$pid" || break
    sleep 0.01
  done
  _lab_alive "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true  # a program stopped by a signal exits non-zero; lab_down must go on under set -e
  return 0
}

_lab_find_linkemu() {
  if [[ -n ${LAB_LINKEMU:-} ]]; then
    [[ -x $LAB_LINKEMU ]] && { echo "$LAB_LINKEMU"; return 0; }
    _lab_err "LAB_LINKEMU=$LAB_LINKEMU is not executable"
    return 1
  fi
  local root best
  root=$(_lab_root_dir)
  best=$(ls -t "$root"/build*/tools/linkemu 2>/dev/null | head -n 1)
  [[ -n $best ]] && { echo "$best"; return 0; }
  _lab_err "linkemu not found: build the target linkemu or set LAB_LINKEMU"
  return 1
}

_lab_need() {
  local c
  for c in "$@"; do
    command -v "$c" >/dev/null || { _lab_err "missing command: $c"; return 1; }
  done
}

# "40 20 10", "40,20,10" or one value for every link.
_lab_list() {
  local text=${1//,/ } count=$2 v
  local -a items
  read -r -a items <<<"$text"
  if ((${#items[@]} == 1)); then
    for ((v = 0; v < count; v++)); do echo "${items[0]}"; done
  elif ((${#items[@]} == count)); then
    printf '%s\n' "${items[@]}"
  else
    _lab_err "expected 1 or $count values, got \"$1\""
    return 1
  fi
}

_lab_is_number() { [[ $1 =~ ^[0-9]+([.][0-9]+)?$ ]]; }
_lab_is_zero() { awk -v x="$1" 'BEGIN { exit !(x + 0 == 0) }'; }

_lab_names() {
  LAB_PREFIX=${LAB_PREFIX:-kt}
  LAB_ID=${LAB_ID:-$$}
  LAB_NS_C="$LAB_PREFIX-$LAB_ID-c"
  LAB_NS_R="$LAB_PREFIX-$LAB_ID-r"
  LAB_NS_S="$LAB_PREFIX-$LAB_ID-s"
}

_lab_begin() {
  local mode=$1
  [[ $(id -u) == 0 ]] || { _lab_err "needs root"; return 1; }
  [[ -z ${LAB_DIR:-} ]] || { _lab_err "a lab is already up ($LAB_DIR); lab_down first"; return 1; }
  _lab_need ip tc flock timeout awk || return 1
  _lab_names
  local ns
  for ns in "$LAB_NS_C" "$LAB_NS_R" "$LAB_NS_S"; do
    if [[ -e /run/netns/$ns ]]; then
      _lab_err "namespace $ns exists: another run uses LAB_ID=$LAB_ID"
      return 1
    fi
  done
  LAB_DIR=$(mktemp -d "${TMPDIR:-/tmp}/$LAB_PREFIX-$LAB_ID-lab.XXXXXX") || return 1
  LAB_MODE=$mode
  : >"$LAB_DIR/pids"
  echo 0 >"$LAB_DIR/seq"
  if [[ ${LAB_NO_TRAP:-0} != 1 ]]; then
    # Keeps an EXIT trap the caller set: it runs after lab_down.
    local prev cmd=""
    prev=$(trap -p EXIT)
    if [[ -n $prev ]]; then
      eval "set -- $prev"  # trap -- 'COMMAND' EXIT
      cmd="; $3"
    fi
    # shellcheck disable=SC2064  # the caller's trap is read now, on purpose
    trap "lab_down$cmd" EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
  fi
}

_lab_offloads_off() {
  # Offloads would hand tbf and linkemu 64 KB super-packets.
  ip netns exec "$1" ethtool -K "$2" gro off gso off tso off >/dev/null 2>&1 ||
    ip netns exec "$1" ethtool -K "$2" gro off gso off >/dev/null
}

_lab_ns_basics() {
  local ns=$1
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  # Replies may come back on any link: no reverse-path filter.
  ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
    net.ipv6.conf.default.disable_ipv6=1 2>/dev/null || true
}

_lab_tbf_args() {
  local mbit=$1 queue_ms=${LAB_QUEUE_MS:-50} burst_ms=${LAB_BURST_MS:-2}
  awk -v r="$mbit" -v q="$queue_ms" -v b="$burst_ms" 'BEGIN {
    burst = int(r * 1e6 / 8 * b / 1000); if (burst < 3028) burst = 3028
    printf "rate %smbit burst %d latency %sms\n", r, burst, q }'
}

# Shapes link N: upload on ifb uN (fed from rN's ingress), download on rN.
# A rate of 0 leaves that direction unshaped.
_lab_shape() {
  local n=$1 up=$2 down=$3 r=$LAB_NS_R
  tc -n "$r" qdisc del dev "r$n" ingress 2>/dev/null
  if ! _lab_is_zero "$up"; then
    tc -n "$r" qdisc replace dev "u$n" root tbf $(_lab_tbf_args "$up") || return 1
    tc -n "$r" qdisc add dev "r$n" handle ffff: ingress || return 1
    tc -n "$r" filter add dev "r$n" parent ffff: protocol all prio 1 u32 match u32 0 0 \
      action mirred egress redirect dev "u$n" || return 1
  fi
  if ! _lab_is_zero "$down"; then
    tc -n "$r" qdisc replace dev "r$n" root tbf $(_lab_tbf_args "$down") || return 1
  else
    tc -n "$r" qdisc del dev "r$n" root 2>/dev/null
  fi
  return 0
}

# "40" or "40/10" (upload/download, Mbit/s) -> "40 40" or "40 10".
_lab_rate_pair() {
  local up=${1%%/*} down=${1#*/}
  [[ $1 == */* ]] || down=$up
  _lab_is_number "$up" && _lab_is_number "$down" || { _lab_err "bad rate \"$1\""; return 1; }
  echo "$up $down"
}

_lab_build_multi() (
  set -eu
  local c=$LAB_NS_C r=$LAB_NS_R s=$LAB_NS_S n
  for ns in "$c" "$r" "$s"; do _lab_ns_basics "$ns"; done
  ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1

  ip link add s0 netns "$s" type veth peer name rs netns "$r"
  ip -n "$s" addr add "$LAB_SERVER_IP/24" dev s0
  ip -n "$r" addr add "$LAB_ROUTER_SERVER_IP/24" dev rs
  for n in $(seq 1 "$LAB_LINKS"); do
    ip link add "l$n" netns "$c" type veth peer name "r$n" netns "$r"
    ip -n "$r" link add "u$n" type ifb
    ip -n "$c" addr add "10.71.$n.2/24" dev "l$n"
    ip -n "$r" addr add "10.71.$n.1/24" dev "r$n"
  done
  ip -n "$s" link set s0 up
  for dev in rs $(for n in $(seq 1 "$LAB_LINKS"); do echo "r$n u$n"; done); do
    ip -n "$r" link set "$dev" up
  done
  for n in $(seq 1 "$LAB_LINKS"); do ip -n "$c" link set "l$n" up; done
  if [[ $_lab_offloads == off ]]; then
    _lab_offloads_off "$s" s0
    _lab_offloads_off "$r" rs
    for n in $(seq 1 "$LAB_LINKS"); do
      _lab_offloads_off "$c" "l$n"
      _lab_offloads_off "$r" "r$n"
      _lab_offloads_off "$r" "u$n"
    done
  fi

  ip -n "$s" route add default via "$LAB_ROUTER_SERVER_IP" dev s0
  for n in $(seq 1 "$LAB_LINKS"); do
    ip -n "$c" route add default via "10.71.$n.1" dev "l$n" metric $((n * 100))
    ip -n "$c" route add "10.71.$n.0/24" dev "l$n" table $((100 + n))
    ip -n "$c" route add default via "10.71.$n.1" dev "l$n" table $((100 + n))
    ip -n "$c" rule add from "10.71.$n.2" table $((100 + n)) pref $((1000 + n))
  done
)

_lab_start_linkemu() {
  local emu n i
  emu=$(_lab_find_linkemu) || return 1
  local -a specs=() rt=()
  [[ ${LAB_EMU_RT:-50} != 0 ]] && rt=(--realtime "${LAB_EMU_RT:-50}")
  for ((n = 1; n <= LAB_LINKS; n++)); do
    specs+=("$n:${LAB_DELAYS[n]}:${LAB_LOSSES[n]}" "$((10 + n)):${LAB_DELAYS[n]}:${LAB_LOSSES[n]}")
  done
  _lab_bg "$LAB_NS_R" "$emu" --ctl "$LAB_DIR/emu.ctl" --state "$LAB_DIR/emu.state" \
    --seed "${LAB_SEED:-1}" "${rt[@]}" "${specs[@]}" >"$LAB_DIR/linkemu.log" 2>&1 || return 1
  LAB_EMU_PID=$LAB_BG_PID
  for ((i = 0; i < 500; i++)); do
    [[ -s $LAB_DIR/emu.state ]] && break
    _lab_alive "$LAB_EMU_PID" || break
    sleep 0.01
  done
  if ! [[ -s $LAB_DIR/emu.state ]]; then
    _lab_err "linkemu did not start:"
    cat "$LAB_DIR/linkemu.log" >&2
    return 1
  fi
  for ((n = 1; n <= LAB_LINKS; n++)); do
    ip netns exec "$LAB_NS_R" iptables-nft -A FORWARD -i "r$n" -o rs \
      -j NFQUEUE --queue-num "$n" --queue-bypass || return 1
    ip netns exec "$LAB_NS_R" iptables-nft -A FORWARD -i rs -o "r$n" \
      -j NFQUEUE --queue-num $((10 + n)) --queue-bypass || return 1
  done
}

# lab_up [RATES] [DELAYS] [LOSSES]: the multi-link lab. Each argument holds
# one value per link (space- or comma-separated) or one value for all.
# RATES in Mbit/s, "UP/DOWN" for asymmetric, 0 for unshaped (default
# "40 20 10"; their count sets the number of links, 1 to 9); DELAYS one-way
# in ms (default 10); LOSSES as fractions 0..1 per direction (default 0).
lab_up() {
  local rates=${1:-40 20 10} delays=${2:-10} losses=${3:-0} n
  local -a r d l
  r=($(_lab_list "$rates" "$(wc -w <<<"${rates//,/ }")")) || return 1
  LAB_LINKS=${#r[@]}
  ((LAB_LINKS >= 1 && LAB_LINKS <= LAB_MAX_LINKS)) || { _lab_err "1 to $LAB_MAX_LINKS links"; return 1; }
  d=($(_lab_list "$delays" "$LAB_LINKS")) || return 1
  l=($(_lab_list "$losses" "$LAB_LINKS")) || return 1
  LAB_UP_RATES=() LAB_DOWN_RATES=() LAB_DELAYS=() LAB_LOSSES=()
  for ((n = 1; n <= LAB_LINKS; n++)); do
    local pair
    pair=($(_lab_rate_pair "${r[n - 1]}")) || return 1
    _lab_is_number "${d[n - 1]}" || { _lab_err "bad delay \"${d[n - 1]}\""; return 1; }
    _lab_is_number "${l[n - 1]}" || { _lab_err "bad loss \"${l[n - 1]}\""; return 1; }
    LAB_UP_RATES[n]=${pair[0]} LAB_DOWN_RATES[n]=${pair[1]}
    LAB_DELAYS[n]=${d[n - 1]} LAB_LOSSES[n]=${l[n - 1]}
  done
  _lab_need iptables-nft || return 1
  _lab_offloads=${LAB_OFFLOADS:-off}
  [[ $_lab_offloads == on ]] || _lab_need ethtool || return 1
  _lab_find_linkemu >/dev/null || return 1
  _lab_begin multi || return 1
  if ! _lab_build_multi; then
    _lab_err "building the topology failed"
    lab_down
    return 1
  fi
  for ((n = 1; n <= LAB_LINKS; n++)); do
    if ! _lab_shape "$n" "${LAB_UP_RATES[n]}" "${LAB_DOWN_RATES[n]}"; then
      _lab_err "shaping link $n failed"
      lab_down
      return 1
    fi
  done
  if ! _lab_start_linkemu; then
    lab_down
    return 1
  fi
  return 0
}

# lab_up_single: client and server joined by one unshaped veth, no router:
# client l1 10.71.1.2 <-> server s0 10.79.0.1 (point to point).
lab_up_single() {
  _lab_offloads=${LAB_OFFLOADS:-on}
  [[ $_lab_offloads == on ]] || _lab_need ethtool || return 1
  _lab_begin single || return 1
  LAB_NS_R="" LAB_LINKS=1
  if ! (
    set -eu
    _lab_ns_basics "$LAB_NS_C"
    _lab_ns_basics "$LAB_NS_S"
    ip link add l1 netns "$LAB_NS_C" type veth peer name s0 netns "$LAB_NS_S"
    ip -n "$LAB_NS_C" addr add 10.71.1.2 peer "$LAB_SERVER_IP" dev l1
    ip -n "$LAB_NS_S" addr add "$LAB_SERVER_IP" peer 10.71.1.2 dev s0
    ip -n "$LAB_NS_C" link set l1 up
    ip -n "$LAB_NS_S" link set s0 up
    if [[ $_lab_offloads == off ]]; then
      _lab_offloads_off "$LAB_NS_C" l1
      _lab_offloads_off "$LAB_NS_S" s0
    fi
    # The server is the client's gateway, so the link counts as a network with a way out.
    ip -n "$LAB_NS_C" route add default via "$LAB_SERVER_IP" dev l1 metric 100
    ip -n "$LAB_NS_S" route add default dev s0
  ); then
    _lab_err "building the single-link lab failed"
    lab_down
    return 1
  fi
}

_lab_check_link() {
  [[ ${LAB_MODE:-} == multi ]] || { _lab_err "needs the multi-link lab (lab_up)"; return 1; }
  [[ $1 =~ ^[0-9]+$ ]] && (($1 >= 1 && $1 <= LAB_LINKS)) || { _lab_err "no link \"$1\""; return 1; }
}

# Sends one control line to linkemu and waits until it took effect. Lines
# from concurrent subshells are serialised by a lock on the lab directory.
_lab_emu_cmd() {
  local line=$*
  (
    flock -w "$LAB_CMD_TIMEOUT_S" 9 || { _lab_err "control lock busy"; exit 1; }
    seq=$(($(cat "$LAB_DIR/seq") + 1))
    echo "$seq" >"$LAB_DIR/seq"
    _lab_alive "$LAB_EMU_PID" || { _lab_err "linkemu is not running"; exit 1; }
    timeout "$LAB_CMD_TIMEOUT_S" bash -c 'printf "%s\n" "$1" >"$2"' _ "$line seq=$seq" "$LAB_DIR/emu.ctl" ||
      { _lab_err "linkemu control FIFO not answering"; exit 1; }
    for ((i = 0; i < LAB_CMD_TIMEOUT_S * 200; i++)); do
      read -r word got outcome <"$LAB_DIR/emu.state" 2>/dev/null
      if [[ $word == seq && $got == "$seq" ]]; then
        [[ $outcome == ok ]] && exit 0
        _lab_err "linkemu: $(head -n 1 "$LAB_DIR/emu.state" | cut -d' ' -f4-)"
        exit 1
      fi
      sleep 0.005
    done
    _lab_err "linkemu did not answer \"$line\""
    exit 1
  ) 9>"$LAB_DIR/ctl.lock"
}

# lab_set_link N up|down: cuts link N (both directions: packets in flight
# still arrive, new ones are dropped) or restores it.
lab_set_link() {
  _lab_check_link "$1" || return 1
  case $2 in
    up) _lab_emu_cmd "set $1,$((10 + $1)) down=0" ;;
    down) _lab_emu_cmd "set $1,$((10 + $1)) down=1" ;;
    *) _lab_err "lab_set_link N up|down"; return 1 ;;
  esac
}

# lab_set_delay N MS: one-way delay of link N, both directions.
lab_set_delay() {
  _lab_check_link "$1" || return 1
  _lab_is_number "$2" || { _lab_err "bad delay \"$2\""; return 1; }
  _lab_emu_cmd "set $1,$((10 + $1)) delay=$2" && LAB_DELAYS[$1]=$2
}

# lab_set_loss N FRACTION: random loss of link N in each direction.
lab_set_loss() {
  _lab_check_link "$1" || return 1
  _lab_is_number "$2" || { _lab_err "bad loss \"$2\""; return 1; }
  _lab_emu_cmd "set $1,$((10 + $1)) loss=$2" && LAB_LOSSES[$1]=$2
}

# lab_set_rate N MBIT[/DOWN_MBIT]: tbf rate of link N; 0 unshapes.
lab_set_rate() {
  _lab_check_link "$1" || return 1
  local pair
  pair=($(_lab_rate_pair "$2")) || return 1
  _lab_shape "$1" "${pair[0]}" "${pair[1]}" || { _lab_err "shaping link $1 failed"; return 1; }
  LAB_UP_RATES[$1]=${pair[0]} LAB_DOWN_RATES[$1]=${pair[1]}
}

# lab_emu_stats: linkemu's per-queue state and counters, one line per queue
# ("queue Q delay_ms D loss F down 0|1 held N passed N bytes N lost N cut N
# maxheld N late_avg_us U late_max_us U late_over_1ms N"; late_*: how far
# releases trailed their due time).
lab_emu_stats() {
  [[ ${LAB_MODE:-} == multi ]] || { _lab_err "needs the multi-link lab"; return 1; }
  _lab_emu_cmd "stats" && grep '^queue ' "$LAB_DIR/emu.state"
}

# lab_mptcp_endpoints: kernel MPTCP on every link (client endpoints with the
# subflow flag, limits on both ends), for the MPTCP baseline.
lab_mptcp_endpoints() {
  [[ ${LAB_MODE:-} == multi ]] || { _lab_err "needs the multi-link lab"; return 1; }
  local n
  ip netns exec "$LAB_NS_C" sysctl -qw net.mptcp.enabled=1 || return 1
  ip netns exec "$LAB_NS_S" sysctl -qw net.mptcp.enabled=1 || return 1
  ip -n "$LAB_NS_C" mptcp limits set subflow "$LAB_LINKS" add_addr_accepted "$LAB_LINKS" || return 1
  ip -n "$LAB_NS_S" mptcp limits set subflow "$LAB_LINKS" add_addr_accepted "$LAB_LINKS" || return 1
  for ((n = 1; n <= LAB_LINKS; n++)); do
    ip -n "$LAB_NS_C" mptcp endpoint add "10.71.$n.2" dev "l$n" id "$n" subflow || return 1
  done
}

# lab_info: the lab's names and links.
lab_info() {
  echo "lab $LAB_MODE: client $LAB_NS_C, router ${LAB_NS_R:--}, server $LAB_NS_S ($LAB_SERVER_IP), dir $LAB_DIR"
  [[ $LAB_MODE == multi ]] || return 0
  local n
  for ((n = 1; n <= LAB_LINKS; n++)); do
    echo "link $n: l$n 10.71.$n.2 up ${LAB_UP_RATES[n]} down ${LAB_DOWN_RATES[n]} Mbit/s," \
      "delay ${LAB_DELAYS[n]} ms, loss ${LAB_LOSSES[n]}"
  done
}

# lab_down: stops what the lab started, deletes its namespaces and its
# directory. Idempotent; lab_up installs it as the EXIT trap.
lab_down() {
  local pid start ns
  [[ -n ${LAB_NS_C:-} ]] || _lab_names
  if [[ -n ${LAB_DIR:-} && -f $LAB_DIR/pids ]]; then
    # linkemu last: processes in the lab may still be sending.
    while read -r pid start; do
      [[ $pid == "${LAB_EMU_PID:-}" ]] && continue
      [[ $(_lab_start_time "$pid") == "$start" ]] && _lab_stop_pid "$pid"
    done <"$LAB_DIR/pids"
  fi
  # Anything else still inside the lab's namespaces was started by this run.
  for ns in "$LAB_NS_C" "$LAB_NS_S"; do
    ip netns pids "$ns" 2>/dev/null | while read -r pid; do
      _lab_err "stopping $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)) left in $ns"
      _lab_stop_pid "$pid"
    done
  done
  if [[ -n ${LAB_EMU_PID:-} ]]; then
    _lab_stop_pid "$LAB_EMU_PID"
    [[ ${LAB_QUIET:-0} != 1 && -f $LAB_DIR/linkemu.log ]] &&
      grep -E '^linkemu: (queue|socket) ' "$LAB_DIR/linkemu.log" | sed 's/^/lab: /' >&2
  fi
  if [[ -n ${LAB_NS_R:-} ]]; then
    ip netns pids "$LAB_NS_R" 2>/dev/null | while read -r pid; do _lab_stop_pid "$pid"; done
  fi
  for ns in "$LAB_NS_C" "$LAB_NS_R" "$LAB_NS_S"; do
    [[ -n $ns ]] && ip netns del "$ns" 2>/dev/null
  done
  [[ -n ${LAB_DIR:-} && -d $LAB_DIR && ${LAB_KEEP_DIR:-0} != 1 ]] && rm -rf -- "$LAB_DIR"
  LAB_DIR="" LAB_EMU_PID="" LAB_MODE=""
  return 0
}
