# What scripts/crash-sweep.sh and scripts/model-check.sh share (sourced by
# both, after lib/job.sh and lib/usage.sh): their command line "[SEEDS]
# [LENGTH]" and the run of test_metadata's tests of one filter in the
# release build with those counts, each command a step of its own (Ctrl-C
# ends the run).
#
#   sweep_main SEEDS_VARIABLE LENGTH_VARIABLE FILTER "$@"
#
# SEEDS and LENGTH are positive whole numbers (10 and 3 unless given); the
# tests read them from the two environment variables named. A wrong command
# line is refused before anything is built.
sweep_main() {
  local seeds_var=$1 length_var=$2 filter=$3
  shift 3
  case "${1-}" in
    -h|--help) script_help; exit 0 ;;
  esac
  [ $# -le 2 ] || script_usage_error "extra argument '$3' (SEEDS and LENGTH only)"
  local seeds=${1-10} length=${2-3} n
  for n in "$seeds" "$length"; do
    [[ $n =~ ^[0-9]{1,6}$ ]] && [ $((10#$n)) -gt 0 ] ||
      script_usage_error "'$n' is not a positive number (1 to 999999)"
  done
  cd "$project_root"
  run_step cmake --preset release >/dev/null
  run_step cmake --build --preset release -j "${XRFS_JOBS:-3}" --target test_metadata
  run_step env "$seeds_var=$((10#$seeds))" "$length_var=$((10#$length))" build/release/tests/test_metadata \
    --gtest_filter="$filter" --gtest_brief=1
}
