// The stand-in name server's commands; see ns_commands.h.
#include "standins/cluster/ns_commands.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "standins/cluster/fs_config.h"
#include "standins/cluster/ns_members.h"
#include "standins/cluster/ns_state.h"
#include "standins/cluster/wire.h"

namespace xrpeer {

using namespace wire;
using namespace nsoff;

namespace {

// Upper bound of a disk reply: entries are packed until the next one would pass it.
constexpr size_t kMaxDiskReply = 8192;
// Offset in a disk reply at which the first packed entry begins.
constexpr size_t kDiskEntries = 40;
// Fixed length of an old-form disk reply, which carries one disk laid out from offset kRecord.
constexpr size_t kDiskOldReply = 1992;
// The host-ids reply is the record, a count at byte 0 and ten 16-byte slots from byte 2: 1024 + 2
// + 160 = 1186.
constexpr size_t kHostIdsReply = 1186;
// Time limit of each connect and reply when the member hosts are asked.
constexpr int kMemberTimeoutMs = 500;

// Commands whose answer includes the member hosts' FSMs.
bool lists_services(int command) {
  // Only these entry and locate commands make ns_answer_framed ask the member hosts; no other
  // answer reads the remote list.
  switch (command) {
    case nscmd::kEntry:
    case nscmd::kEntryMid:
    case nscmd::kEntryOld:
    case nscmd::kLocateActive:
    case nscmd::kLocateActiveOld:
    case nscmd::kLocate:
    case nscmd::kLocateOld:
      return true;
    default:
      return false;
  }
}

// Starts a zeroed reply of size bytes with a fresh header and the request's command word, so every
// field left unset, status included, reads 0.
std::vector<uint8_t> new_reply(const std::vector<uint8_t>& req, size_t size = kRecord) {
  std::vector<uint8_t> reply(size, 0);
  encode_reply_header(reply.data(), uint32_t(size), 0, 0, 0, 0);
  put_be16(reply.data(), kCommand, get_be16(req.data(), kCommand));
  return reply;
}

// Resizes a framed reply and keeps its frame word right.
void set_length(std::vector<uint8_t>& reply, size_t size) {
  reply.resize(size, 0);
  // The top byte carries kFrameMark and the low 24 bits the size, so size must stay below 2^24;
  // 8192 gives low bits 0x002000.
  put_be32(reply.data(), 4, uint32_t(kFrameMark) << 24 | uint32_t(size));
}

// A text of at most size - 1 bytes and its terminator at off.
void put_text(uint8_t* b, size_t off, size_t size, const std::string& text) {
  // size must be at least 1: a 300-byte text in a 256-byte field keeps 255 bytes and puts the NUL
  // at off + 255.
  size_t n = std::min(text.size(), size - 1);
  memcpy(b + off, text.data(), n);
  b[off + n] = 0;
}

// A name in a field of size bytes as a name server sends it: one that fills
// the field has no terminator; a shorter one ends with a NUL.
void put_name(uint8_t* b, size_t off, size_t size, const std::string& text) {
  // A 300-byte name in a 256-byte field keeps 256 bytes and no NUL; a 10-byte name gets its NUL at
  // off + 10.
  size_t n = std::min(text.size(), size);
  memcpy(b + off, text.data(), n);
  if (n < size) b[off + n] = 0;
}

// An entry of the service or local list: the common fields.
void put_entry(uint8_t* b, const NsService& s, bool type_field, bool old_form) {
  // Only the kEntry form carries the service type, in the command word of the reply.
  if (type_field) put_be16(b, kCommand, s.type);
  put_be16(b, kPort, s.port);
  put_be16(b, kIndex, s.index_word);
  put_be32(b, kWord36, s.pid);
  put_name(b, kName, 256, s.name);
  // In the old form an address that is not v4-mapped leaves word 32 at the 0 that new_reply put
  // there.
  if (old_form) {
    // The oldest form knows IPv4 only, at 32 in network order.
    if (ns_is_v4_mapped(s.address)) memcpy(b + kWord32, s.address.data() + 12, 4);
  } else {
    memcpy(b + kAddress, s.address.data(), 16);
  }
}

// With endless set, any index past the end yields the last entry, so a walk by index never reaches
// the end; an empty list still yields nullptr.
template <typename T>
const T* at_index(const std::vector<T>& list, size_t index, bool endless) {
  if (index < list.size()) return &list[index];
  if (endless && !list.empty()) return &list.back();
  return nullptr;
}

// The service list as clients see it: this host's entries, then the FSM
// entries of the member hosts.
std::vector<NsService> listed_services(const NsState& st, const std::vector<NsService>& remote) {
  // Local entries come first: with 2 local and 3 remote entries, index 3 names the second remote
  // one. The list is a fresh copy for each request.
  std::vector<NsService> all = st.services;
  all.insert(all.end(), remote.begin(), remote.end());
  return all;
}

void answer_entry(NsState& st, const std::vector<NsService>& remote, int command,
                  const std::vector<uint8_t>& req, std::vector<uint8_t>& reply) {
  size_t index = get_be16(req.data(), kIndex);
  std::vector<NsService> all = listed_services(st, remote);
  const NsService* s = at_index(all, index, st.endless_services);
  // Status 1 answers an index past the list; the entry fields stay 0.
  if (!s) {
    put_be16(reply.data(), kStatus, 1);
    return;
  }
  // s points into the local copy all, which lives until return, so the entry is written while it
  // is valid.
  put_entry(reply.data(), *s, command == nscmd::kEntry, command == nscmd::kEntryOld);
}

void answer_local(NsState& st, const std::vector<uint8_t>& req, std::vector<uint8_t>& reply) {
  size_t index = get_be16(req.data(), kIndex);
  const NsLocalEntry* l = at_index(st.locals, index, st.endless_locals);
  if (!l) {
    put_be16(reply.data(), kStatus, 1);
    return;
  }
  // A local entry always carries the type and the full 16-byte address, then its extra fields from
  // offset 312.
  uint8_t* b = reply.data();
  put_entry(b, l->service, true, false);
  put_be16(b, 312, l->state);
  put_be16(b, 314, l->state2);
  put_be32(b, 316, l->word316);
  put_be16(b, 320, l->flags);
  b[322] = l->raw322[0];
  b[323] = l->raw322[1];
  put_be32(b, 324, l->word324);
  put_be32(b, 328, l->word328);
  put_be32(b, 332, l->word332);
  put_be32(b, 336, l->word336);
  put_be16(b, 340, l->word340);
  put_be32(b, 344, l->word344);
}

void answer_locate(NsState& st, const std::vector<NsService>& remote, int command,
                   const std::vector<uint8_t>& req, std::vector<uint8_t>& reply) {
  // Only FSM entries (type 1) with exactly the requested name count; the top bit of index_word
  // marks an active one.
  std::string name = get_text(req.data(), kName, 256);
  bool active_only = command == nscmd::kLocateActive || command == nscmd::kLocateActiveOld;
  bool old_form = command == nscmd::kLocateActiveOld || command == nscmd::kLocateOld;
  const NsService* active = nullptr;
  const NsService* standby = nullptr;
  std::vector<NsService> all = listed_services(st, remote);
  for (const auto& s : all) {
    if (s.type != 1 || s.name != name) continue;
    if (s.index_word & 0x8000) {
      if (!active) active = &s;
    } else if (!standby) {
      standby = &s;
    }
  }
  // The first active entry wins, else the first standby unless only active ones are wanted; local
  // entries precede remote ones, so among equals this host's entry wins.
  const NsService* found = active ? active : (active_only ? nullptr : standby);
  if (!found) {
    // Status 5 tells an active-only request that a standby exists; 1 means no entry has the name.
    put_be16(reply.data(), kStatus, active_only && standby ? 5 : 1);
    return;
  }
  put_entry(reply.data(), *found, false, old_form);
}

// Packs one disk entry at b (room bytes free). Returns its length, 0 when it
// does not fit; *last_string gets the offset of its last string.
size_t pack_disk(uint8_t* b, size_t room, const NsDisk& d, size_t* last_string) {
  const std::string* strings[8] = {&d.label, &d.s2, &d.device_path, &d.raw_device,
                                   &d.s5,    &d.s6, &d.s7,          &d.s8};
  // A 40-byte fixed part plus each of the eight strings with its NUL, rounded up to 4: a 2-byte
  // label and seven empty strings give 40 + 3 + 7 = 50, packed as 52.
  size_t len = 40;
  for (auto* s : strings) len += s->size() + 1;
  len = (len + 3) & ~size_t(3);
  // On 0 nothing at b is written, so the caller can stop before this entry.
  if (len > room) return 0;
  // The memset supplies every NUL and the padding, which the copies below skip.
  memset(b, 0, len);
  put_be32(b, 0, uint32_t(len));
  put_be32(b, 4, d.w4);
  put_be32(b, 8, d.w8);
  put_be32(b, 12, d.path_flags);
  put_be64(b, 16, d.sectors);
  put_be32(b, 24, d.w24);
  put_be32(b, 28, d.w28);
  b[32] = d.b32;
  b[33] = d.b33;
  b[34] = d.b34;
  put_be32(b, 36, d.sector_size);
  size_t pos = 40;
  for (auto* s : strings) {
    *last_string = pos;
    memcpy(b + pos, s->data(), s->size());
    pos += s->size() + 1;
  }
  return len;
}

void answer_disks(NsState& st, Journal& journal, uint64_t conn, const std::vector<uint8_t>& req,
                  const std::function<std::vector<NsDisk>()>& scan, std::vector<uint8_t>& reply) {
  NsDiskList& dl = st.disks;
  uint16_t index_word = get_be16(req.data(), kIndex);
  // The low 15 bits are the first disk wanted, the top bit asks for a refresh; max, from word 36,
  // caps the entries in this page.
  size_t index = index_word & 0x7FFF;
  bool refresh = index_word & 0x8000;
  uint32_t max = get_be32(req.data(), kWord36);
  journal.add(conn, Channel::NameServer, get_be16(req.data(), kCommand),
              "disks index=" + std::to_string(index) + " refresh=" + std::to_string(refresh) +
                  " max=" + std::to_string(max));
  // A scan callback takes precedence over the scenario's rescan list, which is used once and then
  // cleared; either refresh moves the generation.
  if (refresh && scan) {
    dl.disks = scan();
    ++dl.generation;
  } else if (refresh && dl.has_rescan) {
    dl.disks = dl.rescan;
    dl.has_rescan = false;
    ++dl.generation;
  }
  // A scenario bump fires once when the pages served before this one reach it (with 2 and none
  // served yet, the third page carries the new generation), then it is disarmed.
  if (dl.bump_after_pages >= 0 && dl.pages_served >= dl.bump_after_pages) {
    ++dl.generation;
    dl.bump_after_pages = -1;
  }
  ++dl.pages_served;
  // The generation is sent in word 32 even when the status below is 1.
  put_be32(reply.data(), kWord32, dl.generation);
  size_t total = dl.disks.size();
  // Status 1 for an empty list or a start past the end; an endless list wraps any start through i
  // % total.
  if (total == 0 || (!dl.endless && index >= total)) {
    put_be16(reply.data(), kStatus, 1);
    return;
  }
  // The reply first grows to the upper bound so pack_disk has room, then shrinks to what was
  // packed, never below one record.
  set_length(reply, kMaxDiskReply);
  size_t pos = kDiskEntries;
  uint32_t count = 0;
  size_t fault_at = 0, fault_len = 0, fault_last = 0;
  bool fault_set = false;
  // Stops after max entries, at the end of a list that is not endless, or at the first entry that
  // would pass 8192 bytes; max 0 packs none.
  for (size_t i = index; count < max && (dl.endless || i < total); ++i) {
    size_t last = 0;
    size_t len = pack_disk(reply.data() + pos, kMaxDiskReply - pos, dl.disks[i % total], &last);
    if (len == 0) break;
    // fault_entry counts entries within this page from 0, not disk indexes.
    if (int(count) == dl.fault_entry) {
      fault_at = pos;
      fault_len = len;
      fault_last = pos + last;
      fault_set = true;
    }
    pos += len;
    ++count;
  }
  set_length(reply, std::max(pos, kRecord));
  if (fault_set) {
    uint8_t* b = reply.data();
    switch (dl.fault) {
      case DiskFault::LengthPastEnd:
        // That entry's length then reaches 64 bytes past the end of the reply.
        put_be32(b, fault_at, uint32_t(reply.size() - fault_at + 64));
        break;
      case DiskFault::LengthShort:
        // 20 is shorter than the 40-byte fixed part of any entry.
        put_be32(b, fault_at, 20);
        break;
      case DiskFault::Unterminated:
        // Overwrites from the last string to the entry's end, its NUL and padding included, so
        // that string has no terminator.
        memset(b + fault_last, 'X', fault_at + fault_len - fault_last);
        break;
      default:
        break;
    }
  }
  // The count at kPort then claims one entry more than was packed.
  if (dl.fault == DiskFault::CountTooHigh) ++count;
  put_be16(reply.data(), kPort, uint16_t(count));
}

void answer_disks_old(NsState& st, const std::vector<uint8_t>& req, std::vector<uint8_t>& reply) {
  NsDiskList& dl = st.disks;
  uint16_t index_word = get_be16(req.data(), kIndex);
  // This form refreshes only from the scenario's rescan list, never through the scan callback, and
  // neither counts pages nor sends the generation.
  size_t index = index_word & 0x7FFF;
  if ((index_word & 0x8000) && dl.has_rescan) {
    dl.disks = dl.rescan;
    dl.has_rescan = false;
    ++dl.generation;
  }
  // The length is set before the status check, so a status-1 reply also has the full old-form
  // size.
  set_length(reply, kDiskOldReply);
  size_t total = dl.disks.size();
  if (total == 0 || (!dl.endless && index >= total)) {
    put_be16(reply.data(), kStatus, 1);
    return;
  }
  // One disk per request, at index % total, in a fixed layout from offset kRecord; texts longer
  // than their fields are cut.
  const NsDisk& d = dl.disks[index % total];
  uint8_t* r = reply.data() + kRecord;
  put_be32(r, 0, d.w4);
  put_be32(r, 4, d.w8);
  put_be64(r, 8, d.sectors);
  put_be32(r, 16, d.w24);
  put_be32(r, 20, d.w28);
  put_name(r, 24, 256, d.label);  // a label of 256 or more fills its field
  put_text(r, 280, 32, d.s7);
  put_text(r, 312, 64, d.s8);
  put_text(r, 376, 64, d.s2);
  put_text(r, 440, 256, d.device_path);
  put_text(r, 696, 256, d.raw_device);
  put_be32(r, 952, d.path_flags);
  r[956] = d.b32;
  r[957] = d.b33;
  put_be32(r, 960, d.sector_size);
  // The fault: a label that fills its field without a terminator.
  if (dl.fault == DiskFault::Unterminated) memset(r + 24, 'X', 256);
}

void answer_proxy(NsState& st, const std::vector<uint8_t>& req, std::vector<uint8_t>& reply) {
  int index = get_be16(req.data(), kIndex);
  uint8_t* b = reply.data();
  // A one-shot change report: the index the scenario names answers status 8 once, then
  // proxy_change_at is cleared and a repeat gets the entry.
  if (st.proxy_change_at >= 0 && index == st.proxy_change_at) {
    st.proxy_change_at = -1;
    put_be16(b, kStatus, 8);
    return;
  }
  // index comes from a 16-bit word, so it is never negative here.
  if (size_t(index) >= st.proxies.size()) {
    put_be16(b, kStatus, 1);
    return;
  }
  const NsProxyConn& p = st.proxies[size_t(index)];
  put_be16(b, kIndex, uint16_t(index));
  memcpy(b + 312, p.words, 16);
  memcpy(b + 328, p.address.data(), 16);
  put_be16(b, 344, p.word344);
  put_be32(b, 348, p.word348);
  put_be64(b, 360, p.value360);
  put_be64(b, 368, p.value368);
  put_text(b, 376, 256, p.name);
}

void answer_fs_list(NsState& st, std::vector<uint8_t>& reply) {
  uint8_t* b = reply.data();
  put_be16(b, 324, st.fs_list_state);
  // Any state but 16 sends only the state word.
  if (st.fs_list_state != 16) return;  // empty: total and generation 0
  // At most 8 entries of 80 bytes from 328; the last ends at 328 + 7 * 80 + 72 = 960, inside the
  // record.
  size_t n = std::min<size_t>(st.fs_list.size(), 8);
  // A negative fs_list_total sends the count written; otherwise the scenario's total goes out
  // whatever the entries.
  put_be32(b, 312, st.fs_list_total >= 0 ? uint32_t(st.fs_list_total) : uint32_t(n));
  put_be32(b, 320, st.fs_list_generation);
  for (size_t i = 0; i < n; ++i) {
    size_t off = 328 + 80 * i;
    put_text(b, off, 64, st.fs_list[i].name);
    put_be64(b, off + 64, st.fs_list[i].value);
  }
}

// A file system the scenario does not name but whose configuration file the
// host holds is configured here: the name server knows it from then on, and
// each start serves the stripe groups and disks the file holds at that time.
// Caller holds the peer's mutex.
void adopt_configured(ClusterPeer::Impl& peer, const std::string& name) {
  NsState& st = peer.scenario.ns;
  const NsFileSystem* known = st.find_fs(name);
  // A file system the scenario itself defines is left alone; one adopted earlier is read again on
  // each start.
  if (known && !known->from_config) return;
  FsmData data;
  // A first adoption starts from the FSM data for the name; a later one from the data kept last
  // time, or the defaults when none is kept.
  FsmData base = known ? fsm_default_data() : peer.scenario.fsm.data_for(name);
  if (known) {
    auto kept = peer.scenario.fsm.by_fs.find(name);
    if (kept != peer.scenario.fsm.by_fs.end()) base = kept->second;
  }
  // When the configuration cannot be read, neither the file-system list nor the FSM data change.
  if (!fs_config_read(peer.options.root, name, base, &data)) return;
  // The entry is added once; later starts only replace the data.
  if (!known) {
    NsFileSystem fs;
    fs.name = name;
    fs.from_config = true;
    st.file_systems.push_back(fs);
  }
  peer.scenario.fsm.by_fs[name] = data;
}

}  // namespace

bool ns_is_activate(int command) {
  return command == nscmd::kActivate || command == nscmd::kActivateOld ||
         command == nscmd::kActivateIp || command == nscmd::kActivateIpOld;
}

void ns_mark_unsupported(std::vector<uint8_t>& reply) {
  reply[11] = kErrorFlag;
  put_be16(reply.data(), 14, kUnsupported);
}

std::vector<uint8_t> ns_answer_framed(ClusterPeer::Impl& peer, uint64_t conn, int command,
                                      const std::vector<uint8_t>& req) {
  // Every reply starts as one zeroed record; ping and status send it unchanged.
  std::vector<uint8_t> reply = new_reply(req);
  uint8_t* b = reply.data();
  // The member hosts' FSMs are asked for before the lock is taken: a member
  // may be slow, and may ask this name server in turn.
  std::vector<NsService> remote;
  // Only entry and locate commands pay for the members' round trips, each bounded by 500 ms per
  // connect and per reply.
  if (lists_services(command)) {
    std::vector<NsAddress> members;
    {
      // The member list is copied under a short lock so the network calls run without it.
      std::lock_guard<std::mutex> lock(peer.mu);
      members = peer.scenario.ns.members;
    }
    if (!members.empty()) remote = ns_members_fsms(members, peer.pmap_port, kMemberTimeoutMs);
  }
  std::lock_guard<std::mutex> lock(peer.mu);
  NsState& st = peer.scenario.ns;
  // Timed changes due by now are applied before any answer reads the state.
  ns_state_advance(st, peer.scenario.fsm, &peer.journal, ns_now_ms());
  std::string name = get_text(req.data(), kName, 256);
  switch (command) {
    case nscmd::kPing:
    case nscmd::kStatus:
      break;
    case nscmd::kEntry:
    case nscmd::kEntryMid:
    case nscmd::kEntryOld:
      answer_entry(st, remote, command, req, reply);
      break;
    case nscmd::kLocalEntry:
      answer_local(st, req, reply);
      break;
    case nscmd::kLocateActive:
    case nscmd::kLocateActiveOld:
    case nscmd::kLocate:
    case nscmd::kLocateOld:
      answer_locate(st, remote, command, req, reply);
      break;
    case nscmd::kStart:
    case nscmd::kStartMid:
    case nscmd::kStartOld:
    case nscmd::kLaunch:
      put_text(b, kName, 256, name);
      // Adoption runs before the start so a file system known only from its configuration file can
      // start; kLaunch passes true.
      adopt_configured(peer, name);
      put_be16(b, kStatus,
               uint16_t(ns_start_fsm(st, peer.scenario.fsm, &peer.journal, name,
                                     command == nscmd::kLaunch, ns_now_ms())));
      break;
    case nscmd::kStop:
    case nscmd::kStopMid:
    case nscmd::kStopOld:
    case nscmd::kStop2:
    case nscmd::kStop2Mid:
    case nscmd::kStop2Old:
      put_text(b, kName, 256, name);
      put_be16(b, kStatus,
               uint16_t(ns_stop_fsm(st, name, ns_now_ms(), get_be16(req.data(), kPort))));
      break;
    case nscmd::kDisks:
    case nscmd::kDisksMid:
      answer_disks(st, peer.journal, conn, req, peer.options.scan_disks, reply);
      break;
    case nscmd::kDisksOld:
      answer_disks_old(st, req, reply);
      break;
    case nscmd::kProxyConn:
      answer_proxy(st, req, reply);
      break;
    case nscmd::kAddrToName: {
      NsAddress a{};
      // The lookup key is the 16 address bytes at kAddress.
      memcpy(a.data(), req.data() + kAddress, 16);
      auto it = st.host_names.find(a);
      if (it == st.host_names.end())
        put_be16(b, kStatus, 1);
      else
        put_text(b, kName, 256, it->second);
      break;
    }
    case nscmd::kHostIds: {
      // The host ids sit past the first record, in the enlarged reply.
      set_length(reply, kHostIdsReply);
      uint8_t* l = reply.data() + kRecord;
      // Ten is what the slots hold; put_text keeps each id to 15 bytes and a NUL.
      l[0] = uint8_t(std::min<size_t>(st.host_ids.size(), 10));
      for (size_t i = 0; i < st.host_ids.size() && i < 10; ++i)
        put_text(l, 2 + 16 * i, 16, st.host_ids[i]);
      break;
    }
    case nscmd::kEvent:
      // An event is only journaled, source from 824 and text from 312; the reply stays the
      // default.
      peer.journal.add(conn, Channel::NameServer, command,
                       "event " + get_text(req.data(), 824, 64) + ": " +
                           get_text(req.data(), 312, 512));
      break;
    case nscmd::kNameToId: {
      auto it = st.name_ids.find(name);
      if (it == st.name_ids.end()) {
        put_be16(b, kStatus, 1);
      } else {
        put_be64(b, 312, it->second.first);
        put_be32(b, 320, it->second.second);
      }
      break;
    }
    case nscmd::kFsList:
      answer_fs_list(st, reply);
      break;
    case nscmd::kWord41:
      put_be32(b, kWord32, st.word41);
      break;
    default:
      ns_mark_unsupported(reply);
      break;
  }
  // The hook runs under the lock, after the answer, with the request's index word and the state as
  // changed.
  if (peer.after_answer) peer.after_answer(command, get_be16(req.data(), kIndex), st);
  return reply;
}

std::vector<uint8_t> ns_answer_activate(ClusterPeer::Impl& peer, uint64_t, int command,
                                        const uint8_t* rec) {
  // A bare record with no frame header: only the command, the echoed name and the status are
  // written.
  std::vector<uint8_t> reply(kRecord, 0);
  uint8_t* b = reply.data();
  put_be16(b, kCommand, uint16_t(command));
  std::string name = get_text(rec, kName, 256);
  put_text(b, kName, 256, name);
  std::lock_guard<std::mutex> lock(peer.mu);
  NsState& st = peer.scenario.ns;
  // As for framed commands, due timed changes are applied before the activation.
  ns_state_advance(st, peer.scenario.fsm, &peer.journal, ns_now_ms());
  put_be16(b, kStatus, uint16_t(ns_activate_fsm(st, name)));
  return reply;
}

}  // namespace xrpeer
