#include "Tools/QM540_Tool/ToolSheet.h"

IMPLEMENT_DYNAMIC(CToolSheet, CPropertySheet)

BEGIN_MESSAGE_MAP(CToolSheet, CPropertySheet)
END_MESSAGE_MAP()

CToolSheet::CToolSheet(LPCWSTR title) : CPropertySheet(title, nullptr, 0) {}

CToolSheet::~CToolSheet() = default;

BOOL CToolSheet::OnInitDialog() {
  BOOL result = CPropertySheet::OnInitDialog();
  for (int id : {ID_APPLY_NOW, IDOK, IDCANCEL, IDHELP}) {
    if (CWnd* button = GetDlgItem(id)) button->ShowWindow(SW_HIDE);
  }
  return result;
}
