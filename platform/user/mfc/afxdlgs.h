// Dialogs of the class-library subset: dialog templates as data, dialogs, property
// sheets and pages, and the open and save dialogs.
#pragma once

#include <functional>
#include <span>

#include "platform/user/mfc/afxview.h"
#include "platform/user/mfc/afxwin.h"

namespace afx {

// One control of a dialog template. Hidden controls leave out WS_VISIBLE.
struct DialogItem {
  UINT id;
  Kind kind;
  LPCWSTR text;
  Rect rect;
  DWORD style = WS_VISIBLE;
  UINT image = 0;  // icon or bitmap resource of an icon or bitmap static
};

struct DialogTemplate {
  UINT id;
  LPCWSTR caption;
  int cx, cy;  // dialog units
  LPCWSTR fontFace;
  int fontPoints;
  std::span<const DialogItem> items;
};

// A picture resource (icon or bitmap). The program's files carry none: the view
// draws it as a filled shape of `rgb` with `label` in it, `cx` x `cy` dialog units.
struct ImageResource {
  UINT id;
  uint32_t rgb;
  LPCWSTR label;
};

// The program's resources: its dialog templates and pictures. Registered once
// during static initialisation (RegisterResources), looked up by id.
struct Resources {
  std::span<const DialogTemplate* const> dialogs;
  std::span<const ImageResource> images;
};
struct RegisterResources {
  explicit RegisterResources(const Resources& resources);
};
const DialogTemplate* FindDialogTemplate(UINT id);
const ImageResource* FindImage(UINT id);

}  // namespace afx

class CDialog : public CWnd {
 public:
  static const CRuntimeClass classCDialog;
  explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
  const CRuntimeClass* GetRuntimeClass() const override { return &classCDialog; }

  // Builds the window from the template, runs OnInitDialog and the message loop
  // until EndDialog; the value given to EndDialog.
  virtual INT_PTR DoModal();
  // The window from the template under `parent`, OnInitDialog run; FALSE when the
  // template is unknown.
  BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
  // The base: UpdateData(FALSE) (binds the member controls); TRUE.
  virtual BOOL OnInitDialog();
  void EndDialog(int nResult);
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }

  UINT templateId() const { return m_nIDTemplate; }

 protected:
  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  // The template's controls as children of m_hWnd.
  void CreateControls(const afx::DialogTemplate& dialog);

  UINT m_nIDTemplate;
  CWnd* m_pParentWnd;
  friend class CPropertySheet;
};

#define PROPSHEETPAGE_DEFAULT_SIZE 0
class CPropertyPage : public CDialog {
 public:
  static const CRuntimeClass classCPropertyPage;
  // The caption is the template's unless `nIDCaption` names another (not offered:
  // the program has no string table; 0 only).
  explicit CPropertyPage(UINT nIDTemplate, UINT nIDCaption = 0, DWORD dwSize = PROPSHEETPAGE_DEFAULT_SIZE);
  const CRuntimeClass* GetRuntimeClass() const override { return &classCPropertyPage; }
  // The tab text: the template's caption.
  CString GetCaption() const;
};

// The sheet's own buttons (ids as the system's property sheet numbers them).
#define ID_APPLY_NOW 0x3021
#define IDHELP 9

class CPropertySheet : public CWnd {
 public:
  static const CRuntimeClass classCPropertySheet;
  explicit CPropertySheet(LPCWSTR pszCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
  ~CPropertySheet() override;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCPropertySheet; }

  void AddPage(CPropertyPage* page);
  int GetPageCount() const { return static_cast<int>(pages_.size()); }
  CPropertyPage* GetPage(int index) const;
  // Shows the page of tab `index`, creating its window on its first showing.
  BOOL SetActivePage(int index);
  // The sheet window with its tabs and its OK, Cancel, Apply Now and Help buttons,
  // the active page created, then the message loop until EndDialog or the close box.
  virtual INT_PTR DoModal();
  // The base creates the active page's window; TRUE.
  virtual BOOL OnInitDialog();
  void EndDialog(int nResult);

 protected:
  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  std::wstring caption_;
  UINT startPage_;
  std::vector<CPropertyPage*> pages_;
};

#define OFN_READONLY 0x00000001
#define OFN_OVERWRITEPROMPT 0x00000002
#define OFN_HIDEREADONLY 0x00000004
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_FILEMUSTEXIST 0x00001000

// Open (bOpenFileDialog TRUE) or save dialog. Headless the test answers it
// (afxtest.h); with a view, the real dialog. The default extension (".txt" or "txt")
// is added to a chosen name that has none (afx::WithDefaultExtension); the filter,
// "description|patterns|...||", is what the dialog offers.
class CFileDialog {
 public:
  explicit CFileDialog(BOOL bOpenFileDialog, LPCWSTR lpszDefExt = nullptr, LPCWSTR lpszFileName = nullptr,
                       DWORD dwFlags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCWSTR lpszFilter = nullptr,
                       CWnd* pParentWnd = nullptr);
  // IDOK with a chosen path, IDCANCEL otherwise.
  INT_PTR DoModal();
  CString GetPathName() const { return path_; }
  BOOL isOpen() const { return open_; }
  DWORD flags() const { return flags_; }

 private:
  BOOL open_;
  DWORD flags_;
  afx::FileDialogRequest request_;
  CString path_;
};
