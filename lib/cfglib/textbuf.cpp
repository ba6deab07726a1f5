// The writer's growing text buffer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfglib/writer.h"
#include "winsim/status.h"

// calloc zeroes the record, so length, growth count and failed state start at zero, and data
// starts as an empty string. A zero initial size gives null.
config_text_buffer* config_text_buffer_new(size_t initial, int growth_factor, int max_growths) {
  if (initial == 0) return nullptr;
  auto* buf = static_cast<config_text_buffer*>(calloc(1, sizeof(config_text_buffer)));
  if (buf == nullptr) return nullptr;
  buf->data = static_cast<char*>(calloc(1, initial));
  if (buf->data == nullptr) {
    free(buf);
    return nullptr;
  }
  buf->capacity = initial;
  buf->initial_capacity = initial;
  buf->growth_factor = growth_factor;
  buf->max_growths = max_growths;
  return buf;
}

void config_text_buffer_free(config_text_buffer* buf) {
  if (buf == nullptr) return;
  free(buf->data);
  free(buf);
}

// Multiplies the capacity by the factor at most max_growths times: 1024 with factor 2 and three
// growths goes to 2048, 4096, 8192, then W_EFBIG. A factor below 2 or a product that overflows
// size_t is also W_EFBIG. A failed realloc keeps the old data and returns W_ENOMEM.
static int grow(config_text_buffer* buf) {
  if (buf->growths >= buf->max_growths || buf->growth_factor < 2) return W_EFBIG;
  size_t bigger;
  if (__builtin_mul_overflow(buf->capacity, static_cast<size_t>(buf->growth_factor), &bigger))
    return W_EFBIG;
  char* data = static_cast<char*>(realloc(buf->data, bigger));
  if (data == nullptr) return W_ENOMEM;
  buf->data = data;
  buf->capacity = bigger;
  ++buf->growths;
  return 0;
}

// Formats into the free tail, and each attempt gets a fresh va_copy because vsnprintf uses up its
// list. Once the buffer has failed, every later append returns 1 and writes nothing.
int config_text_vappend(config_text_buffer* buf, const char* format, va_list args) {
  if (buf == nullptr) return W_EINVAL;
  if (buf->failed) return 1;
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    int needed = vsnprintf(buf->data + buf->length, buf->capacity - buf->length, format, copy);
    va_end(copy);
    if (needed < 0) {
      // Keeps the text ending at its old length, without the rejected output.
      buf->data[buf->length] = '\0';
      buf->failed = true;
      return W_EINVAL;
    }
    // vsnprintf gives the full length needed, and the text fits only with a byte left for the NUL:
    // with capacity 16 and length 10, 8 more characters (18) do not fit, so the buffer grows to 32
    // and the format is retried.
    if (static_cast<size_t>(needed) + buf->length < buf->capacity) {
      buf->length += static_cast<size_t>(needed);
      return 0;
    }
    // Did not fit: the cut text is dropped, the buffer grows and it is retried.
    buf->data[buf->length] = '\0';
    int rc = grow(buf);
    if (rc != 0) {
      buf->failed = true;
      return rc;
    }
  }
}

int config_text_append(config_text_buffer* buf, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int rc = config_text_vappend(buf, format, args);
  va_end(args);
  return rc;
}

// The size counts the terminating NUL.
size_t config_text_size(const config_text_buffer* buf) { return buf->length + 1; }

// Copies at most size - 1 characters and always ends the copy with a NUL.
void config_text_copy(const config_text_buffer* buf, char* out, size_t size) {
  if (size == 0) return;
  snprintf(out, size, "%s", buf->data);
}

bool config_text_failed(const config_text_buffer* buf) { return buf->failed; }
