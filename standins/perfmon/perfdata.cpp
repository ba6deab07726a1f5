// Decoding and formatting of performance data; see perfdata.h.
#include "standins/perfmon/perfdata.h"

#include <cinttypes>
#include <cstdio>

namespace perfmon {
namespace {

// Reads four bytes little-endian; the caller has already checked that off + 4 lies within the
// data.
uint32_t le32(const uint8_t* b, size_t off) {
  return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
         static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}
uint64_t le64(const uint8_t* b, size_t off) {
  return le32(b, off) | static_cast<uint64_t>(le32(b, off + 4)) << 32;
}

// Always returns false, so a check can end with "return fail(...)".
bool fail(std::string* error, const char* what, size_t at) {
  char text[160];
  snprintf(text, sizeof text, "%s (at byte %zu)", what, at);
  *error = text;
  return false;
}

// Reads a counter block at data[at..end): its length and one value per counter.
bool decode_block(const uint8_t* data, size_t at, size_t end,
                  const std::vector<CounterDefinition>& counters, uint32_t* length,
                  std::vector<uint64_t>* values, std::string* error) {
  if (at + 4 > end) return fail(error, "counter block past the object's end", at);
  *length = le32(data, at);
  // The length covers at least its own four bytes and stays inside the enclosing record.
  if (*length < 4 || *length > end - at) return fail(error, "bad counter block length", at);
  for (const CounterDefinition& c : counters) {
    if (c.size != 4 && c.size != 8) return fail(error, "counter size neither 4 nor 8", at);
    // Written as subtractions so that offset + size cannot overflow; for example, length 16,
    // offset 12, size 8 fails because 8 > 16 - 12.
    if (c.offset > *length || c.size > *length - c.offset)
      return fail(error, "counter outside its block", at);
    // A 4-byte counter is zero-extended into the 64-bit value.
    values->push_back(c.size == 4 ? le32(data, at + c.offset) : le64(data, at + c.offset));
  }
  return true;
}

bool decode_object(const uint8_t* data, size_t at, size_t size, PerfObject* o,
                   std::string* error) {
  // The caller keeps at <= size; 64 bytes is the fixed object type record read below.
  if (size - at < 64) return fail(error, "object type record cut short", at);
  const uint8_t* b = data + at;
  o->total_byte_length = le32(b, 0);
  o->definition_length = le32(b, 4);
  o->header_length = le32(b, 8);
  o->name_index = le32(b, 12);
  o->name_title = le32(b, 16);
  o->help_index = le32(b, 20);
  o->help_title = le32(b, 24);
  o->detail_level = le32(b, 28);
  o->num_counters = le32(b, 32);
  o->default_counter = static_cast<int32_t>(le32(b, 36));
  o->num_instances = static_cast<int32_t>(le32(b, 40));
  o->code_page = le32(b, 44);
  o->perf_time = static_cast<int64_t>(le64(b, 48));
  o->perf_freq = static_cast<int64_t>(le64(b, 56));
  // With total within the data and 64 <= header <= definitions <= total, both end and defs_end lie
  // inside the data.
  if (o->total_byte_length > size - at) return fail(error, "object longer than the data", at);
  if (o->header_length < 64 || o->definition_length < o->header_length ||
      o->total_byte_length < o->definition_length)
    return fail(error, "object lengths out of order", at);
  size_t end = at + o->total_byte_length;
  size_t defs_end = at + o->definition_length;

  size_t p = at + o->header_length;
  // Each definition is stepped over by its own byte_length, which is at least 40 and may be
  // longer, and all num_counters definitions must end by defs_end.
  for (uint32_t i = 0; i < o->num_counters; ++i) {
    if (p + 40 > defs_end) return fail(error, "counter definitions past the definitions", p);
    CounterDefinition c;
    c.byte_length = le32(data, p);
    c.name_index = le32(data, p + 4);
    c.name_title = le32(data, p + 8);
    c.help_index = le32(data, p + 12);
    c.help_title = le32(data, p + 16);
    c.default_scale = static_cast<int32_t>(le32(data, p + 20));
    c.detail_level = le32(data, p + 24);
    c.type = le32(data, p + 28);
    c.size = le32(data, p + 32);
    c.offset = le32(data, p + 36);
    if (c.byte_length < 40 || c.byte_length > defs_end - p)
      return fail(error, "bad counter definition length", p);
    o->counters.push_back(c);
    p += c.byte_length;
  }

  // Instances or the single block start at definition_length, whatever room the definitions left
  // unused.
  p = defs_end;
  // -1 means one counter block and no instance records; 0 instances reads nothing after the
  // definitions, so values stays empty.
  if (o->num_instances == PERF_NO_INSTANCES)
    return decode_block(data, p, end, o->counters, &o->block_length, &o->values, error);
  // The reported offset points at the object's instance count field.
  if (o->num_instances < 0) return fail(error, "negative instance count", at + 40);
  for (int32_t i = 0; i < o->num_instances; ++i) {
    // Each instance is a record of at least 24 bytes followed directly by its own counter block.
    if (p + 24 > end) return fail(error, "instance definition past the object's end", p);
    Instance in;
    in.byte_length = le32(data, p);
    in.parent_object_index = le32(data, p + 4);
    in.parent_object_instance = le32(data, p + 8);
    in.unique_id = static_cast<int32_t>(le32(data, p + 12));
    in.name_offset = le32(data, p + 16);
    in.name_length = le32(data, p + 20);
    if (in.byte_length < 24 || in.byte_length > end - p)
      return fail(error, "bad instance definition length", p);
    if (in.name_length) {
      // The name must have an even length, start after the 24 fixed bytes and end inside the
      // record; it is read as UTF-16LE up to its first zero unit.
      if (in.name_length % 2 || in.name_offset < 24 || in.name_offset > in.byte_length ||
          in.name_length > in.byte_length - in.name_offset)
        return fail(error, "instance name outside its definition", p);
      size_t chars = in.name_length / 2;
      for (size_t k = 0; k < chars; ++k) {
        char16_t ch = static_cast<char16_t>(data[p + in.name_offset + 2 * k] |
                                            data[p + in.name_offset + 2 * k + 1] << 8);
        if (ch == 0) break;
        in.name.push_back(ch);
      }
    }
    p += in.byte_length;
    if (!decode_block(data, p, end, o->counters, &in.block_length, &in.values, error))
      return false;
    // decode_block has checked block_length against end, so p never passes the object's end.
    p += in.block_length;
    o->instances.push_back(std::move(in));
  }
  return true;
}

}  // namespace

bool decode_objects(const uint8_t* data, size_t size, uint32_t count,
                    std::vector<PerfObject>* out, std::string* error) {
  // On failure, out keeps the objects decoded before the bad one.
  out->clear();
  size_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    PerfObject o;
    if (!decode_object(data, at, size, &o, error)) return false;
    if (o.total_byte_length == 0) return fail(error, "empty object", at);
    // Objects are laid back to back: the next one starts right after this one's total_byte_length.
    at += o.total_byte_length;
    out->push_back(std::move(o));
  }
  return true;
}

