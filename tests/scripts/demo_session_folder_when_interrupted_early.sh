#!/usr/bin/env bash
# scripts/demo.sh interrupted (INT to its process group as from the
# terminal, TERM or HUP to the script, or SIGKILL of the script) just after
# it has made its temporary session folder, before anything is built: the
# run ends with 130, 143, 129 (137 after SIGKILL), and nothing of it is left
# in TMPDIR; after a SIGKILL, the next run removes what it left. The moment
# is made certain by a stand-in for mktemp first on PATH that makes the
# folder, then sends the signal; a stand-in for cmake stops a run that goes
# on (it says so and fails) before it builds anything.
#
#   bash tests/scripts/demo_session_folder_when_interrupted_early.sh
# Exit 0 when every case held, 1 otherwise.
set -uo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
root=$(cd -- "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin"
real=$(command -v mktemp)
cat > "$work/bin/mktemp" <<SHIM
#!/usr/bin/env bash
case "\$*" in
  *"xrfs demo."*)
    [ "\$XRFS_SHIM_SIG" = FAIL ] && { echo "mktemp: refused here" >&2; exit 1; } ;;
  *) exec "$real" "\$@" ;;
esac
"$real" "\$@"; rc=\$?
leader=\$(ps -o pgid= -p \$\$ | tr -d ' ')
if [ "\$XRFS_SHIM_SIG" = INT ]; then kill -INT -- -"\$leader"; else kill -"\$XRFS_SHIM_SIG" "\$leader"; fi
exit \$rc
SHIM
printf '#!/bin/sh\necho "a step started: cmake $*"\nexit 1\n' > "$work/bin/cmake"
chmod +x "$work/bin/mktemp" "$work/bin/cmake"

demo() {  # demo TMPDIR SIGNAL
  XRFS_SHIM_SIG=$2 PATH=$work/bin:$PATH TMPDIR=$1 setsid env --default-signal=INT \
    bash "$root/scripts/demo.sh" > "$work/out" 2>&1 < /dev/null
}

# signal  expected exit code
cases=(
  "INT  130"
  "TERM 143"
  "HUP  129"
  "KILL 137"
)
failed=0
for c in "${cases[@]}"; do
  read -r sig want <<< "$c"
  tmp=$work/tmp-$sig
  mkdir -p "$tmp"
  rc=0; demo "$tmp" "$sig" || rc=$?
  out=$(tr '\n' ' ' < "$work/out")
  what="SIG$sig just after the session folder is made"
  if [ "$sig" = KILL ]; then
    # The killed run's processes are gone with its namespace; the next run
    # (stopped at its own session folder) clears what it left.
    demo "$tmp" FAIL
    what+=", then the next run"
  fi
  left=$(ls -A "$tmp")
  if [ "$rc" -ne "$want" ] || grep -q "step started" "$work/out" || [ -n "$left" ]; then
    echo "FAIL  $what: want exit $want, no step and an empty TMPDIR; got exit $rc; $out; left in TMPDIR: ${left:-nothing}"
    failed=1
  else
    echo "ok    $what: exit $want"
  fi
done
exit $failed
