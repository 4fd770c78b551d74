// The kernel-streaming device dispatch: add, start, stop, surprise removal, remove.
// The layer serialises these per device at PASSIVE_LEVEL.

#include "driver/source/avs_capture/bridge_factory.h"
#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/fx3_bridge.h"
#include "driver/source/avs_capture/idle_manager.h"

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
  auto* manager = static_cast<CIdleManager*>(
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&context->m_pIdleManager), nullptr));
  if (!manager) return;
  manager->OnEvent(kIdleEventStop);
  manager->Destroy(1);
}

// A running USB throughput test ends before the board goes down: its time-out is
// cancelled and waited for, and the test stopped.
void StopUsbTest(CCaptureDevice* context) {
  context->QuiesceUsbTest();
  if (context->m_pBridge && context->m_pBridge->IsSpeedTestRunning()) context->m_pBridge->RunSpeedTest(0);
}

// The idle manager of a device with SSEnable, for the device's PDO and the device
// below it; null when pool refuses.
CIdleManager* NewIdleManager(PKSDEVICE device, CCaptureDevice* context) {
  return CIdleManager::Create(context, device->PhysicalDeviceObject, device->NextDeviceObject);
}

}  // namespace

NTSTATUS DeviceAdd(PKSDEVICE device) {
  if (!device) return STATUS_INVALID_PARAMETER;
  device->Context = nullptr;
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return STATUS_INSUFFICIENT_RESOURCES;
  CCaptureDevice* context = new (NonPagedPool, KREL_POOL_TAG) CCaptureDevice(device);
  if (!context) return STATUS_INSUFFICIENT_RESOURCES;
  device->Context = context;
  if (context->m_SSEnable) {
    context->m_pIdleManager = NewIdleManager(device, context);
    if (!context->m_pIdleManager) return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS DeviceStart(PKSDEVICE device, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
  // The context is checked before it is used; a failed start goes no further.
  CCaptureDevice* context = Context(device);
  if (!context) return STATUS_UNSUCCESSFUL;
  // The bus starts the device in D0, whatever state a stop found it in.
  context->m_DevicePowerState = PowerDeviceD0;
  const NTSTATUS status = context->Start();
  if (!NT_SUCCESS(status)) return status;
  if (context->m_pBridgeFactory) context->m_pBridgeFactory->SetStreamState(BRIDGE_STREAM_IDLE);
  context->m_pKsDevice = device;
  // A stop took the idle manager away: a new start brings selective suspend back.
  if (context->m_SSEnable && !context->m_pIdleManager) context->m_pIdleManager = NewIdleManager(device, context);
  if (context->m_SSEnable && context->m_pIdleManager) context->m_pIdleManager->Start();
  return status;
}

void DeviceStop(PKSDEVICE device, PIRP) {
  CCaptureDevice* context = Context(device);
  if (!context) return;
  // A sleeping device wakes first: the stop's own commands must reach the board.
  if (context->m_SSEnable && context->m_pIdleManager) context->m_pIdleManager->OnEvent(kIdleEventWake);
  StopUsbTest(context);
  context->LowerPowerLevel(kPowerOff);
  StopIdleManager(context);
  context->Teardown();
}

void DeviceSurpriseRemoval(PKSDEVICE device, PIRP) {
  CCaptureDevice* context = Context(device);
  if (!context) return;
  // Every registered pin is detached: video, audio, VBI.
  if (context->m_StreamingPinMask) {
    for (ULONG kind = 0; kind < kPinKindCount; ++kind) {
      CCapturePin* pin = context->m_PinSlots[kind];
      if (pin) context->DetachPin(pin);
    }
  }
  StopUsbTest(context);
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
