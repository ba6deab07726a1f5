# The run supervisor (scripts/supervisor), sourced by job.sh:
#
#   script_supervised [--root] [--plain] [--optional] -- ARGUMENTS...
#
# runs the script again, with ARGUMENTS, under the supervisor: the run's
# scratch folder (TMPDIR and XDG_RUNTIME_DIR inside it), its PID namespace
# (--root: as root in a user namespace where one is needed, for the
# programs' administrator rights), its interruptions and its exit code. In
# the run itself it returns at once. --plain: a run whose processes outlive
# it by design gets the signal handling and the exit code only. --optional:
# where there is no compiler yet (setup.sh installs it), the script runs as
# it is. Until then, an interruption that job.sh wrote down ends the script,
# saying so, with 130, 143 or 129.
#
# The supervisor is compiled with g++ into build/supervisor the first time,
# and again whenever one of its sources is newer than it: one compile at a
# time (a lock on that folder), in a folder of its own that the next
# compile clears should this one be killed, then moved into place; g++
# ends with the script (its parent-death signal), however the script ends. An
# interruption while it compiles ends the script, saying so, with 130, 143
# or 129, and leaves nothing.

script_supervisor=$script_lib/../../build/supervisor/xrfs-supervisor

script_supervised() {
  local opts=() optional=0
  while [ $# -gt 0 ]; do
    case $1 in
      --root|--plain) opts+=("$1") ;;
      --optional) optional=1 ;;
      --) shift; break ;;
    esac
    shift
  done
  if [ "${XRFS_SUPERVISED-}" = "$script_path" ]; then
    unset XRFS_SUPERVISED
    # The supervisor has the interruption written down already: the script
    # ends by it as it would have at once.
    trap - INT TERM HUP
    [ -z "$script_cut" ] || kill -s "$script_cut" "$BASHPID"
    project_root=$(cd -- "$script_lib/../.." && pwd)
    script_supervisor=$project_root/build/supervisor/xrfs-supervisor
    # Without a PID namespace, each program a step runs ends with the
    # script (the parent-death signal), SIGKILL too.
    if [ -n "${XRFS_RUN_WITHOUT_NAMESPACE-}" ]; then
      script_bound=("$script_supervisor" --bound "$BASHPID" --)
      unset XRFS_RUN_WITHOUT_NAMESPACE
    fi
    return 0
  fi
  # An interruption so far ends the script before anything is compiled.
  [ -z "$script_cut" ] || script_handed_over
  local src=$script_lib/../supervisor dir=$script_lib/../../build/supervisor
  local bin=$script_supervisor
  if ! script_supervisor_fresh "$bin" "$src"; then
    if ! command -v g++ > /dev/null; then
      if [ $optional -ne 0 ]; then
        script_handed_over
        return 0
      fi
      echo "${0##*/}: no g++ to build the run supervisor with (scripts/setup.sh installs it)" >&2
      exit 1
    fi
    script_supervisor_build "$bin" "$src" "$dir"
  fi
  script_handed_over
  XRFS_SUPERVISED=$script_path exec "$bin" --name "${0##*/}" "${opts[@]}" -- bash "$script_path" "$@"
}

# The signals back to their defaults, then the end of the script, saying so,
# if one came before: none is lost between this check and the exec (one
# that comes after it ends the script by itself, in the moments the exec and
# the supervisor's first instruction take).
script_handed_over() {
  trap - INT TERM HUP
  case $script_cut in
    "") return 0 ;;
    INT) echo "${0##*/}: interrupted (SIGINT)" >&2; exit 130 ;;
    TERM) echo "${0##*/}: interrupted (SIGTERM)" >&2; exit 143 ;;
    HUP) echo "${0##*/}: interrupted (SIGHUP)" >&2; exit 129 ;;
  esac
}

# Whether program $1 is newer than every file of folder $2.
script_supervisor_fresh() {
  local f
  [ -x "$1" ] || return 1
  for f in "$2"/*; do [ "$1" -nt "$f" ] || return 1; done
}

# Compiles the sources of folder $2 into program $1 (folder $3).
script_supervisor_build() {
  local bin=$1 src=$2 dir=$3 rc=0 lock
  if mkdir -p -- "$dir" && exec {lock}< "$dir" && flock "$lock"; then
    # Another run may have built it meanwhile.
    if ! script_supervisor_fresh "$bin" "$src"; then
      rm -rf -- "$dir/.make"
      mkdir -- "$dir/.make" &&
        setpriv --pdeathsig KILL env --default-signal=INT TMPDIR="$dir/.make" g++ -std=c++20 -O2 -o "$dir/.make/xrfs-supervisor" "$src"/*.cpp &&
        [ -z "$script_cut" ] && mv -f -- "$dir/.make/xrfs-supervisor" "$bin" || rc=$?
      rm -rf -- "$dir/.make"
    fi
  else
    rc=1
  fi
  [ -z "${lock-}" ] || exec {lock}<&-
  case $rc in
    129) script_cut=${script_cut:-HUP} ;;
    130) script_cut=${script_cut:-INT} ;;
    143) script_cut=${script_cut:-TERM} ;;
  esac
  if [ $rc -ne 0 ]; then
    script_handed_over
    echo "${0##*/}: cannot build the run supervisor in $dir" >&2
    exit 1
  fi
}
