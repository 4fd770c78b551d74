// Windows and controls of the model: the state each keeps, message maps, data
// exchange, fonts and the user's input.
#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <utility>

#include "platform/user/mfc/afx_internal.h"

// ---- strings ----
int CString::Find(LPCWSTR sub, int start) const {
  // Returns -1 for a null needle, a negative start or a start past the end; a start equal to the
  // length is allowed, so Find(L"", 3) on "abc" gives 3.
  if (!sub || start < 0 || static_cast<size_t>(start) > s_.size()) return -1;
  size_t at = s_.find(sub, static_cast<size_t>(start));
  return at == std::wstring::npos ? -1 : static_cast<int>(at);
}

void CString::Format(LPCWSTR format, ...) {
  // Texts of this program are short; longer results are cut at the buffer.
  wchar_t buffer[1024];
  va_list args;
  va_start(args, format);
  int n = std::vswprintf(buffer, sizeof(buffer) / sizeof(buffer[0]), format, args);
  va_end(args);
  // vswprintf returns a negative count when the result does not fit in the 1024 slots or fails;
  // the last slot is then forced to a terminator so the assignment below stops inside the buffer.
  if (n < 0) buffer[sizeof(buffer) / sizeof(buffer[0]) - 1] = 0;
  s_ = buffer;
}

// ---- message maps ----
const CRuntimeClass CCmdTarget::classCCmdTarget = {"CCmdTarget", nullptr};
// CWnd's base link points at CCmdTarget's record, whose null base ends the chain that IsKindOf
// walks.
const CRuntimeClass CWnd::classCWnd = {"CWnd", &CCmdTarget::classCCmdTarget};

// Walks from the object's own runtime class up through m_pBaseClass and compares record addresses,
// not names: a CWnd asked about classCCmdTarget matches on the second step.
bool CCmdTarget::IsKindOf(const CRuntimeClass* cls) const {
  for (const CRuntimeClass* c = GetRuntimeClass(); c; c = c->m_pBaseClass) {
    if (c == cls) return true;
  }
  return false;
}

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  // A table holding only the terminator entry (message 0); the null base-map function on the next
  // line ends the walk in OnMsg.
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}
const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// WM_COMMAND carries the control id in the low word of wParam and the notification code in the
// high word; WM_NOTIFY carries both in the NMHDR at lParam. Other messages match on the message
// number alone. Maps are searched from the most derived class up through pfnGetBaseMap, and the
// first matching entry's handler supplies *result.
bool CCmdTarget::OnMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  UINT code = 0, id = 0;
  if (message == WM_COMMAND) {
    code = HIWORD(wParam);
    id = LOWORD(wParam);
  } else if (message == WM_NOTIFY) {
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    // Without a header nothing can be matched, so WindowProc falls through to DefWindowProc.
    if (!header) return false;
    code = header->code;
    id = static_cast<UINT>(header->idFrom);
  }
  for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
    // Each table must end in an entry whose nMessage is 0; that is why a message numbered 0 can
    // never reach a handler.
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->nMessage != 0; ++e) {
      if (e->nMessage != message) continue;
      if ((message == WM_COMMAND || message == WM_NOTIFY) && (e->nCode != code || e->nID != id)) continue;
      *result = e->pfn(this, wParam, lParam);
      return true;
    }
  }
  return false;
}

namespace afx {

// Searches direct children only, in order, so when two children share an id the earlier one is
// returned.
Window* Window::FindChild(UINT childId) const {
  for (const auto& child : children) {
    if (child->id == childId) return child.get();
  }
  return nullptr;
}

}  // namespace afx

// ---- windows ----
const AFX_MSGMAP* CWnd::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
  // CWnd's map chains to CCmdTarget's map, so OnMsg searches CWnd entries first and CCmdTarget
  // entries second.
  static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, entries};
  return &map;
}
const AFX_MSGMAP* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

CWnd::~CWnd() {
  if (!m_hWnd) return;
  if (m_hWnd->handler == this && m_hWnd->stand_in.get() != this) {
    // A window this object created goes with it; a member control only lets go.
    if (owns_) {
      afx::internal::DestroyTree(m_hWnd);
    } else {
      UnsubclassWindow();
    }
  }
  m_hWnd = nullptr;
}

