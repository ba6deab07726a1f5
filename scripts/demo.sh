#!/usr/bin/env bash
# The main job: builds the release preset, installs the programs into a fresh
# installation root the way `cmake --install` lays it out, and runs one
# administrator session over them in a fresh host folder, against the
# stand-in cluster peer (authentication required) and disk stand-in LUNs
# (image files, two of them seen through two paths). It prints one line per
# step with its result and puts a picture of every window it opened into
# <session>/screens; the full record is <session>/session.log.
#
#   scripts/demo.sh [--keep DIR] [--show] [--preset NAME]
#
#   --keep DIR     keep the session (host folder, installation root, disks,
#                  pictures, log) in DIR, which must be new or empty (a
#                  relative path is taken from the folder the script was
#                  started in; blanks and the like are fine, a double quote,
#                  a backslash or a line break is refused: the programs'
#                  command lines, paths and files cannot carry them);
#                  otherwise it lives in a new folder "xrfs demo.XXXXXX" (a
#                  blank in its name, as the installation root has one) in
#                  the run's folder under TMPDIR or /tmp and is removed at
#                  the end; a session folder that cannot be made or written
#                  is refused before anything is built
#   --show         on a machine with a display, leave the administration
#                  console and the client configuration program open on the
#                  session afterwards (the script ends when both are closed)
#   --preset NAME  the build to use (release unless given): a build preset
#                  of CMakePresets.json, checked before anything is built
#
# The window programs run offscreen: each step starts a driver process over
# one program's window classes that presses the program's real controls by
# their object names (tests/support/demo). The installed programs are
# started too, each once, to see the window they open. The session runs
# under the run supervisor (scripts/lib/supervisor.sh), in a PID namespace
# of its own: once the script has ended, however it ended, nothing it
# started runs on, and what it made in TMPDIR is gone (what a run killed
# outright left, the next run removes). Each step runs in the foreground
# and is ended after 120 s; Ctrl-C, SIGTERM or SIGHUP (a closed terminal)
# end the run: no later step starts, the session is removed (unless kept)
# and the exit code is 130, 143 or 129.
# Exit code 0 when every step held, 1 otherwise, 2 for usage.
set -uo pipefail
. "${0%/*}/lib/job.sh" 2> /dev/null || . "$(dirname -- "$(readlink -f -- "$0")")/lib/job.sh"
# The programs ask for administrator rights (root, or CAP_SYS_ADMIN). An
# ordinary user gets them inside the user namespace of the run's PID
# namespace, where they reach nothing of the machine that the user could
# not reach already.
script_supervised --root -- "$@"
. "$script_lib/usage.sh"
. "$script_lib/window.sh"

keep="" show=0 preset=release
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) [ $# -ge 2 ] && [ -n "$2" ] || script_usage_error "--keep needs a folder"; keep=$(script_abs "$2"); shift 2 ;;
    --show) show=1; shift ;;
    --preset) [ $# -ge 2 ] && [ -n "$2" ] || script_usage_error "--preset needs a name"; preset=$2; shift 2 ;;
    -h|--help) script_help; exit 0 ;;
    *) script_usage_error "unknown argument '$1'" ;;
  esac
done
script_check_preset "$preset"
if [ -n "$keep" ] && [ -e "$keep" ] && [ ! -d "$keep" ]; then
  echo "demo.sh: $keep is not a folder; give a new or empty folder to --keep" >&2
  exit 2
fi
if [ -n "$keep" ] && [ -e "$keep" ] && [ -n "$(ls -A "$keep" 2>/dev/null)" ]; then
  echo "demo.sh: $keep is not empty; give a new or empty folder to --keep" >&2
  exit 2
fi
parent=${keep:-${TMPDIR:-/tmp}}
why=$(script_path_refusal "$parent")
if [ -n "$why" ]; then
  if [ -n "$keep" ]; then
    echo "demo.sh: cannot keep the session in $(script_one_line "$keep"): $why; give another folder to --keep" >&2
  else
    echo "demo.sh: cannot make the session under TMPDIR $(script_one_line "$parent"): $why; set TMPDIR to another folder" >&2
  fi
  exit 2
fi

