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

uint64_t fsm_deadline_after(int seconds);
int fsm_recv_exact(int fd, void* buffer, size_t count, uint64_t deadline_us,
                   bool wait_first = true);
// At least min and at most max bytes; *got receives the count.
int fsm_recv_range(int fd, void* buffer, size_t min, size_t max, uint64_t deadline_us,
                   bool wait_first, size_t* got);
int fsm_send_all(int fd, const void* data, size_t count, uint64_t deadline_us);
