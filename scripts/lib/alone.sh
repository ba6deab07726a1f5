# A script's run in a PID namespace of its own (sourced by job.sh's
# script_alone): when the run's first process ends, for whatever reason
# (SIGKILL too), the kernel ends every process the run started.
#
#   script_alone_main [--root] [--no-namespace] -- ARGUMENTS...
#
# The process the user started stays outside: it starts
#   setpriv --pdeathsig KILL unshare --pid --fork --kill-child --mount-proc
#     ... bash lib/pid1.sh SCRIPT ARGUMENTS
# and waits for it, passing TERM and HUP on to the namespace's first
# process, PID 1 there (lib/pid1.sh), which runs the script itself. All of
# them stay in the process group they were started in, so that Ctrl-C at
# the terminal reaches the script and its steps directly. unshare's parent
# ignores INT and TERM; it dies with this process (its parent-death signal)
# and takes PID 1 along (--kill-child), and with it the namespace. The
# namespace has its own /proc, so pids read inside mean what they say.
# Without CAP_SYS_ADMIN the namespace lies in a user namespace of the
# user's own: as root there with --root (the programs' administrator
# rights), else as the user.
#
# Where the system refuses both, the script says so and why, and runs as
# the outer process's child all the same: the outer process passes TERM and
# HUP on to it and to every process under it, and each program a step runs,
# the stand-in peer among them, gets the parent-death signal (SIGKILL when
# the script ends); what those programs start is left to end by itself. So
# does a script that must not have a namespace (--no-namespace: what it
# starts outlives it, or must not be cut short), minus the parent-death
# signals.

script_alone_main() {
  local root=0 wanted=1
  while [ $# -gt 0 ]; do
    case $1 in
      --root) root=1 ;;
      --no-namespace) wanted=0 ;;
      --) shift; break ;;
    esac
    shift
  done
  # Inside already: the run itself (the mark is not handed to the steps).
  # An interruption that came before this run could trap it is in the mark.
  case ${XRFS_ALONE-} in
    "in $script_path") unset XRFS_ALONE; script_outer_check; script_check_interrupted; return 0 ;;
    "refused $script_path") unset XRFS_ALONE; script_outer_check; script_end_with_me="setpriv --pdeathsig KILL"; script_check_interrupted; return 0 ;;
    "without $script_path") unset XRFS_ALONE; script_outer_check; script_check_interrupted; return 0 ;;
  esac
  # A shell starts its background commands with INT ignored, and a shell
  # cannot trap a signal ignored when it started; the run gets INT back all
  # the same (its steps must see Ctrl-C), so this process starts again with
  # INT at its default: it writes Ctrl-C down as it does TERM and HUP, and
  # a Ctrl-C whose trap the script lost still ends the run.
  if (( script_ignored & 2 )); then exec env --default-signal=INT bash "$script_path" "$@"; fi
  local ns=() why how=without
  if [ $wanted -eq 1 ]; then
    ns=(--pid --fork --kill-child --mount-proc) how=in
    if ! why=$(unshare "${ns[@]}" true 2>&1); then
      if [ $root -eq 1 ]; then ns=(--user --map-root-user "${ns[@]}"); else ns=(--user --map-current-user "${ns[@]}"); fi
      if ! why=$(unshare "${ns[@]}" true 2>&1); then
        ns=() how=refused
        echo "$(basename -- "$0"): no PID namespace of its own here (${why##*unshare: }): the programs it starts end with it through their parent-death signal instead" >&2
      fi
    fi
  fi
  # INT and QUIT come back to their defaults in the run (a shell starts its
  # background commands with them ignored, and a shell cannot trap what was
  # ignored when it started); HUP ignored here (nohup) stays ignored.
  local defaults=INT,QUIT
  [ -n "$script_hup_kept" ] || defaults+=,HUP
  # The first interruption is written down (the script reads it before each
  # step and before its success line) and decides the run's exit code, for
  # the script's own trap can be lost: bash fails to parse a trap action
  # that comes while it expands a $(...) and goes on as if none came. So
  # this process traps nothing while it sets the run up with $(...) (INT,
  # TERM and HUP end it at once, before anything is made); from here on it
  # expands none, and a signal trapped before the run starts ends it there.
  # The mark is a file without a name, open here and in the script (as
  # /dev/fd/N): no kill of either leaves it behind (made with O_EXCL, and
  # its name removed before anything can stop this process).
  local mark_name
  mark_name=$(mktemp -u "${TMPDIR:-/tmp}/.xrfs-interrupted.XXXXXX" 2>/dev/null) || mark_name=""
  # The parent-death signals of the run (setpriv's, unshare's for PID 1)
  # are set only once it has started: this process may be dead by then
  # (SIGKILL), and the run would go on. So this process holds the only
  # writing end of a pipe whose reading end the run gets; the script run
  # inside, started once those signals are set, looks once for the pipe's
  # end (script_outer_check) and ends if this process is gone.
  local pipe_name outer_rw outer_w="" outer_r=""
  pipe_name=$(mktemp -u "${TMPDIR:-/tmp}/.xrfs-outer.XXXXXX" 2>/dev/null) || pipe_name=""
  if [ -n "$pipe_name" ] && mkfifo -m 600 -- "$pipe_name" 2>/dev/null; then
    { exec {outer_rw}<>"$pipe_name"; } 2>/dev/null &&
      { exec {outer_w}>"$pipe_name"; } 2>/dev/null &&
      { exec {outer_r}<"$pipe_name"; } 2>/dev/null || outer_w="" outer_r=""
    [ -z "${outer_rw-}" ] || exec {outer_rw}<&-
    rm -f -- "$pipe_name"
  fi
  script_mark=/dev/null script_run="" script_passed="" script_how=$how
  trap 'script_pass TERM' TERM
  trap 'script_pass HUP' HUP
  trap 'script_note INT' INT
  if [ -n "$mark_name" ] && { set -C; exec {script_mark_fd}>"$mark_name"; } 2>/dev/null; then
    rm -f -- "$mark_name"
    script_mark=/dev/fd/$script_mark_fd
  fi
  set +C
  [ -z "$script_passed" ] || script_end_run 0
  local run=(env --default-signal="$defaults" XRFS_ALONE="$how $script_path" XRFS_INTERRUPTED="$script_mark"
    XRFS_OUTER="$outer_r" bash)
  if [ $how = in ]; then run=(unshare "${ns[@]}" "${run[@]}" "$script_lib/pid1.sh"); fi
  if [ -n "$outer_w" ]; then
    ( trap '' HUP; exec setpriv --pdeathsig KILL "${run[@]}" "$script_path" "$@" {script_stderr}>&- {outer_w}>&- ) &
    script_run=$!
    exec {outer_r}<&-
  else
    ( trap '' HUP; exec setpriv --pdeathsig KILL "${run[@]}" "$script_path" "$@" {script_stderr}>&- ) &
    script_run=$!
  fi
  local rc
  while :; do
    rc=0
    wait "$script_run" || rc=$?
    kill -0 "$script_run" 2>/dev/null || break
  done
  # A wait a trapped signal cut short says so, not how the run ended: the
  # shell keeps the run's status for this wait.
  rc=0
  wait "$script_run" || rc=$?
  script_end_run "$rc"
}

