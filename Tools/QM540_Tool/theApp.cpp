// The application object and the program's version resource. The test-image paths it
// is built after live with the SPI page (constant-initialised, so built first).
#include "Tools/QM540_Tool/W462_Tool.h"
#include "platform/user/mfc/afxver.h"

// The service variant is this file built with QMTOOL_SERVICE.
#ifdef QMTOOL_SERVICE
CW462_ToolApp theApp(true);
#else
CW462_ToolApp theApp;
#endif

// File and product version 1.15.0.10, carried in the program's file where the
// version-info calls find it.
extern const std::array<uint8_t, afx::kVersionBlockSize> kVersionResource;
__attribute__((used)) const std::array<uint8_t, afx::kVersionBlockSize> kVersionResource = afx::VersionBlock(1, 15, 0, 10);
