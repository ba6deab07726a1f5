// Finding this system's label block in a buffer of a disk's first bytes.
//
// The server side reads the start of each metadata disk itself and only asks
// where the 520-byte label block is. extract_xrlabel tries the volume-header
// form first and the GPT form second, with the checks of the label readers;
// every structure it looks at must lie wholly inside [buf, buf + len). No
// device I/O, no state, no lock; nothing is printed but the block-size line.
#pragma once

#include <cstdint>

// The label block inside buf, or null. bs 0 is taken as 512.
const void* extract_xrlabel(const void* buf, uint32_t len, uint32_t bs);
const void* extract_vh_label(const void* buf, uint32_t len);
const void* extract_gpt_label(const void* buf, uint32_t len, uint32_t bs);
