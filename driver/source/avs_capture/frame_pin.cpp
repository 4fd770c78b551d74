// The writers' calls of a capture pin (frame_pin.h). Only these live here, so a
// program that defines its own takes none of this file.

#include "driver/source/avs_capture/frame_pin.h"

PKSSTREAM_POINTER CapturePinGetNextFrame(CCapturePin* pin) { return pin->GetNextFrame(); }
void CapturePinCompleteFrame(CCapturePin* pin, ULONG fieldFlag) { pin->CompleteFrame(fieldFlag); }
ULONG CapturePinGetPinKind(CCapturePin* pin) { return pin->GetPinKind(); }
ULONG CapturePinGetStride(CCapturePin* pin) { return pin->GetStride(); }
ULONG CapturePinGetBytesPerLine(CCapturePin* pin) { return pin->GetBytesPerLine(); }
ULONG CapturePinGetLines(CCapturePin* pin) { return pin->GetLines(); }
BOOLEAN CapturePinIsAcceptingData(CCapturePin* pin) { return pin->IsAcceptingData(); }
void CapturePinCountDroppedPicture(CCapturePin* pin) { pin->CountDroppedPicture(); }
void CapturePinCountDroppedFrame(CCapturePin* pin) { pin->CountDroppedFrame(); }
