#!/usr/bin/env bash
# Builds and runs every test in the release build and each benchmark once with
# tiny sizes, checks that a second configure and build builds nothing, runs
# the demo, the README's by-hand recipe on the session it kept and the Debian
# package, runs the suites with threads under ThreadSanitizer, runs each
# libFuzzer target over its corpus for a short fixed number of inputs, and
# last builds and runs every test under AddressSanitizer+UBSan. The run is
# supervised (scripts/lib/supervisor.sh): a PID namespace and a scratch
# folder of its own; once the script has ended, however it ended, nothing
# it started runs on and nothing it made in TMPDIR is left. Ctrl-C, SIGTERM
# or SIGHUP end the run, no later step starts, and the exit code is 130,
# 143 or 129.
#
#   scripts/test.sh
set -euo pipefail
. "${0%/*}/lib/job.sh" 2> /dev/null || . "$(dirname -- "$(readlink -f -- "$0")")/lib/job.sh"
script_supervised -- "$@"
. "$script_lib/usage.sh"
no_arguments "$@"
cd "$project_root"
jobs=$(nproc)

run_preset() {
  echo "=== $1: configure and build"
  run_step cmake --preset "$1" >/dev/null
  run_step cmake --build --preset "$1" -j "$jobs"
  echo "=== $1: tests"
  # The crash-point sweeps and the model checkers write what they checked here.
  export XRFS_CRASH_SUMMARY="$PWD/build/$1/crash-sweeps.txt"
  rm -f "$XRFS_CRASH_SUMMARY"
  run_step ctest --preset "$1" -j "$jobs"
  [ -f "$XRFS_CRASH_SUMMARY" ] && cat "$XRFS_CRASH_SUMMARY"
  unset XRFS_CRASH_SUMMARY
}

run_preset release

# A second configure and build of the unchanged tree builds nothing: the
# generated files (the build record among them) change only with their
# inputs, so nothing is compiled or linked again.
echo "=== release: a second configure and build builds nothing"
rebuild_nothing() {
  cmake --preset release > /dev/null
  local out
  out=$(cmake --build --preset release -j "$jobs") || { echo "$out"; return 1; }
  if ! grep -x 'ninja: no work to do.' <<< "$out" > /dev/null; then
    echo "test.sh: the second build of an unchanged tree built again:" >&2
    grep -E '^\[[0-9]+/[0-9]+\] ' <<< "$out" | head -n 20 >&2
    return 1
  fi
}
run_step rebuild_nothing

# The administration library under load while the stand-in peer's faults are
# switched on and off (bench/hyload): time-outs, results, descriptors, heap.
echo "=== release: administration library under load"
run_step build/release/bench/hyadmin_load --seconds 10

# Each benchmark once with tiny sizes: the programs build and run; no timing
# is taken here (scripts/bench.sh measures).
echo "=== release: benchmark smoke runs"
for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "--- $(basename "$b")"
  run_step "$b" --smoke >/dev/null
done

# The end-to-end test: the administrator session of scripts/demo.sh over the
# release build (offscreen; under a minute once built), kept in a folder whose
# path holds a blank (as the installation root's "Program Files" does); then
# the README's by-hand recipe on that session, and the Debian package of the
# installation it uses.
echo "=== demo: the administrator session"
# The session is kept in the build folder (its path holds a blank), so a
# run killed outright leaves nothing in TMPDIR and the next run clears it.
kept="$PWD/build/release/demo kept"
rm -rf "$kept"
run_step bash scripts/demo.sh --keep "$kept/session"
echo "=== demo: the README's by-hand recipe on the session it kept"
run_step bash scripts/checks/readme-recipe.sh "$kept/session"
rm -rf "$kept"
echo "=== package: cpack -G DEB"
# Only this build's package is listed below: an older one (another version)
# goes first.
package() ( cd build/release && rm -f xrfs-tools_*.deb && cpack -G DEB > cpack.log )
run_step package || { cat build/release/cpack.log; exit 1; }
# The tree, and the links on PATH to the deliverables.
listing=$(dpkg-deb -c build/release/xrfs-tools_*.deb)
root='/var/lib/xrfs-host/drives/c/Program Files/Halcyra'
for entry in 'help/xrntadmin.htm' ./usr/bin/{xrntlabel,XrNtFsmList,xrntclnt2,xrntadmin,xrntversions}; do
  case $entry in ./usr/bin/*) entry="$entry -> $root/bin/${entry##*/}" ;; esac
  grep -F -- "$entry" <<< "$listing" > /dev/null || { echo "test.sh: the package has no $entry" >&2; exit 1; }
done

# The suites with threads (registry writers, trace log, sockets, the stand-in
# peer, the administration library's connections, the disk I/O pool, physical
# I/O, the metadata journal and restore journal) run once more under
# ThreadSanitizer.
echo "=== tsan: concurrent suites"
tsan_suites=(test_winsim test_common_base test_common_startup test_common_net
             test_common_proto test_standins test_libhyadmin test_disks test_mountcfg
             test_server test_metadata)
run_step cmake --preset tsan >/dev/null
run_step cmake --build --preset tsan -j "$jobs" --target "${tsan_suites[@]}" hyadmin_load
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
for suite in "${tsan_suites[@]}"; do
  echo "--- $suite"
  run_step "build/tsan/tests/$suite" --gtest_brief=1
done
# The load run once more for races and descriptors (its time-outs and heap
# are judged in the release build only).
echo "--- hyadmin_load"
run_step build/tsan/bench/hyadmin_load --seconds 10
unset TSAN_OPTIONS

echo "=== fuzz: configure, build and run"
run_step cmake --preset fuzz >/dev/null
run_step cmake --build --preset fuzz -j "$jobs"
# Targets whose every input is a host-store transaction or a connection to
# the stand-in peer (a thread of its own) run a fifth of the inputs, in about
# the time the others take.
declare -A fuzz_share=([fuzz_regtext]=5 [fuzz_nsauth]=5)
# Each target's corpus is copied into the build folder, where the target
# adds to it: the next run clears what a killed one left.
corpus=$PWD/build/fuzz/corpus-run
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  rm -rf "$corpus"
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  runs=$(( ${XRFS_FUZZ_RUNS:-20000} / ${fuzz_share[$name]:-1} ))
  echo "--- $name ($runs inputs)"
  fuzz_one() { "$target" -runs="$runs" -max_len=8192 -seed=1 "$corpus" 2>&1 | tail -n 2; }
  run_step fuzz_one
done
rm -rf "$corpus"

run_preset asan