# Exits with the run's exit code $1, or with the first interruption's.
script_end_run() {
  local rc=$1
  trap '' INT TERM HUP
  if [ -n "$script_passed" ]; then
    local code=$((128 + $(kill -l "$script_passed")))
    # A script that ended otherwise did not say it.
    [ $rc -eq $code ] || echo "$(basename -- "$0"): interrupted (SIG$script_passed)" >&2
    rc=$code
  fi
  exit $rc
}

# Writes down signal $1 if it is the run's first interruption.
script_note() {
  [ -n "$script_passed" ] && return
  script_passed=$1
  echo "$1" > "$script_mark"
}

# Passes signal $1 on: to PID 1 of the namespace, unshare's one child;
# without a namespace to the script and every process under it. Before
# there is a run, or while its first process is only starting, the mark
# holds the signal: the script reads it first thing. A handler expands no
# $(...) (another signal coming there would lose its trap) and never kills
# the run outright: the script's clean-up always has its turn. (A script
# may run with errexit: nothing here may fail.)
script_pass() {
  script_note "$1"
  [ -n "$script_run" ] || return 0
  if [ "$script_how" = in ]; then
    local first=""
    read -r first _ 2>/dev/null < "/proc/$script_run/task/$script_run/children" || :
    [ -z "$first" ] || kill -"$1" "$first" 2>/dev/null || :
  else
    local script_pids=()
    script_under "$script_run"
    kill -"$1" "${script_pids[@]}" 2>/dev/null || :
  fi
}

# Adds process $1 and every process under it to script_pids.
script_under() {
  local t p kids=() some
  script_pids+=("$1")
  for t in /proc/"$1"/task/*/children; do
    some=()
    read -ra some 2>/dev/null < "$t" || :
    kids+=("${some[@]}")
  done
  for p in "${kids[@]}"; do script_under "$p"; done
}

# In the run: ends it at once if the process the user started is gone
# already (the pipe it holds the writing end of has ended: a read would not
# wait), for then no parent-death signal ends the run. Checked once, after
# those signals are set: from then on they end the run with that process.
script_outer_check() {
  local fd=${XRFS_OUTER-}
  unset XRFS_OUTER
  [[ $fd =~ ^[0-9]+$ ]] || return 0
  if read -r -t 0 -u "$fd" 2>/dev/null; then exit 137; fi
  exec {fd}<&-
}
