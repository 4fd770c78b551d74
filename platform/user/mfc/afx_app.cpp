// The application object and the program's start.
#include <cstdio>
#include <string>

#include "platform/user/mfc/afx_internal.h"

namespace {
// The most recently constructed CWinApp, which AfxGetApp and AfxWinMain find.
CWinApp* g_app = nullptr;
}

const CRuntimeClass CWinApp::classCWinApp = {"CWinApp", &CCmdTarget::classCCmdTarget};

CWinApp::CWinApp(LPCWSTR) { g_app = this; }

CWinApp::~CWinApp() {
  // The global is cleared only if it still points here, so destroying an older app leaves a newer
  // one registered.
  if (g_app == this) g_app = nullptr;
}

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

int CWinApp::Run() {
  // A program that returns TRUE from InitInstance lives as long as its main window.
  while (m_pMainWnd && m_pMainWnd->m_hWnd) {
    // Each RunModal returns when EndModal is called for the window. The loop goes round again
    // while the main window still has a handle, and ends once that handle is cleared.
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
  // Only the size field is checked; the requested control classes are ignored.
  return init && init->dwSize == sizeof(INITCOMMONCONTROLSEX) ? TRUE : FALSE;
}

int AfxWinMain() {
  CWinApp* app = AfxGetApp();
  if (!app) return 1;
  // If InitInstance declines, the exit code comes from ExitInstance and Run is never entered.
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}

int AfxCommandLine(int argc, char** argv) {
  // Without an argument, -1 tells the caller that nothing was handled. Only argv[1] is looked at:
  // "--help" or "-h" prints the usage and gives 0, and anything else gives 2.
  if (argc < 2) return -1;
  const std::string name = afx::internal::ProgramName();
  const CWinApp* app = AfxGetApp();
  const std::string usage = "usage: " + name + "\n" + (app ? app->m_usage : std::string());
  const std::string arg = argv[1];
  if (arg == "--help" || arg == "-h") {
    std::fputs(usage.c_str(), stdout);
    return 0;
  }
  std::fprintf(stderr, "%s: %s is not an option\n%s", name.c_str(), arg.c_str(), usage.c_str());
  return 2;
}
