# A window program started for a check (sourced by demo.sh and by the
# README recipe check's recipe), with the box-watch plugin in it, which
# reports each window the program opens as a line of its output ("WINDOW
# title" for a main window, which it leaves open; "DIALOG title" and "BOX
# ..." for the others, which it answers, so that such a program ends by
# itself):
#
#   script_window OUT COMMAND...
#
# runs COMMAND with its output into OUT and waits for its end or for its
# main window (what it does at its start, a box among it, comes before), for
# 120 s at most: a machine busy with other work may take its time. A program
# whose main window came is ended then (TERM). The exit code is COMMAND's
# (143 for one ended so, 124 when neither came).
script_window() {
  local out=$1 pid rc=0
  shift
  # timeout handles INT (and passes it on), so the program gets it back as
  # a background command of a shell does not.
  "${script_bound[@]}" timeout --foreground 120 "${script_bound[@]}" ${script_hup_kept-} "$@" > "$out" 2>&1 < /dev/null &
  pid=$!
  until grep -q '^WINDOW ' "$out" 2>/dev/null || ! kill -0 "$pid" 2>/dev/null; do
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" || rc=$?
  return $rc
}
