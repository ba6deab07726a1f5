#!/usr/bin/env python3
# The folder's state file is put back as it was earlier in the same life (a
# restore of the folder from a backup, a copy made by an administrator), and
# the life has died since. The state names the open numbered file with a
# shorter synced length than the file now has, or as never synced. The next
# start trusts it over the file: it cuts the file to that length, or deletes
# it, without reading what goes and without a word. Acknowledged
# transactions, whose metadata journal records are long gone, are lost.
# Cases: the state copied when the life's first commit begins (the whole
# file is deleted unread), and after four acknowledged commits (the file is
# cut).
# usage: stale_state_file_cuts_acknowledged_transactions.py BUILD_DIR [WORK_DIR]
# Exit 0 when, in every case, every acknowledged transaction is in the
# completed files; 1 otherwise (with a line when no report said the loss).
import os, shutil, subprocess, sys, tempfile, time
HERE = os.path.dirname(os.path.abspath(__file__))
build = sys.argv[1]
top = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp()
drv = os.path.join(build, 'tests', 'rjattack_drv')

CASES = [  # (name, acknowledged commits of the life when the state is copied)
    ('never_synced', 0),
    ('synced_shorter', 4),
]


def lines(w, tag):
    try:
        return sum(1 for l in open(os.path.join(w, 'acks')) if l.startswith(tag))
    except FileNotFoundError:
        return 0


failed = []
for name, after in CASES:
    w = os.path.join(top, name)
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(w)
    log = open(os.path.join(w, 'log'), 'ab')
    state = os.path.join(w, 'rj', '.restore_journal-rjfs.state')
    subprocess.run([drv, w, '--fresh', '--count', '4'], stderr=log, check=True)
    base = lines(w, 'A ')
    p = subprocess.Popen([drv, w, '--count', '40', '--pace', '50', '--kill-at', '30'],
                         stderr=log)
    # The state file as it is when the life has acknowledged `after` more
    # commits and begun the next ...
    while (lines(w, 'A ') < base + after or lines(w, 'S ') <= base + after) and p.poll() is None:
        time.sleep(0.005)
    shutil.copyfile(state, os.path.join(w, 'state.early'))
    p.wait()
    # ... is put back after the life died with many more synced in its file.
    shutil.copyfile(os.path.join(w, 'state.early'), state)
    r = subprocess.run([drv, w, '--count', '1'], stderr=subprocess.PIPE,
                       env=dict(os.environ, RJDRV_VERBOSE='1'))
    out = r.stderr.decode('latin-1')
    log.write(r.stderr)
    print(f'== {name}')
    c = subprocess.run([sys.executable, os.path.join(HERE, 'rjcheck.py'), w])
    if c.returncode != 0:
        failed.append(name)
        if ' lost' not in out:
            print(f'{name}: acknowledged transactions lost without a word')
sys.exit(1 if failed else 0)
