#!/usr/bin/env bash
# The main job: builds the release preset and runs an end-to-end session of the
# tools that exist so far, in a private host folder.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
work=$(mktemp -d /tmp/xrfs-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT
export XRFS_HOST_DIR="$work/host" XRFSROOT="$work/root"
mkdir -p "$XRFSROOT"/{bin,config,debug,data}
bin=build/release
if [ -x "$bin/winsim/winsim-reg" ]; then
  "$bin/winsim/winsim-reg" set 'HKLM\Software\Bexa\Xerith File System\1' XrfsRoot REG_SZ "$XRFSROOT"
  "$bin/winsim/winsim-reg" dump 'HKLM\Software'
fi
echo "demo finished"
