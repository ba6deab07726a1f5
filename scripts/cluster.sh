#!/usr/bin/env bash
# A three-host stand-in cluster on this machine, by hand: hosts a, b and c are
# network namespaces with the addresses 10.213.7.1, .2 and .3 (each on its
# own veth link to a bridge), each running the stand-in cluster peer
# (xrfs-standin: port mapper on 5164, name server, FSMs) on its own address
# and 127.0.0.1, with its own host folder and installation root. Host a is the
# primary name server: it lists the FSMs of b and c too. A fourth namespace,
# the client's, holds the bridge and the address 10.213.7.9. The addresses
# exist only inside these namespaces.
#
#   scripts/cluster.sh up [--preset NAME]   build (release unless given), start
#   scripts/cluster.sh status
#   scripts/cluster.sh down
#
# File systems: alpha runs on a; beta on b; gamma on c; "shared" is configured
# on b and c and starts as standby (activate one of them). Needs root (named
# network namespaces); the session lives in $XRFS_CLUSTER_DIR (default
# /tmp/xrfs-cluster; a relative one is taken from the folder the script was
# started in; a folder that is neither new, empty nor a cluster session is
# refused, never cleared, and so is one that cannot be made) and its
# namespaces are named after $XRFS_CLUSTER_NAME (default xrcl): xrcl-a,
# xrcl-b, xrcl-c and xrcl-client.
# Ctrl-C, SIGTERM or SIGHUP during "up" ends the running step and takes down
# what "up" had made (exit code 130, 143 or 129). The peers "up" starts
# outlive it by design: the run supervisor gives this script its signal
# handling and exit codes only, no PID namespace and no folder of its own.
set -uo pipefail
. "${0%/*}/lib/job.sh" 2> /dev/null || . "$(dirname -- "$(readlink -f -- "$0")")/lib/job.sh"
script_supervised --plain -- "$@"
. "$script_lib/usage.sh"
dir=$(script_abs "${XRFS_CLUSTER_DIR:-/tmp/xrfs-cluster}")
cd "$project_root"
name=${XRFS_CLUSTER_NAME:-xrcl}
hosts=(a b c)
net=10.213.7

need_root() {
  [ "$(id -u)" -eq 0 ] || { echo "cluster.sh: named network namespaces need root (sudo bash $script_path $*)" >&2; exit 2; }
  command -v ip >/dev/null || { echo "cluster.sh: iproute2's ip is not installed (scripts/setup.sh)" >&2; exit 2; }
}

# A namespace of exactly this name ("NAME" or "NAME (id: N)" in the list):
# another whose name only begins the same is not it.
ns_exists() { ip netns list 2>/dev/null | sed 's/ (id: [0-9]*)$//' | grep -xF -- "$1" >/dev/null; }

# The session folder holds this mark, which "up" writes: only a folder that
# holds it (or none, or an empty one) is ever cleared.
mark=$dir/.xrfs-cluster
session_folder() {
  [ ! -e "$dir" ] || [ -f "$mark" ] || [ -z "$(ls -A "$dir" 2>/dev/null)" ] || {
    echo "cluster.sh: $dir is not a cluster session (no $mark); set XRFS_CLUSTER_DIR to another folder" >&2
    exit 1
  }
}

# The peer of host $1 as this script started it: the process of its pid
# file, while it still runs the stand-in peer on that host's scenario (a pid
# the system gave to another program since is not it).
peer_pid() {
  local pid
  [ -f "$dir/$1/pid" ] && pid=$(cat "$dir/$1/pid") && [[ $pid =~ ^[0-9]+$ ]] || return 1
  tr '\0' '\n' 2>/dev/null < "/proc/$pid/cmdline" | grep -xF -- "$dir/$1/scenario" >/dev/null || return 1
  echo "$pid"
}

# The peers this script started, by the pid files it wrote; nothing else.
# Each gets TERM, and KILL when it runs on for 5 s.
stop_peers() {
  local h pid
  for h in "${hosts[@]}"; do
    if pid=$(peer_pid "$h"); then
      kill -TERM "$pid" 2>/dev/null
      for _ in $(seq 50); do peer_pid "$h" >/dev/null || break; sleep 0.1; done
      ! peer_pid "$h" >/dev/null || kill -KILL "$pid" 2>/dev/null
    fi
    rm -f "$dir/$h/pid"
  done
}

