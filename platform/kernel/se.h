// Privileges as the driver asks for them: whether the requester of the request being
// served holds a privilege. The host grants a privileged requester (root or the host's
// own user) every privilege and any other admitted user none.
#pragma once

#include "platform/kernel/types.h"

typedef struct _LUID {
  ULONG LowPart;
  LONG HighPart;
} LUID, *PLUID;

// The privilege a driver asks for before it changes the device for every user.
#define SE_LOAD_DRIVER_PRIVILEGE 10L

inline LUID RtlConvertLongToLuid(LONG value) {
  LUID luid;
  luid.LowPart = static_cast<ULONG>(value);
  luid.HighPart = value < 0 ? -1 : 0;
  return luid;
}

// PASSIVE_LEVEL. `mode` is the requestor mode of the request (the IRP's RequestorMode):
// KernelMode always holds the privilege; UserMode holds it when the process the current
// thread works for (IoGetCurrentProcess) is privileged and the privilege is one the
// system knows (2 to 35).
KX_API BOOLEAN SeSinglePrivilegeCheck(LUID privilege, KPROCESSOR_MODE mode);
