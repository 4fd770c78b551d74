/*
 * Sends one GPIF reset request through g_pKsPropertySet when the reset button is clicked. With no
 * device bound, it only shows a message, and the request's result is never checked.
 */
#include "Tools/QM540_Tool/FX3Page.h"

#include "Tools/QM540_Tool/device_discovery.h"
#include "Tools/QM540_Tool/hw_access_records.h"
#include "Tools/QM540_Tool/resource.h"

IMPLEMENT_DYNAMIC(CFX3Page, CPropertyPage)

BEGIN_MESSAGE_MAP(CFX3Page, CPropertyPage)
  ON_BN_CLICKED(IDC_FX3_RESET, &CFX3Page::OnReset)
END_MESSAGE_MAP()

CFX3Page::CFX3Page() : CPropertyPage(IDD_FX3_PAGE) {}

CFX3Page::~CFX3Page() = default;

void CFX3Page::OnReset() {
  if (!g_pKsPropertySet) {
    MessageBox(L"no device bound", nullptr, MB_OK);
    return;
  }
  // No record: the reset takes no buffer. Its result is not reported.
  g_pKsPropertySet->Set(PROPSETID_HwAccess, HWACCESS_GPIF_RESET, nullptr, 0, nullptr, 0);
}
