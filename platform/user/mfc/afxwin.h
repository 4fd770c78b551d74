// The class-library subset the engineering tool is written against: windows and
// controls by id, message maps, timers, posted messages, message boxes, worker
// threads and the application object. Every window is a model object that keeps its
// own state (text, check, selection, items, position, enabled, shown); a view
// (afxview.h) mirrors the model to a real window when a display is there, so page
// logic runs and is tested headless. One user-interface thread owns every window;
// only PostMessage may be called from other threads.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/types.h"

typedef int BOOL;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t DWORD_PTR;
typedef const wchar_t* LPCWSTR;
typedef wchar_t* LPWSTR;
typedef LPCWSTR LPCTSTR;
typedef LPWSTR LPTSTR;
typedef void* LPVOID;

#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xFFFF))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xFFFF))
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)(((WORD)(l)) | ((DWORD)((WORD)(h))) << 16))

// Messages the subset delivers.
#define WM_CLOSE 0x0010
#define WM_CTLCOLOR 0x0019
#define WM_NOTIFY 0x004E
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_TIMER 0x0113
#define WM_USER 0x0400

// Notifications in WM_COMMAND's high word and in NMHDR::code.
#define BN_CLICKED 0
#define CBN_SELCHANGE 1
#define CBN_EDITCHANGE 5
#define EN_CHANGE 0x0300
#define NM_CUSTOMDRAW ((UINT)-12)
#define CDDS_PREPAINT 0x00000001
#define CDRF_DODEFAULT 0x00000000

#define CTLCOLOR_BTN 3
#define CTLCOLOR_STATIC 6

#define SW_HIDE 0
#define SW_SHOW 5

#define BST_UNCHECKED 0
#define BST_CHECKED 1

#define CB_ERR (-1)
#define LB_ERR (-1)

// Message boxes: buttons, icons and answers.
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_YESNO 0x00000004u
#define MB_ICONERROR 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDYES 6
#define IDNO 7
#define ID_HELP 0xE146

// Window styles the dialog templates use.
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_VSCROLL 0x00200000u
// Starts a group of radio buttons: the group runs to the next sibling with WS_GROUP.
#define WS_GROUP 0x00020000u
#define CBS_DROPDOWN 0x0002u
#define CBS_DROPDOWNLIST 0x0003u
#define CBS_SORT 0x0100u

class CCmdTarget;
class CWnd;
class CDC;
class CFont;
class CDataExchange;
typedef void* HBRUSH;

namespace afx {

// What a window is. Dialog templates name their controls by kind.
enum class Kind : uint8_t {
  Sheet,
  Page,
  Dialog,
  PushButton,
  CheckBox,
  RadioButton,
  GroupBox,
  Edit,
  ComboBox,
  ListView,
  Slider,
  Progress,
  StaticText,
  Icon,
  Bitmap,
};

// A font by face and size in tenths of a point; an empty face is the dialog's font.
struct FontSpec {
  std::wstring face;
  int tenthsOfPoint = 0;
  bool operator==(const FontSpec&) const = default;
};

// Position and size in dialog units, as the templates give them.
struct Rect {
  int x = 0, y = 0, cx = 0, cy = 0;
};

// One window of the model: the state a real window would keep. The view reads it;
// only the owning window's methods (CWnd and the controls) change it.
class Window {
 public:
  Kind kind = Kind::Dialog;
  UINT id = 0;
  DWORD style = WS_VISIBLE;
  Rect rect;
  std::wstring text;  // caption, label or edit text (a combo box's edit field)
  bool shown = true;
  bool enabled = true;
  int check = BST_UNCHECKED;
  std::vector<std::wstring> items;  // combo box items, in their order
  int selection = -1;
  int droppedWidth = 0;
  int32_t minimum = 0, maximum = 100, position = 0;  // slider and progress
  int lineSize = 1, pageSize = 1;
  std::vector<std::wstring> columns;             // list view
  std::vector<int> columnWidths;  // list view: pixels, or LVSCW_AUTOSIZE(_USEHEADER) to fit the texts
  std::vector<int> columnFormats;  // list view: LVCFMT_LEFT, _RIGHT or _CENTER
  std::vector<std::vector<std::wstring>> rows;   // list view: one cell per column
  UINT image = 0;  // icon or bitmap resource
  FontSpec font;   // set with CWnd::SetFont
  FontSpec paintedFont;  // what the last paint drew the text in (the parent may choose)
  // Sheets: the tab texts of the pages added, in order, and the active tab (its page
  // window is the one shown; a page's window is made when its tab is first shown).
  std::vector<std::wstring> tabs;
  int activePage = -1;
  int tab = -1;  // a page: its tab in the sheet

