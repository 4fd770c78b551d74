// The program's entry when no view is built: the application runs headless.
#include "platform/user/mfc/afxwin.h"

int main() { return AfxWinMain(); }
