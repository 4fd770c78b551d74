// The device side of the class driver: KsInitializeDriver, the add-device routine,
// and the PnP and power dispatch that turn IRPs into KSDEVICE dispatch calls.

#include <map>

#include "platform/ks/ks_private.h"

using namespace kx::ks::detail;

namespace {

// Guards both g_drivers and g_devices. g_drivers holds the descriptor that KsInitializeDriver
// records for each driver, and AddDevice reads it. g_devices holds devices added and not yet
// destroyed.
std::mutex g_lock;
std::map<PDRIVER_OBJECT, const KSDEVICE_DESCRIPTOR*> g_drivers;
std::vector<DeviceObject*> g_devices;

const KSDEVICE_DISPATCH* DispatchOf(DeviceObject* device) {
  return device->pub.Descriptor ? device->pub.Descriptor->Dispatch : nullptr;
}

// The extension is one DeviceObject pointer, set by AddDevice. DestroyDevice nulls it, so IRPs
// reaching a destroyed device get null here.
DeviceObject* DeviceOfFdo(PDEVICE_OBJECT fdo) {
  if (!fdo || !fdo->DeviceExtension) return nullptr;
  return *static_cast<DeviceObject**>(fdo->DeviceExtension);
}

// STATUS_MORE_PROCESSING_REQUIRED stops completion at this level. That leaves the IRP with
// ForwardAndWait's caller, which must finish it with Complete.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits for the devices below to finish with it; the IRP comes
// back to this level to be completed here.
NTSTATUS ForwardAndWait(DeviceObject* device, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(device->pub.NextDeviceObject, irp);
  // A synchronous return has already run the completion routine, so the returned status is used
  // directly.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  return status;
}

// No completion routine is set here, so the lower drivers complete the IRP, and callers must not
// touch it afterwards.
NTSTATUS Forward(DeviceObject* device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(device->pub.NextDeviceObject, irp);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void Unregister(DeviceObject* device) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (auto it = g_devices.begin(); it != g_devices.end(); ++it) {
    if (*it == device) {
      g_devices.erase(it);
      break;
    }
  }
}

// fdo is read first because the DeviceObject is deleted before the fdo. Unregister stops
// DeviceForPdo from finding the device. Nulling the extension makes later DeviceOfFdo calls return
// null.
void DestroyDevice(DeviceObject* device) {
  DropFactories(device, false);
  Unregister(device);
  PDEVICE_OBJECT fdo = device->pub.FunctionalDeviceObject;
  if (device->pub.NextDeviceObject) IoDetachDevice(device->pub.NextDeviceObject);
  FreeBag(device->header.bag);
  DeleteObject(device, kDeviceTag);
  if (fdo) {
    *static_cast<DeviceObject**>(fdo->DeviceExtension) = nullptr;
    IoDeleteDevice(fdo);
  }
}

// Factories are disabled before the minidriver's Stop runs and dropped after it. Started is
// cleared, so a second stop skips all of this.
void StopDevice(DeviceObject* device, PIRP irp) {
  const KSDEVICE_DISPATCH* dispatch = DispatchOf(device);
  EnableFactories(device, false);
  if (dispatch && dispatch->Stop) dispatch->Stop(&device->pub, irp);
  DropFactories(device, true);
  device->pub.Started = FALSE;
}

// Every minor code runs under pnpMutex, and each path releases it before returning. Paths that use
// ForwardAndWait complete the IRP here. Paths that use Forward leave completion to the devices
// below.
NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  DeviceObject* device = DeviceOfFdo(fdo);
  if (!device) return Complete(irp, STATUS_NO_SUCH_DEVICE);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const KSDEVICE_DISPATCH* dispatch = DispatchOf(device);
  PKSDEVICE ks = &device->pub;
  NTSTATUS status;
  Acquire(&device->pnpMutex);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The devices below start first. Start and then PostStart run only while every earlier step
      // succeeded.
      status = ForwardAndWait(device, irp);
      // A started device is in D0, whatever state a stop left it in.
      if (NT_SUCCESS(status)) ks->DevicePowerState = PowerDeviceD0;
      if (NT_SUCCESS(status) && dispatch && dispatch->Start) {
        status = dispatch->Start(ks, irp, stack->Parameters.StartDevice.AllocatedResourcesTranslated,
                                 stack->Parameters.StartDevice.AllocatedResources);
      }
      if (NT_SUCCESS(status) && dispatch && dispatch->PostStart) status = dispatch->PostStart(ks);
      if (NT_SUCCESS(status)) {
        ks->Started = TRUE;
        device->surpriseRemoved = false;
        EnableFactories(device, true);
      } else {
        // A failed start shows no filters: what it made for the stop goes now.
        DropFactories(device, true);
      }
      Release(&device->pnpMutex);
      return Complete(irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE: {
      PFNKSDEVICEIRP query = !dispatch ? nullptr
                             : stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE ? dispatch->QueryStop
                                                                               : dispatch->QueryRemove;
      // A missing callback agrees to the query.
      status = query ? query(ks, irp) : STATUS_SUCCESS;
      // A refusal completes the IRP here and is not passed down.
      if (!NT_SUCCESS(status)) {
        Release(&device->pnpMutex);
        return Complete(irp, status);
      }
      // The IRP is passed down with success set, as PnP expects from a driver that agrees to a
      // query.
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = Forward(device, irp);
      Release(&device->pnpMutex);
      return status;
    }
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: {
      // The devices below handle the cancel first. The minidriver callback's result is ignored,
      // and the IRP completes with the lower status.
      status = ForwardAndWait(device, irp);
      PFNKSDEVICEIRPVOID cancel = !dispatch ? nullptr
                                  : stack->MinorFunction == IRP_MN_CANCEL_STOP_DEVICE ? dispatch->CancelStop
                                                                                     : dispatch->CancelRemove;
      if (cancel) cancel(ks, irp);
      Release(&device->pnpMutex);
      return Complete(irp, status);
    }
    case IRP_MN_STOP_DEVICE: {
      if (ks->Started) StopDevice(device, irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = Forward(device, irp);
      Release(&device->pnpMutex);
      return status;
    }
    case IRP_MN_SURPRISE_REMOVAL: {
      // A later successful start clears this flag.
      device->surpriseRemoved = true;
      EnableFactories(device, false);
      if (dispatch && dispatch->SurpriseRemoval) dispatch->SurpriseRemoval(ks, irp);
      DropFactories(device, true);
      ks->Started = FALSE;
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = Forward(device, irp);
      Release(&device->pnpMutex);
      return status;
    }
    case IRP_MN_REMOVE_DEVICE: {
      // The mutex is released before DestroyDevice because it lives inside the DeviceObject that
      // DestroyDevice deletes.
      if (ks->Started) StopDevice(device, irp);
      if (dispatch && dispatch->Remove) dispatch->Remove(ks, irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = Forward(device, irp);
      Release(&device->pnpMutex);
      DestroyDevice(device);
      return status;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      // The devices below fill in the capabilities first, so the minidriver's callback can adjust
      // them.
      status = ForwardAndWait(device, irp);
      if (NT_SUCCESS(status) && dispatch && dispatch->QueryCapabilities) {
        status = dispatch->QueryCapabilities(ks, irp, stack->Parameters.DeviceCapabilities.Capabilities);
      }
      Release(&device->pnpMutex);
      return Complete(irp, status);
    }
    case IRP_MN_QUERY_INTERFACE: {
      if (dispatch && dispatch->QueryInterface) {
        status = dispatch->QueryInterface(ks, irp);
        // STATUS_NOT_SUPPORTED means the minidriver did not answer, so the IRP goes to the devices
        // below.
        if (status != STATUS_NOT_SUPPORTED) {
          Release(&device->pnpMutex);
          return Complete(irp, status);
        }
      }
      status = Forward(device, irp);
      Release(&device->pnpMutex);
      return status;
    }
    default:
      status = Forward(device, irp);
      Release(&device->pnpMutex);
      return status;
  }
}

// Only device-power query and set IRPs reach the minidriver, under pnpMutex. Everything else is
// passed down after PoStartNextPowerIrp. A system set-power first records the new system state.
NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
  DeviceObject* device = DeviceOfFdo(fdo);
  if (!device) return Complete(irp, STATUS_NO_SUCH_DEVICE);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const KSDEVICE_DISPATCH* dispatch = DispatchOf(device);
  PKSDEVICE ks = &device->pub;
  bool devicePower = stack->Parameters.Power.Type == DevicePowerState;
  if (!devicePower || (stack->MinorFunction != IRP_MN_QUERY_POWER && stack->MinorFunction != IRP_MN_SET_POWER)) {
    if (!devicePower && stack->MinorFunction == IRP_MN_SET_POWER) {
      ks->SystemPowerState = stack->Parameters.Power.State.SystemState;
    }
    PoStartNextPowerIrp(irp);
    return Forward(device, irp);
  }
  DEVICE_POWER_STATE to = stack->Parameters.Power.State.DeviceState;
  // Values outside D0 to D3, such as PowerDeviceUnspecified or PowerDeviceMaximum, are failed
  // without being passed down.
  if (to < PowerDeviceD0 || to > PowerDeviceD3) {
    PoStartNextPowerIrp(irp);
    return Complete(irp, STATUS_INVALID_PARAMETER);
  }
  NTSTATUS status;
  Acquire(&device->pnpMutex);
  DEVICE_POWER_STATE from = ks->DevicePowerState;
  if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
    status = STATUS_SUCCESS;
    if (dispatch && dispatch->QueryPower) {
      // Both system-state arguments get the same recorded SystemPowerState.
      status = dispatch->QueryPower(ks, irp, to, from, ks->SystemPowerState, ks->SystemPowerState,
                                    stack->Parameters.Power.ShutdownType);
    }
    // A refused query completes here without going down.
    if (NT_SUCCESS(status)) status = ForwardAndWait(device, irp);
  } else if (to == from) {
    // A set to the current state is only passed down. No callback runs and no state changes.
    status = ForwardAndWait(device, irp);
  } else if (to == PowerDeviceD0) {
    // Entering D0: the devices below power up first.
    status = ForwardAndWait(device, irp);
    if (NT_SUCCESS(status)) {
      ks->DevicePowerState = to;
      POWER_STATE state;
      state.DeviceState = to;
      PoSetPowerState(fdo, DevicePowerState, state);
      if (dispatch && dispatch->SetPower) dispatch->SetPower(ks, irp, to, from);
      // Factories hear of the power-up last, after the devices below and the minidriver.
      CallFactoryPower(device, to, true);
    }
  } else {
    // Leaving D0 (or moving between low states): the minidriver first.
    CallFactoryPower(device, to, false);
    if (dispatch && dispatch->SetPower) dispatch->SetPower(ks, irp, to, from);
    ks->DevicePowerState = to;
    POWER_STATE state;
    state.DeviceState = to;
    PoSetPowerState(fdo, DevicePowerState, state);
    status = ForwardAndWait(device, irp);
  }
  Release(&device->pnpMutex);
  PoStartNextPowerIrp(irp);
  return Complete(irp, status);
}

