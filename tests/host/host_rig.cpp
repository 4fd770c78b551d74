/*
 * Builds an in-process host around the linked test minidriver. Start resets and loads the driver,
 * and AddAndStart adds one device with a fixed identity and interface-name presets, starts it, and
 * records its capture interface paths. RestoreDevice brings that device back after PnP or power
 * requests, and OpenAll opens each recorded path in a session. RequestMessage puts a filled
 * request header in front of a payload, as a client would send it.
 */
#include "tests/host/host_rig.h"

#include <unistd.h>

#include <cstring>

#include "tests/ks/testdriver/testdriver.h"

namespace kx::test {

bool HostRig::Start(std::string* error) {
  TestDriverReset();
  host_ = std::make_unique<kshost::Host>();
  NTSTATUS status = host_->UseDriver(TestDriverEntry);
  if (!NT_SUCCESS(status)) {
    *error = "the test driver did not load: " + std::to_string(static_cast<uint32_t>(status));
    return false;
  }
  return AddAndStart(error);
}

bool HostRig::AddAndStart(std::string* error) {
  kshost::DeviceConfig config;
  config.identity.productId = 0xB5E2;
  // Named as the first device would be, so a device added again finds the same keys.
  config.identity.instanceId = u"kx0001";
  config.identity.driverKeyIndex = 0;
  // The test filter names its interfaces by its reference GUID, as the real one does.
  for (const GUID& category : {KSCATEGORY_CAPTURE, KSCATEGORY_VIDEO}) {
    config.presets.push_back(kshost::RegistryPreset::InterfaceString(
        category, u"{5D4C3B2A-1F0E-4D3C-9B8A-796857463524}", u"FriendlyName", kTestCaptureName));
  }
  NTSTATUS status = host_->AddDevice(config, &device_);
  if (NT_SUCCESS(status)) status = host_->StartDevice(device_);
  if (!NT_SUCCESS(status)) {
    *error = "the test device did not start: " + std::to_string(static_cast<uint32_t>(status));
    return false;
  }
  // Cleared first because RestoreDevice may call this again after re-adding the device; without it
  // the paths would be appended twice and OpenAll would open each interface twice.
  paths_.clear();
  for (const kshost::InterfaceEntry& entry : host_->EnumerateInterfaces(KSCATEGORY_CAPTURE)) {
    paths_.push_back(entry.devicePath);
  }
  return true;
}

bool HostRig::RestoreDevice(std::string* error) {
  PKSDEVICE device = host_->KsDevice(device_);
  // A null KS device is taken to mean the device was removed, so it is added and started again
  // under the same instance.
  if (!device) return AddAndStart(error);
  NTSTATUS status = STATUS_SUCCESS;
  if (!device->Started) status = host_->StartDevice(device_);
  // Power goes to D0 only once starting succeeded, so one failure, from either step, is reported.
  if (NT_SUCCESS(status) && device->DevicePowerState != PowerDeviceD0) {
    status = host_->SetDevicePower(device_, PowerDeviceD0);
  }
  if (!NT_SUCCESS(status)) {
    *error = "the test device did not come back: " + std::to_string(static_cast<uint32_t>(status));
    return false;
  }
  return true;
}

void HostRig::OpenAll(kx::host::Session* session, const std::string& imageName) {
  for (const std::u16string& path : paths_) {
    wire::OpenFilterRequest request{};
    wire::CopyText(request.devicePath, path);
    std::vector<uint8_t> payload(sizeof(request));
    std::memcpy(payload.data(), &request, sizeof(request));
    int fd = -1;
    session->Handle(RequestMessage(wire::Code::OpenFilter, payload, imageName), &fd);
    // Only the session's filter handle matters here; any descriptor the request hands back is
    // closed so repeated OpenAll calls leak none.
    if (fd >= 0) ::close(fd);
  }
}

std::vector<uint8_t> RequestMessage(wire::Code code, const std::vector<uint8_t>& payload, const std::string& imageName,
                                    uint32_t sequence) {
  wire::RequestHeader header{};
  header.magic = wire::kMagic;
  header.version = wire::kVersion;
  header.code = static_cast<uint16_t>(code);
  header.sequence = sequence;
  header.payloadLength = static_cast<uint32_t>(payload.size());
  // At most one byte less than the field is copied into the zero-initialised header, so the name
  // always stays NUL-terminated and longer names are cut.
  std::memcpy(header.imageName, imageName.data(), std::min(imageName.size(), sizeof(header.imageName) - 1));
  std::vector<uint8_t> message(sizeof(header) + payload.size());
  std::memcpy(message.data(), &header, sizeof(header));
  if (!payload.empty()) std::memcpy(message.data() + sizeof(header), payload.data(), payload.size());
  return message;
}

}  // namespace kx::test
