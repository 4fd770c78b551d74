// Control of the simulated board behind a kshost device (platform/wire/board_control.h has the
// records): change its input, arm faults, replay a stream file, remove it. For tests
// and the capture client; kshost answers only privileged requesters (its own user
// or root), everyone else gets STATUS_ACCESS_DENIED.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wire/board_control.h"
#include "platform/kernel/types.h"
#include "platform/user/connection.h"

namespace kx::user {

// `device` is kshost's device number (1 for the first board of its configuration).
// The host's status; a transport failure is the transport's status.
NTSTATUS SetBoardInput(Connection& connection, uint32_t device, const wire::board::InputRecord& input);
NTSTATUS InjectBoardFault(Connection& connection, uint32_t device, const wire::board::FaultRecord& fault);
// `path` as kshost opens it: give an absolute one. STATUS_OBJECT_NAME_NOT_FOUND when
// the host cannot read it.
NTSTATUS ReplayOnBoard(Connection& connection, uint32_t device, const std::string& path);
NTSTATUS RemoveBoard(Connection& connection, uint32_t device);
// Plugs back the board RemoveBoard took from `device`; *plugged gets the device number
// it comes back as. STATUS_NO_SUCH_DEVICE when no board was removed from `device`.
NTSTATUS PlugBoard(Connection& connection, uint32_t device, uint32_t* plugged);
// The device number of the board that serves an interface path (as enumerated);
// STATUS_NOT_FOUND when no device does.
NTSTATUS FindBoard(Connection& connection, const std::u16string& devicePath, uint32_t* device);

}  // namespace kx::user
