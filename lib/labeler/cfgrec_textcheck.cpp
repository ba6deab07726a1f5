// Whether a record's configuration text is what a file of the record must
// be: it reads back as the record, and the configuration library takes it as
// the labeler loads a file. The writer asks it of the file it is about to
// install, the record check of the record's own text, so that a record that
// passes its check is written.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "labeler/cfgrec_private.h"
#include "labeler/cfgrecord.h"
#include "labeler/cfgrecwriter.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

// The system's error number of a failed step, with its text in *why.
int system_failure(std::string* why) {
  const int rc = winsim::crt_errno_from_linux(errno);
  if (why) *why = std::string("Unable to check the configuration text: ") + winsim::crt_strerror(rc);
  return rc;
}

// The configuration library's parse and validation of text in the labeler's
// load mode (whose checks include those of the server and of the check
// pass), through the same entry as a load (a descriptor, here of a file in
// memory): 0, W_EINVAL with the first error in *why, W_ENOMEM, or the
// system's error number of a failed step.
int validate_text(const std::string& text, const char* path, std::string* why) {
  int fd = memfd_create("cfgrec", MFD_CLOEXEC);
  if (fd < 0) return system_failure(why);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      int rc = system_failure(why);
      close(fd);
      return rc;
    }
    done += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    int rc = system_failure(why);
    close(fd);
    return rc;
  }
  config_context* ctx = nullptr;
  if (config_context_new(&ctx, CONFIG_MSG_WARNING) != 0 || !ctx) {
    close(fd);
    return W_ENOMEM;
  }
  // The name the file would be loaded under; any valid one when the path
  // names none (the checks do not depend on it).
  char name[CFGREC_NAME_SIZE];
  cfgrec_name_from_path(path ? path : "", name, sizeof name);
  if (!config_fsname_valid(name)) cfgrec_detail::put_text(name, "default", sizeof name - 1);
  int rc = parse_config_fd(ctx, CONFIG_MODE_LABELER, name, nullptr, fd);
  close(fd);
  if (rc != 0 && why) {
    why->clear();
    for (const config_msg_rec& m : ctx->messages)
      if (m.level == CONFIG_MSG_ERROR) {
        *why = m.text;
        break;
      }
  }
  config_context_free(ctx);
  if (rc == 0) return 0;
  return rc == W_ENOMEM ? W_ENOMEM : W_EINVAL;
}

}  // namespace

int cfgrec_detail::text_refusal(const CfgRecord* rec, const std::string& text, const char* path,
                                std::string* why) {
  CfgRecord* back = nullptr;
  if (cfgrec_new(&back) != 0) return W_ENOMEM;
  std::string messages;
  int rc = cfgrec_parse_text(text.data(), text.size(), back, &messages);
  if (rc == 0 && !cfgrec_written_equal(rec, back)) {
    rc = W_EINVAL;
    messages = "The configuration text does not read back as the record";
  }
  cfgrec_free(&back);
  if (rc == ERROR_NOT_ENOUGH_MEMORY) rc = W_ENOMEM;
  if (rc != 0) {
    if (why) *why = messages;
    return rc;
  }
  return validate_text(text, path, why);
}