  Window* parent = nullptr;
  std::vector<std::unique_ptr<Window>> children;
  // The object whose message map handles this window's messages.
  CWnd* handler = nullptr;
  // What GetDlgItem hands out when no member control is attached.
  std::unique_ptr<CWnd> stand_in;

  Window* FindChild(UINT childId) const;
};

}  // namespace afx

typedef afx::Window* HWND;

// ---- strings ----
// A wide string with the few CString operations the pages use.
class CString {
 public:
  CString() = default;
  CString(LPCWSTR text) : s_(text ? text : L"") {}
  CString(const std::wstring& text) : s_(text) {}
  int GetLength() const { return static_cast<int>(s_.size()); }
  bool IsEmpty() const { return s_.empty(); }
  LPCWSTR GetString() const { return s_.c_str(); }
  operator LPCWSTR() const { return s_.c_str(); }
  const std::wstring& str() const { return s_; }
  int Find(LPCWSTR sub, int start = 0) const;
  void Empty() { s_.clear(); }
  // printf-style, as swprintf formats (%ls takes a wide string).
  void Format(LPCWSTR format, ...);
  CString& operator+=(const CString& more) {
    s_ += more.s_;
    return *this;
  }
  bool operator==(const CString& other) const { return s_ == other.s_; }
  bool operator==(LPCWSTR other) const { return s_ == (other ? other : L""); }

 private:
  std::wstring s_;
};

// ---- message maps ----
// A handler reached through a map: the window, and the message's two parameters.
typedef LRESULT (*AFX_PMSG)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);
struct AFX_MSGMAP_ENTRY {
  UINT nMessage;  // 0 ends the table
  UINT nCode;     // notification (WM_COMMAND, WM_NOTIFY)
  UINT nID;       // control id (WM_COMMAND, WM_NOTIFY)
  AFX_PMSG pfn;
};
struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY* lpEntries;
};

namespace afx {
template <typename T>
struct MemberOf;
template <typename C, typename R, typename... A>
struct MemberOf<R (C::*)(A...)> {
  using type = C;
};
template <auto F>
LRESULT CommandThunk(CCmdTarget* target, WPARAM, LPARAM) {
  (static_cast<typename MemberOf<decltype(F)>::type*>(target)->*F)();
  return 0;
}
template <auto F>
LRESULT TimerThunk(CCmdTarget* target, WPARAM wParam, LPARAM) {
  (static_cast<typename MemberOf<decltype(F)>::type*>(target)->*F)(static_cast<UINT_PTR>(wParam));
  return 0;
}
template <auto F>
LRESULT CtlColorThunk(CCmdTarget* target, WPARAM wParam, LPARAM lParam);
template <auto F>
LRESULT NotifyThunk(CCmdTarget* target, WPARAM wParam, LPARAM lParam);
}  // namespace afx

#define afx_msg
#define DECLARE_MESSAGE_MAP()                                \
 protected:                                                  \
  static const AFX_MSGMAP* GetThisMessageMap();              \
  const AFX_MSGMAP* GetMessageMap() const override;
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                       \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                 \
    typedef theClass ThisClass [[maybe_unused]];                                    \
    typedef baseClass TheBaseClass;                                                 \
    static const AFX_MSGMAP_ENTRY entries[] = {
#define END_MESSAGE_MAP()                                                     \
  {0, 0, 0, nullptr}};                                                        \
  static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries}; \
  return &map;                                                                \
  }
