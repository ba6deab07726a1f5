# PID 1 of a script's PID namespace (lib/alone.sh starts it as
# "bash pid1.sh SCRIPT ARGUMENTS"): runs SCRIPT with ARGUMENTS and exits
# with its exit code, upon which the kernel ends every process left in the
# namespace. PID 1 gets only the signals it has a handler for: TERM and HUP
# (the outer process passes them on here) go on to every process of the
# namespace, so that the running step ends and the script, which waits for
# it, exits cleaning up after it. INT needs no passing on: Ctrl-C reaches
# the script and its steps from the terminal.
trap 'kill -TERM -1 2>/dev/null' TERM
trap 'kill -HUP -1 2>/dev/null' HUP
trap : INT
# A background command starts with INT and QUIT ignored: the script gets
# them back (HUP it takes as this process has it).
env --default-signal=INT,QUIT bash "$@" &
run=$!
while :; do
  rc=0
  wait "$run" || rc=$?
  kill -0 "$run" 2>/dev/null || break
done
exit $rc