// owns_ set here is what makes the destructor destroy the whole window tree; a null text becomes
// an empty one.
HWND CWnd::CreateModelWindow(afx::Kind kind, UINT id, HWND parent, LPCWSTR text) {
  HWND window = afx::internal::NewWindow(kind, id, parent);
  window->text = text ? text : L"";
  window->handler = this;
  m_hWnd = window;
  owns_ = true;
  return window;
}

BOOL CWnd::DestroyWindow() {
  if (!m_hWnd) return FALSE;
  afx::internal::DestroyTree(m_hWnd);
  return TRUE;
}

BOOL CWnd::SubclassWindow(HWND hwnd) {
  // Refuses a null window and refuses when this object is already attached; owns_ false means
  // destruction only hands the window back.
  if (!hwnd || m_hWnd) return FALSE;
  hwnd->handler = this;
  m_hWnd = hwnd;
  owns_ = false;
  return TRUE;
}

HWND CWnd::UnsubclassWindow() {
  HWND hwnd = m_hWnd;
  if (hwnd && hwnd->handler == this) hwnd->handler = hwnd->stand_in.get();
  m_hWnd = nullptr;
  return hwnd;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  // Message-map handlers come first; anything unmatched goes to DefWindowProc, which answers 0 to
  // every message.
  if (OnMsg(message, wParam, lParam, &result)) return result;
  return DefWindowProc(message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) { return 0; }

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // With no window attached nothing is dispatched and 0 comes back.
  return m_hWnd ? afx::internal::Dispatch(m_hWnd, message, wParam, lParam) : 0;
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return afx::internal::Post(m_hWnd, message, wParam, lParam) ? TRUE : FALSE;
}

UINT_PTR CWnd::SetTimer(UINT_PTR nIDEvent, UINT nElapse, void*) {
  if (!m_hWnd) return 0;
  afx::internal::SetTimer(m_hWnd, nIDEvent, nElapse);
  // The caller's own id is returned as the timer id, so a caller passing 0 gets 0 whether or not a
  // window is attached.
  return nIDEvent;
}

BOOL CWnd::KillTimer(UINT_PTR nIDEvent) {
  return m_hWnd && afx::internal::KillTimer(m_hWnd, nIDEvent) ? TRUE : FALSE;
}

void CWnd::SetWindowText(LPCWSTR text) {
  if (!m_hWnd) return;
  // A null text is stored as empty, so GetWindowTextLength then reports 0.
  m_hWnd->text = text ? text : L"";
  afx::internal::Changed();
}

void CWnd::GetWindowText(CString& text) const { text = m_hWnd ? CString(m_hWnd->text) : CString(); }

int CWnd::GetWindowTextLength() const { return m_hWnd ? static_cast<int>(m_hWnd->text.size()) : 0; }

BOOL CWnd::ShowWindow(int nCmdShow) {
  if (!m_hWnd) return FALSE;
  BOOL was = m_hWnd->shown;
  // Any command other than SW_HIDE counts as showing; the return value is the visibility before
  // the call.
  m_hWnd->shown = nCmdShow != SW_HIDE;
  afx::internal::Changed();
  return was;
}

BOOL CWnd::EnableWindow(BOOL enable) {
  if (!m_hWnd) return FALSE;
  // Returns nonzero when the window was disabled before, for example EnableWindow(TRUE) on a
  // disabled window returns TRUE.
  BOOL wasDisabled = !m_hWnd->enabled;
  m_hWnd->enabled = enable != FALSE;
  afx::internal::Changed();
  return wasDisabled;
}

BOOL CWnd::IsWindowVisible() const { return m_hWnd && m_hWnd->shown; }
BOOL CWnd::IsWindowEnabled() const { return m_hWnd && m_hWnd->enabled; }
int CWnd::GetDlgCtrlID() const { return m_hWnd ? static_cast<int>(m_hWnd->id) : 0; }

