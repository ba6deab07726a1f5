// Error boxes: a message box that joins the caller's text with the Windows
// error behind it.
//
// The box goes through winsim's message-box sink (a Qt box in the window
// programs, a scripted sink in tests, standard error in tools), without an
// owner window, topmost, with the caption "Halcyra". No state of its own;
// callable from any thread the installed sink accepts.
#pragma once

// Levels: 0 and 1 the information icon, 2 the stop icon, others no icon.
enum : int { ERRBOX_INFO = 0, ERRBOX_NOTE = 1, ERRBOX_STOP = 2 };

// Shows the caller's formatted text (at most 1023 characters), followed when
// code is not 0 by "\n\nError (<code>/0x<code>):\n<system text>".
void ReportError(int level, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same as a question: with plain 0 Yes and No buttons (1 for Yes, 2 for
// No, 0 otherwise); any other plain value gives an OK box, which returns 0.
int ReportErrorAsk(int level, int code, int plain, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