// Only drivers registered through KsInitializeDriver are accepted. Each failure before attaching
// undoes what was made so far. After attaching, failures go through DestroyDevice.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  const KSDEVICE_DESCRIPTOR* descriptor = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_drivers.find(driver);
    if (it == g_drivers.end()) return STATUS_INVALID_DEVICE_REQUEST;
    descriptor = it->second;
  }
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceObject*), nullptr, FILE_DEVICE_KS, FILE_DEVICE_SECURE_OPEN,
                                   FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  DeviceObject* device = NewObject<DeviceObject>(kDeviceTag);
  // The bag is allocated only if the device object was.
  Bag* bag = device ? NewBag() : nullptr;
  if (!bag) {
    DeleteObject(device, kDeviceTag);
    IoDeleteDevice(fdo);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *static_cast<DeviceObject**>(fdo->DeviceExtension) = device;
  device->header.kind = Kind::Device;
  device->header.device = &device->pub;
  device->header.bag = bag;
  device->driver = driver;
  KeInitializeMutex(&device->pnpMutex, 0);
  PKSDEVICE ks = &device->pub;
  ks->Descriptor = descriptor;
  ks->Bag = bag;
  ks->FunctionalDeviceObject = fdo;
  ks->PhysicalDeviceObject = pdo;
  ks->SystemPowerState = PowerSystemWorking;
  ks->DevicePowerState = PowerDeviceD0;
  // The stack may return a lower device other than pdo. Later IRPs are sent to this one.
  ks->NextDeviceObject = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (!ks->NextDeviceObject) {
    FreeBag(bag);
    DeleteObject(device, kDeviceTag);
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  // Clearing DO_DEVICE_INITIALIZING lets the I/O manager send requests to the fdo.
  fdo->Flags = (fdo->Flags | DO_POWER_PAGABLE | DO_DIRECT_IO) & ~DO_DEVICE_INITIALIZING;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // The device is registered before factories and Add run, so DestroyDevice's Unregister finds
    // it on the failure path.
    g_devices.push_back(device);
  }
  status = STATUS_SUCCESS;
  // Filter factories are created in descriptor order and stop at the first failure.
  for (ULONG i = 0; NT_SUCCESS(status) && descriptor && i < descriptor->FilterDescriptorsCount; ++i) {
    status = KsCreateFilterFactory(fdo, descriptor->FilterDescriptors[i], nullptr, nullptr, 0, nullptr, nullptr,
                                   nullptr);
  }
  const KSDEVICE_DISPATCH* dispatch = DispatchOf(device);
  if (NT_SUCCESS(status) && dispatch && dispatch->Add) {
    Acquire(&device->pnpMutex);
    status = dispatch->Add(ks);
    Release(&device->pnpMutex);
  }
  if (!NT_SUCCESS(status)) DestroyDevice(device);
  return status;
}

}  // namespace