CWnd* CWnd::GetDlgItem(int nID) const {
  HWND child = m_hWnd ? m_hWnd->FindChild(static_cast<UINT>(nID)) : nullptr;
  return child ? child->handler : nullptr;
}

CWnd* CWnd::GetParent() const { return m_hWnd && m_hWnd->parent ? m_hWnd->parent->handler : nullptr; }

void CWnd::SetFont(CFont* font, BOOL) {
  if (!m_hWnd) return;
  // The window keeps a FontSpec value, not the CFont; a null or never-created font resets it to a
  // default spec.
  m_hWnd->font = font && font->created() ? font->spec() : afx::FontSpec{};
  afx::internal::Changed();
}

void CWnd::Invalidate(BOOL) { afx::internal::Changed(); }

int CWnd::MessageBox(LPCWSTR text, LPCWSTR caption, UINT type) {
  return afx::internal::ShowMessageBox(m_hWnd, text, caption, type);
}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
  // TRUE reads control text into the members, FALSE pushes the members into the controls; any DDX
  // call that sets m_bFailed makes the whole exchange return FALSE.
  CDataExchange dx(this, bSaveAndValidate);
  DoDataExchange(&dx);
  return dx.m_bFailed ? FALSE : TRUE;
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& control) {
  // A control already attached is skipped, so calling UpdateData again does not fail on the second
  // SubclassWindow.
  if (control.m_hWnd) return;
  HWND child = pDX->m_pDlgWnd->m_hWnd ? pDX->m_pDlgWnd->m_hWnd->FindChild(static_cast<UINT>(nIDC)) : nullptr;
  if (!child || !control.SubclassWindow(child)) pDX->m_bFailed = true;
}

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value) {
  // Goes through GetDlgItem, so the text is read from or written to whichever object currently
  // handles the child; a missing child marks the exchange failed.
  CWnd* control = pDX->m_pDlgWnd->GetDlgItem(nIDC);
  if (!control) {
    pDX->m_bFailed = true;
    return;
  }
  if (pDX->m_bSaveAndValidate) {
    control->GetWindowText(value);
  } else {
    control->SetWindowText(value);
  }
}

// ---- fonts ----
namespace {
// Count of fonts created and not yet deleted, read back through afx::testing::LiveFonts.
int g_liveFonts = 0;
}

BOOL CFont::CreatePointFont(int nPointSize, LPCWSTR lpszFaceName, CDC*) {
  // A font is created once only, and a point size of zero or less is refused without touching the
  // count.
  if (created_ || nPointSize <= 0) return FALSE;
  created_ = true;
  spec_ = {lpszFaceName ? lpszFaceName : L"", nPointSize};
  ++g_liveFonts;
  return TRUE;
}

BOOL CFont::DeleteObject() {
  // A font that was never created, or was already deleted, returns FALSE and leaves the count
  // unchanged.
  if (!created_) return FALSE;
  created_ = false;
  --g_liveFonts;
  return TRUE;
}

namespace afx::testing {
int LiveFonts() { return g_liveFonts; }
}  // namespace afx::testing

CFont* CDC::SelectObject(CFont* font) {
  CFont* previous = selected_;
  // Only a created font changes the selection; the previously selected font is returned in every
  // case, so SelectObject(nullptr) just reports the current one.
  if (font && font->created()) {
    selected_ = font;
    font_ = font->spec();
  }
  return previous;
}

// ---- controls ----
int CButton::GetCheck() const { return m_hWnd ? m_hWnd->check : BST_UNCHECKED; }
void CButton::SetCheck(int check) {
  if (!m_hWnd) return;
  // The value is stored as given, without checking it against the BST_ constants.
  m_hWnd->check = check;
  afx::internal::Changed();
}

UINT CStatic::GetImage() const { return m_hWnd ? m_hWnd->image : 0; }
void CStatic::SetImage(UINT resource) {
  if (!m_hWnd) return;
  m_hWnd->image = resource;
  afx::internal::Changed();
}

