# The command line of the scripts (sourced by each, after lib/job.sh): the
# header comment of the running script is its help, and its lines
# "#   scripts/NAME ..." are its usage.

# Prints the header comment (--help); a help that cannot be written ends
# the script with exit code 1.
script_help() {
  sed -n '2,/^[^#]/p' "$script_path" | sed '/^[^#]/d; s/^# \{0,1\}//' ||
    { echo "$(basename -- "$0"): cannot write the help" >&2; exit 1; }
}

# TEXT with its control characters written \xNN (as the tools show an
# argument), so that a refusal stays one line and puts nothing but text on
# the terminal.
script_one_line() {
  local LC_ALL=C text=$1 out="" c i
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
      [[:cntrl:]]) printf -v c '\\x%02X' "'$c" ;;
    esac
    out+=$c
  done
  printf '%s' "$out"
}

# Says what is wrong with the command line, prints the usage and exits 2.
script_usage_error() {
  echo "$(basename "$0"): $(script_one_line "$1")" >&2
  grep '^#   scripts/' "$script_path" | sed 's/^#   /usage: /' >&2
  echo "($(basename "$0") --help says more)" >&2
  exit 2
}

# For a script that takes no arguments: --help prints the help, anything
# else is refused.
no_arguments() {
  case "${1-}" in
    "") [ $# -eq 0 ] || script_usage_error "an empty argument" ;;
    -h|--help) script_help; exit 0 ;;
    *) script_usage_error "unknown argument '$1'" ;;
  esac
}

# Refuses (as a usage error) a preset NAME that is not one of the project's
# build presets (CMakePresets.json, read without cmake), before anything is
# built.
script_check_preset() {
  local presets
  presets=$(sed -n '/"buildPresets"/,/\]/s/.*"name": *"\([^"]*\)".*/\1/p' "$project_root/CMakePresets.json")
  # grep reads its whole input: under pipefail an early exit would fail the
  # writer.
  printf '%s\n' "$presets" | grep -xF -- "$1" > /dev/null ||
    script_usage_error "unknown preset '$1' (the build presets: $(echo $presets | sed 's/ /, /g'))"
}
