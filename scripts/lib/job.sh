# What every script shares as a shell tool (sourced first, before any cd;
# it starts no process until the script runs under its supervisor, so that
# the moments before it are as few as they can be):
#
#   script_start_dir   the folder the script was started in
#   script_path        the script's own absolute path (the file itself when
#                      it was started through a link)
#   script_lib         this folder (scripts/lib)
#   project_root       the project's folder (the one above scripts/), once
#                      the script runs under its supervisor
#   script_abs PATH    a path the user gave, taken from script_start_dir
#                      (TMPDIR is taken so here, once, for every script)
#   script_supervised [--root] [--plain] [--optional] -- ARGUMENTS...
#                      runs the script again, with ARGUMENTS, under the run
#                      supervisor (lib/supervisor.sh); a script calls it
#                      right after sourcing this file
#   script_path_refusal PATH
#                      why the programs cannot carry PATH, or nothing
#   run_step [--limit SECONDS] COMMAND...
#                      runs COMMAND (a program, or a function of the script)
#                      in the foreground, standard input from /dev/null,
#                      and returns its exit code; with --limit (a program
#                      only) it is ended after SECONDS (124)
#   script_bound       put before a program the script starts: where the
#                      run has no PID namespace, the program ends with the
#                      script (its parent-death signal); else nothing
#
# From its first line until the supervisor has taken over, the script only
# writes an interruption down (script_cut): the hand-over then ends the
# script, saying so, with 130, 143 or 129, as the supervisor would have
# (lib/supervisor.sh). A script calls script_supervised right after sourcing
# this file, which gives the signals back to their defaults.
#
# A step runs in the script's own process group, the terminal's foreground
# one: Ctrl-C reaches the step and the script alike. The supervisor ends
# the run on the first interruption (every process of it gets TERM), says
# so, and exits with 130, 143 or 129, whatever the script's own code: no
# later step starts. A step that ended on SIGINT (a signal only it saw)
# ends the script with 130 as well.

script_cut=""
trap 'script_cut=${script_cut:-INT}' INT
trap 'script_cut=${script_cut:-TERM}' TERM
trap 'script_cut=${script_cut:-HUP}' HUP
script_start_dir=$PWD
script_bound=()
case $0 in
  /*) script_path=$0 ;;
  *) script_path=$PWD/$0 ;;
esac
[ ! -L "$script_path" ] || script_path=$(readlink -f -- "$script_path")
script_lib=${BASH_SOURCE[0]%/*}
case $script_lib in
  /*) ;;
  *) script_lib=$PWD/$script_lib ;;
esac

script_abs() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$script_start_dir/$1" ;;
  esac
}

case ${TMPDIR:-} in
  "" | /*) ;;
  *) TMPDIR=$script_start_dir/$TMPDIR; export TMPDIR ;;
esac

. "$script_lib/supervisor.sh"

# The programs take the session's folders into texts of their own: the
# wizard's command line for the creation program ("<root>/bin/xrmkfs" NAME,
# the program name in double quotes), Windows-shaped paths (a backslash is a
# folder separator), files of one entry per line (the device map, the ports
# file), and UTF-8 text (the pictures' paths among them).
script_path_refusal() {
  case $1 in
    *'"'*) echo "it holds a double quote, which the wizard's command line for the creation program (\"<root>/bin/xrmkfs\" NAME) cannot carry" ;;
    *'\'*) echo "it holds a backslash, which the programs take for a folder separator (their paths are Windows paths)" ;;
    *$'\n'*|*$'\r'*) echo "it holds a line break, which the device map and the ports file (one entry a line) cannot carry" ;;
    *) printf '%s' "$1" | iconv -f UTF-8 -t UTF-8 > /dev/null 2>&1 ||
         echo "it is not UTF-8 text, which the programs take every path as" ;;
  esac
}

# A script started with HUP ignored (nohup) keeps it so for the programs
# timeout runs, which timeout would hand HUP at its default.
script_hup_kept=""
while read -r key value; do
  [ "$key" = SigIgn: ] || continue
  (( 16#$value & 1 )) && script_hup_kept="env --ignore-signal=HUP"
  break
done < /proc/$$/status

run_step() {
  local rc=0
  if [ "${1-}" = --limit ]; then
    # Plain timeout would put the step in a process group of its own, out
    # of the terminal's reach.
    local limit=$2
    shift 2
    "${script_bound[@]}" timeout --foreground "$limit" "${script_bound[@]}" $script_hup_kept "$@" < /dev/null || rc=$?
  elif [ "$(type -t "$1")" = function ]; then
    "$@" < /dev/null || rc=$?
  else
    "${script_bound[@]}" "$@" < /dev/null || rc=$?
  fi
  # 130: the step ended on SIGINT (a signal only it saw, or what it says).
  [ $rc -ne 130 ] || exit 130
  return $rc
}
