// Keywords of the configuration language and the scanner states that know
// them. Private to the configuration library (scanner, parser and tests).
//
// A Globals statement keyword's id is its Globals token number (263..376);
// every other keyword has an id of its own from config_keyword. The tables
// are constant and shared by every parse.
#pragma once

#include <cstddef>
#include <string_view>

// Scanner states.
enum cfg_scan_state : int {
  CFG_STATE_GLOBALS = 0,     // before the first "[": every keyword
  CFG_STATE_HEAD = 1,        // after "[": the section names
  CFG_STATE_DISKTYPE = 2,
  CFG_STATE_DISK = 3,
  CFG_STATE_STRIPEGROUP = 4,
  CFG_STATE_MEDIATYPE = 5,   // no keywords: text up to a line end is one token
  CFG_STATE_COUNT = 6,
};

// Ids of the keywords that are not Globals statements.
enum config_keyword : int {
  KW_DiskType = 1000,
  KW_Disk,
  KW_StripeGroup,
  KW_MediaType,
  KW_Sectors,
  KW_SectorSize,
  KW_Status,
  KW_Up,
  KW_Down,
  KW_Type,
  KW_DeviceName,
  KW_Regular,
  KW_Node,
  KW_Affinity,
  KW_BWMFields,
  KW_Exclusive,
  KW_Metadata,
  KW_Journal,
  KW_MultiPathMethod,
  KW_Rotate,
  KW_Static,
  KW_Sticky,
  KW_Balance,
  KW_Cycle,
  KW_Yes,
  KW_No,
  KW_StripeBreadth,
  KW_StripeClusters,
  KW_Read,
  KW_Write,
  KW_Enabled,
  KW_Disabled,
  KW_Rtios,
  KW_Rtmb,
  KW_RtiosReserve,
  KW_RtmbReserve,
  KW_RtTokenTimeout,
  KW_Round,
  KW_Fill,
  KW_HaUnmonitored,
  KW_HaShared,
  KW_HaManaged,
  KW_HaUnmanaged,
};

// The keyword id of text in a scanner state (compared without regard to
// case), or 0 when text is not a keyword there.
int cfg_keyword_lookup(int state, std::string_view text);
// The canonical spelling of a keyword id, or null.
const char* cfg_keyword_name(int id);
