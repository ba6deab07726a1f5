#!/usr/bin/env bash
# The main job: builds the release preset and runs an end-to-end session of the
# parts that exist, in a private host folder and installation root:
#  - the registry store, through the winsim-reg tool;
#  - the common library's full start, loading the product syslog library;
#  - the stand-in cluster peer (port mapper and name server with shared-secret
#    authentication) answering framed requests from the protocol client.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
bin=build/release

work=$(mktemp -d /tmp/xrfs-demo-XXXXXX)
peer_pid=""
cleanup() {
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XRFS_HOST_DIR="$work/host" XRFSROOT="$work/root" XRFS_SYSLOG_FILE="$work/syslog.txt"
mkdir -p "$XRFSROOT"/{bin,config,debug,data} "$work/peer/config"
install -m 0755 "$bin/standins/syslog/syslog.so" "$XRFSROOT/bin/syslog.so"

echo "== registry store"
"$bin/winsim/winsim-reg" set 'HKLM\Software\Bexa\Xerith File System\1' XrfsRoot REG_SZ "$XRFSROOT"
"$bin/winsim/winsim-reg" set 'HKLM\Software\Bexa\Xerith File System\1' SysLogLevel REG_DWORD 6
"$bin/winsim/winsim-reg" dump 'HKLM\Software'

echo "== full start of the common library"
"$bin/tests/startup_probe" full demo --log="demo: library started"
echo "-- lines the product syslog library received:"
cat "$XRFS_SYSLOG_FILE"

echo "== stand-in cluster peer with shared-secret authentication"
echo "demo-shared-secret" > "$work/peer/config/.auth_secret"
printf 'auth required\n' > "$work/peer/scenario.txt"
"$bin/standins/cluster/xrfs-standin" --root "$work/peer" --scenario "$work/peer/scenario.txt" \
  --pmap-port 0 > "$work/peer.out" 2>&1 &
peer_pid=$!
for _ in $(seq 50); do grep -q -i 'port' "$work/peer.out" 2>/dev/null && break; sleep 0.1; done
cat "$work/peer.out"

echo "== framed request round trips through the protocol client (benchmark)"
"$bin/bench/bench_fsm_request" --reps 1 | grep -v "^@row"
echo "demo finished"