# The processes inside namespace $1 (none for one that is not there).
ns_pids() { ns_exists "$1" && ip netns pids "$1" 2>/dev/null; }

# The cluster's namespaces that hold a process: another session's peers,
# or programs the user runs there. They are not this session's to remove.
busy_namespaces() {
  local n
  for n in "${hosts[@]}" client; do
    [ -z "$(ns_pids "$name-$n")" ] || echo "$name-$n"
  done
}

# Removes the cluster's namespaces, once none of them holds a process
# (after stop_peers, this session's hold none); one in use means they are
# not this session's: all are kept, and it fails saying which.
remove_namespaces() {
  local n busy
  busy=$(busy_namespaces)
  if [ -n "$busy" ]; then
    echo "cluster.sh: kept the namespaces of $name: processes this session did not start run in $(echo $busy)" >&2
    return 1
  fi
  for n in "${hosts[@]}" client; do
    ns_exists "$name-$n" && ip netns del "$name-$n"
  done
  return 0
}

alive() { peer_pid "$1" >/dev/null; }

# The report goes out in one write: one that cannot be written (a full
# disk, a closed descriptor) fails the command, whatever the hosts say.
status() {
  local h i=1 up=0 report=""
  for h in "${hosts[@]}"; do
    if ns_exists "$name-$h" && alive "$h"; then
      report+="host $h  $net.$i  $(sed -n 's/^xrfs-standin: //p' "$dir/$h/out.txt")"$'\n'
      up=$((up + 1))
    else
      report+="host $h  $net.$i  down"$'\n'
    fi
    i=$((i + 1))
  done
  if ns_exists "$name-client"; then
    report+="client  $net.9  namespace $name-client"$'\n'
  else
    report+="client  down"$'\n'
  fi
  printf '%s' "$report" 2>/dev/null || { echo "cluster.sh: cannot write the status" >&2; return 1; }
  [ "$up" -eq 3 ]
}

scenario() {
  case "$1" in
    a) printf 'ns.fs alpha running=1\nns.member %s.2\nns.member %s.3\n' "$net" "$net" ;;
    b) printf 'ns.fs beta running=1\nns.fs shared auto-activate=0\n' ;;
    c) printf 'ns.fs gamma running=1\nns.fs shared auto-activate=0\n' ;;
  esac
}