if [ "$(id -u)" -ne 0 ] && ! grep -qE '^CapEff:\s*[0-9a-f]*[2367abef][0-9a-f]{5}$' /proc/self/status; then
  echo "demo.sh: the programs need administrator rights and this system refuses user namespaces; run it as root (sudo bash $script_path)" >&2
  exit 2
fi

# ---- the session's folder, made before anything is built ----
# A temporary one lies in the run's folder, which goes with the run. The
# peer of step 2 runs on past its step; the run's end ends it.
session="" peer=""
if [ -n "$keep" ]; then
  why=$(mkdir -p -- "$keep" 2>&1) && session=$(cd -- "$keep" && pwd)
else
  session=$(mktemp -d "$parent/xrfs demo.XXXXXX" 2>&1) || { why=$session session=""; }
fi
root=$session/root host=$session/host screens=$session/screens log=$session/session.log
if [ -z "$session" ] ||
   ! why=$({ mkdir -p "$root" "$host" "$screens" "$session/disks" "$session/peer" && : > "$log"; } 2>&1); then
  echo "demo.sh: cannot make the session in ${keep:-$parent}: $why" >&2
  exit 2
fi

cd "$project_root"
echo "== build ($preset)"
run_step cmake --preset "$preset" >/dev/null || exit 1
run_step cmake --build --preset "$preset" -j "$(nproc)" || exit 1
build=$project_root/build/$preset
started=$SECONDS

# ---- the session's environment ----
export XRFS_HOST_DIR=$host XRFSROOT=$root XRFS_DEVMAP=$session/devices.map
export XRFS_SYSLOG_FILE=$session/syslog.txt
export QT_QPA_PLATFORM=offscreen SystemRoot='C:\WINDOWS'
fs=demofs drive=M:

failed=0 number=0 limit=300
# step TITLE FUNCTION ARGUMENTS...: runs FUNCTION (each program in it ended
# after 120 s) with its output going to the log and prints one line: the
# result, the step and its checks (the failing ones below it). Once the
# session has run for 5 minutes, the steps left fail without running.
step() {
  local title=$1; shift
  number=$((number + 1))
  if [ $((SECONDS - started)) -ge $limit ]; then
    failed=$((failed + 1))
    printf 'FAIL  %2d  %s (not run: the session passed %d s)\n' "$number" "$title" "$limit"
    return
  fi
  local out=$session/step-$number.txt
  { echo; echo "== $number. $title"; } >> "$log"
  local rc=0
  run_step "$@" > "$out" 2>&1 || rc=$?
  [ $rc -eq 124 ] && echo "FAIL  $title: ended after 120 s" >> "$out"
  cat "$out" >> "$log"
  local checks fails
  checks=$(grep -c '^ok ' "$out")
  fails=$(grep '^FAIL ' "$out")
  if [ $rc -eq 0 ] && [ -z "$fails" ]; then
    printf 'ok    %2d  %s (%s checks)\n' "$number" "$title" "$checks"
  else
    failed=$((failed + 1))
    printf 'FAIL  %2d  %s (exit %d)\n' "$number" "$title" "$rc"
    if [ -n "$fails" ]; then
      echo "$fails" | head -n 8 | sed 's/^FAIL  [^:]*: /            /'
    else
      tail -n 3 "$out" | sed 's/^/            /'
    fi
  fi
}

# A driver step over one program's windows (tests/support/demo).
drive() {
  run_step --limit 120 "$build/tests/xrfs-demo-driver" "$1" --shots "$screens" --prefix "$2" \
    --fs "$fs" --drive "$drive"
}

install_root() {
  run_step --limit 120 cmake --install "$build" --prefix "$root" > "$session/install.txt" 2>&1 ||
    { cat "$session/install.txt"; return 1; }
  local missing=0
  for f in bin/xrntlabel bin/XrNtFsmList bin/xrntclnt2 bin/xrntadmin bin/xrntversions \
           bin/libhyadmin.so bin/xrpxperf.so bin/syslog.so bin/xrmkfs help/CliCfgMainPage.htm \
           help/index.htm help/xrntlabel.htm help/xrntsimpcfg.htm help/xrntadmin.htm; do
    if [ -e "$root/$f" ]; then echo "ok    install: $f"; else echo "FAIL  install: $f is missing"; missing=1; fi
  done
  for d in config debug data; do
    [ -d "$root/$d" ] && echo "ok    install: $d/" || { echo "FAIL  install: $d/ is missing"; missing=1; }
  done
  return $missing
}

