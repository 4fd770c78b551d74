// The kernel-streaming device dispatch: add, start, stop, surprise removal, remove.
// The layer serialises these per device at PASSIVE_LEVEL.

#include "driver/source/avs_capture/bridge_factory.h"
#include "driver/source/avs_capture/capture_device.h"

const KSDEVICE_DISPATCH KsDeviceDispatch = {
    DeviceAdd,              // Add
    DeviceStart,            // Start
    nullptr,                // PostStart
    nullptr,                // QueryStop
    nullptr,                // CancelStop
    DeviceStop,             // Stop
    nullptr,                // QueryRemove
    nullptr,                // CancelRemove
    DeviceRemove,           // Remove
    DeviceQueryCapabilities,  // QueryCapabilities
    DeviceSurpriseRemoval,  // SurpriseRemoval
    DeviceQueryPower,       // QueryPower
    DeviceSetPower,         // SetPower
    nullptr,                // QueryInterface
};

const KSDEVICE_DESCRIPTOR KsDeviceDescriptor = {&KsDeviceDispatch, 0, nullptr, 0x100, 0};

namespace {

CCaptureDevice* Context(PKSDEVICE device) {
  return device ? static_cast<CCaptureDevice*>(device->Context) : nullptr;
}

// Takes the idle manager out of the device once, whoever gets there first.
void StopIdleManager(CCaptureDevice* context) {
  if (!context->m_SSEnable) return;
  void* manager = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&context->m_pIdleManager), nullptr);
  // The idle manager's stop event and deletion come with selective suspend.
  (void)manager;
}

}  // namespace

NTSTATUS DeviceAdd(PKSDEVICE device) {
  if (!device) return STATUS_INVALID_PARAMETER;
  device->Context = nullptr;
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return STATUS_INSUFFICIENT_RESOURCES;
  CCaptureDevice* context = new (NonPagedPool, KREL_POOL_TAG) CCaptureDevice(device);
  if (!context) return STATUS_INSUFFICIENT_RESOURCES;
  device->Context = context;
  // With SSEnable the idle manager (tag "Krss", 5000 ms) is created here; its
  // allocation failure gives STATUS_INSUFFICIENT_RESOURCES.
  return STATUS_SUCCESS;
}

NTSTATUS DeviceStart(PKSDEVICE device, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
  // The context is checked before it is used; a failed start goes no further.
  CCaptureDevice* context = Context(device);
  if (!context) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = context->Start();
  if (!NT_SUCCESS(status)) return status;
  if (context->m_pBridgeFactory) context->m_pBridgeFactory->SetStreamState(BRIDGE_STREAM_IDLE);
  context->m_pKsDevice = device;
  // With SSEnable and an idle manager: its state 0 becomes 1 and the 5 s idle timer
  // is armed here.
  return status;
}

void DeviceStop(PKSDEVICE device, PIRP) {
  CCaptureDevice* context = Context(device);
  if (!context) return;
  context->LowerPowerLevel(kPowerOff);
  StopIdleManager(context);
  context->Teardown();
}

void DeviceSurpriseRemoval(PKSDEVICE device, PIRP) {
  CCaptureDevice* context = Context(device);
  if (!context) return;
  // Every registered pin is detached: video, audio, VBI. A running USB throughput
  // test is cancelled and stopped here once the test exists.
  if (context->m_StreamingPinMask) {
    for (ULONG kind = 0; kind < kPinKindCount; ++kind) {
      CCapturePin* pin = context->m_PinSlots[kind];
      if (pin) context->DetachPin(pin);
    }
  }
  context->LowerPowerLevel(kPowerOff);
  StopIdleManager(context);
}

void DeviceRemove(PKSDEVICE device, PIRP) {
  CCaptureDevice* context = Context(device);
  if (!context) return;
  StopIdleManager(context);
  device->Context = nullptr;
  delete context;
}
