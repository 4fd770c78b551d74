// What the frame writers and the audio sink use of a capture pin: empty frames, the
// completion of the frame in progress, the line geometry, the pin's kind, whether it
// takes data, and the dropped-picture count. Each is a one-line call of CCapturePin
// (frame_pin.cpp, an object of its own: a program that serves the writers from a pin
// of its own, as the parser benchmark does, defines these instead).
#pragma once

#include "driver/source/avs_capture/capture_pin.h"
#include "driver/source/avs_capture/driver_objects.h"
#include "platform/ks/ks.h"

// IRQL <= DISPATCH_LEVEL. A locked clone of the pin's next empty frame, or null.
PKSSTREAM_POINTER CapturePinGetNextFrame(CCapturePin* pin);
// IRQL <= DISPATCH_LEVEL. Completes the pin's frame in progress (DataUsed as the
// caller set it); field flag kFrameComplete or kFrameDropped.
void CapturePinCompleteFrame(CCapturePin* pin, ULONG fieldFlag);
// kPinKindVideo, kPinKindAudio or kPinKindVbi.
ULONG CapturePinGetPinKind(CCapturePin* pin);
ULONG CapturePinGetStride(CCapturePin* pin);
ULONG CapturePinGetBytesPerLine(CCapturePin* pin);
ULONG CapturePinGetLines(CCapturePin* pin);
// The pin's accepting-data flag (set in RUN).
BOOLEAN CapturePinIsAcceptingData(CCapturePin* pin);
// A discarded picture: picture number + 1, drop count + 1, discontinuity pending.
void CapturePinCountDroppedPicture(CCapturePin* pin);
// A frame completed as dropped: drop count + 1, discontinuity pending (the frame takes
// its picture number as it completes).
void CapturePinCountDroppedFrame(CCapturePin* pin);