std::string utf8_of(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner becomes U+FFFD, written as three bytes.
      c = 0xFFFD;
    }
    // The code point picks the UTF-8 form by range: one byte below 0x80, two below 0x800, three
    // below 0x10000, four otherwise.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string format_objects(const std::vector<PerfObject>& objects) {
  std::string out;
  char line[256];
  for (const PerfObject& o : objects) {
    // Each line is built in a 256-byte buffer; snprintf cuts off a longer line, such as one with a
    // long instance name.
    snprintf(line, sizeof line,
             "object %u (help %u): %u bytes, definitions %u, header %u, detail %u, "
             "%u counters, default %d, instances %d, code page %u\n",
             o.name_index, o.help_index, o.total_byte_length, o.definition_length,
             o.header_length, o.detail_level, o.num_counters, o.default_counter,
             o.num_instances, o.code_page);
    out += line;
    for (size_t i = 0; i < o.counters.size(); ++i) {
      const CounterDefinition& c = o.counters[i];
      snprintf(line, sizeof line,
               "  counter %zu: name %u, help %u, type 0x%08x, size %u, offset %u, scale %d, "
               "detail %u\n",
               i, c.name_index, c.help_index, c.type, c.size, c.offset, c.default_scale,
               c.detail_level);
      out += line;
    }
    // Prints each value indented four spaces, with its counter's index.
    auto values = [&](const std::vector<uint64_t>& v) {
      for (size_t i = 0; i < v.size(); ++i) {
        snprintf(line, sizeof line, "    %zu: %" PRIu64 "\n", i, v[i]);
        out += line;
      }
    };
    // An object with no instances prints its single block under "(no instances)"; an object with
    // zero instances prints no values at all.
    if (o.num_instances == PERF_NO_INSTANCES) {
      out += "  (no instances)\n";
      values(o.values);
    }
    for (const Instance& in : o.instances) {
      snprintf(line, sizeof line, "  instance \"%s\": unique id %d, parent %u/%u\n",
               utf8_of(in.name).c_str(), in.unique_id, in.parent_object_index,
               in.parent_object_instance);
      out += line;
      values(in.values);
    }
  }
  return out;
}

}  // namespace perfmon
