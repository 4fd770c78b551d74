// The capture filter's picture-control (VideoProcAmp), video-decoder, copy-protection
// and content-protection detection properties. The handlers act on the device of the
// request's filter and, on the second board variant, on its receiver.
//
// Every handler runs at PASSIVE_LEVEL in the requester's thread. ProcAmpSet, DecoderGet
// and DecoderSet hold the device lock for their whole work (receiver access and
// registry writes included); the others take no lock. The picture controls are open to
// every requester: they are per-user settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ks/ks.h"

// The range a picture control advertises and accepts (step 1).
struct PictureControlRange {
  LONG Minimum;
  LONG Maximum;
  LONG Default;
};
// By KSPROPERTY_VIDEOPROCAMP_* id; null for a control the filter does not have.
const PictureControlRange* PictureControlRangeOf(ULONG id);
constexpr PictureControlRange kBrightnessRange = {-128, 127, 0};
constexpr PictureControlRange kContrastRange = {0, 255, 128};
constexpr PictureControlRange kHueRange = {-128, 127, 0};
constexpr PictureControlRange kSaturationRange = {0, 255, 128};

// Minimum property / data sizes of the items.
constexpr ULONG kProcAmpMinSize = sizeof(KSPROPERTY_VIDEOPROCAMP_S);            // 40
constexpr ULONG kDecoderCapsMinSize = sizeof(KSPROPERTY_VIDEODECODER_CAPS_S);   // 40
constexpr ULONG kDecoderValueMinSize = sizeof(KSPROPERTY_VIDEODECODER_S);       // 32
constexpr ULONG kDecoderStatusMinSize = sizeof(KSPROPERTY_VIDEODECODER_STATUS_S);  // 32
constexpr ULONG kCopyProtMinSize = sizeof(ULONG);                                // 4

// The detection sets' items.
enum : ULONG { CPDETECT_DETECTED = 0, CPDETECT2_DETECTED = 100 };

// The decoder's caps: the standards a "DecoderVideoStandardCaps" value may offer.
constexpr ULONG kDecoderStandardsMask = 0x1FFFF7;

// VideoProcAmp set: the value is the Value field of the property buffer. STATUS_UNSUCCESSFUL
// for a current input other than 0..2 or no device; STATUS_INVALID_PARAMETER for a value
// outside the control's range (nothing changes); on board variant 0 brightness fails and
// the other controls succeed without effect; hue and saturation answer
// STATUS_NOT_SUPPORTED without COLOR_ADJ_EN. The value is saved under the current input's
// setting; the save's failure is STATUS_UNSUCCESSFUL.
NTSTATUS ProcAmpSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// VideoProcAmp get: Flags and Capabilities manual (2) first; Value from the device
// (brightness, contrast) or the receiver's CP registers (hue, saturation), also saved
// under the input's setting. Board variant 0 or COLOR_ADJ_EN 0: success, Value as sent.
NTSTATUS ProcAmpGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// Decoder CAPS, STANDARD and STATUS (lines and lock of the detected input; 0 and
// unlocked while power saving holds the board down or the receiver is powered down).
NTSTATUS DecoderGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// Decoder STANDARD: saved as "DecoderVideoStandard" and made the device's standard (the
// next filter's range choice follows it).
NTSTATUS DecoderSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// KSPROPERTY_COPY_MACROVISION: the device's Macrovision level while a pin streams, else 0.
NTSTATUS CopyProtGetMacrovision(PIRP irp, PKSIDENTIFIER request, PVOID data);
// The detector's first (CpDetect) or second (CpDetect2) flag while a pin streams, else 0.
NTSTATUS CpDetectGetDetected(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS CpDetect2GetDetected(PIRP irp, PKSIDENTIFIER request, PVOID data);
