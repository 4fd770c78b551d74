// The tool's application object: its whole run is one modal property sheet.
#pragma once

#include <string>

#include "platform/user/mfc/afxwin.h"

// The sheet's title from the version resource of `fileName`: "qmtool V a.b.c.d", or
// "qmtool V a.b.c" when d is 0; empty when the file has no readable resource.
CString ToolTitle(LPCWSTR fileName);


class CW462_ToolApp : public CWinAppEx {
 public:
  // With `servicePages` (the service variant of the program) the sheet also shows the
  // service pages and binds the interfaces they use when it starts.
  explicit CW462_ToolApp(bool servicePages = false);
  ~CW462_ToolApp() override;

  // Shows the sheet until the user closes it; always FALSE, so the framework ends
  // the program without a message loop of its own.
  BOOL InitInstance() override;

 protected:
  DECLARE_MESSAGE_MAP()

 private:
  bool servicePages_;
};

// Program-wide statics, built in this order before theApp.
extern std::wstring g_strFx3FwPath;
extern std::wstring g_strFpgaFwPath;
extern CW462_ToolApp theApp;
