// What tests (and the end-to-end hook) use to drive the model: the message loop in
// steps, answers for modal boxes and file dialogs, and a text dump of every window.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/kx.h"
#include "platform/user/mfc/afxdlgs.h"

namespace afx::testing {

// Delivers every posted message, then every timer due now, in that order, until
// none is left; the clock does not move. The number of messages delivered.
int PumpMessages();
// Runs the loop for `d` on the layer's clock. In virtual time the clock is advanced
// from timer to timer (kx::clock::Advance), pumping at each; in real time it waits.
void RunFor(kx::Ticks d);

struct MessageBoxRecord {
  std::wstring text, caption;
  UINT type;
};
// Every message box shown since the last call (headless or not), oldest first.
std::vector<MessageBoxRecord> TakeMessageBoxes();
// Headless answer to a message box (default: IDOK).
void SetMessageBoxAnswer(std::function<int(const MessageBoxRecord&)> answer);
// Headless answer to a file dialog: the chosen path, or empty for Cancel (default).
void SetFileDialogAnswer(std::function<std::wstring(bool open)> answer);
// Called when a modal loop starts (after the dialog's OnInitDialog). In virtual time
// a modal loop with nothing to deliver and no timer ends with IDABORT.
void SetModalHook(std::function<void(CWnd* dialog)> hook);

// Font handles alive now (created and not deleted).
int LiveFonts();

// Every top-level window with its children, one line each:
//   <indent><kind> id=<id> shown=<0|1> enabled=<0|1> text="<text>" [more]
// (more: check, items and selection, position and range, font, image, pages).
std::wstring DumpModel();

// Every OutputDebugString text since the last call, oldest first (the latest 4096).
std::vector<std::wstring> TakeDebugOutput();

}  // namespace afx::testing
