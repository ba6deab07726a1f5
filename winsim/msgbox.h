// Message boxes, shown through a replaceable sink.
//
// The system's code calls MessageBoxA as on its original platform. Where the
// box goes is decided by the process: the window programs install a sink that
// shows a Qt message box, tests install a ScriptedMessageBoxSink that records
// every box and answers from a script, and tools keep the default, which
// prints the box on standard error and answers with its default button.
//
// A tool that shows a box as a window where a display is there prints it on
// standard output where none is (StdoutMessageBoxSink). Code that has already printed a failure on standard
// error shows it as a box too only when boxes are not printed text
// (message_boxes_printed), so nobody reads it twice.
//
// Ownership: a sink is owned by whoever installed it and must outlive its
// installation; set_message_box_sink hands back the previous sink. The
// installed-sink pointer is atomic; a ScriptedMessageBoxSink guards its script
// and record with its own mutex, so boxes may come from any thread.
#pragma once

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "winsim/types.h"

struct winsim_hwnd;
using HWND = winsim_hwnd*;

// Style flags of MessageBoxA: buttons, icon, default button, modality.
enum : UINT {
  MB_OK = 0x0,
  MB_OKCANCEL = 0x1,
  MB_ABORTRETRYIGNORE = 0x2,
  MB_YESNOCANCEL = 0x3,
  MB_YESNO = 0x4,
  MB_RETRYCANCEL = 0x5,
  MB_TYPEMASK = 0xF,
  MB_ICONHAND = 0x10,
  MB_ICONSTOP = 0x10,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONEXCLAMATION = 0x30,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40,
  MB_ICONASTERISK = 0x40,
  MB_ICONMASK = 0xF0,
  MB_DEFBUTTON1 = 0x0,
  MB_DEFBUTTON2 = 0x100,
  MB_DEFBUTTON3 = 0x200,
  MB_DEFMASK = 0xF00,
  MB_APPLMODAL = 0x0,
  MB_SYSTEMMODAL = 0x1000,
  MB_TASKMODAL = 0x2000,
  MB_SETFOREGROUND = 0x10000,
  MB_TOPMOST = 0x40000,
};

// Answers.
enum : int {
  IDOK = 1,
  IDCANCEL = 2,
  IDABORT = 3,
  IDRETRY = 4,
  IDIGNORE = 5,
  IDYES = 6,
  IDNO = 7,
};

// Shows a box through the installed sink and returns its answer. A null text
// or caption shows as empty.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);

namespace winsim {

// Where message boxes go.
class MessageBoxSink {
 public:
  virtual ~MessageBoxSink() = default;
  // Shows the box and returns the answer (an ID* value).
  virtual int show(HWND owner, const char* caption, const char* text, UINT type) = 0;
  // True when the sink prints the box as text on a stream rather than
  // putting it before a user.
  virtual bool prints_text() const { return false; }
};

// The answer of the box's default button (MB_DEFBUTTONn among its buttons).
int message_box_default_answer(UINT type);

// Prints "<caption>: <text>" on a stream and answers with the default button.
class TextMessageBoxSink : public MessageBoxSink {
 public:
  explicit TextMessageBoxSink(FILE* stream) : stream_(stream) {}
  int show(HWND owner, const char* caption, const char* text, UINT type) override;
  bool prints_text() const override { return true; }

 private:
  FILE* stream_;
};

// The sink of tools and of any process that installs none: standard error.
class StderrMessageBoxSink : public TextMessageBoxSink {
 public:
  StderrMessageBoxSink() : TextMessageBoxSink(stderr) {}
};

// Standard output: the sink of a tool whose box has no display to go to.
class StdoutMessageBoxSink : public TextMessageBoxSink {
 public:
  StdoutMessageBoxSink() : TextMessageBoxSink(stdout) {}
};

// One recorded box.
struct MessageBoxCall {
  HWND owner;
  std::string caption;
  std::string text;
  UINT type;
  int answer;
};

// Records every box and answers from a queue of scripted answers; with the
// queue empty it answers with the box's default button.
class ScriptedMessageBoxSink : public MessageBoxSink {
 public:
  int show(HWND owner, const char* caption, const char* text, UINT type) override;
  void push_answer(int answer);
  std::vector<MessageBoxCall> calls() const;
  size_t count() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<int> answers_;
  std::vector<MessageBoxCall> calls_;
};

// Installs a sink (null: the standard-error sink) and returns the previous one
// (null when it was the standard-error sink).
MessageBoxSink* set_message_box_sink(MessageBoxSink* sink);

// True when the installed sink prints boxes as text (the default sink does).
bool message_boxes_printed();

// Installs a sink for the life of the scope and puts the previous one back.
class ScopedMessageBoxSink {
 public:
  explicit ScopedMessageBoxSink(MessageBoxSink* sink) : previous_(set_message_box_sink(sink)) {}
  ~ScopedMessageBoxSink() { set_message_box_sink(previous_); }
  ScopedMessageBoxSink(const ScopedMessageBoxSink&) = delete;
  ScopedMessageBoxSink& operator=(const ScopedMessageBoxSink&) = delete;

 private:
  MessageBoxSink* previous_;
};

}  // namespace winsim
