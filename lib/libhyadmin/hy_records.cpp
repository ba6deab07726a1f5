// Mapping of the protocol layer's reply records into the exported records.
// Every text is copied whole: a text that fills its field keeps its last
// byte and has no terminator there (readers bound it with strnlen), for a
// name cut by one byte would be another one; numbers come from the decoded
// (host-order) records of the protocol layer.
#include <cstring>

#include "common/net/peeraddr.h"
#include "libhyadmin/hy_internal.h"

// Zeroes all of out, then copies source up to its first NUL, reading no more than the smaller of
// the two sizes. With out_size 8, "abc" leaves three bytes and five zeros, while a 10-byte
// "abcdefghij" with no NUL copies eight bytes and leaves no terminator.
void admin_copy_text(char* out, size_t out_size, const char* source, size_t source_size) {
  memset(out, 0, out_size);
  memcpy(out, source, strnlen(source, source_size < out_size ? source_size : out_size));
}

namespace {

// Collapses a masked test to 0 or 1, so each exported flag is exactly one or zero. For example,
// word 0x6 with mask 0x4 gives 1, and with mask 0x8 gives 0.
uint32_t bit(uint32_t word, uint32_t mask) { return (word & mask) ? 1 : 0; }

}  // namespace

// The ordinal comes from the caller, not the message. One index word holds both the active bit
// (giving the state) and the priority bits, and any *out fields not set here keep the caller's
// content.
void admin_fill_fsm_entry(const pm_msg_t* msg, int ordinal, FsmEntry* out) {
  out->ordinal = uint32_t(ordinal);
  out->state = (msg->index & PM_INDEX_ACTIVE) ? FSM_STATE_ACTIVE : FSM_STATE_INACTIVE;
  out->priority = msg->index & PM_INDEX_PRIORITY;
  memcpy(out->address, msg->address.bytes, sizeof out->address);
  out->port = msg->port;
  out->pid = msg->word36;
  admin_copy_field(out->name, msg->name);
}

void admin_fill_service_entry(const pm_msg_t* msg, int ordinal, ServiceEntry* out) {
  out->service_type = msg->command;
  out->ordinal = uint32_t(ordinal);
  // Only an FSM service splits index into an active bit and priority. Any other service type is
  // reported down and takes the whole index word as its priority.
  if (msg->command == PM_SERVICE_FSM) {
    out->state = (msg->index & PM_INDEX_ACTIVE) ? FSM_STATE_ACTIVE : FSM_STATE_INACTIVE;
    out->priority = msg->index & PM_INDEX_PRIORITY;
  } else {
    out->state = FSM_STATE_DOWN;
    out->priority = msg->index;
  }
  memcpy(out->address, msg->address.bytes, sizeof out->address);
  out->port = msg->port;
  out->pid = msg->word36;
  admin_copy_field(out->name, msg->name);
}

void admin_fill_local_entry(const pm_msg_t* msg, int with_raw_flags, LocalFsmEntry* out) {
  // Zeroed first, so the decoded record fills every field this function sets and the rest read as
  // zero.
  memset(out, 0, sizeof *out);
  ns_local_entry_t le;
  pm_local_entry_decode(msg, &le);
  out->service_type = msg->command;
  out->state = le.state;
  out->state2 = le.state2;
  out->active = (msg->index & PM_INDEX_ACTIVE) ? 1 : 0;
  out->word16 = le.word316;
  out->priority = msg->index & PM_INDEX_PRIORITY;
  memcpy(out->address, msg->address.bytes, sizeof out->address);
  out->port = msg->port;
  out->pid = msg->word36;
  admin_copy_field(out->name, msg->name);
  out->flags = le.flags;
  // The raw flags go in the upper 16 bits and are ORed over the decoded flags. For example, flags
  // 0x3 with flags_raw 0x5 gives 0x50003, while without with_raw_flags the result is just 0x3.
  if (with_raw_flags) out->flags |= uint32_t(le.flags_raw) << 16;
  out->word308 = le.word324;
  out->word312 = le.word328;
  out->word316 = le.word332;
  out->word320 = le.word336;
  out->word324 = le.word340;
  out->word328 = le.word344;
}

