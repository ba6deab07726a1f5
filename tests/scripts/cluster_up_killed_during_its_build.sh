#!/usr/bin/env bash
# "scripts/cluster.sh up" ended while it builds, killed outright (SIGKILL
# to the script, as an impatient user or a closed session's manager does)
# or asked to end (TERM, HUP): nothing it started may run on. The build is a stand-in cmake first on PATH (its
# configure does nothing, its build waits until it is ended), so the kill
# surely comes while the build runs; the script is started as a user starts
# it (a session and process group of its own). Case by case, the build
# must be gone once the script is. Needs root (the script does).
#
#   sudo bash tests/scripts/cluster_up_killed_during_its_build.sh
# Exit 0 when every case held, 1 otherwise.
set -uo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
root=$(cd -- "$here/../.." && pwd)
work=$(mktemp -d)
stubs=()
finish() {
  local p
  for p in "${stubs[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap finish EXIT
[ "$(id -u)" -eq 0 ] || { echo "skip: cluster.sh up needs root"; exit 0; }

mkdir -p "$work/bin"
cat > "$work/bin/cmake" <<STUB
#!/usr/bin/env bash
case "\$1" in
  # Its pid as this machine's /proc names it (the build may be PID 1 of a
  # namespace of its own, where \$\$ says 1).
  --build) read -r pid _ < /proc/self/stat; echo "\$pid" > "$work/build.pid"; exec tail -f /dev/null ;;
esac
exit 0
STUB
chmod +x "$work/bin/cmake"

# the signal sent to the script
cases=(
  KILL
  TERM
  HUP
)
failed=0
for sig in "${cases[@]}"; do
  rm -f "$work/build.pid"
  XRFS_CLUSTER_NAME=xrkb$$ XRFS_CLUSTER_DIR="$work/cluster" PATH="$work/bin:$PATH" \
    setsid bash "$root/scripts/cluster.sh" up > "$work/out" 2>&1 < /dev/null &
  pid=$!
  for _ in $(seq 6000); do [ -s "$work/build.pid" ] && break; sleep 0.01; done
  build=$(cat "$work/build.pid" 2>/dev/null)
  [ "${build:-0}" -gt 1 ] && stubs+=("$build")
  kill -"$sig" "$pid"
  wait "$pid" 2>/dev/null
  # The build is ended within a few seconds (generous: a busy machine).
  for _ in $(seq 300); do kill -0 "$build" 2>/dev/null || break; sleep 0.1; done
  what="SIG$sig to cluster.sh up while it builds"
  if [ -z "$build" ]; then
    echo "FAIL  $what: the build never started: $(tr '\n' ' ' < "$work/out")"
    failed=1
  elif kill -0 "$build" 2>/dev/null; then
    echo "FAIL  $what: the build (pid $build) runs on after the script ended"
    failed=1
  else
    echo "ok    $what: the build ended with it"
  fi
done
exit $failed