# The outside world of this host: the disks (LUN image files and the device
# map), the client driver and its counter files, the counter tools, the
# server programs (the stand-in cluster peer, which finds this host's
# labelled disks with the disk library) and the shared secret.
# A value as the device map's text form takes it, whatever it holds: in
# double quotes, with backslashes and double quotes escaped (winsim/devmap.h).
map_quote() {
  local v=${1//\\/\\\\}
  v=${v//\"/\\\"}
  printf '"%s"' "$v"
}

outside_world() {
  local blocks=4194304   # 2 GiB of 512-byte sectors, sparse
  {
    echo "# The demo's disks: LUN A and C through two paths each, LUN B through one."
    for l in A B C; do
      echo "lun $l store=$(map_quote "$session/disks/lun-$l.img") create blocks=$blocks bs=512 vendor=SIMVEND product=SIMLUN rev=0001 serial80=SNDEMO0$l naa=600A0B80001200D$l"
    done
    echo "path PhysicalDrive0 lun=A port=2 pathid=0 target=0 lunno=0 tgtid=5005076801000001"
    echo "path PhysicalDrive1 lun=A port=3 pathid=0 target=0 lunno=0 tgtid=5005076801000002"
    echo "path PhysicalDrive2 lun=B port=2 pathid=0 target=0 lunno=1 tgtid=5005076801000001"
    echo "path PhysicalDrive3 lun=C port=2 pathid=0 target=0 lunno=2 tgtid=5005076801000001"
    echo "path PhysicalDrive4 lun=C port=3 pathid=0 target=0 lunno=2 tgtid=5005076801000002"
  } > "$XRFS_DEVMAP"
  echo "ok    outside world: 3 LUNs of $((blocks / 2048)) MiB through 5 paths ($XRFS_DEVMAP)"

  # The client driver (its image carries a build record) and its counter
  # files; the counter tools where Windows keeps them.
  local system32=$host/drives/c/WINDOWS/system32
  mkdir -p "$system32/drivers"
  cp "$build/programs/xrfskey/libxrversions_fixture_driver.so" "$system32/drivers/xrfs.sys"
  cp "$build/standins/countertools/lodctr" "$build/standins/countertools/unlodctr" "$system32/"
  printf '[info]\ndrivername=xrpxperf\n[text]\n' > "$root/bin/xrpxperf.ini"
  for i in $(seq 0 15); do printf 'PX%02d_009_NAME=LAN client counter %d\n' "$i" "$i"; done >> "$root/bin/xrpxperf.ini"
  printf '[info]\ndrivername=xrfs\n[text]\nXR00_009_NAME=Client\n' > "$root/bin/xrperf.ini"
  echo "ok    outside world: client driver image, counter files and counter tools"

  # The server programs of this host, the port mapper and name server
  # (fsmpm) and the FSM server: both the stand-in cluster peer.
  cp "$build/standins/cluster/xrfs-standin" "$root/bin/fsmpm.exe"
  cp "$build/standins/cluster/xrfs-standin" "$root/bin/fsm.exe"
  head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$root/config/.auth_secret"
  echo >> "$root/config/.auth_secret"
  chmod 600 "$root/config/.auth_secret"
  printf 'auth required\n' > "$session/peer/scenario"
  "${script_bound[@]}" "$root/bin/fsmpm.exe" --root "$root" --scenario "$session/peer/scenario" \
    --pmap-port 0 --scan-disks > "$session/peer/out.txt" 2>&1 < /dev/null &
  peer=$!
  # Its ports line, while it runs (for a minute at most: a busy machine may
  # take its time).
  local port=""
  for _ in $(seq 600); do
    port=$(sed -n 's/.*port mapper on port \([0-9]*\).*/\1/p' "$session/peer/out.txt")
    [ -n "$port" ] && break
    kill -0 "$peer" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "FAIL  outside world: the stand-in peer did not start"; cat "$session/peer/out.txt"; return 1
  fi
  echo "altpmap $port" > "$root/config/fsports"
  echo "ok    outside world: fsmpm and FSMs (the stand-in peer) on port $port, authentication required"
}

# Each installed window program started once, with the box-watch plugin
# (tests/programs/startup) reporting the windows it opens: its main window
# must come, and no message box (the versions tool's one box is its window).
# A program whose main dialog the plugin closes ends by itself; the console
# is ended once its window came (lib/window.sh).
installed_start() {
  local rc=0 p want out code
  for p in xrntlabel XrNtFsmList xrntclnt2 xrntadmin xrntversions; do
    case $p in
      xrntlabel) want="DIALOG Halcyra" ;;
      XrNtFsmList) want="DIALOG File System Startup Editor" ;;
      xrntclnt2) want="DIALOG Client Configuration" ;;
      xrntadmin) want="WINDOW Halcyra Administrator" ;;
      xrntversions) want="BOX Halcyra Subsystem Versions|" ;;
    esac
    out=$session/installed-$p.txt
    mkdir -p "$screens/0-installed-$p"
    code=0
    QT_PLUGIN_PATH=$build/programs/qtplugins QT_QPA_GENERIC_PLUGINS=xrfsboxwatch \
      XRFS_BOXWATCH_SHOTS=$screens/0-installed-$p script_window "$out" "$root/bin/$p" || code=$?
    rmdir "$screens/0-installed-$p" 2>/dev/null
    if grep -qF "$want" "$out" && { [ $p = xrntversions ] || ! grep -q '^BOX ' "$out"; }; then
      echo "ok    installed: $p opens \"$(grep -m1 -F "$want" "$out" | sed 's/^[A-Z]* //; s/|.*//')\""
    else
      echo "FAIL  installed: $p (exit $code): $(grep -E '^(BOX|DIALOG|WINDOW) ' "$out" | tr '\n' ' ')$(grep -vE '^(BOX|DIALOG|WINDOW) ' "$out" | tail -n 2 | tr '\n' ' ')"
      rc=1
    fi
  done
  return $rc
}