namespace {

// The list's order of a sorted combo box: case-insensitive, as the system sorts.
bool ListsBefore(const std::wstring& a, const std::wstring& b) {
  // Compares character by character after towlower; a prefix sorts first, and strings that differ
  // only in case are equivalent, so neither sorts before the other.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
    return std::towlower(static_cast<wint_t>(x)) < std::towlower(static_cast<wint_t>(y));
  });
}

}  // namespace

int CComboBox::AddString(LPCWSTR text) {
  if (!m_hWnd) return CB_ERR;
  std::wstring item = text ? text : L"";
  auto& items = m_hWnd->items;
  auto at = items.end();
  // upper_bound expects the items to be in ListsBefore order already and places a new item after
  // any equivalent ones; InsertString puts items at any index without sorting.
  if (m_hWnd->style & CBS_SORT) {
    at = std::upper_bound(items.begin(), items.end(), item, ListsBefore);
  }
  int index = static_cast<int>(at - items.begin());
  items.insert(at, item);
  // Shifts the selection so the same item stays selected: with items apple and Cherry and the
  // selection at 1, adding banana lands at index 1 and the selection moves to 2.
  if (m_hWnd->selection >= index) ++m_hWnd->selection;
  afx::internal::Changed();
  return index;
}

int CComboBox::InsertString(int index, LPCWSTR text) {
  if (!m_hWnd) return CB_ERR;
  auto& items = m_hWnd->items;
  // Valid indexes run from -1 to the count; -1 appends, and CBS_SORT is not applied here.
  if (index < -1 || index > static_cast<int>(items.size())) return CB_ERR;
  if (index == -1) index = static_cast<int>(items.size());
  items.insert(items.begin() + index, text ? text : L"");
  if (m_hWnd->selection >= index) ++m_hWnd->selection;
  afx::internal::Changed();
  return index;
}

void CComboBox::ResetContent() {
  if (!m_hWnd) return;
  m_hWnd->items.clear();
  // Clearing the items also clears the selection and the displayed text.
  m_hWnd->selection = -1;
  m_hWnd->text.clear();
  afx::internal::Changed();
}

int CComboBox::GetCount() const { return m_hWnd ? static_cast<int>(m_hWnd->items.size()) : CB_ERR; }
int CComboBox::GetCurSel() const { return m_hWnd ? m_hWnd->selection : CB_ERR; }

int CComboBox::SetCurSel(int index) {
  if (!m_hWnd) return CB_ERR;
  // Any out-of-range index, including the usual -1, clears the selection and text and still
  // returns CB_ERR.
  if (index < 0 || index >= static_cast<int>(m_hWnd->items.size())) {
    // No item selected: the box shows no text either.
    m_hWnd->selection = -1;
    m_hWnd->text.clear();
    afx::internal::Changed();
    return CB_ERR;
  }
  m_hWnd->selection = index;
  m_hWnd->text = m_hWnd->items[static_cast<size_t>(index)];
  afx::internal::Changed();
  return index;
}

int CComboBox::GetLBText(int index, CString& text) const {
  if (!m_hWnd || index < 0 || index >= static_cast<int>(m_hWnd->items.size())) return CB_ERR;
  text = CString(m_hWnd->items[static_cast<size_t>(index)]);
  // Returns the item's length in characters.
  return text.GetLength();
}

int CComboBox::SetDroppedWidth(UINT width) {
  if (!m_hWnd) return CB_ERR;
  // Stores the width without calling Changed.
  m_hWnd->droppedWidth = static_cast<int>(width);
  return static_cast<int>(width);
}

