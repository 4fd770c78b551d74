// The statuses the capture client reports, named and said in words for the one
// capturing, so that a failure reads as what happened rather than as a number.
#pragma once

#include <string>

#include "platform/kernel/types.h"

namespace kxcapture {

// A status as its name and number, e.g. "STATUS_DEVICE_BUSY, 0x80000011"; one the
// client does not know as "status 0x...".
std::string StatusName(NTSTATUS status);
// The name and number, then what the status means: `meaning` where the caller knows
// better, else what it means for a capture (nothing more for one it does not know).
std::string Status(NTSTATUS status, const char* meaning = nullptr);

}  // namespace kxcapture
