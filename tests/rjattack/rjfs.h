// A small metadata file system on two sparse image LUNs of the disk
// stand-in (metadata in group 0, journal in group 1), made once and opened
// again by every later process, so that the metadata journal and the
// restore journal outlive the process that wrote them.
#pragma once

#include <string>

namespace rjattack {

constexpr unsigned kBlock = 4096;
constexpr unsigned long long kAreaBase = 16;
constexpr unsigned kAreaBlocks = (8u << 20) / kBlock;  // an 8 MiB journal

// Opens (making it when fresh) the file system whose images live in dir.
// Exits with a message when a step fails.
void open_fs(const std::string& dir, bool fresh, unsigned long long epoch, unsigned dump_seqno);
void close_fs();

}  // namespace rjattack
