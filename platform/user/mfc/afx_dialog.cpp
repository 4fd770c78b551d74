// Dialogs from their templates, property sheets and pages, file dialogs, and the
// program's resource table.
#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/user/mfc/afx_internal.h"

namespace afx {
namespace {

// A function-local static is built on first use, so RegisterResources objects constructed during
// static initialisation in other files append to a vector that already exists.
std::vector<Resources>& Registered() {
  static std::vector<Resources> resources;
  return resources;
}

}  // namespace

RegisterResources::RegisterResources(const Resources& resources) { Registered().push_back(resources); }

const DialogTemplate* FindDialogTemplate(UINT id) {
  for (const Resources& r : Registered()) {
    for (const DialogTemplate* dialog : r.dialogs) {
      // Registrations are searched in the order they were made, so with duplicate ids the earliest
      // wins.
      if (dialog->id == id) return dialog;
    }
  }
  return nullptr;
}

const ImageResource* FindImage(UINT id) {
  for (const Resources& r : Registered()) {
    for (const ImageResource& image : r.images) {
      if (image.id == id) return &image;
    }
  }
  return nullptr;
}

void SelectTab(HWND sheet, int index) {
  // Nothing happens for a null or dead handle, a window that is not a sheet, or one without a
  // handler.
  if (!sheet || !internal::IsWindow(sheet) || sheet->kind != Kind::Sheet || !sheet->handler) return;
  if (sheet->handler->IsKindOf(&CPropertySheet::classCPropertySheet)) {
    static_cast<CPropertySheet*>(sheet->handler)->SetActivePage(index);
  }
}

}  // namespace afx

namespace {

// The command that ends a dialog (IDOK or IDCANCEL, the close box as IDCANCEL); 0
// for any other message.
int EndingCommand(UINT message, WPARAM wParam) {
  if (message == WM_CLOSE) return IDCANCEL;
  // WM_COMMAND with IDOK in the low word and BN_CLICKED in the high word gives IDOK; a click on
  // any other id gives 0.
  if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    return LOWORD(wParam);
  }
  return 0;
}

// A modal window's life from its first message to its end.
int RunModalThenDestroy(CWnd* window) {
  // The window is destroyed only after the loop ends, and the result given to EndModal is
  // returned.
  int result = afx::internal::RunModal(window->m_hWnd, window);
  window->DestroyWindow();
  return result;
}

}  // namespace

// ---- dialogs ----
const CRuntimeClass CDialog::classCDialog = {"CDialog", &CWnd::classCWnd};

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

void CDialog::CreateControls(const afx::DialogTemplate& dialog) {
  // The dialog takes the template's size, placed at 0,0.
  m_hWnd->rect = {0, 0, dialog.cx, dialog.cy};
  // The template gives whole points and the font is kept in tenths: 9 points become 90.
  m_hWnd->font = {dialog.fontFace ? dialog.fontFace : L"", dialog.fontPoints * 10};
  for (const afx::DialogItem& item : dialog.items) {
    // Controls are created in template order as children of the dialog's window.
    HWND control = afx::internal::NewWindow(item.kind, item.id, m_hWnd);
    control->text = item.text ? item.text : L"";
    control->rect = item.rect;
    control->style = item.style;
    // Visibility and enabled state follow the WS_VISIBLE and WS_DISABLED style bits.
    control->shown = (item.style & WS_VISIBLE) != 0;
    control->enabled = (item.style & WS_DISABLED) == 0;
    control->image = item.image;
  }
}

BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd) {
  const afx::DialogTemplate* dialog = afx::FindDialogTemplate(nIDTemplate);
  // Fails, changing nothing, when the template is not registered or a window already exists.
  if (!dialog || m_hWnd) return FALSE;
  m_nIDTemplate = nIDTemplate;
  // A property page gets a Page window so the sheet and the test hook can tell it apart.
  bool page = IsKindOf(&CPropertyPage::classCPropertyPage);
  CreateModelWindow(page ? afx::Kind::Page : afx::Kind::Dialog, nIDTemplate, pParentWnd ? pParentWnd->m_hWnd : nullptr,
                    dialog->caption);
  CreateControls(*dialog);
  // Called after the controls exist, so UpdateData(FALSE) in the default handler has controls to
  // fill.
  OnInitDialog();
  return TRUE;
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

INT_PTR CDialog::DoModal() {
  // Uses the stored template without a parent; -1 if the window cannot be created.
  if (!Create(m_nIDTemplate, nullptr)) return -1;
  return RunModalThenDestroy(this);
}

void CDialog::EndDialog(int nResult) {
  // Does nothing when the dialog has no window.
  if (m_hWnd) afx::internal::EndModal(m_hWnd, nResult);
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM) {
  int command = EndingCommand(message, wParam);
  // Every message gets 0; only the two ending commands do anything, through the overridable OnOK
  // and OnCancel.
  if (command == IDOK) OnOK();
  if (command == IDCANCEL) OnCancel();
  return 0;
}

const CRuntimeClass CPropertyPage::classCPropertyPage = {"CPropertyPage", &CDialog::classCDialog};

CPropertyPage::CPropertyPage(UINT nIDTemplate, UINT, DWORD) : CDialog(nIDTemplate) {}

CString CPropertyPage::GetCaption() const {
  const afx::DialogTemplate* dialog = afx::FindDialogTemplate(m_nIDTemplate);
  // An empty caption when the template is missing or has none.
  return dialog && dialog->caption ? CString(dialog->caption) : CString();
}

// ---- property sheets ----
const CRuntimeClass CPropertySheet::classCPropertySheet = {"CPropertySheet", &CWnd::classCWnd};

CPropertySheet::CPropertySheet(LPCWSTR pszCaption, CWnd*, UINT iSelectPage)
    : caption_(pszCaption ? pszCaption : L""), startPage_(iSelectPage) {}

CPropertySheet::~CPropertySheet() = default;

void CPropertySheet::AddPage(CPropertyPage* page) {
  if (!page) return;
  pages_.push_back(page);
  // A page added before the sheet's window exists gets its tab in DoModal instead.
  if (m_hWnd) {
    m_hWnd->tabs.push_back(page->GetCaption().str());
    afx::internal::Changed();
  }
}

CPropertyPage* CPropertySheet::GetPage(int index) const {
  // Out-of-range indexes, such as -1 or the page count, give null.
  return index >= 0 && index < GetPageCount() ? pages_[static_cast<size_t>(index)] : nullptr;
}

BOOL CPropertySheet::SetActivePage(int index) {
  CPropertyPage* page = GetPage(index);
  if (!page || !m_hWnd) return FALSE;
  // Pages that were never created stay without windows; only existing ones are hidden.
  for (CPropertyPage* other : pages_) {
    if (other != page && other->m_hWnd) other->ShowWindow(SW_HIDE);
  }
  // A page's window is created on its first activation, as a child of the sheet.
  if (!page->m_hWnd && !page->Create(page->templateId(), this)) return FALSE;
  // The page records its tab index; the test hook uses this to find the active page's controls.
  page->m_hWnd->tab = index;
  page->ShowWindow(SW_SHOW);
  m_hWnd->activePage = index;
  afx::internal::Changed();
  return TRUE;
}

BOOL CPropertySheet::OnInitDialog() {
  if (GetPageCount() > 0) {
    // An out-of-range start page falls back to the first: with 3 pages and start page 5, page 0
    // opens.
    SetActivePage(startPage_ < pages_.size() ? static_cast<int>(startPage_) : 0);
  }
  return TRUE;
}

INT_PTR CPropertySheet::DoModal() {
  // A sheet that is already open returns -1.
  if (m_hWnd) return -1;
  CreateModelWindow(afx::Kind::Sheet, 0, nullptr, caption_.c_str());
  for (CPropertyPage* page : pages_) {
    m_hWnd->tabs.push_back(page->GetCaption().str());
    // The sheet fits its largest page.
    if (const afx::DialogTemplate* dialog = afx::FindDialogTemplate(page->templateId())) {
      // The sheet grows to the widest and tallest page: pages of 200x150 and 250x120 give 250x150.
      m_hWnd->rect.cx = std::max(m_hWnd->rect.cx, dialog->cx);
      m_hWnd->rect.cy = std::max(m_hWnd->rect.cy, dialog->cy);
    }
  }
  // The sheet's own buttons, as the system lays them out under the pages.
  static const struct {
    UINT id;
    LPCWSTR text;
    bool enabled;
  } kButtons[] = {{IDOK, L"OK", true}, {IDCANCEL, L"Cancel", true}, {ID_APPLY_NOW, L"&Apply", false}, {IDHELP, L"Help", true}};
  for (const auto& b : kButtons) {
    HWND button = afx::internal::NewWindow(afx::Kind::PushButton, b.id, m_hWnd);
    button->text = b.text;
    button->enabled = b.enabled;
  }
  // Runs after the tabs and buttons exist and activates the start page.
  OnInitDialog();
  return RunModalThenDestroy(this);
}

void CPropertySheet::EndDialog(int nResult) {
  if (m_hWnd) afx::internal::EndModal(m_hWnd, nResult);
}

LRESULT CPropertySheet::DefWindowProc(UINT message, WPARAM wParam, LPARAM) {
  // Unlike CDialog there are no OnOK or OnCancel handlers: the ending command itself becomes the
  // result.
  if (int command = EndingCommand(message, wParam)) EndDialog(command);
  return 0;
}

// ---- file dialogs ----
namespace {

// One filter's patterns ("*.txt;*.*") as the toolkit matches them: "*.*" means every
// file to the class library, a name with a dot to the toolkit, so it becomes "*".
std::wstring ToolkitPatterns(const std::wstring& patterns) {
  // "*.txt;*.*" becomes "*.txt;*". Only an exact "*.*" is rewritten, and each piece between
  // semicolons is handled on its own.
  std::wstring mapped;
  size_t from = 0;
  for (;;) {
    const size_t semicolon = patterns.find(L';', from);
    std::wstring pattern = patterns.substr(from, semicolon == std::wstring::npos ? std::wstring::npos : semicolon - from);
    mapped += pattern == L"*.*" ? L"*" : pattern;
    if (semicolon == std::wstring::npos) return mapped;
    mapped += L';';
    from = semicolon + 1;
  }
}

// A filter as the class library takes it, "description|patterns|...|" ending in one
// or two bars, as pairs joined by bars; the list ends at the first empty description
// or pattern.
std::wstring Wildcard(LPCWSTR filter) {
  std::wstring wildcard;
  if (!filter) return wildcard;
  std::wstring rest = filter;
  for (;;) {
    size_t bar = rest.find(L'|');
    // A leading bar means an empty description, which ends the list.
    if (bar == std::wstring::npos || bar == 0) break;
    size_t end = rest.find(L'|', bar + 1);
    std::wstring pattern = rest.substr(bar + 1, end == std::wstring::npos ? std::wstring::npos : end - bar - 1);
    if (pattern.empty()) break;
    if (!wildcard.empty()) wildcard += L'|';
    // "Text|*.txt|All|*.*||" becomes "Text|*.txt|All|*": after the second pair the rest is "|",
    // whose bar at 0 stops the loop.
    wildcard += rest.substr(0, bar) + L'|' + ToolkitPatterns(pattern);
    if (end == std::wstring::npos) break;
    rest.erase(0, end + 1);
  }
  return wildcard;
}

bool IsFile(const std::wstring& path) {
  // The error_code overload makes a missing or unreadable path give false instead of throwing.
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::path(path), error);
}
bool IsFolder(const std::wstring& path) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::path(path), error);
}

}  // namespace

