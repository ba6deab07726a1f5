#!/usr/bin/env python3
# The folder's state file is put back as it was earlier in the same life (a
# restore of the folder from a backup, a copy made by an administrator):
# it names the open numbered file with a shorter synced length than the file
# now has. The next start cuts the file to that length without reading what
# it cuts and without a word: acknowledged transactions, whose metadata
# journal records are long gone, are lost.
# usage: stale_state_file_cuts_acknowledged_transactions.py BUILD_DIR [WORK_DIR]
# Exit 0 when every acknowledged transaction is in the completed files; 1
# otherwise (and a line when no report said the loss).
import os, shutil, signal, subprocess, sys, tempfile, time
HERE = os.path.dirname(os.path.abspath(__file__))
build = sys.argv[1]
w = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp()
drv = os.path.join(build, 'tests', 'rjattack_drv')
shutil.rmtree(w, ignore_errors=True)
os.makedirs(w)
log = open(os.path.join(w, 'log'), 'ab')
state = os.path.join(w, 'rj', '.restore_journal-rjfs.state')
subprocess.run([drv, w, '--fresh', '--count', '4'], stderr=log, check=True)


def acked():
    try:
        return sum(1 for l in open(os.path.join(w, 'acks')) if l.startswith('A '))
    except FileNotFoundError:
        return 0


base = acked()
p = subprocess.Popen([drv, w, '--count', '40', '--pace', '50', '--kill-at', '36'], stderr=log)
# The state file as it is a few commits into the life ...
while acked() < base + 4 and p.poll() is None:
    time.sleep(0.01)
shutil.copyfile(state, os.path.join(w, 'state.early'))
p.wait()
# ... is put back after the life died with many more synced in its file.
shutil.copyfile(os.path.join(w, 'state.early'), state)
r = subprocess.run([drv, w, '--count', '1'], stderr=subprocess.PIPE, env=dict(os.environ, RJDRV_VERBOSE='1'))
out = r.stderr.decode('latin-1')
log.write(r.stderr)
c = subprocess.run([sys.executable, os.path.join(HERE, 'rjcheck.py'), w])
if c.returncode != 0 and ' lost' not in out:
    print('acknowledged transactions lost without a word')
sys.exit(0 if c.returncode == 0 else 1)
