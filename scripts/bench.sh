#!/usr/bin/env bash
# Builds the release preset and runs every anchored benchmark of bench/,
# then prints one table: measure, ours, anchor, ratio (median of the
# interleaved rounds, lowest-highest in brackets, and beside it what bounds
# the row where the program says: commits per log-buffer write, reads in
# flight), goal, and whether it holds. Every ratio compares two things
# measured in the same run. When the load average goes above the core count
# during the run, a warning says so on standard error and above the table.
#
#   scripts/bench.sh [--reps N] [--smoke]
#
# --smoke runs each program once with tiny sizes (what CI does: a check that
# the programs work, not a timing). Progress goes to standard error, the
# table (Markdown) to standard output. The journal's commit rows need a
# disk-backed file system under TMPDIR (or /tmp); on tmpfs they are skipped.
# The run is supervised (scripts/lib/supervisor.sh): a PID namespace and a
# scratch folder of its own; once the script has ended, however it ended,
# nothing it started runs on and nothing it made in TMPDIR is left. Ctrl-C,
# SIGTERM or SIGHUP end the run (exit code 130, 143 or 129).
set -euo pipefail
. "${0%/*}/lib/job.sh" 2> /dev/null || . "$(dirname -- "$(readlink -f -- "$0")")/lib/job.sh"
script_supervised -- "$@"
. "$script_lib/usage.sh"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) args+=(--smoke) ;;
    --reps)
      [ $# -ge 2 ] || script_usage_error "--reps needs a number"
      [[ $2 =~ ^[0-9]{1,4}$ ]] && [ $((10#$2)) -gt 0 ] ||
        script_usage_error "'$2' is not a positive number of rounds (1 to 9999)"
      args+=(--reps "$((10#$2))"); shift ;;
    -h|--help) script_help; exit 0 ;;
    *) script_usage_error "unknown argument '$1'" ;;
  esac
  shift
done
cd "$project_root"

programs=(bench_fsm_request bench_admin bench_journal bench_btree bench_diskscan
          bench_cfg_parse bench_cfgdb bench_cfgdb_editor bench_cfgdb_nameservers bench_cfgdb_mntsheet
          bench_cfgdb_drvlist bench_admin_console
          bench_crc)
echo "=== release: configure and build the benchmarks" >&2
run_step cmake --preset release >/dev/null
run_step cmake --build --preset release -j "${BENCH_BUILD_JOBS:-$(nproc)}" --target "${programs[@]}" >&2

# The 1-minute load average, sampled before each program and at the end: a
# run whose load went above the core count was not a quiet one.
cores=$(nproc)
peak=0
sample_load() {
  local now
  now=$(cut -d ' ' -f 1 /proc/loadavg)
  peak=$(awk -v a="$peak" -v b="$now" 'BEGIN {print (b > a) ? b : a}')
}
loaded() { awk -v l="$peak" -v c="$cores" 'BEGIN {exit !(l > c)}'; }

# The rows gathered so far, in the build folder: the next run clears what a
# killed one left.
rows=$PWD/build/release/bench-rows.tsv
mkdir -p build/release && : > "$rows"
# One program's run: its rows are gathered, the rest goes to standard error.
bench_one() {
  "build/release/bench/$1" "${args[@]}" | while IFS= read -r line; do
    case "$line" in
      @row*) printf '%s\n' "${line#@row	}" >>"$rows" ;;
      *) printf '%s\n' "$line" >&2 ;;
    esac
  done
}
for p in "${programs[@]}"; do
  sample_load
  if loaded; then
    echo "WARNING: load average $peak is above the core count ($cores): timings are not those of a quiet machine" >&2
  fi
  echo "--- $p" >&2
  run_step bench_one "$p"
done

sample_load
tmp=${TMPDIR:-/tmp}
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo
echo "Machine: $(nproc) cores, ${cpu:-unknown CPU}, $(uname -r);" \
     "scratch file system $(df -PT "$tmp" | awk 'NR == 2 {print $2}') ($tmp);" \
     "load average at the end $(cut -d ' ' -f 1-3 /proc/loadavg)."
if loaded; then
  echo
  echo "WARNING: the load average reached $peak during this run, above the core count ($cores):" \
       "other work shared the machine, so these figures are not those of a quiet run."
fi
echo
echo "| measure | ours | anchor | ratio (spread) | goal | holds? |"
echo "|---|---|---|---|---|---|"
awk -F '\t' '{printf "| %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6}' "$rows"
