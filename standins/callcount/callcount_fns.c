// The counting definitions of the C library functions that enter the kernel
// (see callcount.h). Written in C: the C++ declarations of these functions
// carry exception specifications a definition would have to repeat.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "standins/callcount/callcount_fns.h"

// The one list the indexes and names come from: expanding it with ENUM and with NAME keeps both in
// the same order. A name added here is counted only by a definition below that calls count with
// its CC_ constant.
#define CALLS(X)                                                                          \
  X(send) X(sendto) X(sendmsg) X(recv) X(recvfrom) X(recvmsg) X(read) X(write) X(readv)   \
  X(writev) X(pread) X(pwrite) X(poll) X(ppoll) X(select) X(pselect) X(epoll_wait)        \
  X(fstat) X(fstat64) X(stat) X(lstat) X(fstatat) X(statx) X(getsockopt) X(setsockopt)    \
  X(getsockname) X(getpeername) X(shutdown) X(close) X(fcntl) X(ioctl) X(accept)          \
  X(accept4) X(connect) X(socket) X(open) X(openat) X(nanosleep) X(clock_nanosleep)       \
  X(sched_yield) X(syscall)

// CC_COUNT follows the last entry, so it equals the number of names; with the list above it is 41.
enum {
#define ENUM(name) CC_##name,
  CALLS(ENUM)
#undef ENUM
  CC_COUNT
};

static const char* const names[CC_COUNT] = {
#define NAME(name) #name,
    CALLS(NAME)
#undef NAME
};

// A count rather than a flag, so nested or concurrent tallies keep counting on until the last one
// is destroyed.
static atomic_int tallies;  // CallTally objects alive: counting is on
// Thread-local, so each thread's array holds only its own calls and needs no atomics;
// callcount_own reads the calling thread's copy.
static _Thread_local uint64_t own[CC_COUNT];
// Incremented and read with relaxed order: each total stays exact, but a reading is not ordered
// against other memory.
static atomic_uint_fast64_t all[CC_COUNT];

int callcount_functions(void) { return CC_COUNT; }
// No range check: i must be in [0, callcount_functions()).
const char* callcount_name(int i) { return names[i]; }
void callcount_own(uint64_t* out) {
  for (int i = 0; i < CC_COUNT; ++i) out[i] = own[i];
}
void callcount_all(uint64_t* out) {
  for (int i = 0; i < CC_COUNT; ++i) out[i] = atomic_load_explicit(&all[i], memory_order_relaxed);
}
// The tally constructor passes 1 and its destructor -1.
void callcount_on(int delta) { atomic_fetch_add(&tallies, delta); }

static void count(int fn) {
  // With no tally alive, a call costs one relaxed load and records nothing.
  if (atomic_load_explicit(&tallies, memory_order_relaxed) == 0) return;
  ++own[fn];
  atomic_fetch_add_explicit(&all[fn], 1, memory_order_relaxed);
}

// The next definition of a function: the C library's, or an interceptor in
// front of it.
static void* next_of(const char* name, void* _Atomic* cache) {
  // Each wrapper's static cache holds its resolved pointer, so later calls skip dlsym. Two threads
  // racing on first use both resolve and store the same pointer.
  void* p = atomic_load_explicit(cache, memory_order_acquire);
  if (p) return p;
  // RTLD_NEXT searches only the objects after this one, so the lookup cannot find these
  // definitions again and recurse.
  p = dlsym(RTLD_NEXT, name);
  if (!p) {
    // With no definition to forward to, the call cannot be made, and the process stops here.
    fprintf(stderr, "callcount: no definition of %s after this program's\n", name);
    abort();
  }
  atomic_store_explicit(cache, p, memory_order_release);
  return p;
}