# The performance extension as the performance library loads it, through
# the registration the client configuration program wrote.
perf_counters() {
  local out=$session/perfmon.txt
  local rc=0
  run_step --limit 120 "$build/standins/perfmon/perfmon-dump" --service xrpxperf --libdir "$root/bin" > "$out" 2>&1 ||
    rc=$?
  cat "$out"
  if [ $rc -eq 0 ] && grep -q '^Collect: 0, ' "$out"; then
    echo "ok    perfmon: $(grep -m1 '^Collect: ' "$out"); $(grep -c '  counter ' "$out") counters"
  else
    echo "FAIL  perfmon: perfmon-dump ended with $rc"
    return 1
  fi
}

echo "== session in $session"
step "installation root laid out by cmake --install" install_root
step "disks, client driver and the stand-in cluster peer" outside_world
step "each installed program starts" installed_start
step "disk labeler labels the disks" drive labeler 1-labeler
step "wizard configures and creates $fs" drive wizard 2-wizard
step "FSM list editor lists $fs" drive fsmlist 3-fsmlist
step "console stops, starts, activates $fs; stripe groups, disks" drive console 4-console
step "client program lists $fs, maps $drive, mounts it" drive client 5-client
step "versions tool reports the installed programs" drive versions 6-versions
step "performance counters read by the stand-in consumer" perf_counters

echo "== $((SECONDS - started)) s; $(ls "$screens"/*.png 2>/dev/null | wc -l) pictures in $screens"
if [ -n "$keep" ]; then
  echo "   the session is kept in $session (session.log has every check)"
else
  echo "   (the session is removed at the end; --keep DIR keeps it)"
fi

if [ $show -eq 1 ]; then
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "== --show: no display here (--keep DIR keeps the pictures of every window)"
  else
    echo "== the console and the client program are open on the session; close both to end"
    unset QT_QPA_PLATFORM
    "${script_bound[@]}" "$root/bin/xrntadmin" >> "$log" 2>&1 < /dev/null &
    admin_pid=$!
    "${script_bound[@]}" "$root/bin/xrntclnt2" >> "$log" 2>&1 < /dev/null &
    client_pid=$!
    wait "$admin_pid" "$client_pid"
  fi
fi

if [ $failed -gt 0 ]; then
  echo "demo: $failed step(s) failed"
  exit 1
fi
echo "demo: every step held"
