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
# it is.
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
  local src=$script_lib/../supervisor dir=$script_lib/../../build/supervisor
  local bin=$script_supervisor
  if ! script_supervisor_fresh "$bin" "$src"; then
    if ! command -v g++ > /dev/null; then
      [ $optional -eq 0 ] || return 0
      echo "${0##*/}: no g++ to build the run supervisor with (scripts/setup.sh installs it)" >&2
      exit 1
    fi
    script_supervisor_build "$bin" "$src" "$dir"
  fi
  XRFS_SUPERVISED=$script_path exec "$bin" --name "${0##*/}" "${opts[@]}" -- bash "$script_path" "$@"
}

# Whether program $1 is newer than every file of folder $2.
script_supervisor_fresh() {
  local f
  [ -x "$1" ] || return 1
  for f in "$2"/*; do [ "$1" -nt "$f" ] || return 1; done
}

# Compiles the sources of folder $2 into program $1 (folder $3).
script_supervisor_build() {
  local bin=$1 src=$2 dir=$3 cut="" rc=0 lock
  trap 'cut=${cut:-INT}' INT
  trap 'cut=${cut:-TERM}' TERM
  trap 'cut=${cut:-HUP}' HUP
  if mkdir -p -- "$dir" && exec {lock}< "$dir" && flock "$lock"; then
    # Another run may have built it meanwhile.
    if ! script_supervisor_fresh "$bin" "$src"; then
      rm -rf -- "$dir/.make"
      mkdir -- "$dir/.make" &&
        setpriv --pdeathsig KILL env --default-signal=INT TMPDIR="$dir/.make" g++ -std=c++20 -O2 -o "$dir/.make/xrfs-supervisor" "$src"/*.cpp &&
        [ -z "$cut" ] && mv -f -- "$dir/.make/xrfs-supervisor" "$bin" || rc=$?
      rm -rf -- "$dir/.make"
    fi
  else
    rc=1
  fi
  [ -z "${lock-}" ] || exec {lock}<&-
  trap - INT TERM HUP
  case $rc in
    129) cut=${cut:-HUP} ;;
    130) cut=${cut:-INT} ;;
    143) cut=${cut:-TERM} ;;
  esac
  if [ -n "$cut" ]; then
    echo "${0##*/}: interrupted (SIG$cut)" >&2
    exit $((128 + $(kill -l "$cut")))
  fi
  if [ $rc -ne 0 ]; then
    echo "${0##*/}: cannot build the run supervisor in $dir" >&2
    exit 1
  fi
}