void admin_fill_disk_info(const ns_disk_t* d, DiskInfo* out) {
  admin_copy_field(out->label, d->label);
  admin_copy_field(out->device, d->device_path);
  admin_copy_field(out->raw_device, d->raw_device);
  admin_copy_field(out->text768, d->text_s7);
  admin_copy_field(out->text1024, d->text_s8);
  admin_copy_field(out->text1280, d->text_s2);
  out->sectors = d->sectors;
  out->word1544 = d->entry_w4;
  out->sector_size = d->sector_size;
  out->word1552 = d->entry_w8;
  out->word1556 = d->entry_w28;
  out->word1560 = d->entry_w24;
  out->byte1564 = d->entry_b32;
  out->byte1568 = d->entry_b33;
  out->path_flags = d->path_flags;
}

void admin_fill_proxy_connection(const pm_msg_t* msg, ProxyConnection* out) {
  // Clearing first leaves zeros after a short name as well as in name_end.
  memset(out, 0, sizeof *out);
  ns_proxy_conn_t pc;
  pm_proxy_conn_decode(msg, &pc);
  memcpy(out->words, pc.words, sizeof out->words);
  memcpy(out->address, pc.address.bytes, sizeof out->address);
  out->word32 = pc.word344;
  out->word36 = pc.word348;
  out->value40 = pc.value360;
  out->value48 = pc.value368;
  // Up to 256 bytes; the byte after the field ends a name that fills it.
  admin_copy_text(out->name, sizeof out->name, pc.name, sizeof out->name);
  out->name_end = 0;
}

void admin_fill_fsm_stat(const fsm_stat_t* s, FsmStat* out) {
  // Each flag field takes one bit of s->flags. For example, flags 0xC0 yields qos 1 and quotas 1,
  // with the other flags 0. Bits such as 0x10, 0x20 and 0x100 through 0x400 are not exported.
  memset(out, 0, sizeof *out);
  out->global_superuser = bit(s->flags, 0x1);
  out->flag1 = bit(s->flags, 0x2);
  out->windows_security = bit(s->flags, 0x4);
  out->flag3 = bit(s->flags, 0x8);
  out->qos = bit(s->flags, 0x40);
  out->quotas = bit(s->flags, 0x80);
  out->active_clients = s->clients;
  out->stripe_groups = s->sg_count;
  out->disk_devices = s->disk_count;
  out->flag11 = bit(s->flags, 0x800);
  out->msg_buffer_size = s->msg_buffer;
  out->block_size = s->block_size;
  out->value32 = s->value32;
  out->total_blocks = s->total_blocks;
  out->free_blocks = s->free_blocks;
}

// Translates the FSM's multipath code to the exported constant. Codes 0 to 4 map one to one, and
// any other code gives 0.
uint32_t admin_multipath_method(uint16_t wire_code) {
  switch (wire_code) {
    case 0: return MULTIPATH_ROTATE;
    case 1: return MULTIPATH_STATIC;
    case 2: return MULTIPATH_STICKY;
    case 3: return MULTIPATH_BALANCE;
    case 4: return MULTIPATH_CYCLE;
    default: return 0;
  }
}

