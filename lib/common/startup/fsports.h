// Port-range file: "config/fsports" under the installation root.
//
// The file limits the ports the file-system services may use (minport,
// maxport) and can move the port mapper to another port (altpmap). The reader
// keeps no state and takes no lock; rejected lines (a line too long to take
// whole, an unknown directive, a value that is not a port as typed) are
// reported with their number through the message hook (or the syslog hook)
// and skipped. A missing file disables the
// port range (said at debug level); a file that is there but cannot be read
// (a folder, a FIFO, which is never waited on) is reported with its reason.
#pragma once

#include <cstdint>

// Reads the port-range file. Each non-null result is set to 0 first, then to
// the file's value (0 means "not set"). With both min and max asked for, a
// missing minport under a maxport becomes 1 and a maxport below minport
// becomes 65535 (reported). verbose reports every value taken.
void fsports_read(uint16_t* minport, uint16_t* maxport, uint16_t* altpmap, int verbose);