#define ON_COMMAND(id, fn) {WM_COMMAND, 0, (UINT)(id), &afx::CommandThunk<fn>},
#define ON_BN_CLICKED(id, fn) {WM_COMMAND, BN_CLICKED, (UINT)(id), &afx::CommandThunk<fn>},
#define ON_CBN_SELCHANGE(id, fn) {WM_COMMAND, CBN_SELCHANGE, (UINT)(id), &afx::CommandThunk<fn>},
#define ON_EN_CHANGE(id, fn) {WM_COMMAND, EN_CHANGE, (UINT)(id), &afx::CommandThunk<fn>},
#define ON_WM_TIMER() {WM_TIMER, 0, 0, &afx::TimerThunk<&ThisClass::OnTimer>},
#define ON_WM_CTLCOLOR() {WM_CTLCOLOR, 0, 0, &afx::CtlColorThunk<&ThisClass::OnCtlColor>},
#define ON_NOTIFY(code, id, fn) {WM_NOTIFY, (UINT)(code), (UINT)(id), &afx::NotifyThunk<fn>},

// The run-time class record (the pages name GetRuntimeClass among their overrides).
struct CRuntimeClass {
  const char* m_lpszClassName;
  const CRuntimeClass* m_pBaseClass;
};
#define DECLARE_DYNAMIC(theClass) \
 public:                          \
  static const CRuntimeClass class##theClass; \
  const CRuntimeClass* GetRuntimeClass() const override;
#define IMPLEMENT_DYNAMIC(theClass, baseClass)                                              \
  const CRuntimeClass theClass::class##theClass = {#theClass, &baseClass::class##baseClass}; \
  const CRuntimeClass* theClass::GetRuntimeClass() const { return &theClass::class##theClass; }

// ---- command targets and windows ----
class CCmdTarget {
 public:
  static const CRuntimeClass classCCmdTarget;
  CCmdTarget() = default;
  virtual ~CCmdTarget() = default;
  CCmdTarget(const CCmdTarget&) = delete;
  CCmdTarget& operator=(const CCmdTarget&) = delete;
  virtual const CRuntimeClass* GetRuntimeClass() const { return &classCCmdTarget; }
  bool IsKindOf(const CRuntimeClass* cls) const;

  // Runs the first entry of the map chain that takes the message; false when none does.
  bool OnMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

 protected:
  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;
};

// A font object. Each created font holds one font handle until it is deleted.
class CFont {
 public:
  CFont() = default;
  ~CFont() { DeleteObject(); }
  CFont(const CFont&) = delete;
  CFont& operator=(const CFont&) = delete;
  // Fails (FALSE) when this object already holds a font.
  BOOL CreatePointFont(int nPointSize, LPCWSTR lpszFaceName, CDC* pDC = nullptr);
  BOOL DeleteObject();
  bool created() const { return created_; }
  const afx::FontSpec& spec() const { return spec_; }

 private:
  bool created_ = false;
  afx::FontSpec spec_;
};

// What a control's paint hands its parent in WM_CTLCOLOR: the font it draws with.
class CDC {
 public:
  CFont* SelectObject(CFont* font);
  const afx::FontSpec& font() const { return font_; }
  void SetFontSpec(const afx::FontSpec& spec) { font_ = spec; }

 private:
  afx::FontSpec font_;
  CFont* selected_ = nullptr;
};

struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};
struct NMCUSTOMDRAW {
  NMHDR hdr;
  DWORD dwDrawStage;
  CDC* hdc;
};

