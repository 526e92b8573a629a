#!/usr/bin/env bash
# Host and viewer behind two NAT routers (network namespaces, veth, nftables masquerade) with the
# rendezvous service on the "public" side between them.
#   plain masquerade (ports kept): the session goes direct through the public endpoints;
#   masquerade random on both:     punching fails and the session establishes over the relay.
# Usage: nat_traversal.sh PELIX_REMOTE PELIX_RENDEZVOUS. Exits 77 (skipped) where the machine does
# not allow network namespaces.
set -u
remote=$1
service=$2
source "$(dirname "$0")/test_environment.sh"
tag="px$$"
work=$(mktemp -d)

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null && command -v nft >/dev/null || skip "needs iproute2 and nftables"
ip netns add "${tag}probe" 2>/dev/null || skip "this machine does not allow network namespaces"
ip netns del "${tag}probe"

pids=()
stop_all() {
    # Everything still running inside the namespaces, not only the shells that started it.
    for ns in pub nat1 nat2 h1 h2; do
        ip netns pids "${tag}$ns" 2>/dev/null | xargs -r kill 2>/dev/null
    done
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    pids=()
}
cleanup() {
    stop_all
    for ns in pub nat1 nat2 h1 h2; do ip netns del "${tag}$ns" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

ns() { ip netns exec "${tag}$1" "${@:2}"; }

setup() {
    local mode=$1
    for ns in pub nat1 nat2 h1 h2; do
        ip netns del "${tag}$ns" 2>/dev/null
        ip netns add "${tag}$ns"
        ns "$ns" ip link set lo up
    done
    # The public side: a bridge joining the service and the two routers' outside ports.
    ns pub ip link add br0 type bridge
    ns pub ip addr add 10.99.0.1/24 dev br0
    ns pub ip link set br0 up
    local i=1
    for r in nat1 nat2; do
        i=$((i + 1))
        ip link add "${tag}w$i" type veth peer name "${tag}p$i"
        ip link set "${tag}w$i" netns "${tag}$r"
        ip link set "${tag}p$i" netns "${tag}pub"
        ns pub ip link set "${tag}p$i" master br0 up
        ns "$r" ip link set "${tag}w$i" name wan
        ns "$r" ip addr add "10.99.0.$i/24" dev wan
        ns "$r" ip link set wan up
        ns "$r" sysctl -qw net.ipv4.ip_forward=1
    done
    # The private sides.
    for n in 1 2; do
        ip link add "${tag}l$n" type veth peer name "${tag}h$n"
        ip link set "${tag}l$n" netns "${tag}nat$n"
        ip link set "${tag}h$n" netns "${tag}h$n"
        ns "nat$n" ip link set "${tag}l$n" name lan
        ns "nat$n" ip addr add "192.168.$n.1/24" dev lan
        ns "nat$n" ip link set lan up
        ns "h$n" ip link set "${tag}h$n" name eth0
        ns "h$n" ip addr add "192.168.$n.2/24" dev eth0
        ns "h$n" ip link set eth0 up
        ns "h$n" ip route add default via "192.168.$n.1"
        # Unsolicited packets for the router itself are dropped before the connection tracker
        # records them, as a home router's firewall does; a recorded one would make the router
        # choose another outside port for the host's own punches.
        ns "nat$n" nft -f - <<NFT
table ip filter {
    chain input {
        type filter hook input priority filter; policy accept;
        iifname "wan" meta l4proto udp drop
    }
}
table ip nat {
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "wan" masquerade $mode
    }
}
NFT
    done
}

run_case() {
    local mode=$1 expect=$2
    setup "$mode" || { echo "FAIL: could not build the namespaces"; return 1; }
    rm -rf "$work"/*
    mkdir -p "$work/svc" "$work/host" "$work/viewer"
    local port=44165
    ns pub "$service" --bind 10.99.0.1 --port $port --no-connect-limit >"$work/svc/out" 2>"$work/svc/err" &
    pids+=($!)
    for _ in $(seq 100); do grep -q '^LISTENING' "$work/svc/out" && break; sleep 0.1; done
    grep -q '^LISTENING' "$work/svc/out" || { echo "FAIL: service did not start"; cat "$work/svc/err"; return 1; }

    local env=(env PLXR_CREDENTIAL_STORE=file PLXR_NO_CAPTURE=1 PLXR_SERVER=10.99.0.1:$port
               PLXR_WS=ws://10.99.0.1:$port/pelix-remote/ws)
    ns h1 "${env[@]}" HOME="$work/host" "$remote" --cli --print-credentials >"$work/host/out" 2>"$work/host/err" &
    pids+=($!)
    for _ in $(seq 300); do grep -q '^SERVER online' "$work/host/out" && break; sleep 0.1; done
    local creds id pw
    creds=$(grep -m1 '^ID=' "$work/host/out")
    id=${creds#ID=}; id=${id%% *}; pw=${creds##*PASSWORD=}
    [ -n "$id" ] && grep -q '^SERVER online' "$work/host/out" || { echo "FAIL: host did not register"; cat "$work/host/err"; return 1; }

    ns h2 "${env[@]}" HOME="$work/viewer" "$remote" --headless --connect "$id" --password "$pw" --seconds 20 \
        >"$work/viewer/out" 2>"$work/viewer/err" &
    local viewer=$!
    pids+=($viewer)
    for _ in $(seq 300); do grep -qE '^(CONNECTED|FAILED)' "$work/viewer/out" && break; sleep 0.1; done
    local line
    line=$(grep -m1 -E '^(CONNECTED|FAILED)' "$work/viewer/out")
    stop_all
    if [[ "$line" =~ $expect ]]; then
        echo "ok: masquerade ${mode:-plain}: $line"
        return 0
    fi
    echo "FAIL: masquerade ${mode:-plain}: got '${line}', expected /$expect/"
    echo "--- viewer"; cat "$work/viewer/out" "$work/viewer/err"
    echo "--- host"; cat "$work/host/out" "$work/host/err"
    return 1
}

status=0
run_case "" "^CONNECTED [0-9]{9} trực tiếp 10\.99\.0\.2:[0-9]+$" || status=1
run_case "random" "^CONNECTED [0-9]{9} qua máy chủ$" || status=1
exit $status
