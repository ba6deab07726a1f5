#!/usr/bin/env python3
# Many short lives of the restore journal in a row, each killed at a random
# step, some of them with a full disk (a file-size limit): afterwards a last
# life ends cleanly and the world is read. Acknowledged transactions must be
# in the completed files, or named in a report line. (What it once found
# missing were transactions a life committed with the restore journal off
# at LSNs an earlier life, killed between its acknowledgement and its tail,
# had already counted as acknowledged; the life program now acknowledges
# only what was committed. RjLives.DeadStartsInARowOnAFullDisk runs the same
# shape in CI.) Usage: dead_starts_on_a_full_disk_lose_transactions.py [RJ_LIFE]
# (default build/release/tests/rj_life). Exit 1 when a world loses one.
import os, random, shutil, signal, subprocess, sys, tempfile
HERE = os.path.dirname(os.path.abspath(__file__))
L = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, '..', '..', 'build', 'release', 'tests', 'rj_life')

def life(w, args):
    r, wfd = os.pipe()
    p = subprocess.Popen([L, w] + args, pass_fds=(wfd,), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, preexec_fn=lambda: os.dup2(wfd, 4))
    os.close(wfd)
    with os.fdopen(r) as f:
        for line in f:
            if line.startswith('killed'):
                p.send_signal(signal.SIGKILL)
                break
    p.wait()

root = tempfile.mkdtemp(prefix='rjdead-', dir='/dev/shm' if os.access('/dev/shm', os.W_OK) else None)
faults = 0
try:
    for s in range(10, 40):
        w = os.path.join(root, 'w%d' % s)
        os.makedirs(w)
        rnd = random.Random(s)
        for k in range(rnd.randint(20, 60)):
            a = ['--seed', str(s * 100 + k), '--commits', '3', '--kill-step', str(rnd.randint(1, 40)), '--wait-ms', '5']
            if rnd.random() < 0.3:
                a += ['--fsize', str(rnd.choice([1344, 2000, 4096, 8192, 20000]))]
            life(w, a)
        life(w, ['--seed', str(s * 100 + 99), '--commits', '3', '--end', 'stop', '--wait-ms', '5'])
        c = subprocess.run([sys.executable, os.path.join(HERE, 'rj_world_check.py'), w], capture_output=True, text=True)
        if c.returncode:
            faults += 1
            print('world %d:' % s, c.stdout.strip().replace('\n', '\n  '))
        shutil.rmtree(w)
finally:
    shutil.rmtree(root, ignore_errors=True)
sys.exit(1 if faults else 0)
