// What the frame writers and the audio sink need of a capture pin: empty frames, the
// completion of the oldest one, the line geometry, the pin's kind, whether it takes
// data, and the dropped-picture count.
//
// Temporary seam until CCapturePin is built: these calls stand for the pin's own
// operations of the same names. The driver carries weak defaults (a pin that gives no
// frames); the tests' test pin (tests/driver/test_pin.h) defines them. When
// capture_pin.h lands, each becomes a one-line call of the real operation.
#pragma once

#include "driver/source/avs_capture/driver_objects.h"
#include "platform/ks/ks.h"

// IRQL <= DISPATCH_LEVEL. A locked clone of the pin's next empty frame, or null.
PKSSTREAM_POINTER CapturePinGetNextFrame(CCapturePin* pin);
// IRQL <= DISPATCH_LEVEL. Completes the oldest outstanding clone (DataUsed as the
// caller set it); field flag 2 for a completed frame, 3 for a dropped one.
void CapturePinCompleteFrame(CCapturePin* pin, ULONG fieldFlag);
// 0 video, 1 audio, 2 VBI.
ULONG CapturePinGetPinKind(CCapturePin* pin);
ULONG CapturePinGetStride(CCapturePin* pin);
ULONG CapturePinGetBytesPerLine(CCapturePin* pin);
ULONG CapturePinGetLines(CCapturePin* pin);
// The pin's accepting-data flag (set in RUN).
BOOLEAN CapturePinIsAcceptingData(CCapturePin* pin);
// A discarded picture: picture number + 1, drop count + 1, discontinuity pending.
void CapturePinCountDroppedPicture(CCapturePin* pin);

// Field flags of CapturePinCompleteFrame.
constexpr ULONG kFrameComplete = 2;
constexpr ULONG kFrameDropped = 3;
