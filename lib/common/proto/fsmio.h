// Private to the protocol client: exact sends and receives under one deadline.
//
// Deadlines are usec_clock() values; 0 means none. Both routines return 0 or
// a status: 10054 when the peer closed, 10060 when the deadline passed, or the
// Windows Sockets number of the failed call. Interruptions are retried.
// fsm_recv_exact waits for the socket before its first receive unless
// wait_first is false (bytes expected to be queued already); later receives
// are tried before any wait.
#pragma once

#include <cstddef>
#include <cstdint>

// usec_clock() + seconds, or the thread's bound when that comes first
// (fsmcomm.h).
uint64_t fsm_deadline_after(int seconds);
int fsm_recv_exact(int fd, void* buffer, size_t count, uint64_t deadline_us,
                   bool wait_first = true);
// At least min and at most max bytes; *got receives the count.
int fsm_recv_range(int fd, void* buffer, size_t min, size_t max, uint64_t deadline_us,
                   bool wait_first, size_t* got);
int fsm_send_all(int fd, const void* data, size_t count, uint64_t deadline_us);

// Whether the stream of a connection is at a message boundary before a
// request is sent: 0 when nothing is waiting on it; 10054 when the peer
// closed; 22 when bytes are waiting (a reply sent twice, or one that came
// after its request gave up), and the connection is then given up.
int fsm_stream_check(int socket);
// Gives a connection whose stream is out of step up: both directions are
// shut down, so every later exchange on it fails (its owner still closes it).
void fsm_stream_give_up(int socket);
