#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests, the tools and the demo
# need (dpkg-dev and file for the Debian package, iproute2 for the cluster
# tests' network links, a font for the windows the demo draws offscreen).
# Each apt-get runs as a step in the foreground: Ctrl-C, SIGTERM or SIGHUP
# end the running one and the script (exit code 130, 143 or 129; the run
# supervisor's, once a compiler is there to build it). No PID namespace
# here: a package install that the kernel cut short would leave the package
# database half-changed, so a script killed outright leaves its apt-get to
# finish.
#
#   scripts/setup.sh
set -euo pipefail
. "${0%/*}/lib/job.sh" 2> /dev/null || . "$(dirname -- "$(readlink -f -- "$0")")/lib/job.sh"
script_supervised --plain --optional -- "$@"
. "$script_lib/usage.sh"
no_arguments "$@"
pkgs=(build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
      libgtest-dev libgmock-dev libsqlite3-dev libssl-dev
      qt6-base-dev bison flex gdisk fdisk util-linux iproute2 dpkg-dev file fonts-dejavu-core)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # Not root: the whole script again under sudo, which asks for its
  # password here, at the terminal, and passes INT and TERM on (under this
  # run's supervisor, if it has one).
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo > /dev/null ||
      { echo "setup.sh: the packages ${missing[*]} are missing, and installing them needs root (no sudo here): run it as root" >&2; exit 1; }
    exec sudo env XRFS_SUPERVISED="$script_path" bash "$script_path"
  fi
  export DEBIAN_FRONTEND=noninteractive
  run_step apt-get update -q
  run_step apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
