/*
 * Maps NT status codes to a name and a plain-language meaning for messages shown to the person
 * capturing. Both lookups scan the kStatusTexts table from the start. StatusName always appends
 * the code as eight hex digits. Status adds a meaning after a colon, preferring the caller's text
 * to the table's. A code the table lacks still gets a readable number, and an unknown code with no
 * caller meaning gets no colon part.
 */
#include "host/capture/status_text.h"

#include <cstdint>
#include <cstdio>

#include "platform/ks/ks.h"  // STATUS_NO_MATCH

namespace kxcapture {
namespace {

// The statuses a capture meets, by name and what they mean for the one capturing.
struct StatusText {
  NTSTATUS status;
  const char* name;
  const char* meaning;
};
// Each entry pairs a code with its spelled-out name; codes that read alike to a user share one
// meaning, such as STATUS_IO_TIMEOUT and STATUS_TIMEOUT.
constexpr StatusText kStatusTexts[] = {
    {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL", "the device could not do it"},
    {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED", "the device does not do this"},
    {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED", "the device does not do this"},
    {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST", "the device does not take this request"},
    {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER", "the device refused a value of the request"},
    {STATUS_INVALID_HANDLE, "STATUS_INVALID_HANDLE", "the filter or pin is no longer open"},
    {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE", "the device cannot do it in its present state"},
    {STATUS_NO_MATCH, "STATUS_NO_MATCH", "the device has no format that matches the one asked"},
    {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE", "there is no such device"},
    {STATUS_NOT_FOUND, "STATUS_NOT_FOUND", "it is not there"},
    {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND", "it is not there"},
    {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED", "kshost does not let this user do it"},
    {STATUS_PRIVILEGE_NOT_HELD, "STATUS_PRIVILEGE_NOT_HELD", "only root or kshost's own user may do it"},
    {STATUS_DEVICE_BUSY, "STATUS_DEVICE_BUSY", "the device is in use by another capture"},
    {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES",
     "the device has no room for it (another capture may hold its pin)"},
    {STATUS_NO_MEMORY, "STATUS_NO_MEMORY", "kshost ran out of memory"},
    {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL", "an answer did not fit the room given for it"},
    {STATUS_INVALID_BUFFER_SIZE, "STATUS_INVALID_BUFFER_SIZE", "a size in the request is not one the device takes"},
    {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED",
     "the device is not connected (unplugged, or a pin it needs is not connected)"},
    {STATUS_DEVICE_REMOVED, "STATUS_DEVICE_REMOVED", "the device was removed"},
    {STATUS_DEVICE_NOT_READY, "STATUS_DEVICE_NOT_READY", "the device is not ready yet"},
    {STATUS_DEVICE_POWERED_OFF, "STATUS_DEVICE_POWERED_OFF", "the device is powered down or reports no input"},
    {STATUS_POWER_STATE_INVALID, "STATUS_POWER_STATE_INVALID", "the device is asleep or changing its power state"},
    {STATUS_DEVICE_DATA_ERROR, "STATUS_DEVICE_DATA_ERROR", "what came back does not fit what was asked"},
    {STATUS_IO_TIMEOUT, "STATUS_IO_TIMEOUT", "the device did not answer in time"},
    {STATUS_TIMEOUT, "STATUS_TIMEOUT", "the device did not answer in time"},
    {STATUS_CANCELLED, "STATUS_CANCELLED", "it was cancelled"},
};

}  // namespace

std::string StatusName(NTSTATUS status) {
  char number[16];
  // Sixteen bytes hold "0x", eight hex digits and the terminator. The cast to uint32_t prints a
  // negative NTSTATUS as its bit pattern, for example 0x80000011, rather than with a sign.
  std::snprintf(number, sizeof(number), "0x%08X", static_cast<uint32_t>(status));
  for (const StatusText& text : kStatusTexts) {
    if (text.status == status) return std::string(text.name) + ", " + number;
  }
  return std::string("status ") + number;
}

std::string Status(NTSTATUS status, const char* meaning) {
  for (const StatusText& text : kStatusTexts) {
    // The loop runs through the whole table, but once meaning is set the !meaning test blocks any
    // later assignment, so the first matching entry's text is kept.
    if (!meaning && text.status == status) meaning = text.meaning;
  }
  // With meaning still null the result is only the name and number, such as "status 0x00000123"
  // for an unlisted code.
  return StatusName(status) + (meaning ? std::string(": ") + meaning : "");
}

}  // namespace kxcapture
