// Private to the protocol client: exact sends and receives under one deadline.
//
// Deadlines are usec_clock() values; 0 means none. Both routines return 0 or
// a status: 10054 when the peer closed, 10060 when the deadline passed, or the
// Windows Sockets number of the failed call. Interruptions are retried.
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t fsm_deadline_after(int seconds);
int fsm_recv_exact(int fd, void* buffer, size_t count, uint64_t deadline_us);
int fsm_send_all(int fd, const void* data, size_t count, uint64_t deadline_us);