void admin_fill_sg_info(const fsm_sg_stat_t* sg, int group, StripeGroupInfo* out) {
  memset(out, 0, sizeof *out);
  admin_copy_field(out->name, sg->name);
  out->up = bit(sg->status, FSM_SG_UP);
  out->metadata = bit(sg->status, FSM_SG_METADATA);
  out->journal = bit(sg->status, FSM_SG_JOURNAL);
  out->realtime = bit(sg->status, FSM_SG_REALTIME);
  out->exclusive = bit(sg->status, FSM_SG_EXCLUSIVE);
  // Only the low two bits of the stripe group's flags are exported.
  out->flags = sg->flags & 0x3;
  out->total_blocks = sg->total_blocks;
  out->free_blocks = sg->free_blocks;
  out->counter3 = sg->third_blocks;
  out->valid = 1;
  out->multipath_method = admin_multipath_method(sg->method);
  out->stripe_depth = sg->stripe_depth;
  out->stripe_breadth = sg->stripe_breadth;
  // HYAdmin_StripeGroupAffinities sizes its array from this count, so it must be the FSM's key
  // count as reported.
  out->affinity_key_count = sg->key_count;
  out->affinity_set = uint32_t(sg->affinity_set);
  // index keeps the zero-based group the caller asked for, and number is one-based. For example,
  // group 0 gives index 0 and number 1.
  out->index = uint32_t(group);
  out->number = uint32_t(group) + 1;
}

// Only these six fields are written, so the rest of *out keeps the caller's content.
void admin_fill_qos(const fsm_qos_t* q, QosInfo* out) {
  out->rt_limit_ios = q->rt_limit_ios;
  out->rt_limit_mbs = q->rt_limit_mbs;
  out->nrt_reserve_ios = q->nrt_reserve_ios;
  out->committed_rtio = q->rt_committed_ios;
  out->nrt_clients = q->nrt_clients;
  out->nrt_hint_ios = q->nrt_hint_ios;
}

void admin_fill_fsm_disk(const fsm_disk_t* d, FsmDiskInfo* out) {
  out->value0 = d->value0;
  out->value8 = d->value8;
  out->word16 = d->word16;
  out->word20 = d->word20;
  out->word24 = d->word24;
  out->word28 = d->word28;
  admin_copy_field(out->text32, d->text32);
  admin_copy_field(out->text288, d->text288);
  admin_copy_field(out->text544, d->text544);
}

void admin_fill_client(const fsm_client_t* c, ClientInfo* out) {
  // Zeroed first. Each address is copied as 16 raw bytes whatever its family.
  memset(out, 0, sizeof *out);
  out->Ordinal = c->ordinal;
  out->flags = c->flags;
  out->type = c->type;
  out->ncpus = c->cpus;
  out->aux_word = c->word16;
  out->uptime = c->uptime;
  out->hashed_id = c->hashed_id;
  memcpy(out->remote_address, c->remote_addr, 16);
  memcpy(out->local_address, c->local_addr, 16);
  memcpy(out->id_address, c->ident_addr, 16);
  out->IoTstRate = c->io_test_rate;
  out->IoTestLst = c->io_test_last;
  // The build text comes as the FSM sent it.
  admin_copy_field(out->build, c->build);
  out->RconTs = c->reconnect_time;
  out->RconCnt = c->reconnect_count;
}

void admin_fill_proxy_server(const fsm_proxy_server_t* n, ProxyServer* out) {
  // The first version keeps only v40 after the id and address.
  memset(out, 0, sizeof *out);
  memcpy(out->id, n->id, sizeof out->id);
  memcpy(out->address, n->address, sizeof out->address);
  out->value = n->v40;
}

void admin_fill_proxy_server_v2(const fsm_proxy_server_t* n, ProxyServerV2* out) {
  memset(out, 0, sizeof *out);
  memcpy(out->id, n->id, sizeof out->id);
  memcpy(out->address, n->address, sizeof out->address);
  // The nine words are stored in values in this order, so their positions define the V2 record's
  // layout.
  const uint32_t values[9] = {n->v40, n->v44, n->v48, n->v52, n->v56,
                              n->v60, n->v68, n->v72, n->v76};
  memcpy(out->values, values, sizeof values);
  // The record is already zeroed, so this keeps zero as the stored value.
  out->zero = 0;
}