namespace kx::ks::detail {

// Linear search. The first device whose pdo matches wins, and null means none.
DeviceObject* DeviceForPdo(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (DeviceObject* device : g_devices) {
    if (device->pub.PhysicalDeviceObject == pdo) return device;
  }
  return nullptr;
}

// The file's FsContext points at the header, and FsContext2 at the header's kind field.
// HeaderOfIrp checks that pairing.
void InitFile(FILE_OBJECT* file, PDEVICE_OBJECT device, Header* header) {
  file->Type = IO_TYPE_FILE;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = device;
  file->FsContext = header;
  // Marks the file as the layer's, so KsGetFilterFromIrp trusts FsContext.
  file->FsContext2 = const_cast<Kind*>(&header->kind);
}

// One stack location is filled and then made current, so IoGetCurrentIrpStackLocation, and with it
// HeaderOfIrp, sees this file.
PIRP BuildIrp(FILE_OBJECT* file, UCHAR major) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  if (!irp) return nullptr;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = major;
  stack->FileObject = file;
  stack->DeviceObject = file->DeviceObject;
  IoSetNextIrpStackLocation(irp);
  irp->RequestorMode = UserMode;
  return irp;
}

}  // namespace kx::ks::detail

namespace kx::ks {

PKSDEVICE DeviceOfPdo(PDEVICE_OBJECT pdo) {
  DeviceObject* device = DeviceForPdo(pdo);
  return device ? &device->pub : nullptr;
}

// Returns an empty string when no device is left, otherwise a count message. g_devices itself is
// not cleared.
std::string ResetLayer() {
  std::lock_guard<std::mutex> guard(g_lock);
  std::string left;
  if (!g_devices.empty()) left = std::to_string(g_devices.size()) + " KS devices still added\n";
  // A driver object of the next test may come at the address of one of this test's.
  g_drivers.clear();
  return left;
}

}  // namespace kx::ks

