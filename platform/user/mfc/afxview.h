// The seam between the model (afxwin.h) and what shows it. A view mirrors the model's
// top-level windows to real ones and turns the user's clicks, typing and close box
// back into model input; without a view the program runs headless. Everything here
// runs on the user-interface thread.
#pragma once

#include <string>
#include <vector>

#include "platform/kernel/kx.h"
#include "platform/user/mfc/afxwin.h"

namespace afx {

// What a file dialog asks for.
struct FileDialogRequest {
  bool open = true;
  DWORD flags = 0;
  std::wstring defaultName;
  std::wstring defaultExt;  // without its dot; empty for none
  // "description|patterns|description|patterns..." (patterns split by ';') as the
  // toolkit matches them ("*" for every file); empty for every file.
  std::wstring wildcard;
};

// The name chosen in a file dialog with the default extension added where it has
// none (its last part holds no dot) and names no folder: always for a save dialog;
// for an open dialog only when the name as chosen is no file and the name with the
// extension is one.
std::wstring WithDefaultExtension(const FileDialogRequest& request, const std::wstring& chosen);

class View {
 public:
  virtual ~View() = default;
  // The model changed: bring the real windows up to date.
  virtual void Sync() = 0;
  // `window` is about to go (before its children do).
  virtual void Destroying(HWND window) = 0;
  // Lets the toolkit handle the user's input for at most `wait` of real time; returns
  // early when the model has input (PostMessage calls Wake).
  virtual void Wait(kx::Ticks wait) = 0;
  virtual void Wake() = 0;
  // Modal boxes; `owner` may be null.
  virtual int ShowMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) = 0;
  // The path the user chose (the subset adds the default extension after it); false
  // for Cancel.
  virtual bool ShowFileDialog(const FileDialogRequest& request, std::wstring* path) = 0;
  // Saves a picture of the active top-level window as PNG; false when it cannot.
  virtual bool SaveScreenshot(const std::string& path) = 0;
  // Writes where the toolkit put the controls of the newest top-level window's active
  // page (or of the dialog), in pixels of that page; false when it cannot. Lines:
  //   page <width> <height> at=<x>,<y>   (where the page lies in the window's picture)
  //   <kind> id=<id> shown=<0|1> rect=<x>,<y>,<width>,<height> [columns=<total width>
  //   client=<width>] [need=<width its text needs>] [rows=<rows it shows>] [check=<0|1>]
  //   text="<the
  //   text it shows>"
  virtual bool SaveLayout(const std::string& path) = 0;
  // Input through the toolkit's own widgets, as a person gives it (for the test hook):
  // it reaches the model from Wait, as a click, tab change, choice from a drop-down
  // list or typing does. False where the control shows no widget a person could use.
  virtual bool Press(HWND) { return false; }
  virtual bool ChooseTab(HWND, int) { return false; }
  virtual bool ChooseItem(HWND, int) { return false; }
  virtual bool Type(HWND, const std::wstring&) { return false; }
};

// Installs the view (not owned; null for headless).
void SetView(View* view);
View* GetView();

// The model's top-level windows (sheets and dialogs), oldest first.
std::vector<HWND> TopLevelWindows();

// Model input, as a user causes it (the view and tests call these):
// a click on a button, check box or radio button (a check box toggles, a radio
// button is checked), then BN_CLICKED to its parent; nothing for a disabled or
// hidden control.
void Click(HWND control);
// Text typed into an edit or a combo box's edit field, then EN_CHANGE or
// CBN_EDITCHANGE to the parent.
void TypeText(HWND control, const std::wstring& text);
// A combo box item picked from the list, then CBN_SELCHANGE.
void PickItem(HWND control, int index);
// A sheet's tab chosen: its page becomes the active one.
void SelectTab(HWND sheet, int index);
// The close box of a top-level window (WM_CLOSE, posted).
void Close(HWND window);

// A slider moved by the user to `position` (kept in its range), then painted as a
// moved slider is (the custom-draw notification to its parent).
void MoveSlider(HWND control, int position);

// Paints a control: WM_CTLCOLOR to its parent (which may select a font) and, for a
// slider, the custom-draw notification. Returns the font the text is drawn in
// (also kept as the window's paintedFont).
FontSpec PaintControl(HWND control);

}  // namespace afx
