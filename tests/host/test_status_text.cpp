// The client's words for the statuses it reports: the name and number, and what the
// status means for a capture or what the caller says it means.
#include <gtest/gtest.h>

#include "host/capture/status_text.h"
#include "platform/ks/ks.h"

namespace {

TEST(StatusText, NamesAStatusAndSaysWhatItMeans) {
  const struct {
    NTSTATUS status;
    const char* meaning;  // the caller's; null: the client's own
    const char* text;
  } kRows[] = {
      {STATUS_NO_MATCH, nullptr, "STATUS_NO_MATCH, 0xC0000272: the device has no format that matches the one asked"},
      {STATUS_DEVICE_BUSY, nullptr, "STATUS_DEVICE_BUSY, 0x80000011: the device is in use by another capture"},
      {STATUS_ACCESS_DENIED, "kshost takes board control from its own user only",
       "STATUS_ACCESS_DENIED, 0xC0000022: kshost takes board control from its own user only"},
      // One the client does not know keeps its number, with no words made up for it.
      {KX_STATUS(0xC0001234), nullptr, "status 0xC0001234"},
      {KX_STATUS(0xC0001234), "it failed", "status 0xC0001234: it failed"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(kxcapture::Status(row.status, row.meaning), row.text);
  }
  EXPECT_EQ(kxcapture::StatusName(STATUS_DEVICE_NOT_CONNECTED), "STATUS_DEVICE_NOT_CONNECTED, 0xC000009D");
}

}  // namespace
