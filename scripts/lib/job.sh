# What every script shares as a shell tool (sourced first, before any cd):
#
#   script_start_dir   the folder the script was started in
#   script_path        the script's own absolute path (the file itself when
#                      it was started through a link)
#   script_lib         this folder (scripts/lib)
#   project_root       the project's folder (the one above scripts/)
#   script_abs PATH    a path the user gave, taken from script_start_dir
#                      (TMPDIR is taken so here, once, for every script)
#   script_path_refusal PATH
#                      why the programs cannot carry PATH, or nothing
#   run_step [--limit SECONDS] COMMAND...
#                      runs COMMAND (a program, or a function of the script,
#                      which runs in the script itself, errexit off as
#                      before ||) in the foreground, standard input from
#                      /dev/null, and returns its exit code; with --limit
#                      (a program only) it is ended after SECONDS (124)
#   script_at_exit COMMAND
#                      runs COMMAND at the script's exit, interruptions
#                      ignored while it runs
#   script_check_interrupted
#                      ends the script as interrupted if its run was (a
#                      script calls it before its success line)
#   script_uncut COMMAND...
#                      runs COMMAND with interruptions put off until it
#                      is done (what it makes is made whole)
#   script_alone [--root] [--no-namespace] -- ARGUMENTS...
#                      runs the script again, with ARGUMENTS, in a PID
#                      namespace of its own (lib/alone.sh)
#
# A step runs in the script's own process group, the terminal's foreground
# one: Ctrl-C reaches the step and the script alike. The script waits for
# the step to end, then exits (its EXIT trap cleaning up after the step,
# never under it) with 130, 143 or 129 for INT, TERM or HUP: no later step
# starts. A step that ended on SIGINT ends the script with 130 as well,
# though the script did not see the signal, and so does one that handled
# the script's Ctrl-C and exited 0. The process that waits for the script
# (lib/alone.sh) writes the run's first interruption down and ends the run
# with its code whatever the script's own: bash can lose the script's trap,
# and no step starts once it is written. Until that process has set the run
# up, it traps nothing: an interruption ends it at once.

script_start_dir=$PWD
script_path=$(readlink -f -- "$0")
script_lib=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
project_root=$(CDPATH='' cd -- "$script_lib/../.." && pwd)

script_abs() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$script_start_dir/$1" ;;
  esac
}

if [ -n "${TMPDIR:-}" ]; then
  TMPDIR=$(script_abs "$TMPDIR")
  export TMPDIR
fi

# The programs take the session's folders into texts of their own: the
# wizard's command line for the creation program ("<root>/bin/xrmkfs" NAME,
# the program name in double quotes), Windows-shaped paths (a backslash is a
# folder separator) and files of one entry per line (the device map, the
# ports file).
script_path_refusal() {
  case $1 in
    *'"'*) echo "it holds a double quote, which the wizard's command line for the creation program (\"<root>/bin/xrmkfs\" NAME) cannot carry" ;;
    *'\'*) echo "it holds a backslash, which the programs take for a folder separator (their paths are Windows paths)" ;;
    *$'\n'*|*$'\r'*) echo "it holds a line break, which the device map and the ports file (one entry a line) cannot carry" ;;
  esac
}

# The script's own standard error: the word on an interruption goes there
# even when it comes while a step's output is redirected.
exec {script_stderr}>&2

# A script started with HUP ignored (nohup) keeps it so for the programs
# timeout runs, which timeout would hand HUP at its default.
script_hup_kept=""
script_ignored=$((16#$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)))
if (( script_ignored & 1 )); then
  script_hup_kept="env --ignore-signal=HUP"
fi

script_interrupted() {
  trap '' INT TERM HUP
  # A closed terminal takes no word; the exit code says it all the same.
  { echo "$(basename -- "$0"): interrupted (SIG$1)" >&"$script_stderr"; } 2>/dev/null || true
  exit $((128 + $(kill -l "$1")))
}
# Ends the script as interrupted if its run was (lib/alone.sh writes the
# first signal down): bash can lose the trap above when the signal comes
# while it expands a $(...), and the script would go on.
script_check_interrupted() {
  local sig
  [ -n "${XRFS_INTERRUPTED-}" ] && read -r sig 2>/dev/null < "$XRFS_INTERRUPTED" || return 0
  script_interrupted "$sig"
}
# Runs COMMAND when the script exits, with INT, TERM and HUP ignored: an
# interruption that comes during the clean-up cannot cut it short (the
# waiting process still ends the run with the interruption's code).
script_at_exit() {
  trap "trap '' INT TERM HUP; $1" EXIT
}
script_traps() {
  trap 'script_interrupted INT' INT
  trap 'script_interrupted TERM' TERM
  trap 'script_interrupted HUP' HUP
}
# Runs COMMAND with INT, TERM and HUP put off: the first is written down
# and, once COMMAND is done, ends the script as interrupted (as does one
# the run wrote down meanwhile): what COMMAND makes is made whole or is
# left for it to clear, never left half-way. (Not ignored: a script started
# with INT ignored has only this trap to see Ctrl-C.)
script_uncut() {
  local rc=0 script_deferred=""
  trap 'script_deferred=${script_deferred:-INT}' INT
  trap 'script_deferred=${script_deferred:-TERM}' TERM
  trap 'script_deferred=${script_deferred:-HUP}' HUP
  "$@" || rc=$?
  script_traps
  [ -z "$script_deferred" ] || script_interrupted "$script_deferred"
  script_check_interrupted
  return $rc
}
# The process the user started traps nothing while it sets the run up
# (script_alone): INT, TERM and HUP end it then, before it has made
# anything. The run itself traps them.
case ${XRFS_ALONE-} in
  "in $script_path"|"refused $script_path"|"without $script_path") script_traps ;;
esac

run_step() {
  local rc=0
  script_check_interrupted
  if [ "${1-}" = --limit ]; then
    # Plain timeout would put the step in a process group of its own, out
    # of the terminal's reach.
    local limit=$2
    shift 2
    $script_end_with_me timeout --foreground "$limit" $script_end_with_me $script_hup_kept "$@" \
      < /dev/null {script_stderr}>&- || rc=$?
  elif [ "$(type -t "$1")" = function ]; then
    "$@" < /dev/null || rc=$?
  else
    $script_end_with_me "$@" < /dev/null {script_stderr}>&- || rc=$?
  fi
  # 130: the step ended on SIGINT (a signal only it saw, or what it says).
  [ $rc -ne 130 ] || script_interrupted INT
  script_check_interrupted
  return $rc
}

# Set by script_alone where the kernel cannot end what the script started
# (no PID namespace): each program a step runs gets the parent-death signal.
script_end_with_me=""

script_alone() {
  . "$script_lib/alone.sh"
  script_alone_main "$@"
}