int CListCtrl::InsertColumn(int column, LPCWSTR heading, int format, int width) {
  if (!m_hWnd || column < 0) return -1;
  auto& columns = m_hWnd->columns;
  // A column past the end is clamped to an append: with 2 columns, InsertColumn(5, ...) inserts at
  // 2 and returns 2.
  size_t at = std::min(static_cast<size_t>(column), columns.size());
  columns.insert(columns.begin() + static_cast<ptrdiff_t>(at), heading ? heading : L"");
  // Widths and formats are first brought to the old column count, padding with LVSCW_AUTOSIZE and
  // LVCFMT_LEFT, so the insert keeps them parallel to columns; only the alignment bits of format
  // are kept.
  m_hWnd->columnWidths.resize(columns.size() - 1, LVSCW_AUTOSIZE);
  m_hWnd->columnWidths.insert(m_hWnd->columnWidths.begin() + static_cast<ptrdiff_t>(at), width);
  m_hWnd->columnFormats.resize(columns.size() - 1, LVCFMT_LEFT);
  m_hWnd->columnFormats.insert(m_hWnd->columnFormats.begin() + static_cast<ptrdiff_t>(at),
                               format & (LVCFMT_RIGHT | LVCFMT_CENTER));
  // Every existing row gains an empty cell at the new position, clamped to that row's length.
  for (auto& row : m_hWnd->rows) row.insert(row.begin() + static_cast<ptrdiff_t>(std::min(at, row.size())), L"");
  afx::internal::Changed();
  return static_cast<int>(at);
}

int CListCtrl::InsertItem(int item, LPCWSTR text) {
  if (!m_hWnd || item < 0) return -1;
  auto& rows = m_hWnd->rows;
  size_t at = std::min(static_cast<size_t>(item), rows.size());
  // A row always has at least one cell, so the item text has a place even before any column
  // exists; an index past the end appends.
  std::vector<std::wstring> row(std::max<size_t>(m_hWnd->columns.size(), 1));
  row[0] = text ? text : L"";
  rows.insert(rows.begin() + static_cast<ptrdiff_t>(at), std::move(row));
  afx::internal::Changed();
  return static_cast<int>(at);
}

BOOL CListCtrl::SetItemText(int item, int subItem, LPCWSTR text) {
  if (!m_hWnd || item < 0 || subItem < 0 || static_cast<size_t>(item) >= m_hWnd->rows.size()) return FALSE;
  auto& row = m_hWnd->rows[static_cast<size_t>(item)];
  // subItem must be below the column count, or 0 when there are no columns; a shorter row is grown
  // to reach it.
  if (static_cast<size_t>(subItem) >= std::max<size_t>(m_hWnd->columns.size(), 1)) return FALSE;
  if (row.size() <= static_cast<size_t>(subItem)) row.resize(static_cast<size_t>(subItem) + 1);
  row[static_cast<size_t>(subItem)] = text ? text : L"";
  afx::internal::Changed();
  return TRUE;
}

CString CListCtrl::GetItemText(int item, int subItem) const {
  // Any out-of-range item or subitem reads as an empty string.
  if (!m_hWnd || item < 0 || subItem < 0 || static_cast<size_t>(item) >= m_hWnd->rows.size()) return {};
  const auto& row = m_hWnd->rows[static_cast<size_t>(item)];
  return static_cast<size_t>(subItem) < row.size() ? CString(row[static_cast<size_t>(subItem)]) : CString();
}

int CListCtrl::GetItemCount() const { return m_hWnd ? static_cast<int>(m_hWnd->rows.size()) : 0; }

BOOL CListCtrl::DeleteAllItems() {
  if (!m_hWnd) return FALSE;
  m_hWnd->rows.clear();
  afx::internal::Changed();
  return TRUE;
}

namespace {
void SetRangeOf(HWND window, int32_t lower, int32_t upper) {
  if (!window) return;
  window->minimum = lower;
  window->maximum = upper;
  // A reversed range is accepted, and the position is clamped between the smaller and larger
  // bound: lower 10, upper 0 and position 15 give 10.
  window->position = std::clamp(window->position, std::min(lower, upper), std::max(lower, upper));
  afx::internal::Changed();
}
int SetPositionOf(HWND window, int32_t position) {
  if (!window) return 0;
  int previous = window->position;
  // Returns the position before the call; with range 0 to 100, setting 150 stores 100.
  window->position =
      std::clamp(position, std::min(window->minimum, window->maximum), std::max(window->minimum, window->maximum));
  afx::internal::Changed();
  return previous;
}
}  // namespace

