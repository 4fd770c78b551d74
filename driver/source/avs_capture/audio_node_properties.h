// The audio capture filter's volume and mute nodes (KSPROPSETID_Audio). Only the
// analog line input (input type 4) has a level and a mute of its own: they live in the
// second board's audio codec and are saved as "TVol" and "Mute"; HDMI audio answers
// the defaults.
//
// PASSIVE_LEVEL, in the requester's thread; no lock of their own. A missing IRP,
// property or data buffer (or device) is STATUS_UNSUCCESSFUL; the codec calls need the
// receiver object (STATUS_INSUFFICIENT_RESOURCES without it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ks/ks.h"

// The levels the volume node advertises and accepts (step 1), and the mute values.
constexpr LONG kVolumeMinimum = 1;
constexpr LONG kVolumeMaximum = 11;
constexpr LONG kVolumeDefault = 5;
constexpr LONG kMuteMinimum = 0;
constexpr LONG kMuteMaximum = 1;
constexpr LONG kMuteDefault = 0;

// Minimum property (KSNODEPROPERTY_AUDIO_CHANNEL) and data sizes of both items.
constexpr ULONG kAudioNodeMinProperty = sizeof(KSNODEPROPERTY_AUDIO_CHANNEL);  // 40
constexpr ULONG kAudioNodeMinData = sizeof(LONG);                              // 4

// Line input: the codec's level (both channels), saved as "TVol"; other inputs: 5.
NTSTATUS AudioVolumeGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// A level outside 1..11: STATUS_INVALID_PARAMETER, nothing changes. Line input: saved
// as "TVol", then written to both codec channels; other inputs: the data becomes 0.
NTSTATUS AudioVolumeSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// Line input: the codec's mute flag, saved as "Mute"; other inputs: 0.
NTSTATUS AudioMuteGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// A value other than 0 or 1: STATUS_INVALID_PARAMETER, nothing changes. Line input:
// both codec channels, then saved as "Mute"; other inputs: the data becomes 0.
NTSTATUS AudioMuteSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
