// Defaults of the pin seam (frame_pin.h) until the capture pins are built: a pin that
// gives no frames and reports the base pin's geometry.

#include "driver/source/avs_capture/frame_pin.h"

__attribute__((weak)) PKSSTREAM_POINTER CapturePinGetNextFrame(CCapturePin*) { return nullptr; }
__attribute__((weak)) void CapturePinCompleteFrame(CCapturePin*, ULONG) {}
__attribute__((weak)) ULONG CapturePinGetPinKind(CCapturePin*) { return 0; }
__attribute__((weak)) ULONG CapturePinGetStride(CCapturePin*) { return 1440; }
__attribute__((weak)) ULONG CapturePinGetBytesPerLine(CCapturePin*) { return 720; }
__attribute__((weak)) ULONG CapturePinGetLines(CCapturePin*) { return 480; }
__attribute__((weak)) BOOLEAN CapturePinIsAcceptingData(CCapturePin*) { return FALSE; }
__attribute__((weak)) void CapturePinCountDroppedPicture(CCapturePin*) {}
