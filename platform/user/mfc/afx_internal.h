// Pieces the subset's sources share.
#pragma once

#include <string>

#include "platform/user/mfc/afxdlgs.h"
#include "platform/user/mfc/afxview.h"

namespace afx::internal {

// The model changed (the view and the test hook catch up after the message).
void Changed();
// A new window: top-level when `parent` is null (owned by the loop), else the
// parent's child. Its stand-in object is of the class its kind wants.
HWND NewWindow(Kind kind, UINT id, HWND parent);
// Destroys `window` and its children: their timers and posted messages go, the
// objects attached to them are detached.
void DestroyTree(HWND window);
bool IsWindow(HWND window);

// Delivers one message to the window's handler.
LRESULT Dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Posted queue and timers.
bool Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void SetTimer(HWND window, UINT_PTR id, UINT elapseMs);
bool KillTimer(HWND window, UINT_PTR id);
// Runs the loop until EndModal(window); the value given to EndModal.
int RunModal(HWND window, CWnd* dialog);
void EndModal(HWND window, int result);

int ShowMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
bool ShowFileDialog(const FileDialogRequest& request, std::wstring* path);

// The end-to-end test hook ($KX_MFC_TEST_DIR): whether it is on, and, for the view
// while a message box or file dialog is open, its commands run; the answer an "answer" line gives
// (IDOK...), 0 for none yet.
bool HookActive();
int RunBoxHookCommands();

// The program's own name (its file name without the directory).
std::string ProgramName();
std::string Utf8(const std::wstring& text);
// The kind's name in the model's dump ("button", "group", ...).
const wchar_t* KindName(Kind kind);

}  // namespace afx::internal
