/*
 * Sends board-control requests for one device to the host over a Connection. Each public call
 * wraps an action and its record in a ControlHeader behind a BoardControlRequest. The host's
 * answer status is returned unless the transport itself failed. PlugBoard also reads the new
 * device number from the reply, and FindBoard finds a device by trying each possible device number
 * in turn.
 */
#include "platform/user/board_control.h"

#include <cstring>
#include <vector>

namespace kx::user {
namespace {

using wire::board::Action;

NTSTATUS Control(Connection& connection, uint32_t device, Action action, const void* record, size_t length,
                 Reply* answer = nullptr) {
  // The record shares one control message with its header, so it may take only what the header
  // leaves. The request's length counts both, so a bare action such as Remove sends just
  // sizeof(head).
  if (length > wire::kMaxBoardControlBytes - sizeof(wire::board::ControlHeader)) return STATUS_INVALID_BUFFER_SIZE;
  wire::board::ControlHeader head{static_cast<uint32_t>(action), static_cast<uint32_t>(length)};
  wire::BoardControlRequest request{device, static_cast<uint32_t>(sizeof(head) + length)};
  Reply reply;
  NTSTATUS status =
      connection.Call(wire::Code::BoardControl, {{&request, sizeof(request)}, {&head, sizeof(head)}, {record, length}},
                      answer ? answer : &reply);
  // When the call went through, the host's status is returned, otherwise the transport's. A
  // caller-supplied answer also keeps the reply payload for the caller to parse.
  return NT_SUCCESS(status) ? (answer ? answer : &reply)->status : status;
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

NTSTATUS PlugBoard(Connection& connection, uint32_t device, uint32_t* plugged) {
  *plugged = 0;
  Reply reply;
  const NTSTATUS status = Control(connection, device, Action::Plug, nullptr, 0, &reply);
  if (!NT_SUCCESS(status)) return status;
  // The reply is a BoardControlReply, then its bytes: a PlugReply.
  wire::BoardControlReply head{};
  wire::board::PlugReply record{};
  // The payload must be exactly one BoardControlReply and one PlugReply, and device 0 is no valid
  // number. Any other shape is a data error that leaves *plugged at 0.
  if (reply.payload.size() != sizeof(head) + sizeof(record)) return STATUS_DEVICE_DATA_ERROR;
  std::memcpy(&head, reply.payload.data(), sizeof(head));
  std::memcpy(&record, reply.payload.data() + sizeof(head), sizeof(record));
  if (head.length != sizeof(record) || record.device == 0) return STATUS_DEVICE_DATA_ERROR;
  *plugged = record.device;
  return STATUS_SUCCESS;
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
    // Only the two "not here" answers move on to the next number. Any other status ends the search
    // and is returned, including success codes other than STATUS_SUCCESS and STATUS_ACCESS_DENIED
    // for an unprivileged caller.
    if (status != STATUS_NOT_FOUND && status != STATUS_NO_SUCH_DEVICE) return status;
  }
  return STATUS_NOT_FOUND;
}

}  // namespace kx::user
