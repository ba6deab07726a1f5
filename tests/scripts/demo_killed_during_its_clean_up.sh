#!/usr/bin/env bash
# scripts/demo.sh ended by TERM (to the script) in a long step, then killed
# outright (SIGKILL) while its clean-up removes the temporary session folder:
# the removal goes in the file system's order, which can take the folder's
# "locked" mark before the installation root, the disks and the pictures
# (ext4 lists it before them). The next run must still remove what is left,
# for the killed run is gone. The moment is made certain by a stand-in for
# rm first on PATH: asked to remove a session folder (under whichever name
# the clean-up gives it), it removes the mark first (as the file system's
# order may), then the script is killed; asked to remove that entry of a
# session by itself, it removes it, then the script is killed. The
# long step is a stand-in for cmake that says it started and then waits; the
# next run is stopped at its own session folder (a stand-in mktemp refuses
# it), after it has cleared what dead runs left.
#
#   bash tests/scripts/demo_killed_during_its_clean_up.sh
# Exit 0 when every case held, 1 otherwise.
set -uo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
root=$(cd -- "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin"
real_rm=$(command -v rm) real_mktemp=$(command -v mktemp)
cat > "$work/bin/rm" <<SHIM
#!/usr/bin/env bash
for a in "\$@"; do
  case "\$a" in
    *"xrfs demo."*/"\${XRFS_SHIM_KILL_AT-}")
      "$real_rm" -rf "\$a"
      kill -KILL "\$(ps -o pgid= -p \$\$ | tr -d ' ')"
      exec sleep 100000 ;;
    *"xrfs demo."*)
      if [ -n "\${XRFS_SHIM_KILL_AT-}" ] && [ -e "\$a/locked" ]; then
        "$real_rm" -f "\$a/\$XRFS_SHIM_KILL_AT"
        kill -KILL "\$(ps -o pgid= -p \$\$ | tr -d ' ')"
        exec sleep 100000
      fi ;;
  esac
done
exec "$real_rm" "\$@"
SHIM
cat > "$work/bin/mktemp" <<SHIM
#!/usr/bin/env bash
case "\$*" in *"xrfs demo."*) [ -n "\${XRFS_SHIM_REFUSE-}" ] && { echo "mktemp: refused here" >&2; exit 1; } ;; esac
exec "$real_mktemp" "\$@"
SHIM
printf '#!/bin/sh\n: > "$XRFS_STEP_READY"\nexec sleep 100000\n' > "$work/bin/cmake"
chmod +x "$work/bin/rm" "$work/bin/mktemp" "$work/bin/cmake"

# entry of the session the removal had taken when the kill came
cases=(
  "session.log"
  "locked"
)
failed=0
for at in "${cases[@]}"; do
  tmp=$work/tmp-$at
  mkdir -p "$tmp"
  ready=$work/ready-$at
  XRFS_SHIM_KILL_AT=$at XRFS_STEP_READY=$ready PATH=$work/bin:$PATH TMPDIR=$tmp \
    setsid env --default-signal=INT bash "$root/scripts/demo.sh" > "$work/out" 2>&1 < /dev/null &
  pid=$!
  # Until the long step runs (generous: a busy machine).
  for _ in $(seq 60000); do [ -e "$ready" ] && break; sleep 0.01; done
  kill -TERM "$pid"
  rc=0; wait "$pid" 2>/dev/null || rc=$?
  # The next run.
  XRFS_SHIM_REFUSE=1 PATH=$work/bin:$PATH TMPDIR=$tmp bash "$root/scripts/demo.sh" > "$work/out2" 2>&1 < /dev/null
  left=$(ls -A "$tmp")
  what="SIGKILL while the clean-up removes the session ($at gone), then the next run"
  if [ "$rc" -ne 137 ] || [ -n "$left" ]; then
    echo "FAIL  $what: want exit 137 and an empty TMPDIR after the next run; got exit $rc; left in TMPDIR: ${left:-nothing} ($(ls -A "$tmp"/* 2>/dev/null | tr '\n' ' '))"
    failed=1
  else
    echo "ok    $what: nothing left"
  fi
done
exit $failed
