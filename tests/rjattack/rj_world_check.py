import sys, os, struct, glob, re
# Reads a world of the restore-journal life program (tests/metadata/restorejournal/rj_world.h)
# from its bytes: every acknowledged transaction must be in the completed files once, in
# commit order, each operation followed by its inode records, or named in a report line.
# Exit 1 and a PROBLEM line per fault.
def le64(b,o): return struct.unpack_from('<Q',b,o)[0]
def le32(b,o): return struct.unpack_from('<I',b,o)[0]
def fnv(b):
    h=2166136261
    for x in b: h=((h^x)*16777619)&0xffffffff
    return h
def journal(w):
    b=open(w+'/journal','rb').read() if os.path.exists(w+'/journal') else b''
    off=0; out=[]
    while off+12<=len(b):
        if le32(b,off)!=0x4A545831: break
        L=le32(b,off+4)
        if L>len(b)-off-12: break
        p=b[off+8:off+8+L]
        if fnv(p)!=le32(b,off+8+L): break
        lsn=le64(p,0); txid=le64(p,8); n=le32(p,16); q=20; ops=[]
        for i in range(n):
            t=le32(p,q); c=le64(p,q+4); par=le64(p,q+12); nl=le32(p,q+20); q+=24; name=p[q:q+nl]; q+=nl
            ops.append((t,c,par,name))
        out.append((lsn,txid,ops)); off+=12+L
    return out
def acked(w):
    b=open(w+'/acked','rb').read() if os.path.exists(w+'/acked') else b''
    r=[]
    for off in range(0,len(b)-19,20):
        if fnv(b[off:off+16])==le32(b,off+16): r.append((le64(b,off),le64(b,off+8)))
    return r
def s64(x): return x-(1<<64) if x>=1<<63 else x
def isacked(A,l): return any(s64(f)<=s64(l)<s64(t) for f,t in A)
def items(path):
    b=open(path,'rb').read()
    if len(b)<1344: return None,'short header'
    if struct.unpack_from('>I',b,0)[0]!=0xC001F001: return None,'bad magic'
    off=1344; out=[]
    while off<len(b):
        if off+24>len(b): return out,'torn header at %d'%off
        m,t,l,n,m2=struct.unpack_from('>IIQII',b,off)
        if m!=0xFEEDFACE or m2!=0xBAADF00D: return out,'bad item magic at %d'%off
        if off+24+n>len(b): return out,'torn data at %d'%off
        out.append((t,l,b[off+24:off+24+n])); off+=24+n
    return out,None
def main(w):
    d=w+'/rj'; J=journal(w); A=acked(w)
    J=[(l,t,o) for l,t,o in J if o]
    AK=set(t for l,t,o in J if isacked(A,l))
    import pickle
    if os.path.exists(w+'/old.pkl'):
        for oJ,oA in pickle.load(open(w+'/old.pkl','rb')):
            J=[(l,t,o) for l,t,o in oJ if o]+J; AK|=set(t for l,t,o in oJ if o and isacked(oA,l))
    files=sorted(os.listdir(d))
    probs=[]
    comp=[]
    for f in files:
        m=re.match(r'restore_journal-fsone\.(\d+)\.completed$',f)
        if m: comp.append((int(m.group(1)),f))
    comp.sort()
    seq=[]  # (lsn,txid) ops seen
    for num,f in comp:
        its,err=items(d+'/'+f)
        if its is None: probs.append('completed %s unreadable: %s'%(f,err)); continue
        if err: probs.append('completed %s: %s'%(f,err))
        i=0
        while i<len(its):
            t,l,data=its[i]
            if t in (11,16):
                need=[1] if t==16 else [1,2]
                recs=its[i+1:i+1+len(need)]
                if [r[0] for r in recs]!=need: probs.append('%s: op at lsn %x lacks inode records %s'%(f,l,[r[0] for r in recs]))
                txids=set(struct.unpack_from('<Q',r[2],16+8)[0] for r in recs if len(r[2])>=32)
                seq.append((l,tuple(txids),f,t,data))
                i+=1+len(recs)
            else:
                probs.append('%s: stray item type %d lsn %x'%(f,t,l)); i+=1
    # expected ops
    bylsn={}
    for lsn,txid,ops in J: bylsn[lsn]=(txid,ops)
    got={}
    order=[]
    bytx={txid:(lsn,ops) for lsn,txid,ops in J}
    bylsn=None
    for l,tx,f,t,data in seq:
        if len(tx)!=1: probs.append('%s: op lsn %x records of txs %s'%(f,l,tx)); continue
        x=tx[0]
        if not (int(os.environ.get('TXMIN','0'))<=x<int(os.environ.get('TXMAX','99999999'))): continue
        got.setdefault(x,[]).append((f,t,l))
        order.append(x)
        if x not in bytx or bytx[x][0]!=l: probs.append('invented/mislabelled tx %d lsn %x in %s'%(x,l,f))
    J=[j for j in J if int(os.environ.get('TXMIN','0'))<=j[1]<int(os.environ.get('TXMAX','99999999'))]
    inkept=set()
    REP=re.findall(r'LSN 0x([0-9a-f]+) to 0x([0-9a-f]+)', open(w+'/life.log').read()) if os.path.exists(w+'/life.log') else []
    for f in files:
        if '.damaged.' in f or f.endswith('.save'):
            b=open(d+'/'+f,'rb').read()
            if f not in open(w+'/life.log').read(): probs.append('kept file %s in no log line'%f)
            i=0
            while True:
                i=b.find(bytes.fromhex('FEEDFACE'),i)
                if i<0 or i+24+16+1024>len(b): break
                t=struct.unpack_from('>I',b,i+4)[0]
                if t in (1,2) and struct.unpack_from('>I',b,i+20)[0]==0xBAADF00D:
                    inkept.add(struct.unpack_from('<Q',b,i+24+16+8)[0])
                i+=1
    for lsn,txid,ops in J:
        if txid in inkept and not got.get(txid): continue
        if len(got.get(txid,[]))>len(ops): probs.append('tx %d doubled: %d ops of %d'%(txid,len(got[txid]),len(ops)))
        if txid not in AK: continue
        if any(int(a,16)<=lsn<=int(b,16) for a,b in REP): continue
        g=got.get(txid,[])
        if len(g)!=len(ops): probs.append('acked tx %d lsn %x: %d ops expected, %d found %s'%(txid,lsn,len(ops),len(g),g[:4]))
    # commit order (by txid)
    txorder=order
    for a,b in zip(txorder,txorder[1:]):
        if b<a: probs.append('order: tx %d after tx %d'%(b,a)); break
    others=[f for f in files if not re.match(r'restore_journal-fsone\.\d+\.completed$',f)]
    print('files:',len(comp),'completed; others:',others[:10], 'journal tx',len(J),'acked ranges',len(A))
    for p in probs[:30]: print('PROBLEM',p)
    return 1 if probs else 0
sys.exit(main(sys.argv[1]))