// Registering the same driver again replaces its descriptor. AddDevice, PnP and power dispatch are
// installed on every call.
KX_API NTSTATUS KsInitializeDriver(PDRIVER_OBJECT driver, PUNICODE_STRING, const KSDEVICE_DESCRIPTOR* descriptor) {
  kx::internal::RequirePassive("KsInitializeDriver");
  if (!driver || !descriptor || !driver->DriverExtension) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_drivers[driver] = descriptor;
  }
  driver->DriverExtension->AddDevice = AddDevice;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  return STATUS_SUCCESS;
}

// A null object yields null. Otherwise the result is read from the object's header.
KX_API PKSDEVICE KsGetDevice(PVOID object) { return object ? HeaderOf(object)->device : nullptr; }

KX_API PVOID KsGetParent(PVOID object) { return object ? HeaderOf(object)->parent : nullptr; }

KX_API PKSDEVICE KsGetDeviceForDeviceObject(PDEVICE_OBJECT fdo) {
  DeviceObject* device = DeviceOfFdo(fdo);
  return device ? &device->pub : nullptr;
}

// The current location must lie between 1 and StackCount. The file must carry a FsContext whose
// kind address matches FsContext2, as InitFile sets. Anything else yields null.
static Header* HeaderOfIrp(PIRP irp) {
  if (!irp || irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount) return nullptr;
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (!file || !file->FsContext) return nullptr;
  auto* header = static_cast<Header*>(file->FsContext);
  if (file->FsContext2 != &header->kind) return nullptr;
  return header;
}

KX_API PKSFILTER KsGetFilterFromIrp(PIRP irp) {
  Header* header = HeaderOfIrp(irp);
  if (!header) return nullptr;
  // A filter file gives its own filter, and a pin file gives its parent filter. Other kinds give
  // null.
  if (header->kind == Kind::Filter) return &reinterpret_cast<FilterObject*>(header)->pub;
  if (header->kind == Kind::Pin) return static_cast<PKSFILTER>(header->parent);
  return nullptr;
}

KX_API PKSPIN KsGetPinFromIrp(PIRP irp) {
  Header* header = HeaderOfIrp(irp);
  if (!header || header->kind != Kind::Pin) return nullptr;
  return &reinterpret_cast<PinObject*>(header)->pub;
}
