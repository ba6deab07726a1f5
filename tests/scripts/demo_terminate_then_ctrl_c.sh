#!/usr/bin/env bash
# scripts/demo.sh in a long step gets TERM (to the script), and Ctrl-C (INT
# to its process group) comes while the script is still passing the TERM on
# to its run: the running step ends, the script's clean-up runs (the
# temporary session folder is removed: nothing is left in TMPDIR) and the
# exit code is 143. The moment is made certain by a stand-in for cat first
# on PATH, which sends the INT when it is asked for a process's children (as
# the script is when it passes a signal on); the long step is a stand-in for
# cmake that says it started and then waits.
#
#   bash tests/scripts/demo_terminate_then_ctrl_c.sh
# Exit 0 when every case held, 1 otherwise.
set -uo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
root=$(cd -- "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin"
real_cat=$(command -v cat)
cat > "$work/bin/cat" <<SHIM
#!/usr/bin/env bash
case "\$*" in
  /proc/*/children)
    if [ -n "\${XRFS_SHIM_INT-}" ] && [ ! -e "\$XRFS_SHIM_INT" ]; then
      : > "\$XRFS_SHIM_INT"
      kill -INT -- -"\$(ps -o pgid= -p \$\$ | tr -d ' ')"
    fi ;;
esac
exec "$real_cat" "\$@"
SHIM
printf '#!/bin/sh\n: > "$XRFS_STEP_READY"\nexec sleep 100000\n' > "$work/bin/cmake"
chmod +x "$work/bin/cat" "$work/bin/cmake"

# INT while TERM is passed on   expected exit code
cases=(
  "no  143"
  "yes 143"
)
failed=0
for c in "${cases[@]}"; do
  read -r with_int want <<< "$c"
  tmp=$work/tmp-$with_int
  mkdir -p "$tmp"
  ready=$work/ready-$with_int
  shim_int=""
  [ "$with_int" = yes ] && shim_int=$work/int-$with_int
  XRFS_SHIM_INT=$shim_int XRFS_STEP_READY=$ready PATH=$work/bin:$PATH TMPDIR=$tmp \
    setsid env --default-signal=INT bash "$root/scripts/demo.sh" > "$work/out" 2>&1 < /dev/null &
  pid=$!
  # Until the long step runs (generous: a busy machine).
  for _ in $(seq 60000); do [ -e "$ready" ] && break; sleep 0.01; done
  kill -TERM "$pid"
  rc=0; wait "$pid" || rc=$?
  left=$(ls -A "$tmp")
  what="TERM in a step$([ "$with_int" = yes ] && echo ", then Ctrl-C while it is passed on")"
  if [ "$rc" -ne "$want" ] || [ -n "$left" ]; then
    echo "FAIL  $what: want exit $want and an empty TMPDIR; got exit $rc; $(tr '\n' ' ' < "$work/out"); left in TMPDIR: ${left:-nothing}"
    failed=1
  else
    echo "ok    $what: exit $want"
  fi
done
exit $failed
