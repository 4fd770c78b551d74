// The kernel-streaming face of the device: the six capture filter descriptors, the
// audio capture filter descriptor, their pins, mediums, categories, nodes,
// connections, automation tables and the capture pins' allocator framing; the
// device's own GUIDs; and the choice of the capture filter descriptor at start.
// Everything here is constant; a filter edits private copies (capture_filter.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ks/ks.h"

// ---- the device's own GUIDs ---------------------------------------------------------
// Reference strings of the filters' interfaces.
KX_GUID(KrelCaptureFilterReference, 0x55F1B730, 0x0079, 0x47C5, 0xA1, 0x0E, 0xBB, 0xF3, 0xF2, 0x94, 0xB9, 0xEF);
KX_GUID(KrelAudioFilterReference, 0x5895269A, 0x67DE, 0x4111, 0x88, 0x68, 0xFF, 0x6F, 0x78, 0x36, 0x7F, 0xA9);
KX_GUID(KrelCrossbarFilterReference, 0xFEB5C989, 0xC7BD, 0x46E6, 0xAC, 0xF8, 0x92, 0x7C, 0x24, 0x5B, 0xD6, 0x23);

// Mediums joining the crossbar's outputs to the capture filter's inputs (the Id is the
// device instance number).
KX_GUID(KrelAnalogVideoMedium, 0x48541C31, 0x2BA7, 0x48C6, 0x86, 0x1B, 0x25, 0xD9, 0x8C, 0xC2, 0x1D, 0xED);
KX_GUID(KrelAnalogAudioMedium, 0x48541C30, 0x2BA7, 0x48C6, 0x86, 0x1B, 0x25, 0xD9, 0x8C, 0xC2, 0x1D, 0xED);

// A medium of `set` with Id and Flags 0.
constexpr KSPIN_MEDIUM MediumOf(const GUID& set) {
  KSPIN_MEDIUM medium{};
  medium.Set = set;
  return medium;
}

// Pin categories and names.
KX_GUID(KrelAnalogAudioInCategory, 0xD28A580A, 0x9B1F, 0x4B0C, 0x9C, 0x33, 0x9B, 0xF0, 0xA8, 0xEA, 0x63, 0x6B);
KX_GUID(KrelAnalogAudioInName, 0x77990C6E, 0x86E2, 0x4BA2, 0x9D, 0xC2, 0xE0, 0x4F, 0xD3, 0x7F, 0xF4, 0x27);
KX_GUID(KrelAudioPinName, 0xD4CA64B2, 0x8AB7, 0x474D, 0x94, 0x6A, 0x12, 0x3C, 0xE5, 0xB2, 0xE0, 0x8A);
KX_GUID(KrelAudioFilterInput, 0xE8F27612, 0xFFEA, 0x4B07, 0x8D, 0x2A, 0x3F, 0x3B, 0x79, 0xAB, 0xB4, 0xB1);

// The driver's own property sets on the capture filter.
KX_GUID(PROPSETID_HwAccess, 0x0093B5C3, 0xA92B, 0x4DCE, 0xB4, 0x5A, 0x50, 0xA1, 0x60, 0x05, 0xA7, 0xF1);
KX_GUID(PROPSETID_KrelParameter, 0xA1DFC885, 0x1DFB, 0x4A70, 0x8F, 0x99, 0xA5, 0xCB, 0xAF, 0x52, 0xAC, 0xC4);
KX_GUID(PROPSETID_EmptyMarker, 0x4A55148D, 0x2082, 0x4202, 0x99, 0xC7, 0x4A, 0x7C, 0x7B, 0x66, 0x94, 0xB6);
// The two content-protection detection sets are this driver's own; these identifiers
// are its choice.
KX_GUID(PROPSETID_CpDetect, 0xC1B22784, 0xA848, 0x4348, 0xB0, 0xC2, 0x1E, 0xD4, 0x94, 0xC0, 0xA9, 0xA3);
KX_GUID(PROPSETID_CpDetect2, 0x0525F4B3, 0x9877, 0x49AA, 0xA8, 0x26, 0xA1, 0x82, 0x9E, 0x4D, 0xDF, 0x0B);