std::wstring afx::WithDefaultExtension(const FileDialogRequest& request, const std::wstring& chosen) {
  if (request.defaultExt.empty() || chosen.empty()) return chosen;
  // Only '/' is taken as a directory separator.
  size_t slash = chosen.find_last_of(L'/');
  std::wstring name = chosen.substr(slash == std::wstring::npos ? 0 : slash + 1);
  // A folder's name is no file name to complete (a dialog would open the folder).
  if (name.empty() || name.find(L'.') != std::wstring::npos || IsFolder(chosen)) return chosen;
  std::wstring extended = chosen + L'.' + request.defaultExt;
  // An open dialog adds the extension only when the name as typed does not exist and the extended
  // one does; a save always adds it. With "txt", opening a missing "notes" next to "notes.txt"
  // gives "notes.txt".
  if (request.open && (IsFile(chosen) || !IsFile(extended))) return chosen;
  return extended;
}

CFileDialog::CFileDialog(BOOL bOpenFileDialog, LPCWSTR lpszDefExt, LPCWSTR lpszFileName, DWORD dwFlags,
                         LPCWSTR lpszFilter, CWnd*)
    : open_(bOpenFileDialog), flags_(dwFlags) {
  request_.open = bOpenFileDialog != FALSE;
  request_.flags = dwFlags;
  request_.defaultName = lpszFileName ? lpszFileName : L"";
  // Given with or without its dot.
  request_.defaultExt = lpszDefExt ? lpszDefExt : L"";
  // Leading dots are stripped, so ".txt" becomes "txt". A string made only of dots becomes empty,
  // and then no extension is ever added.
  request_.defaultExt.erase(0, request_.defaultExt.find_first_not_of(L'.'));
  request_.wildcard = Wildcard(lpszFilter);
}

INT_PTR CFileDialog::DoModal() {
  std::wstring path;
  // A cancelled or empty choice gives IDCANCEL and leaves the previous path_ as it was.
  if (!afx::internal::ShowFileDialog(request_, &path)) return IDCANCEL;
  path_ = CString(afx::WithDefaultExtension(request_, path));
  return IDOK;
}
