// Message boxes through the installed sink; see msgbox.h.
#include "winsim/msgbox.h"

#include <atomic>
#include <cstdio>

namespace winsim {
namespace {

// Routes MessageBoxA to whichever sink is installed through an atomic pointer, falling back to a
// static standard-error sink when none is. Text sinks print the box and answer with its default
// button, worked out from the type's button set and default-button bits. The scripted sink answers
// from a queue and records each box, holding its mutex around every access to both.
StderrMessageBoxSink g_stderr_sink;
std::atomic<MessageBoxSink*> g_sink{nullptr};

// The buttons of a box in the order they are shown.
int buttons_of(UINT type, int out[3]) {
  // Any unlisted button set, MB_OK included, shows a single OK button.
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
      out[0] = IDOK, out[1] = IDCANCEL;
      return 2;
    case MB_ABORTRETRYIGNORE:
      out[0] = IDABORT, out[1] = IDRETRY, out[2] = IDIGNORE;
      return 3;
    case MB_YESNOCANCEL:
      out[0] = IDYES, out[1] = IDNO, out[2] = IDCANCEL;
      return 3;
    case MB_YESNO:
      out[0] = IDYES, out[1] = IDNO;
      return 2;
    case MB_RETRYCANCEL:
      out[0] = IDRETRY, out[1] = IDCANCEL;
      return 2;
    default:
      out[0] = IDOK;
      return 1;
  }
}

}  // namespace

int message_box_default_answer(UINT type) {
  int buttons[3];
  int count = buttons_of(type, buttons);
  // Bits 8–11 pick the button: MB_YESNO|MB_DEFBUTTON2 (0x104) gives index 1, so IDNO;
  // MB_OKCANCEL|MB_DEFBUTTON3 gives index 2, past its two buttons, so IDOK.
  int index = static_cast<int>((type & MB_DEFMASK) >> 8);
  // A default button beyond the box's buttons falls back to the first.
  return buttons[index < count ? index : 0];
}

int TextMessageBoxSink::show(HWND, const char* caption, const char* text, UINT type) {
  fprintf(stream_, "%s: %s\n", caption ? caption : "", text ? text : "");
  fflush(stream_);
  return message_box_default_answer(type);
}

int ScriptedMessageBoxSink::show(HWND owner, const char* caption, const char* text, UINT type) {
  std::lock_guard<std::mutex> lock(mutex_);
  int answer = message_box_default_answer(type);
  // Scripted answers are used first in, first out; the record keeps the answer actually returned.
  if (!answers_.empty()) {
    answer = answers_.front();
    answers_.pop_front();
  }
  calls_.push_back({owner, caption ? caption : "", text ? text : "", type, answer});
  return answer;
}

void ScriptedMessageBoxSink::push_answer(int answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back(answer);
}

std::vector<MessageBoxCall> ScriptedMessageBoxSink::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

size_t ScriptedMessageBoxSink::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.size();
}

void ScriptedMessageBoxSink::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  answers_.clear();
}

MessageBoxSink* set_message_box_sink(MessageBoxSink* sink) {
  return g_sink.exchange(sink, std::memory_order_acq_rel);
}

bool message_boxes_printed() {
  MessageBoxSink* sink = g_sink.load(std::memory_order_acquire);
  // No installed sink means the standard-error text sink is in use, so boxes count as printed.
  return !sink || sink->prints_text();
}

}  // namespace winsim

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
  winsim::MessageBoxSink* sink = winsim::g_sink.load(std::memory_order_acquire);
  if (!sink) sink = &winsim::g_stderr_sink;
  return sink->show(owner, caption ? caption : "", text ? text : "", type);
}
