// Emulated SCSI answers of a LUN seen through one path.
//
// The disk stand-in answers the data-in commands the disk code sends:
// TEST UNIT READY, INQUIRY (standard data; VPD pages 0x00, 0x80, 0x83 and any
// page the map adds), MODE SENSE(6) (pages 3 and 4 from the LUN's geometry,
// 0x3F, and pages the map adds or replaces), READ CAPACITY(10) and (16).
// Standard data, page 0x80 and the association-0 designator of page 0x83 come
// from the LUN; the port and target designators of page 0x83, standard byte 6
// and the path's own VPD and mode pages (array path state: VPD 0xC0, mode
// pages 0x25 and 0x2C, default values under 0xAC) come from the path.
// Anything else gets CHECK CONDITION, ILLEGAL REQUEST. Pure functions: no
// state, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "winsim/devmap.h"

namespace winsim {

enum : uint8_t {
  SCSI_GOOD = 0x00,
  SCSI_CHECK_CONDITION = 0x02,
  SENSE_NOT_READY = 0x2,
  SENSE_MEDIUM_ERROR = 0x3,
  SENSE_ILLEGAL_REQUEST = 0x5,
  SENSE_UNIT_ATTENTION = 0x6,
};

struct ScsiReply {
  uint8_t status = SCSI_GOOD;
  std::vector<uint8_t> sense;     // fixed-format sense bytes with CHECK CONDITION
  std::vector<uint8_t> data;      // data-in, already cut to the CDB's allocation length
};

ScsiReply scsi_respond(const LunConfig& lun, const PathConfig& path, const uint8_t* cdb,
                       size_t cdb_len);

// 18 bytes of fixed-format sense (response code 0x70).
std::vector<uint8_t> scsi_fixed_sense(uint8_t key, uint8_t asc, uint8_t ascq);

// Parses hexadecimal digits (blanks, ':' and '-' between them are passed
// over); false on any other character or an odd number of digits.
bool hex_to_bytes(const std::string& hex, std::vector<uint8_t>* out);

}  // namespace winsim
