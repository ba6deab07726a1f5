// Error boxes; see errbox.h.
#include "mountcfg/errbox.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/base/alloc.h"
#include "winsim/errors.h"
#include "winsim/msgbox.h"

namespace {

// Size of the whole box text, including the appended error line, with room for the terminator.
constexpr size_t kBoxText = 1024;
const char* const kCaption = "Halcyra";

UINT icon_of(int level) {
  switch (level) {
    case 0:
    case 1:
      return MB_ICONINFORMATION;
    case 2:
      return MB_ICONSTOP;
    default:
      return 0;
  }
}

int show(int level, int code, UINT buttons, const char* format, va_list args) {
  UINT type = buttons | icon_of(level) | MB_TOPMOST;
  auto* text = static_cast<char*>(XR_ALLOC(kBoxText));
  // Without memory, a fixed text is shown instead, without the caller's text or the code, and that
  // box's answer is returned.
  if (!text) return MessageBoxA(nullptr, "Unable to display error.  Out of memory!", kCaption, type);
  text[0] = '\0';
  xvsnprintf(text, kBoxText, format, args);
  if (code != 0) {
    // The system's text, on one line.
    const char* sys = winsim::win_message_text(code);
    // The system text is cut to 511 characters, and each CR and LF becomes a space so it stays on
    // one line.
    char line[512];
    snprintf(line, sizeof line, "%s", sys ? sys : "Unknown error.");
    for (char* p = line; *p; ++p)
      if (*p == '\r' || *p == '\n') *p = ' ';
    // The suffix is appended after the caller's text and is itself cut if the 1024 bytes run out.
    size_t used = strnlen(text, kBoxText - 1);
    xsnprintf(text + used, kBoxText - used, "\n\nError (%d/0x%X):\n%s", code,
              static_cast<unsigned>(code), line);
  }
  int answer = MessageBoxA(nullptr, text, kCaption, type);
  XR_FREE(text);
  return answer;
}

}  // namespace

void ReportError(int level, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  show(level, code, MB_OK, format, args);
  va_end(args);
}

int ReportErrorAsk(int level, int code, int plain, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int answer = show(level, code, plain == 0 ? MB_YESNO : MB_OK, format, args);
  va_end(args);
  // An OK box always gives 0, whatever the sink answered.
  if (plain != 0) return 0;
  return answer == IDYES ? 1 : answer == IDNO ? 2 : 0;
}
