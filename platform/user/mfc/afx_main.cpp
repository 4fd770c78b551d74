// The program's entry when no view is built: the application runs headless.
#include "platform/user/mfc/afxwin.h"

int main(int argc, char** argv) {
  if (int code = AfxCommandLine(argc, argv); code >= 0) return code;
  return AfxWinMain();
}
