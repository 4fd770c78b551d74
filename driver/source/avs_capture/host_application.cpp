// Host application recognition by the requesting process's image name.

#include "driver/source/avs_capture/host_application.h"

#include <cstring>

#include "platform/kernel/io.h"

namespace {

// Image-name prefixes, compared case-sensitively over each prefix's length, in this
// order; the first match wins.
struct HostRow {
  const char* Prefix;
  ULONG Code;
};
static const HostRow kHostRows[] = {
    {"FlashMediaLive", kHostFlashMediaLive},
    {"Wirecast", kHostWirecast},
    {"Veltro Mixdesk", kHostVeltroMixdesk},
    {"skype.exe", kHostSkype},
    {"Skype.exe", kHostSkype},
    {"ManyCam.exe", kHostManyCam},
    {"ffmpeg.exe", kHostFfmpeg},
    {"Ventuz.exe", kHostVentuz},
    {"ventuz.exe", kHostVentuz},
    {"EDIUS.exe", kHostEdius},
};

constexpr size_t kImageNameChars = 20;

}  // namespace

NTSTATUS GetHostApplicationId(PULONG code) {
  if (!code) return STATUS_INVALID_PARAMETER;
  *code = kHostOther;
  PEPROCESS process = IoGetCurrentProcess();
  if (!process) return STATUS_UNSUCCESSFUL;
  const char* image = PsGetProcessImageFileName(process);
  // A bounded, terminated copy: the name is compared as the system keeps it.
  char name[kImageNameChars + 1] = {};
  if (image) {
    for (size_t i = 0; i < kImageNameChars && image[i]; ++i) name[i] = image[i];
  }
  for (const HostRow& row : kHostRows) {
    if (strncmp(name, row.Prefix, strlen(row.Prefix)) == 0) {
      *code = row.Code;
      break;
    }
  }
  return STATUS_SUCCESS;
}