class CWnd : public CCmdTarget {
 public:
  static const CRuntimeClass classCWnd;
  CWnd() = default;
  // A window whose object goes away is destroyed with it (its children too).
  ~CWnd() override;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCWnd; }

  HWND m_hWnd = nullptr;
  HWND GetSafeHwnd() const { return m_hWnd; }

  // Delivers a message: the map chain, then the window's default handling.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  // Queued for the message loop; any thread. FALSE once the window is gone.
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

  // A timer of this window on the layer's clock: WM_TIMER every `elapseMs` from
  // now (an existing timer of the same id is reset). Returns the id.
  UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, void* lpfnTimer = nullptr);
  BOOL KillTimer(UINT_PTR nIDEvent);

  void SetWindowText(LPCWSTR text);
  void GetWindowText(CString& text) const;
  int GetWindowTextLength() const;
  BOOL ShowWindow(int nCmdShow);
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowVisible() const;
  BOOL IsWindowEnabled() const;
  int GetDlgCtrlID() const;
  CWnd* GetDlgItem(int nID) const;
  CWnd* GetParent() const;
  void SetFont(CFont* font, BOOL redraw = TRUE);
  void Invalidate(BOOL erase = TRUE);

  // Modal: headless, recorded and answered by the test (afxtest.h); with a view, a
  // real message box.
  int MessageBox(LPCWSTR text, LPCWSTR caption = nullptr, UINT type = MB_OK);

  // Binds or reads the member controls (DoDataExchange); FALSE when a check failed.
  BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
  virtual void DoDataExchange(CDataExchange* pDX) {}

  // Makes this object the handler of `hwnd` (a dialog's member control).
  BOOL SubclassWindow(HWND hwnd);
  HWND UnsubclassWindow();
  BOOL DestroyWindow();

  afx_msg void OnTimer(UINT_PTR nIDEvent) {}
  afx_msg HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) { return nullptr; }

 protected:
  static const AFX_MSGMAP* GetThisMessageMap();
  const AFX_MSGMAP* GetMessageMap() const override;
  // What a message does when no map entry takes it.
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // Builds the model window (for the framework's dialogs and sheets).
  HWND CreateModelWindow(afx::Kind kind, UINT id, HWND parent, LPCWSTR text);

 private:
  bool owns_ = false;  // created m_hWnd (else a member control attached to it)
  friend class CDialog;
  friend class CPropertySheet;
};

class CDataExchange {
 public:
  CDataExchange(CWnd* dialog, BOOL saveAndValidate) : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}
  CWnd* m_pDlgWnd;
  BOOL m_bSaveAndValidate;
  bool m_bFailed = false;
};
// Attaches the member `control` to the dialog's control `nIDC` (once).
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& control);
// Moves an edit control's text in or out of `value`.
void DDX_Text(CDataExchange* pDX, int nIDC, CString& value);

// ---- controls ----
class CButton : public CWnd {
 public:
  int GetCheck() const;
  void SetCheck(int check);
};

class CEdit : public CWnd {};

class CStatic : public CWnd {
 public:
  // Icon and bitmap statics: the resource they show.
  UINT GetImage() const;
  void SetImage(UINT resource);
};

class CComboBox : public CWnd {
 public:
  // Inserts in sorted place (case-insensitive) when the box is CBS_SORT, else at
  // the end. The item's index.
  int AddString(LPCWSTR text);
  int InsertString(int index, LPCWSTR text);
  void ResetContent();
  int GetCount() const;
  int GetCurSel() const;
  // CB_ERR for an index outside the items; -1 clears the selection.
  int SetCurSel(int index);
  int GetLBText(int index, CString& text) const;
  int SetDroppedWidth(UINT width);
};

class CListCtrl : public CWnd {
 public:
  int InsertColumn(int column, LPCWSTR heading, int format = 0, int width = -1);
  int InsertItem(int item, LPCWSTR text);
  BOOL SetItemText(int item, int subItem, LPCWSTR text);
  CString GetItemText(int item, int subItem) const;
  int GetItemCount() const;
  BOOL DeleteAllItems();
  // Columns: a width in pixels, or LVSCW_AUTOSIZE (also the default) or
  // LVSCW_AUTOSIZE_USEHEADER for the view to fit the column to its texts.
  BOOL DeleteColumn(int column);
  int GetColumnCount() const;
  BOOL SetColumnWidth(int column, int width);
};

class CSliderCtrl : public CWnd {
 public:
  void SetRange(int minimum, int maximum, BOOL redraw = FALSE);
  int GetRangeMin() const;
  int GetRangeMax() const;
  void SetPos(int position);
  int GetPos() const;
  int SetLineSize(int size);
  int SetPageSize(int size);
};

