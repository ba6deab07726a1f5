#!/usr/bin/env bash
# scripts/demo.sh gets TERM or HUP (to the script), or INT (to its process
# group, as from the terminal), while the process the user started is making
# its interruption mark, before the run itself starts: the run must end
# with 143, 129 or 130, build nothing, start no step, and leave nothing in
# TMPDIR. The moment is made certain by a stand-in for mktemp first on PATH:
# asked for the mark (a file), it makes it, prints its name and sends the
# signal at once to the script (the leader of its process group: the
# stand-in's parent may be a subshell of the $(...) that runs it), while the
# script still reads its answer. A stand-in for
# cmake fails at once, so a run that goes on builds nothing.
#
#   bash tests/scripts/demo_signal_while_the_run_is_set_up.sh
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
out=\$("$real" "\$@") || exit
echo "\$out"
case " \$* " in
  *" -d "*) ;;
  *) if [ "\$XRFS_SHIM_SIG" = INT ]; then kill -INT 0; else kill -"\$XRFS_SHIM_SIG" "\$(ps -o pgid= -p \$\$ | tr -d ' ')"; fi ;;
esac
SHIM
printf '#!/bin/sh\necho "a step started: cmake $*" >&2\nexit 1\n' > "$work/bin/cmake"
chmod +x "$work/bin/mktemp" "$work/bin/cmake"

# signal  expected exit code
cases=(
  "TERM 143"
  "HUP  129"
  "INT  130"
)
failed=0
for c in "${cases[@]}"; do
  read -r sig want <<< "$c"
  tmp=$work/tmp-$sig
  mkdir -p "$tmp"
  rc=0
  XRFS_SHIM_SIG=$sig PATH=$work/bin:$PATH TMPDIR=$tmp setsid env --default-signal=INT \
    bash "$root/scripts/demo.sh" > "$work/out" 2>&1 < /dev/null || rc=$?
  left=$(ls -A "$tmp")
  what="SIG$sig while the script makes its interruption mark"
  if [ "$rc" -ne "$want" ] || grep -q "== build\|step started" "$work/out" || [ -n "$left" ]; then
    echo "FAIL  $what: want exit $want, no build and an empty TMPDIR; got exit $rc; $(tr '\n' ' ' < "$work/out"); left in TMPDIR: ${left:-nothing}"
    failed=1
  else
    echo "ok    $what: exit $want"
  fi
done
exit $failed