// The definition of name returning type with the given parameters and
// arguments.
#define COUNTED(type, name, params, args)                                \
  type name params {                                                     \
    static void* _Atomic real;                                           \
    count(CC_##name);                                                    \
    return ((type(*) params)next_of(#name, &real)) args;                 \
  }

// Each COUNTED line expands to a full definition with the C library's signature. The call is
// counted before it is forwarded, so a call that fails or blocks still counts once.
COUNTED(ssize_t, send, (int fd, const void* buf, size_t n, int flags), (fd, buf, n, flags))
COUNTED(ssize_t, sendto,
        (int fd, const void* buf, size_t n, int flags, const struct sockaddr* to, socklen_t len),
        (fd, buf, n, flags, to, len))
COUNTED(ssize_t, sendmsg, (int fd, const struct msghdr* msg, int flags), (fd, msg, flags))
COUNTED(ssize_t, recv, (int fd, void* buf, size_t n, int flags), (fd, buf, n, flags))
COUNTED(ssize_t, recvfrom,
        (int fd, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* len),
        (fd, buf, n, flags, from, len))
COUNTED(ssize_t, recvmsg, (int fd, struct msghdr* msg, int flags), (fd, msg, flags))
COUNTED(ssize_t, read, (int fd, void* buf, size_t n), (fd, buf, n))
COUNTED(ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n))
COUNTED(ssize_t, readv, (int fd, const struct iovec* iov, int n), (fd, iov, n))
COUNTED(ssize_t, writev, (int fd, const struct iovec* iov, int n), (fd, iov, n))
COUNTED(ssize_t, pread, (int fd, void* buf, size_t n, off_t at), (fd, buf, n, at))
COUNTED(ssize_t, pwrite, (int fd, const void* buf, size_t n, off_t at), (fd, buf, n, at))
COUNTED(int, poll, (struct pollfd* fds, nfds_t n, int ms), (fds, n, ms))
COUNTED(int, ppoll,
        (struct pollfd* fds, nfds_t n, const struct timespec* limit, const sigset_t* mask),
        (fds, n, limit, mask))
COUNTED(int, select, (int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* limit),
        (n, r, w, e, limit))
COUNTED(int, pselect,
        (int n, fd_set* r, fd_set* w, fd_set* e, const struct timespec* limit,
         const sigset_t* mask),
        (n, r, w, e, limit, mask))
COUNTED(int, epoll_wait, (int fd, struct epoll_event* ev, int n, int ms), (fd, ev, n, ms))
COUNTED(int, fstat, (int fd, struct stat* st), (fd, st))
COUNTED(int, fstat64, (int fd, struct stat64* st), (fd, st))
COUNTED(int, stat, (const char* path, struct stat* st), (path, st))
COUNTED(int, lstat, (const char* path, struct stat* st), (path, st))
COUNTED(int, fstatat, (int dir, const char* path, struct stat* st, int flags),
        (dir, path, st, flags))
COUNTED(int, statx,
        (int dir, const char* path, int flags, unsigned int mask, struct statx* st),
        (dir, path, flags, mask, st))
COUNTED(int, getsockopt, (int fd, int level, int name, void* value, socklen_t* len),
        (fd, level, name, value, len))
COUNTED(int, setsockopt, (int fd, int level, int name, const void* value, socklen_t len),
        (fd, level, name, value, len))
COUNTED(int, getsockname, (int fd, struct sockaddr* a, socklen_t* len), (fd, a, len))
COUNTED(int, getpeername, (int fd, struct sockaddr* a, socklen_t* len), (fd, a, len))
COUNTED(int, shutdown, (int fd, int how), (fd, how))
COUNTED(int, close, (int fd), (fd))
COUNTED(int, accept, (int fd, struct sockaddr* a, socklen_t* len), (fd, a, len))
COUNTED(int, accept4, (int fd, struct sockaddr* a, socklen_t* len, int flags),
        (fd, a, len, flags))
COUNTED(int, connect, (int fd, const struct sockaddr* a, socklen_t len), (fd, a, len))
COUNTED(int, socket, (int domain, int type, int protocol), (domain, type, protocol))
COUNTED(int, nanosleep, (const struct timespec* t, struct timespec* left), (t, left))
COUNTED(int, clock_nanosleep,
        (clockid_t clock, int flags, const struct timespec* t, struct timespec* left),
        (clock, flags, t, left))
COUNTED(int, sched_yield, (void), ())

// The variadic ones pass their last argument on as the C library reads it:
// one pointer-sized word (fcntl, ioctl), the mode when the flags ask for one
// (open, openat), six words (syscall).
int fcntl(int fd, int cmd, ...) {
  static void* _Atomic real;
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  count(CC_fcntl);
  // The next definition is called through a variadic pointer type, as fcntl is declared, so the
  // word is passed as a variadic argument.
  return ((int (*)(int, int, ...))next_of("fcntl", &real))(fd, cmd, arg);
}

int ioctl(int fd, unsigned long request, ...) {
  static void* _Atomic real;
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  count(CC_ioctl);
  // request is unsigned long, as in the C library's declaration that the next definition is called
  // through.
  return ((int (*)(int, unsigned long, ...))next_of("ioctl", &real))(fd, request, arg);
}

static int takes_mode(int flags) {
  // O_TMPFILE is tested with all its bits, so flags sharing only some of them do not read a mode.
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Declares mode: the argument after flags when they ask for one, else 0.
#define MODE_AFTER(flags)         \
  mode_t mode = 0;                \
  if (takes_mode(flags)) {        \
    va_list ap;                   \
    va_start(ap, flags);          \
    mode = va_arg(ap, mode_t);    \
    va_end(ap);                   \
  }

int open(const char* path, int flags, ...) {
  static void* _Atomic real;
  // Without O_CREAT or O_TMPFILE no mode argument was passed, so none is read; 0 is forwarded in
  // its place.
  MODE_AFTER(flags)
  count(CC_open);
  return ((int (*)(const char*, int, ...))next_of("open", &real))(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  static void* _Atomic real;
  MODE_AFTER(flags)
  count(CC_openat);
  return ((int (*)(int, const char*, int, ...))next_of("openat", &real))(dir, path, flags, mode);
}

long syscall(long number, ...) {
  static void* _Atomic real;
  va_list ap;
  va_start(ap, number);
  long a[6];
  // Six longs are read for every call number, so forwarding needs no table of each call's
  // arguments. For example, syscall(SYS_getpid) still passes six words after the number.
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
  // Counted as syscall, not by call number, so syscall(SYS_read, ...) does not add to read.
  count(CC_syscall);
  return ((long (*)(long, ...))next_of("syscall", &real))(number, a[0], a[1], a[2], a[3], a[4],
                                                          a[5]);
}
