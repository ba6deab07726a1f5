#!/usr/bin/env bash
# Runs the README's by-hand recipe (its section "Running the programs by
# hand against the stand-in peer") as it is written, on a session the demo
# kept: the section's commands in one shell, in the order given, with S set
# to SESSION in place of the README's folder. The window programs run
# offscreen with the box-watch plugin (each window reported and closed, each
# box answered; a main window is closed once it came: scripts/lib/window.sh).
# Fails when the peer does not start, a window program opens no window or
# shows a box it should not, the counters cannot be read, or the peer runs
# on after the recipe's end. The check is a supervised run
# (scripts/lib/supervisor.sh): Ctrl-C, SIGTERM or SIGHUP end the recipe with
# every process it started, the peer among them (exit code 130, 143 or
# 129), and so does SIGKILL.
#
#   scripts/checks/readme-recipe.sh SESSION [PRESET]
#
# SESSION: a session kept by `scripts/demo.sh --keep` (its path may hold
# blanks); PRESET: the build the demo used (release unless given).
set -euo pipefail
. "${0%/*}/../lib/job.sh" 2> /dev/null || . "$(dirname -- "$(readlink -f -- "$0")")/../lib/job.sh"
script_supervised -- "$@"
. "$script_lib/usage.sh"
case "${1-}" in
  -h|--help) script_help; exit 0 ;;
  "") script_usage_error "no SESSION given" ;;
esac
[ $# -le 2 ] || script_usage_error "extra argument '$3'"
session=$(script_abs "$1")
preset=${2:-release}
script_check_preset "$preset"
[ -d "$session/root/bin" ] || script_usage_error "'$session' is no kept demo session"
cd "$project_root"
build=$project_root/build/$preset
# The check's own files lie in the run's TMPDIR, which goes with the run.
work=$(mktemp -d "${TMPDIR:-/tmp}/readme-recipe.XXXXXX")
peer=""
# Whether process $1 runs (one that has ended and waits for its parent does
# not): the check's /proc is its namespace's.
running() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$1/status" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}
# The section's command blocks (the lines indented by four blanks), one
# block after another, separated by a line "#--".
awk '
  $0 == "## Running the programs by hand against the stand-in peer" { on = 1; next }
  on && /^## / { exit }
  on && /^    / { print substr($0, 5); inblock = 1; next }
  on && inblock { print "#--"; inblock = 0 }
' README.md > "$work/blocks"
grep -x -- '#--' "$work/blocks" > /dev/null || { echo "readme-recipe: no recipe found in README.md" >&2; exit 1; }
head -n 1 "$work/blocks" | grep '^S=' > /dev/null ||
  { echo "readme-recipe: the recipe does not begin with S=" >&2; exit 1; }

# The recipe as one shell script: the first block sets the session up and
# starts the peer; each command after it runs with its output in a file of
# its own (window programs bounded and watched, as said above).
{
  # An interruption ends the recipe once the command it runs has ended
  # (a command that handles INT and exits would not end a shell).
  echo "trap 'exit 130' INT"
  printf '. %q\n' "$script_lib/window.sh"
  printf 'script_hup_kept=%q\n' "$script_hup_kept"
  # Where the check has no PID namespace, the peer and the window programs
  # end with the recipe.
  if [ ${#script_bound[@]} -gt 0 ]; then
    printf 'script_bound=(%q --bound "$$" --)\n' "$script_supervisor"
    echo 'export XRFS_END_WITH_PARENT=$$'
  fi
  echo "S=$(printf '%q' "$session")"
  n=0 first=1 command=""
  tail -n +2 "$work/blocks" | while IFS= read -r line; do
    if [ "$line" = "#--" ]; then
      if [ $first -eq 1 ]; then
        first=0
        echo "echo \"\$peer\" > $(printf '%q' "$work/peer.pid")"
      fi
      continue
    fi
    if [ $first -eq 1 ]; then
      printf '%s\n' "$line"
      continue
    fi
    command+=$line
    case $line in *\\) command=${command%\\}; continue ;; esac
    n=$((n + 1))
    printf '%s\n' "$command" > "$work/cmd-$n"
    case $command in
      '"$S/root/bin/'*)
        printf 'rc=0; QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH=%q QT_QPA_GENERIC_PLUGINS=xrfsboxwatch script_window %q %s || rc=$?; echo $rc > %q\n' \
          "$build/programs/qtplugins" "$work/out-$n" "$command" "$work/rc-$n" ;;
      *)
        printf '%s > %q 2>&1 < /dev/null; echo $? > %q\n' "$command" "$work/out-$n" "$work/rc-$n" ;;
    esac
    command=""
  done
} > "$work/recipe.sh"

# The ports file is the recipe's to write.
rm -f "$session/root/config/fsports"
rc=0
# The recipe is a step, bounded as a whole by a limit that a busy machine
# does not reach (each window program has its own).
run_step --limit 900 bash "$work/recipe.sh" > "$work/setup.txt" 2>&1 || rc=$?
peer=$(cat "$work/peer.pid" 2>/dev/null || true)

failed=0
fail() { echo "FAIL  readme recipe: $*"; failed=1; }
if grep -E '^altpmap [0-9]+$' "$session/root/config/fsports" > /dev/null; then
  echo "ok    readme recipe: the peer started; $(cat "$session/root/config/fsports")"
else
  fail "the peer's port is not in config/fsports: $(cat "$work/setup.txt" "$session/peer/out.txt" 2>&1 | tail -n 3 | tr '\n' ' ')"
fi
[ $rc -eq 0 ] || fail "the recipe ended with $rc: $(tail -n 3 "$work/setup.txt" | tr '\n' ' ')"
for cmd in "$work"/cmd-*; do
  n=${cmd##*-}
  command=$(cat "$cmd")
  out=$work/out-$n
  code=$(cat "$work/rc-$n" 2>/dev/null || echo "none (not run)")
  [ -f "$out" ] || : > "$out"
  said=$({ tr '\n' ' ' < "$out"; } 2>/dev/null | cut -c 1-300)
  case $command in
    *xrntversions*)
      grep -E '^BOX .*Subsystem Versions\|.*File System Server:' "$out" > /dev/null ||
        { fail "$command: no report of the installed server program: $said"; continue; } ;;
    '"$S/root/bin/'*)
      grep -E '^(WINDOW|DIALOG) ' "$out" > /dev/null || { fail "$command: no window: $said"; continue; }
      ! grep '^BOX ' "$out" > /dev/null || { fail "$command: a box: $(grep -m 1 '^BOX ' "$out")"; continue; } ;;
    *perfmon-dump*)
      [ "$code" = 0 ] && grep '^Collect: 0, ' "$out" > /dev/null ||
        { fail "$command: exit $code: $said"; continue; } ;;
    *)
      [ "$code" = 0 ] || { fail "$command: exit $code: $said"; continue; } ;;
  esac
  echo "ok    readme recipe: $command"
done
# The recipe ends the peer.
if [ -n "$peer" ]; then
  for _ in $(seq 300); do running "$peer" || break; sleep 0.1; done
  if running "$peer"; then fail "the peer runs on after kill \"\$peer\""; fi
fi
exit $failed
