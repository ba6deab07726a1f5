#!/usr/bin/env python3
"""An independent reader of restore-journal files, written from the record
layout alone, that checks what the driver rjdrv committed against what the
completed files hold.

usage: rjcheck.py DIR [--fsname NAME] [--epoch E] [--dump D] [--unordered]
                      [--quiet] [--snapshot FILE] [--unchanged FILE]

DIR holds acks (the driver's "S n" / "A n" lines) and rj/ (the folder).
Exit 0 when every check holds, 1 otherwise (each failure printed).
--snapshot FILE records the completed files' names and bytes' hashes;
--exclude FILE leaves out the completed files recorded there;
--unchanged FILE checks that every completed file recorded there is still
there with the same bytes.
"""
import hashlib
import json
import os
import re
import struct
import sys

HDR = 1344
ITEM = 24
MAGIC = 0xC001F001
IMAGIC = 0xFEEDFACE
IMAGIC2 = 0xBAADF00D
BINODE = 512
INODE_TYPES = set(range(1, 10))
OP_TYPES = set(range(11, 27)) - {19}


def parse_file(path, problems):
    data = open(path, 'rb').read()
    name = os.path.basename(path)
    if len(data) < HDR:
        problems.append(f'{name}: shorter than a header ({len(data)} bytes)')
        return None, []
    magic, dump, seq, flags = struct.unpack_from('>IIII', data, 0)
    fsname = data[16:272].split(b'\0')[0].decode('latin-1')
    epoch, = struct.unpack_from('>Q', data, 272)
    major, minor = struct.unpack_from('>II', data, 1336)
    hdr = dict(magic=magic, dump=dump, seq=seq, flags=flags, fsname=fsname, epoch=epoch,
               major=major, minor=minor)
    if magic != MAGIC or major != 3:
        problems.append(f'{name}: bad header magic 0x{magic:x} major {major}')
    items = []
    off = HDR
    while off < len(data):
        if len(data) - off < ITEM:
            problems.append(f'{name}: {len(data) - off} stray bytes at {off}')
            break
        m, t, lsn, ln, m2 = struct.unpack_from('>IIQII', data, off)
        if m != IMAGIC or m2 != IMAGIC2:
            problems.append(f'{name}: bad item magic at {off} (0x{m:x}, 0x{m2:x})')
            break
        if off + ITEM + ln > len(data):
            problems.append(f'{name}: item at {off} runs past the end (len {ln})')
            break
        body = data[off + ITEM: off + ITEM + ln]
        items.append(dict(type=t, lsn=lsn, len=ln, body=body, off=off, file=name))
        off += ITEM + ln
    return hdr, items


def inode_rec(item):
    b = item['body']
    if len(b) != 16 + BINODE:
        return None
    cookie, ck = struct.unpack_from('>QI', b, 0)
    img = b[16:]
    size, = struct.unpack_from('>Q', img, 32)
    return dict(cookie=cookie, cksum=ck, size=size, img=img)


def op_rec(item, problems):
    t, b = item['type'], item['body']
    where = f"{item['file']}@{item['off']}"
    try:
        if t in (11, 12, 14, 15):
            parent, child, n, arg = struct.unpack_from('>QQII', b, 0)
            if len(b) != 24 + n + 1:
                problems.append(f'{where}: link record length {len(b)} for name of {n}')
            name = b[24:24 + n].decode('latin-1')
            need = {1: child, 2: parent}
            return dict(name=name, need=need, id_name=name)
        if t == 13:
            fp, tp, fc, tc, m, n = struct.unpack_from('>QQQQII', b, 0)
            if len(b) != 40 + m + n:
                problems.append(f'{where}: rename record length {len(b)} for {m}+{n}')
            fn = b[40:40 + m].decode('latin-1')
            tn = b[40 + m:40 + m + n].decode('latin-1')
            need = {3: fc, 4: fp}
            if tc:
                need[1] = tc
            if tp and tp != fp:
                need[2] = tp
            return dict(name=tn, need=need, id_name=tn)
        if t in (16, 17):
            c, = struct.unpack_from('>Q', b, 0)
            return dict(name=None, need={1: c}, id_name=None)
    except struct.error:
        problems.append(f'{where}: record of type {t} too short ({len(b)})')
        return None
    return dict(name=None, need={}, id_name=None)