up() {
  local preset=$1
  # A cluster of this name whose peers are all gone, and in whose
  # namespaces nothing runs, is stale: clear it. One in use (this session's
  # peers, or another session's of the same name) is not touched.
  if ns_exists "$name-client" || ns_exists "$name-a"; then
    if alive a || alive b || alive c; then
      echo "cluster.sh: $name is already up (scripts/cluster.sh down first)" >&2
      exit 1
    fi
    local busy
    busy=$(busy_namespaces)
    if [ -n "$busy" ]; then
      echo "cluster.sh: the namespaces $(echo $busy) are in use by processes this session did not start" \
           "(another cluster of this name: its XRFS_CLUSTER_DIR, or set XRFS_CLUSTER_NAME)" >&2
      exit 1
    fi
  fi
  # An "up" that does not come to its end (interrupted, refused, a peer
  # that does not start) takes down what it made, and what it was clearing
  # of a stale cluster.
  trap "trap '' INT TERM HUP; stop_peers; remove_namespaces; rm -rf \"\$dir\"" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  if ns_exists "$name-client" || ns_exists "$name-a"; then
    stop_peers
    remove_namespaces || exit 1
  fi
  # A folder that cannot be made or written is refused, saying why, before
  # anything is built or made.
  local why
  rm -rf "$dir"
  if ! why=$({ mkdir -p "$dir" && echo "$name" > "$mark"; } 2>&1); then
    echo "cluster.sh: cannot make the cluster's folder $dir: $why" >&2
    exit 2
  fi
  # The build's cmake ends with this script, however it ends (SIGKILL too):
  # the parent-death signal, checked once set.
  local bound=("$script_supervisor" --bound "$BASHPID" --)
  run_step "${bound[@]}" cmake --preset "$preset" >/dev/null || exit 1
  run_step "${bound[@]}" cmake --build --preset "$preset" -j3 --target xrfs-standin syslog xrntadmin xrntclnt2 || exit 1
  local build=$project_root/build/$preset

  local c=$name-client
  set -e
  ip netns add "$c"
  ip -n "$c" link set lo up
  ip -n "$c" link add br0 type bridge
  ip -n "$c" addr add "$net.9/24" dev br0
  ip -n "$c" link set br0 up
  local h i=1
  for h in "${hosts[@]}"; do
    ip netns add "$name-$h"
    ip -n "$c" link add "h$h" type veth peer name eth0 netns "$name-$h"
    ip -n "$c" link set "h$h" master br0 up
    ip -n "$name-$h" link set lo up
    ip -n "$name-$h" addr add "$net.$i/24" dev eth0
    ip -n "$name-$h" link set eth0 up
    i=$((i + 1))
  done
  set +e

  mkdir -p "$dir/client/root/"{config,bin,debug,data,help} "$dir/client/host"
  cp "$build/standins/syslog/syslog.so" "$dir/client/root/bin/"
  i=1
  for h in "${hosts[@]}"; do
    mkdir -p "$dir/$h/root/"{config,bin,debug,data,help} "$dir/$h/host"
    cp "$build/standins/syslog/syslog.so" "$dir/$h/root/bin/"
    scenario "$h" > "$dir/$h/scenario"
    # The peer outlives this script: it holds none of the script's
    # descriptors (a caller reading this script's output to its end would
    # otherwise wait for the peer's).
    ip netns exec "$name-$h" env XRFS_HOST_DIR="$dir/$h/host" XRFSROOT="$dir/$h/root" \
      setsid "$build/standins/cluster/xrfs-standin" --root "$dir/$h/root" \
      --scenario "$dir/$h/scenario" --listen "$net.$i" --listen 127.0.0.1 \
      > "$dir/$h/out.txt" 2>&1 < /dev/null &
    echo $! > "$dir/$h/pid"
    i=$((i + 1))
  done
  # Their ports lines, for a minute at most (a busy machine may take its time).
  for _ in $(seq 600); do
    grep -q "port mapper on port" "$dir"/{a,b,c}/out.txt 2>/dev/null &&
      [ "$(cat "$dir"/{a,b,c}/out.txt | grep -c 'port mapper on port')" -eq 3 ] && break
    sleep 0.1
  done
  status || { echo "cluster.sh: a peer did not start (their output was in $dir/*/out.txt)" >&2; exit 1; }
  trap - EXIT
  cat <<EOF

Run the programs inside the client namespace (the console: File > Connect to $net.1):
  sudo ip netns exec $c env XRFSROOT=$dir/client/root XRFS_HOST_DIR=$dir/client/host $build/programs/xradmin/xrntadmin
or on host a, where the primary is the local name server (the client program's scan finds it there):
  sudo ip netns exec $name-a env XRFSROOT=$dir/client/root XRFS_HOST_DIR=$dir/client/host $build/programs/xrntclnt2/xrntclnt2
Add QT_QPA_PLATFORM=offscreen without a display. Cut a host's link: sudo ip -n $c link set hb down
EOF
}

# The command line (and the cluster's name) is checked before anything
# needs root or is built.
cmd=${1-}
case "$cmd" in
  -h|--help) ;;
  *) [[ $name =~ ^[A-Za-z0-9][A-Za-z0-9_.-]{0,31}$ ]] ||
       script_usage_error "XRFS_CLUSTER_NAME '$name' is not a name for namespaces (letters, digits, '_', '.' and '-', 32 at most)" ;;
esac
[ $# -gt 0 ] && shift
case "$cmd" in
  up)
    preset=release
    while [ $# -gt 0 ]; do
      case "$1" in
        --preset) [ $# -ge 2 ] && [ -n "$2" ] || script_usage_error "--preset needs a name"
                  preset=$2; shift 2 ;;
        *) script_usage_error "unknown argument '$1' of up" ;;
      esac
    done
    script_check_preset "$preset"
    need_root
    session_folder
    up "$preset"
    ;;
  status|down) [ $# -eq 0 ] || script_usage_error "$cmd takes no arguments" ;;&
  status) need_root; status ;;
  down)
    need_root
    session_folder
    stop_peers
    remove_namespaces || exit 1
    rm -rf "$dir"
    echo "cluster $name is down"
    ;;
  -h|--help) script_help ;;
  "") script_usage_error "a command is needed" ;;
  *) script_usage_error "unknown command '$cmd'" ;;
esac
