/*
 * Runs the whole program inside InitInstance. Common controls and COM are set up, one CToolSheet
 * titled from the executable's version resource runs modally, and COM is released after the sheet
 * is gone.
 */
#include "Tools/QM540_Tool/W462_Tool.h"

#include <cwchar>
#include <memory>

#include "Tools/QM540_Tool/ToolSheet.h"
#include "platform/user/com.h"
#include "platform/user/mfc/afxver.h"

BEGIN_MESSAGE_MAP(CW462_ToolApp, CWinAppEx)
  ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CString ToolTitle(LPCWSTR fileName) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(fileName, &handle);
  // A size of 0 means the file or its version resource cannot be read, which gives an empty title.
  if (size == 0) return {};
  auto block = std::make_unique<BYTE[]>(size);
  void* value = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(fileName, handle, size, block.get()) ||
      !VerQueryValueW(block.get(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
    return {};
  }
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
  CString version;
  if (LOWORD(info->dwFileVersionLS) != 0) {
    version.Format(L"%d.%d.%d.%d", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                   HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
  } else {
    version.Format(L"%d.%d.%d", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                   HIWORD(info->dwFileVersionLS));
  }
  CString title(L"qmtool V ");
  title += version;
  return title;
}

CW462_ToolApp::CW462_ToolApp(bool servicePages) : CWinAppEx(TRUE), servicePages_(servicePages) {
  m_usage =
      "Opens the engineering tool on the capture devices kshost serves on $KSHOST_SOCKET: in a\n"
      "window on $DISPLAY, headless without one.\n";
}

CW462_ToolApp::~CW462_ToolApp() = default;

BOOL CW462_ToolApp::InitInstance() {
  INITCOMMONCONTROLSEX init{sizeof(init), ICC_WIN95_CLASSES};
  InitCommonControlsEx(&init);
  CWinAppEx::InitInstance();
  AfxEnableControlContainer();
  SetRegistryKey(L"Local AppWizard-Generated Applications");
  // S_FALSE (COM already initialised on this thread) is success too; each success
  // is matched by the CoUninitialize below.
  if (FAILED(CoInitialize(nullptr))) return FALSE;
  {
    CToolSheet sheet(ToolTitle(L"qmtool.exe"));
    sheet.AddPages(servicePages_);
    m_pMainWnd = &sheet;
    sheet.DoModal();
    // m_pMainWnd points at this stack object only while DoModal runs. Clearing it before the brace
    // means the framework never holds the pointer after the sheet is destroyed.
    m_pMainWnd = nullptr;
  }
  // The inner scope destroys the sheet before COM is uninitialised.
  CoUninitialize();
  return FALSE;
}