def main():
    args = sys.argv[1:]
    d = args[0]
    opts = {}
    i = 1
    while i < len(args):
        a = args[i]
        if a in ('--unordered', '--quiet'):
            opts[a] = True
            i += 1
        else:
            opts[a] = args[i + 1]
            i += 2
    fsname = opts.get('--fsname', 'rjfs')
    problems = []
    acked, started = set(), set()
    if os.path.exists(os.path.join(d, 'acks')):
        for line in open(os.path.join(d, 'acks')):
            p = line.split()
            if len(p) == 2:
                (acked if p[0] == 'A' else started).add(int(p[1]))
    folder = opts.get('--rjdir', os.path.join(d, 'rj'))
    names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    pat = re.compile(r'^restore_journal-' + re.escape(fsname) + r'\.(\d{6,10})\.completed$')
    completed = []
    others = []
    for nm in names:
        m = pat.match(nm)
        if m:
            completed.append((int(m.group(1)), nm))
        else:
            others.append(nm)
    completed.sort()
    seen = {}
    order = []
    last_lsn = None
    skip = set()
    if '--exclude' in opts:
        skip = set(json.load(open(opts['--exclude'])))
    for seq, nm in completed:
        if nm in skip:
            continue
        hdr, items = parse_file(os.path.join(folder, nm), problems)
        if hdr is None:
            continue
        if '--only-epoch' in opts and hdr['epoch'] != int(opts['--only-epoch'], 0):
            continue
        if hdr['seq'] != seq:
            problems.append(f'{nm}: header seqno {hdr["seq"]} is not its number')
        if hdr['fsname'] != fsname:
            problems.append(f'{nm}: header fsname {hdr["fsname"]!r}')
        if '--epoch' in opts and hdr['epoch'] != int(opts['--epoch'], 0):
            problems.append(f'{nm}: header epoch 0x{hdr["epoch"]:x}')
        if '--dump' in opts and hdr['dump'] != int(opts['--dump'], 0):
            problems.append(f'{nm}: header dump seqno {hdr["dump"]}')
        k = 0
        while k < len(items):
            it = items[k]
            where = f"{nm}@{it['off']}"
            if it['type'] in INODE_TYPES:
                problems.append(f'{where}: inode item of type {it["type"]} follows no operation')
                k += 1
                continue
            if it['type'] not in OP_TYPES:
                problems.append(f'{where}: unknown item type {it["type"]}')
                k += 1
                continue
            op = op_rec(it, problems)
            k += 1
            recs = {}
            while k < len(items) and items[k]['type'] in INODE_TYPES and items[k]['lsn'] == it['lsn']:
                r = inode_rec(items[k])
                if r is None:
                    problems.append(f"{nm}@{items[k]['off']}: inode record of length {items[k]['len']}")
                elif items[k]['type'] in recs:
                    problems.append(f"{nm}@{items[k]['off']}: second inode record of type {items[k]['type']}")
                else:
                    recs[items[k]['type']] = r
                k += 1
            if op is None:
                continue
            n = None
            if op['id_name'] and re.match(r'^[tr]\d{8}$', op['id_name']):
                n = int(op['id_name'][1:])
            for typ, ck in op['need'].items():
                r = recs.get(typ)
                if r is None:
                    problems.append(f'{where}: op type {it["type"]} lacks its inode record of type {typ}')
                    continue
                if r['cookie'] != ck:
                    problems.append(f'{where}: inode record {typ} names 0x{r["cookie"]:x}, not 0x{ck:x}')
                if n is None and typ == 1:
                    n = r['size']
                elif n is not None and r['size'] != n:
                    problems.append(f'{where}: inode record {typ} of transaction {r["size"]} in transaction {n}')
            for typ in recs:
                if typ not in op['need']:
                    problems.append(f'{where}: op type {it["type"]} has an extra inode record of type {typ}')
            if '--unordered' not in opts and last_lsn is not None and it['lsn'] < last_lsn:
                problems.append(f'{where}: LSN 0x{it["lsn"]:x} after 0x{last_lsn:x}')
            last_lsn = it['lsn']
            if n is None:
                problems.append(f'{where}: operation of no known transaction')
                continue
            seen.setdefault(n, []).append(where)
            order.append(n)
    for n, wh in sorted(seen.items()):
        if len(wh) > 1:
            problems.append(f'transaction {n} is there {len(wh)} times: {wh}')
        if n not in started and n not in acked:
            problems.append(f'transaction {n} was never committed ({wh[0]})')
    missing = sorted(acked - set(seen))
    if missing:
        problems.append(f'{len(missing)} acknowledged transactions missing: {missing[:20]}')
    if '--unordered' not in opts:
        for a, b in zip(order, order[1:]):
            if b <= a:
                problems.append(f'transaction {b} comes after {a}')
                break
    if '--snapshot' in opts:
        snap = {nm: hashlib.sha256(open(os.path.join(folder, nm), 'rb').read()).hexdigest()
                for _, nm in completed}
        json.dump(snap, open(opts['--snapshot'], 'w'))
    if '--unchanged' in opts and os.path.exists(opts['--unchanged']):
        snap = json.load(open(opts['--unchanged']))
        for nm, h in snap.items():
            p = os.path.join(folder, nm)
            if not os.path.exists(p):
                problems.append(f'completed file {nm} is gone')
            elif hashlib.sha256(open(p, 'rb').read()).hexdigest() != h:
                problems.append(f'completed file {nm} changed')
    if '--quiet' not in opts or problems:
        print(f'completed files {len(completed)}, transactions {len(seen)}, acked {len(acked)}, '
              f'started-only {len(started - acked)}; other files: {others}')
    for p in problems:
        print('FAIL', p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