// ---- the capture filter ---------------------------------------------------------------
// Pin indexes of the capture filter.
enum : ULONG {
  kCapturePinAnalogVideoIn = 0,
  kCapturePinAnalogAudioIn = 1,
  kCapturePinVideo = 2,
  kCapturePinAudio = 3,
  kCapturePinVbi = 4,
  kCapturePinCount = 5,
};

// Pin flags of the capture pins: dispatch-level processing, do not initiate
// processing, process in RUN only; on USB 2 do not initiate processing alone.
constexpr ULONG kCapturePinFlags = KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING |
                                   KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY;
constexpr ULONG kCapturePinFlagsU2 = KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING;

extern const KSFILTER_DESCRIPTOR CaptureFilterDescriptorU3;
extern const KSFILTER_DESCRIPTOR CaptureFilterDescriptorU3Smart;
extern const KSFILTER_DESCRIPTOR CaptureFilterDescriptorU3Alt;
extern const KSFILTER_DESCRIPTOR CaptureFilterDescriptorU3AltSmart;
extern const KSFILTER_DESCRIPTOR CaptureFilterDescriptorU2;
extern const KSFILTER_DESCRIPTOR CaptureFilterDescriptorU2NoCapture;

// The capture filter's automation table (and the Alt variants' copy): the property
// sets in their fixed order with their items: VideoProcAmp (contrast, brightness, hue,
// saturation), VideoDecoder (caps, standard, status), hardware access, CopyProt
// (Macrovision), CpDetect2, CpDetect, the board parameters, and an empty marker.
extern const KSAUTOMATION_TABLE CaptureFilterAutomation;
extern const KSAUTOMATION_TABLE CaptureFilterAutomationAlt;

// The allocator framing every capture pin descriptor carries; each pin replaces its
// frames and sizes in a private copy when it is created.
extern const KSALLOCATOR_FRAMING_EX CapturePinFraming;

// ---- the audio capture filter -----------------------------------------------------------
enum : ULONG { kAudioFilterPinInput = 0, kAudioFilterPinCapture = 1, kAudioFilterPinCount = 2 };
enum : ULONG { kAudioFilterNodeVolume = 0, kAudioFilterNodeMute = 1 };
extern const KSFILTER_DESCRIPTOR AudioFilterDescriptor;
// The volume node's level item and the mute node's mute item (KSPROPSETID_Audio).
extern const KSAUTOMATION_TABLE AudioVolumeNodeAutomation;
extern const KSAUTOMATION_TABLE AudioMuteNodeAutomation;

// The descriptor's pin `index` at the descriptor's stride, or null beyond its pins.
inline const KSPIN_DESCRIPTOR_EX* PinDescriptorAt(const KSFILTER_DESCRIPTOR* descriptor, ULONG index) {
  if (!descriptor || !descriptor->PinDescriptors || index >= descriptor->PinDescriptorsCount) return nullptr;
  return reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(reinterpret_cast<const UCHAR*>(descriptor->PinDescriptors) +
                                                      static_cast<size_t>(index) * descriptor->PinDescriptorSize);
}

// ---- the descriptor choice ----------------------------------------------------------------
// What the capture filter's form depends on. Product ids 2e5f and 3d4e get the Alt
// variants; below SuperSpeed only ENABLE_U2 offers capture.
struct KREL_CAPTURE_FILTER_CHOICE {
  BOOLEAN SuperSpeed;
  BOOLEAN SmartCapture;   // ENABLE_SMART_VIDEO_CAP
  BOOLEAN EnableU2;       // ENABLE_U2
  BOOLEAN HaveUsbDevice;  // the product id is known
  USHORT ProductId;
};
// The capture filter's descriptor: below SuperSpeed U2 with ENABLE_U2, else
// U2NoCapture; at SuperSpeed SelectCaptureFilterDescriptor's choice.
const KSFILTER_DESCRIPTOR* CaptureFilterDescriptorFor(const KREL_CAPTURE_FILTER_CHOICE& choice);
// The SuperSpeed choice: the Alt variants for a known 2e5f or 3d4e, the Smart
// variants with ENABLE_SMART_VIDEO_CAP.
const KSFILTER_DESCRIPTOR* SelectCaptureFilterDescriptor(const KREL_CAPTURE_FILTER_CHOICE& choice);
