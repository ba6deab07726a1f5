# What every script shares as a shell tool (sourced first, before any cd):
#
#   script_start_dir   the folder the script was started in
#   script_path        the script's own absolute path (for a re-execution),
#                      the file itself when it was started through a link
#   script_lib         this folder (scripts/lib)
#   project_root       the project's folder (the one above scripts/)
#   script_abs PATH    a path the user gave, taken from script_start_dir
#                      (TMPDIR is taken so here, once, for every script)
#   script_path_refusal PATH
#                      why the programs cannot carry PATH, or nothing
#   run_step [--limit SECONDS] COMMAND...
#                      runs COMMAND (a program or a function of the script)
#                      in a process group of its own, standard input from
#                      /dev/null, and waits for it; with --limit its whole
#                      group is ended after SECONDS (exit code 124)
#   script_spawn [--limit SECONDS] COMMAND...
#                      starts COMMAND the same way without waiting
#                      (script_spawned holds its pid, which is its group)
#   Each step has a watcher that ends its group when the script is gone
#   without having ended it (SIGKILL, which no trap sees). A watcher ends
#   with its step: the script ends it and waits for it, and the watcher
#   waits for its own pauses, so a script that has exited leaves no
#   process behind (not even one that has ended and waits for a parent).
#   script_stop_pid PID ARGUMENT
#                      ends the process PID when its command line holds
#                      ARGUMENT (a pid given since to another program is not it)
#   script_identity [PID]
#                      "PID STARTTIME" of a running process (the script's
#                      own by default): no later process with that pid has
#                      the same; fails when no process has the pid
#   script_alone COMMAND...
#                      runs COMMAND in a session of its own and waits for
#                      it, passing INT and TERM on; fails (saying which)
#                      when a process of that session is left once COMMAND
#                      has exited. Run it as a step (run_step script_alone ...)
#
# INT and TERM (Ctrl-C at a terminal reaches the script's process group; a
# step's group is not the terminal's) are passed on to the groups of the
# running steps; once their leaders have ended (at most 15 s, then KILL)
# whatever is left in those groups is killed, and the script exits with 130
# or 143, so that its EXIT trap cleans up after the steps, never under them.

script_start_dir=$PWD
# A script started through a symbolic link is the file the link leads to.
script_path=$(readlink -f -- "$0")
script_lib=$(dirname -- "$script_path")/lib
project_root=$(CDPATH='' cd -- "$(dirname -- "$script_path")/.." && pwd)

script_abs() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$script_start_dir/$1" ;;
  esac
}

# TMPDIR names a folder from where the user stands, for every step (a
# step runs in the project's folder) and every script.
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

script_steps=()
declare -A script_watchers=()
# The script's own standard error, for the word on an interruption that
# comes while a step's output is redirected (not handed to the steps).
exec {script_stderr}>&2