void CSliderCtrl::SetRange(int minimum, int maximum, BOOL) { SetRangeOf(m_hWnd, minimum, maximum); }
int CSliderCtrl::GetRangeMin() const { return m_hWnd ? m_hWnd->minimum : 0; }
int CSliderCtrl::GetRangeMax() const { return m_hWnd ? m_hWnd->maximum : 0; }
void CSliderCtrl::SetPos(int position) { SetPositionOf(m_hWnd, position); }
int CSliderCtrl::GetPos() const { return m_hWnd ? m_hWnd->position : 0; }
int CSliderCtrl::SetLineSize(int size) {
  if (!m_hWnd) return 0;
  // Returns the previous line size and does not call Changed; SetPageSize below works the same
  // way.
  return std::exchange(m_hWnd->lineSize, size);
}
int CSliderCtrl::SetPageSize(int size) {
  if (!m_hWnd) return 0;
  return std::exchange(m_hWnd->pageSize, size);
}

void CProgressCtrl::SetRange32(int lower, int upper) { SetRangeOf(m_hWnd, lower, upper); }
void CProgressCtrl::GetRange(int& lower, int& upper) const {
  lower = m_hWnd ? m_hWnd->minimum : 0;
  upper = m_hWnd ? m_hWnd->maximum : 0;
}
// Unlike the slider's SetPos, this one returns the previous position.
int CProgressCtrl::SetPos(int position) { return SetPositionOf(m_hWnd, position); }
int CProgressCtrl::GetPos() const { return m_hWnd ? m_hWnd->position : 0; }

// ---- the user's input ----
namespace afx {

namespace {
void Notify(HWND control, UINT code) {
  if (control->parent) {
    // Packs the id into the low word and the code into the high word, the layout OnMsg decodes; a
    // control without a parent notifies no one.
    internal::Dispatch(control->parent, WM_COMMAND, MAKEWPARAM(control->id, code), reinterpret_cast<LPARAM>(control));
  }
}
// Only the control's own shown and enabled flags are checked, not its parent's.
bool Reachable(HWND control) { return control && internal::IsWindow(control) && control->shown && control->enabled; }
}  // namespace

// Check boxes toggle, radio buttons check within their group and push buttons only notify; any
// other kind returns without a change or BN_CLICKED.
void Click(HWND control) {
  if (!Reachable(control)) return;
  if (control->kind == Kind::CheckBox) {
    control->check = control->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
  } else if (control->kind == Kind::RadioButton) {
    // One checked at a time in the group: the siblings from the nearest WS_GROUP at or
    // before the button up to the next WS_GROUP (all the parent's radio buttons when no
    // sibling starts a group).
    if (control->parent) {
      const auto& siblings = control->parent->children;
      size_t at = 0;
      while (at < siblings.size() && siblings[at].get() != control) ++at;
      // A button not found among its parent's children starts the group search from index 0.
      if (at == siblings.size()) at = 0;
      // With siblings R0 (WS_GROUP), R1, R2, R3 (WS_GROUP), clicking R2 gives first 0 and end 3,
      // so R0 to R2 are cleared before R2 is checked.
      size_t first = at;
      while (first > 0 && !(siblings[first]->style & WS_GROUP)) --first;
      size_t end = at + 1;
      while (end < siblings.size() && !(siblings[end]->style & WS_GROUP)) ++end;
      for (size_t i = first; i < end; ++i) {
        if (siblings[i]->kind == Kind::RadioButton) siblings[i]->check = BST_UNCHECKED;
      }
    }
    // A radio button without a parent is still checked.
    control->check = BST_CHECKED;
  } else if (control->kind != Kind::PushButton) {
    return;
  }
  internal::Changed();
  Notify(control, BN_CLICKED);
}

void TypeText(HWND control, const std::wstring& text) {
  if (!Reachable(control) || (control->kind != Kind::Edit && control->kind != Kind::ComboBox)) return;
  // CBS_DROPDOWNLIST has both style bits of CBS_DROPDOWN and CBS_SIMPLE, so only a box with both
  // bits set is refused; a plain drop-down still takes typing.
  if (control->kind == Kind::ComboBox && (control->style & CBS_DROPDOWNLIST) == CBS_DROPDOWNLIST) return;
  control->text = text;
  // Typed text no longer corresponds to a list item, so the selection is dropped.
  if (control->kind == Kind::ComboBox) control->selection = -1;
  internal::Changed();
  Notify(control, control->kind == Kind::Edit ? EN_CHANGE : CBN_EDITCHANGE);
}

void PickItem(HWND control, int index) {
  // Unlike SetCurSel, an out-of-range index changes nothing and sends no notification.
  if (!Reachable(control) || control->kind != Kind::ComboBox || index < 0 ||
      index >= static_cast<int>(control->items.size())) {
    return;
  }
  control->selection = index;
  control->text = control->items[static_cast<size_t>(index)];
  internal::Changed();
  Notify(control, CBN_SELCHANGE);
}

void Close(HWND window) {
  // WM_CLOSE goes through internal::Post, not Dispatch.
  if (window && internal::IsWindow(window)) internal::Post(window, WM_CLOSE, 0, 0);
}

// The DC starts with the control's font; the parent may swap it through SelectObject while
// handling WM_CTLCOLOR, and sliders also get an NM_CUSTOMDRAW prepaint notice. IsWindow is checked
// after each dispatch since a handler may destroy the control; the final font is returned even
// then.
FontSpec PaintControl(HWND control) {
  if (!control || !internal::IsWindow(control)) return {};
  CDC dc;
  dc.SetFontSpec(control->font);
  if (control->parent) {
    internal::Dispatch(control->parent, WM_CTLCOLOR, reinterpret_cast<WPARAM>(&dc), reinterpret_cast<LPARAM>(control));
    if (control->kind == Kind::Slider && internal::IsWindow(control)) {
      // The header's code NM_CUSTOMDRAW and idFrom are what OnMsg matches against map entries.
      NMCUSTOMDRAW draw{{control, control->id, NM_CUSTOMDRAW}, CDDS_PREPAINT, &dc};
      internal::Dispatch(control->parent, WM_NOTIFY, control->id, reinterpret_cast<LPARAM>(&draw));
    }
  }
  if (internal::IsWindow(control)) control->paintedFont = dc.font();
  return dc.font();
}

void MoveSlider(HWND control, int position) {
  if (!Reachable(control) || control->kind != Kind::Slider) return;
  // Clamps like SetPositionOf, then runs a paint round so the parent sees the custom-draw notice;
  // no WM_COMMAND is sent.
  control->position =
      std::clamp(position, std::min(control->minimum, control->maximum), std::max(control->minimum, control->maximum));
  internal::Changed();
  PaintControl(control);
}

}  // namespace afx

