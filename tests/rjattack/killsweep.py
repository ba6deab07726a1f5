#!/usr/bin/env python3
"""Kills the restore-journal driver from another process right after its
K-th file step (as strace shows them), for every K, then starts it clean
and checks the completed files with the independent reader.

usage: killsweep.py BUILD_DIR WORK_DIR [--from K] [--to K] [--life "ARGS"]
                    [--keep-going]
Each K: a fresh file system, one clean life (so that completed files exist),
a life killed after step K, one clean life, the check (also that the first
life's completed files are unchanged).
"""
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SYSCALLS = 'openat,write,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,ftruncate,mkdir,close'


def steps_of(line, rjdir):
    return rjdir in line and not line.startswith('+++') and not line.startswith('---')


def run_traced(drv, work, life_args, kill_after, log):
    """Runs the driver under strace, pausing after every syscall of the set,
    and SIGKILLs it right after the kill_after-th step that touches the
    restore-journal folder. Returns (steps seen, killed)."""
    rjdir = os.path.join(work, 'rj')
    r, w = os.pipe()
    cmd = ['strace', '-f', '-qq', '-y', '-s', '0', '-e', 'trace=' + SYSCALLS,
           '-e', 'inject=' + SYSCALLS + ':delay_exit=20000', '-o', f'/dev/fd/{w}',
           drv, work] + life_args
    p = subprocess.Popen(cmd, pass_fds=(w,), stderr=log, stdout=log)
    os.close(w)
    f = os.fdopen(r, 'r', buffering=1)
    n = 0
    killed = False
    target = None
    for line in f:
        parts = line.split(None, 1)
        if len(parts) < 2:
            continue
        pid_text, rest = parts
        if not steps_of(rest, rjdir):
            continue
        if '<unfinished' in rest:
            continue
        n += 1
        if log:
            log.write(f'step {n}: {rest}')
            log.flush()
        if kill_after is not None and n == kill_after and not killed:
            # The traced driver is the strace child: kill its whole group.
            kids = subprocess.run(['pgrep', '-P', str(p.pid)], capture_output=True, text=True).stdout.split()
            for k in kids:
                os.kill(int(k), signal.SIGKILL)
            killed = True
    p.wait()
    return n, killed


def main():
    build, work = sys.argv[1], sys.argv[2]
    args = sys.argv[3:]
    k_from, k_to, life, keep = 1, None, '--count 12 --roll 4', False
    i = 0
    while i < len(args):
        if args[i] == '--from':
            k_from = int(args[i + 1]); i += 2
        elif args[i] == '--to':
            k_to = int(args[i + 1]); i += 2
        elif args[i] == '--life':
            life = args[i + 1]; i += 2
        elif args[i] == '--keep-going':
            keep = True; i += 1
        else:
            raise SystemExit('bad option ' + args[i])
    drv = os.path.join(build, 'tests', 'rjattack_drv')
    check = [sys.executable, os.path.join(HERE, 'rjcheck.py')]
    failures = 0
    k = k_from
    total = None
    while True:
        if os.path.exists(work):
            shutil.rmtree(work)
        os.makedirs(work)
        log = open(os.path.join(work, 'log.txt'), 'w')
        subprocess.run([drv, work, '--fresh', '--count', '6', '--roll', '3'], stderr=log, check=True)
        subprocess.run(check + [work, '--quiet', '--snapshot', os.path.join(work, 'snap.json')], check=True)
        n, killed = run_traced(drv, work, life.split(), k, log)
        if total is None or n > total:
            total = n if not killed else total
        if not killed:
            print(f'K={k}: the life ended after {n} steps without a kill; sweep done')
            break
        r = subprocess.run([drv, work, '--count', '3'], stderr=log)
        log.close()
        c = subprocess.run(check + [work, '--quiet', '--unchanged', os.path.join(work, 'snap.json')],
                           capture_output=True, text=True)
        if c.returncode != 0 or r.returncode != 0:
            failures += 1
            print(f'K={k}: after the kill, rc {r.returncode}')
            print(c.stdout)
            keepdir = work + f'.fail{k}'
            if os.path.exists(keepdir):
                shutil.rmtree(keepdir)
            shutil.copytree(work, keepdir)
            if not keep:
                break
        else:
            print(f'K={k}: ok', flush=True)
        k += 1
        if k_to is not None and k > k_to:
            break
    print(f'{failures} failures')
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
