// Host application recognition: a few capture applications, known by the image name
// of the requesting process, get a slightly different capture filter.
#pragma once

#include "platform/kernel/kernel.h"

// Host codes of the recognised applications (0: any other).
enum : ULONG {
  kHostOther = 0,
  kHostFlashMediaLive = 6,
  kHostWirecast = 7,
  kHostVeltroMixdesk = 8,
  kHostSkype = 9,
  kHostManyCam = 10,
  kHostFfmpeg = 11,
  kHostVentuz = 12,
  kHostEdius = 13,
};

// PASSIVE_LEVEL, in the requester's context. No out pointer: STATUS_INVALID_PARAMETER;
// otherwise *code := 0 first, STATUS_UNSUCCESSFUL without a current process, else the
// code of the image name and STATUS_SUCCESS.
NTSTATUS GetHostApplicationId(PULONG code);

// The hosts for which the capture filter's analog-video-in pin is optional.
inline BOOLEAN HostMakesAnalogInputOptional(ULONG code) { return code >= kHostSkype && code <= kHostEdius; }
