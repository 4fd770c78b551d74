// The application object and the program's start.
#include "platform/user/mfc/afx_internal.h"

namespace {
CWinApp* g_app = nullptr;
}

const CRuntimeClass CWinApp::classCWinApp = {"CWinApp", &CCmdTarget::classCCmdTarget};

CWinApp::CWinApp(LPCWSTR) { g_app = this; }

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

int CWinApp::Run() {
  // A program that returns TRUE from InitInstance lives as long as its main window.
  while (m_pMainWnd && m_pMainWnd->m_hWnd) {
    afx::internal::RunModal(m_pMainWnd->m_hWnd, m_pMainWnd);
  }
  return ExitInstance();
}

void CWinApp::SetRegistryKey(LPCWSTR key) { m_registryKey = key ? key : L""; }

CWinApp* AfxGetApp() { return g_app; }

// Controls of other kinds are not hosted: nothing to prepare.
void AfxEnableControlContainer() {}

int AfxMessageBox(LPCWSTR text, UINT type) { return afx::internal::ShowMessageBox(nullptr, text, nullptr, type); }

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) {
  return init && init->dwSize == sizeof(INITCOMMONCONTROLSEX) ? TRUE : FALSE;
}

int AfxWinMain() {
  CWinApp* app = AfxGetApp();
  if (!app) return 1;
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}
