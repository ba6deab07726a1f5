#!/usr/bin/env bash
# A script run as the project's scripts run (sourcing scripts/lib/job.sh,
# then script_supervised) that gets INT (to its process group, as from the
# terminal), TERM or HUP (to the script) while the run supervisor is still
# setting the run up (trying whether it may have a PID namespace) must end
# with 130, 143 or 129, start no step and leave nothing in TMPDIR. The moment is made certain by a stand-in for
# the tool the script calls there, put first on PATH: it does the real
# tool's work, then sends the signal.
#
#   bash tests/scripts/signal_while_the_run_is_set_up.sh
# Exit 0 when every case held, 1 otherwise.
set -uo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
root=$(cd -- "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/fixture.sh" <<FIXTURE
. "$root/scripts/lib/job.sh"
script_supervised -- "\$@"
run_step echo "a step started"
echo "every step held"
FIXTURE

# The stand-in: runs the real tool, then signals (INT: the whole process
# group; else the script the user started, the group's leader).
mkdir -p "$work/bin"
for tool in unshare; do
  real=$(command -v "$tool")
  cat > "$work/bin/$tool" <<SHIM
#!/usr/bin/env bash
"$real" "\$@"; rc=\$?
if [ "\$XRFS_SHIM_TOOL" = $tool ] && [ ! -e "\$XRFS_SHIM_DONE" ]; then
  : > "\$XRFS_SHIM_DONE"
  leader=\$(ps -o pgid= -p \$\$ | tr -d ' ')
  if [ "\$XRFS_SHIM_SIG" = INT ]; then kill -INT -- -"\$leader"; else kill -"\$XRFS_SHIM_SIG" "\$leader"; fi
fi
exit \$rc
SHIM
  chmod +x "$work/bin/$tool"
done

# tool the signal comes after  signal  expected exit code
cases=(
  "unshare TERM 143"
  "unshare HUP  129"
  "unshare INT  130"
)
failed=0
for c in "${cases[@]}"; do
  read -r tool sig want <<< "$c"
  tmp=$work/tmp-$tool-$sig
  mkdir -p "$tmp"
  rc=0
  XRFS_SHIM_TOOL=$tool XRFS_SHIM_SIG=$sig XRFS_SHIM_DONE=$work/done-$tool-$sig \
    PATH=$work/bin:$PATH TMPDIR=$tmp setsid env --default-signal=INT \
    bash "$work/fixture.sh" > "$work/out" 2>&1 < /dev/null || rc=$?
  left=$(ls -A "$tmp")
  what="SIG$sig right after the script's $tool"
  if [ "$rc" -ne "$want" ] || grep -q "step started\|every step held" "$work/out" || [ -n "$left" ]; then
    echo "FAIL  $what: want exit $want, no step and an empty TMPDIR; got exit $rc; $(tr '\n' ' ' < "$work/out"); left in TMPDIR: ${left:-nothing}"
    failed=1
  else
    echo "ok    $what: exit $want"
  fi
done
exit $failed