class CProgressCtrl : public CWnd {
 public:
  void SetRange32(int lower, int upper);
  void GetRange(int& lower, int& upper) const;
  int SetPos(int position);
  int GetPos() const;
};

// ---- worker threads ----
typedef UINT (*AFX_THREADPROC)(LPVOID);
#define THREAD_PRIORITY_NORMAL 0
class CWinThread {
 public:
  BOOL m_bAutoDelete = TRUE;
  // For the framework: runs the procedure and counts it as running until it returns.
  static CWinThread* Start(AFX_THREADPROC proc, LPVOID param);
};
// Starts `proc(param)` on a new thread; the thread object deletes itself at the end.
CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int nPriority = THREAD_PRIORITY_NORMAL);

// ---- the application ----
class CWinApp : public CCmdTarget {
 public:
  static const CRuntimeClass classCWinApp;
  // The one application object registers itself; the framework runs it.
  explicit CWinApp(LPCWSTR appName = nullptr);
  ~CWinApp() override;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCWinApp; }

  virtual BOOL InitInstance() { return TRUE; }
  // Entered only when InitInstance returns TRUE: runs the message loop until the
  // main window goes.
  virtual int Run();
  virtual int ExitInstance() { return 0; }
  void SetRegistryKey(LPCWSTR key);

  CWnd* m_pMainWnd = nullptr;
  std::wstring m_registryKey;
  // What --help prints after "usage: PROGRAM" (the program takes no other arguments).
  std::string m_usage;

  afx_msg void OnHelp() {}

 protected:
  static const AFX_MSGMAP* GetThisMessageMap();
  const AFX_MSGMAP* GetMessageMap() const override;
};

class CWinAppEx : public CWinApp {
 public:
  explicit CWinAppEx(BOOL bResourceSmartUpdate = FALSE) : m_bResourceSmartUpdate(bResourceSmartUpdate) {}
  BOOL m_bResourceSmartUpdate;
};

CWinApp* AfxGetApp();
void AfxEnableControlContainer();
int AfxMessageBox(LPCWSTR text, UINT type = MB_OK);
// Runs the application object: InitInstance, then Run when it returned TRUE, then
// ExitInstance. The program's exit code.
int AfxWinMain();
// The program's command line before anything starts: --help (-h) prints the usage
// and gives 0, any other argument says it is no option and gives 2; -1 when the
// program is to run.
int AfxCommandLine(int argc, char** argv);

#define ICC_WIN95_CLASSES 0x000000FFu
struct INITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
};
// FALSE for a record of the wrong size.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);

template <auto F>
LRESULT afx::CtlColorThunk(CCmdTarget* target, WPARAM wParam, LPARAM lParam) {
  auto* control = reinterpret_cast<HWND>(lParam);
  return reinterpret_cast<LRESULT>((static_cast<typename MemberOf<decltype(F)>::type*>(target)->*F)(
      reinterpret_cast<CDC*>(wParam), control ? control->handler : nullptr,
      control && control->kind == Kind::PushButton ? CTLCOLOR_BTN : CTLCOLOR_STATIC));
}
template <auto F>
LRESULT afx::NotifyThunk(CCmdTarget* target, WPARAM, LPARAM lParam) {
  LRESULT result = 0;
  (static_cast<typename MemberOf<decltype(F)>::type*>(target)->*F)(reinterpret_cast<NMHDR*>(lParam), &result);
  return result;
}

// ---- list view columns ----
#define LVCFMT_LEFT 0
#define LVCFMT_RIGHT 1
#define LVCFMT_CENTER 2
#define LVSCW_AUTOSIZE (-1)
#define LVSCW_AUTOSIZE_USEHEADER (-2)

// ---- edit styles ----
#define ES_READONLY 0x0800u
#define ES_NUMBER 0x2000u

// ---- debugger output and sleeping ----
// Text for an attached debugger; none is here, so the latest lines are kept for the
// tests (afx::testing::TakeDebugOutput).
void OutputDebugString(LPCWSTR text);
// Blocks the calling (user-interface) thread for `milliseconds`: in virtual time the
// clock is advanced by that much, so the rest of the system runs on meanwhile.
void Sleep(DWORD milliseconds);
