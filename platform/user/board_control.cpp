#include "platform/user/board_control.h"

#include <cstring>
#include <vector>

namespace kx::user {
namespace {

using wire::board::Action;

NTSTATUS Control(Connection& connection, uint32_t device, Action action, const void* record, size_t length) {
  if (length > wire::kMaxBoardControlBytes - sizeof(wire::board::ControlHeader)) return STATUS_INVALID_BUFFER_SIZE;
  wire::board::ControlHeader head{static_cast<uint32_t>(action), static_cast<uint32_t>(length)};
  wire::BoardControlRequest request{device, static_cast<uint32_t>(sizeof(head) + length)};
  Reply reply;
  NTSTATUS status =
      connection.Call(wire::Code::BoardControl, {{&request, sizeof(request)}, {&head, sizeof(head)}, {record, length}},
                      &reply);
  return NT_SUCCESS(status) ? reply.status : status;
}

}  // namespace

NTSTATUS SetBoardInput(Connection& connection, uint32_t device, const wire::board::InputRecord& input) {
  return Control(connection, device, Action::SetInput, &input, sizeof(input));
}

NTSTATUS InjectBoardFault(Connection& connection, uint32_t device, const wire::board::FaultRecord& fault) {
  return Control(connection, device, Action::Fault, &fault, sizeof(fault));
}

NTSTATUS ReplayOnBoard(Connection& connection, uint32_t device, const std::string& path) {
  if (path.empty() || path.size() > wire::board::kMaxReplayPathBytes) return STATUS_OBJECT_NAME_INVALID;
  return Control(connection, device, Action::Replay, path.data(), path.size());
}

NTSTATUS RemoveBoard(Connection& connection, uint32_t device) {
  return Control(connection, device, Action::Remove, nullptr, 0);
}

NTSTATUS FindBoard(Connection& connection, const std::u16string& devicePath, uint32_t* device) {
  *device = 0;
  if (devicePath.size() >= wire::kMaxPathChars) return STATUS_OBJECT_NAME_INVALID;
  wire::board::LocateRecord record{};
  wire::CopyText(record.devicePath, devicePath);
  // Device numbers are never reused, so a removed board leaves a gap: ask each
  // number the host could have given to a listed interface.
  for (uint32_t id = 1; id <= wire::kMaxInterfaces; ++id) {
    NTSTATUS status = Control(connection, id, Action::Locate, &record, sizeof(record));
    if (status == STATUS_SUCCESS) {
      *device = id;
      return STATUS_SUCCESS;
    }
    if (status != STATUS_NOT_FOUND && status != STATUS_NO_SUCH_DEVICE) return status;
  }
  return STATUS_NOT_FOUND;
}

}  // namespace kx::user