# A pause of SECONDS in a helper process (a watcher, the interruption's
# killer): its sleep is its child, waited for, and a TERM to the helper
# ends the pause at once (script_helper_end), sleep and all.
script_nap() {
  sleep "$1" &
  wait "$!"
}
# Set first in each helper: on TERM it ends its pause, waits for it and
# exits. Its pause is its own job (a helper's job list starts empty; "$!"
# would still name the script's last job before the first pause).
script_helper_trap() {
  trap 'kill -KILL $(jobs -p) 2>/dev/null; wait; exit 0' TERM
}
# Ends the helper PID and waits for it: nothing of it is left.
script_helper_end() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Watches the group of step PID while it lives, and ends it (TERM, then
# KILL after 5 s) when the script is gone without having ended it (killed
# outright: no trap runs, and the step's group is not the script's) or, with
# LIMIT, once LIMIT seconds have passed since STARTED (SECONDS of the step's
# start, which run_step measures from too). A group that ends on the TERM
# ends the watcher with it.
script_watch() {
  script_helper_trap
  local pid=$1 limit=$2 started=$3 i
  while kill -0 -- "-$pid" 2>/dev/null; do
    if { [ -n "$script_self" ] && { ! script_see "$script_pid" || [ "$script_seen" != "$script_self" ]; }; } ||
       { [ -n "$limit" ] && [ $((SECONDS - started)) -ge "$limit" ]; }; then
      kill -TERM -- "-$pid" 2>/dev/null || return 0
      for i in {1..25}; do
        script_nap 0.2
        kill -0 -- "-$pid" 2>/dev/null || return 0
      done
      kill -KILL -- "-$pid" 2>/dev/null || true
      return 0
    fi
    script_nap 1
  done
}

# An interruption inside script_spawn finds what it had started and not
# yet recorded (script_interrupted): in phase "step" the last background
# process, when it is not the one before, is the step; in phase "watcher"
# it is the step's watcher, when it is not the step.
script_phase="" script_before=""
script_spawn() {
  local limit=""
  if [ "${1-}" = --limit ]; then limit=$2; shift 2; fi
  script_spawned_at=$SECONDS
  script_before=${!-none}
  script_phase=step
  set -m
  "$@" < /dev/null {script_stderr}>&- &
  script_steps+=("$!")
  script_spawned=$!
  script_phase=watcher
  script_watch "$script_spawned" "$limit" "$script_spawned_at" > /dev/null 2>&1 < /dev/null {script_stderr}>&- &
  script_watchers[$script_spawned]=$!
  script_phase=""
  set +m
}

# Forgets a step that has ended, and ends its watcher.
script_forget() {
  local kept=() p
  for p in "${script_steps[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  script_steps=("${kept[@]}")
  if [ -n "${script_watchers[$1]-}" ]; then
    script_helper_end "${script_watchers[$1]}"
    unset "script_watchers[$1]"
  fi
}

# Every command below may fail (a group already gone): none of them may end
# a script that runs with errexit.
run_step() {
  local limit=""
  if [ "${1-}" = --limit ]; then limit=$2; shift 2; fi
  script_spawn --limit "$limit" "$@"
  local pid=$script_spawned started=$script_spawned_at rc=0
  wait "$pid" || rc=$?
  script_forget "$pid"
  # Ended by its watcher for its time: the rest of its group goes too.
  if [ -n "$limit" ] && [ $rc -gt 128 ] && [ $((SECONDS - started)) -ge "$limit" ]; then
    kill -KILL -- "-$pid" 2>/dev/null || true
    rc=124
  fi
  return $rc
}

script_stop_pid() {
  local pid=$1 i
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  { tr '\0' '\n' < "/proc/$pid/cmdline"; } 2>/dev/null | grep -xF -- "$2" >/dev/null || return 1
  kill -TERM "$pid" 2>/dev/null || true
  # Ended once it runs no more: a zombie left to its reaper counts.
  for i in $(seq 50); do script_see "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

# Sets script_seen to the identity of process PID (no process is started:
# the watchers call it every second, and a failed fork must not read as a
# script that is gone).
script_see() {
  local pid=$1 stat
  { read -r stat < "/proc/$pid/stat"; } 2>/dev/null || return 1
  # Fields 3 (the state) and 22, counted after the command name (which may
  # hold blanks). A process that has ended and waits for its parent to
  # take its status (a zombie) runs no more.
  stat=${stat##*) }
  set -- $stat
  case $1 in Z|X) return 1 ;; esac
  script_seen="$pid ${20}"
}
script_identity() {
  script_see "${1:-$$}" && echo "$script_seen"
}
# The script's own identity; none where /proc cannot be read, and then the
# watchers keep only the steps' time limits.
script_pid=$$ script_seen=""
script_see "$script_pid" || script_seen=""
script_self=$script_seen

# The processes of session SID, a zombie too (read from /proc: no ps needed).
script_session_members() {
  local sid=$1 f stat
  for f in /proc/[0-9]*/stat; do
    { read -r stat < "$f"; } 2>/dev/null || continue
    # Fields 3 to 6 follow the command name (which may hold blanks): state,
    # parent, group, session.
    set -- ${stat##*) }
    if [ "$4" = "$sid" ]; then echo "  ${f%/stat}: $stat"; fi
  done
}

script_alone() {
  local pid rc left
  # The session's leader is COMMAND itself, so its pid is the session's id:
  # no job control here, which would make it a group leader that setsid
  # must fork from. An asynchronous command of a shell without job control
  # starts with INT and QUIT ignored, and a shell cannot trap a signal that
  # was ignored when it started: COMMAND gets them back, so that the INT
  # passed on reaches it (and a script it runs can clean up after itself).
  set +m
  setsid env --default-signal=INT,QUIT "$@" &
  pid=$!
  trap 'kill -INT "$pid" 2>/dev/null' INT
  trap 'kill -TERM "$pid" 2>/dev/null' TERM
  while :; do
    rc=0
    wait "$pid" || rc=$?
    kill -0 "$pid" 2>/dev/null || break
  done
  left=$(script_session_members "$pid")
  if [ -n "$left" ]; then
    echo "$(basename -- "$0"): $* left processes behind:"$'\n'"$left" >&2
    return 1
  fi
  return $rc
}

script_interrupted() {
  local sig=$1 code=$2 p killer
  trap '' INT TERM
  case $script_phase in
    step) [ "${!-none}" = "$script_before" ] || script_steps+=("$!") ;;
    watcher) [ "$!" = "$script_spawned" ] || script_watchers[$script_spawned]=$! ;;
  esac
  for p in "${script_watchers[@]}"; do script_helper_end "$p"; done
  script_watchers=()
  for p in "${script_steps[@]}"; do kill -"$sig" -- "-$p" 2>/dev/null || true; done
  if [ ${#script_steps[@]} -gt 0 ]; then
    # The leaders get 15 s to end (after their own cleanup); then every
    # member left in their groups is killed. The killer starts with TERM at
    # its default, not ignored as this shell has it now: a TERM that came
    # before its trap is set would be lost, and its pause run to the end.
    trap - TERM
    { script_helper_trap; script_nap 15; for p in "${script_steps[@]}"; do kill -KILL -- "-$p"; done; } \
      > /dev/null 2>&1 < /dev/null &
    killer=$!
    trap '' TERM
    for p in "${script_steps[@]}"; do wait "$p" 2>/dev/null || true; done
    script_helper_end "$killer"
    for p in "${script_steps[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done
    script_steps=()
  fi
  echo "$(basename -- "$0"): interrupted (SIG$sig)" >&"$script_stderr"
  exit "$code"
}
trap 'script_interrupted INT 130' INT
trap 'script_interrupted TERM 143' TERM