// ---- list view columns ----

BOOL CListCtrl::DeleteColumn(int column) {
  // Only an existing column can be deleted; widths, formats and each row may be shorter, so each
  // is trimmed only when it reaches the column.
  if (!m_hWnd || column < 0 || static_cast<size_t>(column) >= m_hWnd->columns.size()) return FALSE;
  auto at = static_cast<ptrdiff_t>(column);
  m_hWnd->columns.erase(m_hWnd->columns.begin() + at);
  auto& widths = m_hWnd->columnWidths;
  if (static_cast<size_t>(column) < widths.size()) widths.erase(widths.begin() + at);
  auto& formats = m_hWnd->columnFormats;
  if (static_cast<size_t>(column) < formats.size()) formats.erase(formats.begin() + at);
  for (auto& row : m_hWnd->rows) {
    if (static_cast<size_t>(column) < row.size()) row.erase(row.begin() + at);
  }
  afx::internal::Changed();
  return TRUE;
}

int CListCtrl::GetColumnCount() const { return m_hWnd ? static_cast<int>(m_hWnd->columns.size()) : 0; }

BOOL CListCtrl::SetColumnWidth(int column, int width) {
  if (!m_hWnd || column < 0 || static_cast<size_t>(column) >= m_hWnd->columns.size()) return FALSE;
  // Widths are padded with LVSCW_AUTOSIZE up to the column count before the assignment, so the
  // index is always in range.
  m_hWnd->columnWidths.resize(m_hWnd->columns.size(), LVSCW_AUTOSIZE);
  m_hWnd->columnWidths[static_cast<size_t>(column)] = width;
  afx::internal::Changed();
  return TRUE;
}
