# Run right after "setpriv --pdeathsig KILL" (the signal follows the
# process that started this one, which may have died before it was set):
#
#   bash ancestor.sh PID COMMAND...
#
# runs COMMAND if process PID (the script that starts it) is still among
# its ancestors, else ends at once (exit 137): an orphan is taken by init or
# a subreaper, and no parent-death signal would end it.
p=$PPID
while [ "$p" -gt 1 ] && [ "$p" != "$1" ]; do
  q=0
  while read -r key value; do
    [ "$key" != PPid: ] || { q=$value; break; }
  done 2>/dev/null < "/proc/$p/status"
  p=$q
done
[ "$p" = "$1" ] || exit 137
shift
exec "$@"
