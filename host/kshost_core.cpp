// kshost's core: the driver, the devices with their PDOs (the installer, PnP and power
// manager's part), enumeration and board control. Filters and pins are in
// kshost_core_requests.cpp.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "host/kshost_core_private.h"
#include "platform/kernel/kx_files.h"
#include "platform/kernel/kx_registry.h"
#include "platform/kernel/kx_text.h"

namespace kshost {

namespace {

// Stores the status in the IRP before completing it, so the sender reads from IoStatus the same
// value this function returns.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Null capabilities are ignored. Otherwise the device reports D1 support, removability and
// tolerance of surprise removal, D0 in the working state, D3 for every sleeping state up to
// POWER_SYSTEM_MAXIMUM, and no wake states.
void FillCapabilities(PDEVICE_CAPABILITIES caps) {
  if (!caps) return;
  caps->DeviceD1 = 1;
  caps->Removable = 1;
  caps->SurpriseRemovalOK = 1;
  caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  for (int s = PowerSystemSleeping1; s < POWER_SYSTEM_MAXIMUM; ++s) caps->DeviceState[s] = PowerDeviceD3;
  caps->SystemWake = PowerSystemUnspecified;
  caps->DeviceWake = PowerDeviceUnspecified;
}

// Puts in one of a device's edges.
template <typename Edge>
NTSTATUS SetEdge(const HostState& state, DeviceId id, Edge DeviceRec::*which, Edge edge) {
  // The assignment runs under the device's edgeLock, so any reader holding the same lock sees a
  // whole std::function, either the old one or the new one.
  auto device = state.FindDevice(id);
  if (!device) return STATUS_NO_SUCH_DEVICE;
  std::lock_guard<std::mutex> guard(device->edgeLock);
  (*device).*which = std::move(edge);
  return STATUS_SUCCESS;
}

// The bottom of every device stack the host builds: PnP and power end here; anything
// else goes to the device's lower edge.
NTSTATUS BusDispatch(PDEVICE_OBJECT pdo, PIRP irp) {
  // The PDO's extension holds only a pointer to the DeviceRec, which AddDevice stores there right
  // after creating the PDO.
  auto* device = *static_cast<DeviceRec**>(pdo->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
      switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
          // The bus starts a device powered: a port left suspended by a stop in D1
          // is resumed before the driver above talks to the board.
          const PowerEdge edge = EdgeOf(device, &DeviceRec::powerEdge);
          if (edge) edge(pdo, PowerDeviceD0);
          POWER_STATE d0;
          d0.DeviceState = PowerDeviceD0;
          // The power manager records D0 only after the edge has had its chance to resume the
          // port.
          PoSetPowerState(pdo, DevicePowerState, d0);
          return CompleteWith(irp, STATUS_SUCCESS);
        }
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
          // The bus keeps no state for stop or removal, so these requests succeed with no action
          // here.
          return CompleteWith(irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_CAPABILITIES:
          FillCapabilities(stack->Parameters.DeviceCapabilities.Capabilities);
          return CompleteWith(irp, STATUS_SUCCESS);
        default:
          // Unhandled minor codes keep whatever status the IRP carries; SendIrp starts every PnP
          // IRP at STATUS_NOT_SUPPORTED.
          return CompleteWith(irp, irp->IoStatus.Status);
      }
    case IRP_MJ_POWER:
      // Only a device power change reaches the edge; system power IRPs and power queries simply
      // complete with success.
      if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        const PowerEdge edge = EdgeOf(device, &DeviceRec::powerEdge);
        if (edge) edge(pdo, stack->Parameters.Power.State.DeviceState);
        PoSetPowerState(pdo, DevicePowerState, stack->Parameters.Power.State);
      }
      // PoStartNextPowerIrp runs before completion for every power IRP, so the next power IRP can
      // be delivered.
      PoStartNextPowerIrp(irp);
      return CompleteWith(irp, STATUS_SUCCESS);
    default: {
      const LowerEdge edge = EdgeOf(device, &DeviceRec::edge);
      // With no lower edge set, every other request completes as not supported.
      if (!edge) return CompleteWith(irp, STATUS_NOT_SUPPORTED);
      return edge(pdo, irp);
    }
  }
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  // Returning STATUS_MORE_PROCESSING_REQUIRED halts completion processing here, leaving the IRP
  // for SendIrp to read and free itself.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// PASSIVE_LEVEL. Sends an IRP to the top of the PDO's stack and waits for it.
NTSTATUS SendIrp(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup) {
  // IoGetAttachedDeviceReference returns a referenced top device, which keeps it alive for the
  // call; each exit path below releases that reference.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
  // The IRP gets one stack location per device in the stack, and FALSE means no quota is charged.
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // A PnP request that no layer handles therefore reports not supported, while a power IRP starts
  // as success.
  irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = major;
  stack->MinorFunction = minor;
  if (setup) setup(stack);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The completion routine runs on success, error and cancel alike, so done is always signalled.
  IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(top, irp);
  // Only a pending IRP needs the wait; any other return means completion already ran and IoStatus
  // is final.
  if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  return status;
}

// Absolute presets use the subkey as the whole path. Hardware-key and driver-key presets append
// the subkey when one is given. Interface presets ignore the subkey and take their path from the
// category and reference. An empty path makes AddDevice skip the preset.
std::u16string PresetPath(PDEVICE_OBJECT pdo, const RegistryPreset& preset) {
  // A subkey of DriverData below the driver key gives the driver key's path followed by
  // \DriverData.
  auto below = [&](std::u16string base) { return preset.subkey.empty() ? base : base + u"\\" + preset.subkey; };
  switch (preset.base) {
    case RegistryPreset::Base::Absolute:
      return preset.subkey;
    case RegistryPreset::Base::HardwareKey:
      return below(kx::io::HardwareKeyPath(pdo));
    case RegistryPreset::Base::DriverKey:
      return below(kx::io::DriverKeyPath(pdo));
    case RegistryPreset::Base::InterfaceKey:
      return kx::io::InterfaceKeyPath(pdo, preset.category, preset.reference);
  }
  // Reached only for a base value outside the enumeration.
  return {};
}

// Formats a status for event lines as 0x followed by eight uppercase hex digits.
std::string Status(NTSTATUS status) {
  char text[16];
  snprintf(text, sizeof(text), "0x%08X", (unsigned)status);
  return text;
}

}  // namespace

// Runs fn as the given requester, if there is one. Under the real clock the caller's own thread
// runs it directly. Under the virtual clock a single host-call thread runs every call: fn is
// handed over through callFn and callReady, and the caller waits in kx::clock::RunUntil until
// callDone is set.
void HostState::RunPassive(const std::function<void()>& fn, const Requester* requester) {
  auto body = [&] {
    if (requester) {
      // The requester scope covers only fn and ends before the next call starts.
      kx::io::RequesterScope scope(requester->imageName, requester->privileged);
      fn();
    } else {
      fn();
    }
  };
  if (!kx::clock::IsVirtual()) {
    body();
    return;
  }
  // callLock serializes callers, because there is one callFn slot and one callDone flag, so a
  // second call must wait for the first to return.
  std::lock_guard<std::mutex> guard(callLock);
  // The call thread starts on the first virtual-clock call, and its event is initialized once,
  // together with it.
  if (!callThread) {
    KeInitializeEvent(&callReady, SynchronizationEvent, FALSE);
    kx::StartThread("host-call", [this] { CallThreadBody(); });
    callThread = true;
  }
  // call lives in this frame, which outlives the call because RunUntil returns only after callDone
  // is set, so callFn may point at it.
  const std::function<void()> call = body;
  callFn = &call;
  // callDone is cleared before the event is set, so the wait cannot see the previous call's true.
  callDone = false;
  KeSetEvent(&callReady, IO_NO_INCREMENT, FALSE);
  // A year of virtual time is the bound; a false return means the call thread never finished.
  if (!kx::clock::RunUntil([this] { return callDone.load(); }, kx::sec(365LL * 24 * 3600))) {
    // The call still holds the caller's buffers: going on would hand them to a running driver.
    fprintf(stderr, "kshost: a driver call did not return (every layer thread is blocked)\n");
    abort();
  }
  // Clearing callFn once the call is done leaves no pointer to a finished stack frame.
  callFn = nullptr;
}

// Each wakeup on callReady runs one callFn, unless callStop has been set, which ends the loop. A
// SynchronizationEvent resets itself as it releases the wait, so each KeSetEvent wakes exactly one
// pass.
void HostState::CallThreadBody() {
  for (;;) {
    KeWaitForSingleObject(&callReady, Executive, KernelMode, FALSE, nullptr);
    if (callStop) break;
    (*callFn)();
    // The next call must find the thread as a new one would be.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      fprintf(stderr, "kshost: a driver call returned at IRQL %d\n", KeGetCurrentIrql());
      abort();
    }
    // Setting callDone is the last step; once it is set the caller may clear callFn and reuse the
    // slot.
    callDone = true;
  }
  // StopCallThread waits on this flag.
  callThreadEnded = true;
}

void HostState::StopCallThread() {
  std::lock_guard<std::mutex> guard(callLock);
  if (!callThread) return;
  // callStop is set before the event, so the thread sees it as soon as it wakes.
  callStop = true;
  KeSetEvent(&callReady, IO_NO_INCREMENT, FALSE);
  // Quiescence after the flag means the thread has ended for the layer too.
  kx::clock::RunUntil([this] { return callThreadEnded.load(); }, kx::sec(365LL * 24 * 3600));
  callThread = false;
}

// The sink is copied under lock and called outside it, so a slow sink does not hold lock, and a
// sink that calls SetEventSink does not deadlock.
void HostState::Event(const std::string& line) {
  std::function<void(const std::string&)> copy;
  {
    std::lock_guard<std::mutex> guard(lock);
    copy = sink;
  }
  if (copy) copy(line);
}

// Returning a shared_ptr keeps the DeviceRec alive for the caller even if RemoveDevice erases it
// from the map in the meantime.
std::shared_ptr<DeviceRec> HostState::FindDevice(DeviceId id) const {
  std::lock_guard<std::mutex> guard(lock);
  auto it = devices.find(id);
  return it == devices.end() ? nullptr : it->second;
}

// ---- presets ---------------------------------------------------------------------------

RegistryPreset RegistryPreset::Dword(Base base, std::u16string subkey, std::u16string name, uint32_t value,
                                     bool overwrite) {
  // The 4 data bytes are the value's in-memory bytes.
  RegistryPreset preset;
  preset.base = base;
  preset.subkey = std::move(subkey);
  preset.name = std::move(name);
  preset.type = REG_DWORD;
  preset.data.resize(4);
  memcpy(preset.data.data(), &value, 4);
  preset.overwrite = overwrite;
  return preset;
}

RegistryPreset RegistryPreset::String(Base base, std::u16string subkey, std::u16string name,
                                      const std::u16string& text, bool overwrite) {
  RegistryPreset preset;
  preset.base = base;
  preset.subkey = std::move(subkey);
  preset.name = std::move(name);
  preset.type = REG_SZ;
  // The size counts the terminating NUL, which c_str supplies: "abc" gives (3 + 1) * 2 = 8 bytes.
  preset.data.resize((text.size() + 1) * sizeof(char16_t));
  memcpy(preset.data.data(), text.c_str(), preset.data.size());
  preset.overwrite = overwrite;
  return preset;
}

RegistryPreset RegistryPreset::InterfaceString(const GUID& category, std::u16string reference, std::u16string name,
                                               const std::u16string& text, bool overwrite) {
  // Interface presets carry no subkey, because PresetPath builds their path from the category and
  // reference alone.
  RegistryPreset preset = String(Base::InterfaceKey, u"", std::move(name), text, overwrite);
  preset.category = category;
  preset.reference = std::move(reference);
  return preset;
}

void AddInstallerPresets(DeviceConfig* config, const InstallOptions& options) {
  using Base = RegistryPreset::Base;
  // The same CLSID string becomes the CLSID value of every interface key written below.
  const std::u16string proxy = u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}";
  // The capture, crossbar and audio filters' reference GUIDs, as the driver names them.
  const std::u16string capture = u"{55F1B730-0079-47C5-A10E-BBF3F294B9EF}";
  const std::u16string crossbar = u"{FEB5C989-C7BD-46E6-ACF8-927C245BD623}";
  const std::u16string audio = u"{5895269A-67DE-4111-8868-FF6F78367FA9}";
  auto& presets = config->presets;
  // With overwrite false these presets keep any value a loaded registry already has and only fill
  // in what is missing.
  presets.push_back(RegistryPreset::Dword(Base::DriverKey, u"DriverData", u"BoardIndex", options.boardIndex, false));
  presets.push_back(RegistryPreset::Dword(Base::DriverKey, u"DriverData", u"DeviceSupportedMode",
                                          options.deviceSupportedMode, false));
  presets.push_back(RegistryPreset::Dword(Base::DriverKey, u"DriverData", u"VideoInputPin", options.videoInputPin, false));
  // Entry holds references; the strings and options they point to outlive the loop that reads
  // them.
  struct Entry {
    const GUID& category;
    const std::u16string& reference;
    const std::u16string& name;
  };
  // The capture reference is listed under both the capture and video categories, and the audio
  // reference under both the audio and capture categories.
  std::vector<Entry> entries = {{KSCATEGORY_CAPTURE, capture, options.captureName},
                                {KSCATEGORY_VIDEO, capture, options.captureName},
                                {KSCATEGORY_CROSSBAR, crossbar, options.crossbarName},
                                {KSCATEGORY_AUDIO, audio, options.audioName},
                                {KSCATEGORY_CAPTURE, audio, options.audioName}};
  if (options.bdaReceiver) {
    entries.push_back({KSCATEGORY_BDA_RECEIVER_COMPONENT, capture, options.bdaReceiverName});
    // The alias is enabled later by SetAliases, and only once the driver has enabled an interface
    // with the same reference on the device.
    config->aliases.push_back({KSCATEGORY_BDA_RECEIVER_COMPONENT, capture});
  }
  // Three values per key: the driver renames only an interface key that an
  // installation has populated (at least three values).
  for (const Entry& entry : entries) {
    presets.push_back(RegistryPreset::InterfaceString(entry.category, entry.reference, u"CLSID", proxy, false));
    presets.push_back(RegistryPreset::InterfaceString(entry.category, entry.reference, u"FriendlyName", entry.name, false));
    presets.push_back(RegistryPreset::InterfaceString(entry.category, entry.reference, u"Description", entry.name, false));
  }
}

// ---- the host ---------------------------------------------------------------------------

Host::Host() : state_(std::make_unique<HostState>()) {
  // Every major function of the bus driver object goes to BusDispatch, so each PDO created on it
  // ends in that dispatcher.
  state_->bus = kx::io::CreateDriverObject(u"\\Driver\\kxbus");
  if (state_->bus) {
    for (auto& entry : state_->bus->MajorFunction) entry = BusDispatch;
  }
}

Host::~Host() {
  // Devices() returns a copy of the ids, so removing devices inside the loop does not disturb it.
  for (DeviceId id : Devices()) {
    // A device whose driver refuses the removal is pulled out instead.
    if (!NT_SUCCESS(RemoveDevice(id)) && state_->FindDevice(id)) {
      // RemoveDevice is refused only when the remove query fails; after SurpriseRemoveDevice sets
      // surpriseRemoved, the second RemoveDevice skips the query.
      SurpriseRemoveDevice(id);
      RemoveDevice(id);
    }
  }
  HostState& s = *state_;
  if (s.driver) {
    PDRIVER_OBJECT driver = s.driver;
    // DriverUnload runs on the passive call path, as DriverEntry did, before its driver object is
    // deleted.
    if (driver->DriverUnload) s.RunPassive([&] { driver->DriverUnload(driver); });
    kx::io::DeleteDriverObject(driver);
    s.driver = nullptr;
  }
  if (s.bus) kx::io::DeleteDriverObject(s.bus);
  // The call thread stops last, after every call it might have had to run.
  s.StopCallThread();
}

void Host::SetServiceName(const std::u16string& name) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->serviceName = name;
}

std::u16string Host::ServiceKeyPath() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + state_->serviceName;
}

NTSTATUS Host::UseDriver(PDRIVER_INITIALIZE driverEntry) {
  HostState& s = *state_;
  if (!driverEntry) return STATUS_INVALID_PARAMETER;
  std::u16string name;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // A host has one driver; a second UseDriver or LoadDriver fails with an invalid device state.
    if (s.driver) return STATUS_INVALID_DEVICE_STATE;
    name = s.serviceName;
  }
  // ServiceKeyPath takes the lock itself, so it is called only after the guard above has released
  // it.
  std::u16string path = ServiceKeyPath();
  // The service key is created before DriverEntry runs, so the key named by the driver's registry
  // path exists.
  kx::registry::CreateKey(path);
  PDRIVER_OBJECT driver = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  s.RunPassive([&] {
    driver = kx::io::CreateDriverObject(u"\\Driver\\" + name);
    if (!driver) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      return;
    }
    UNICODE_STRING registryPath;
    // path outlives the lambda, so registryPath's buffer stays valid through DriverEntry.
    RtlInitUnicodeString(&registryPath, reinterpret_cast<PCWSTR>(path.c_str()));
    status = driverEntry(driver, &registryPath);
    // A failed DriverEntry leaves no driver object behind, and the host stays without a driver.
    if (!NT_SUCCESS(status)) {
      kx::io::DeleteDriverObject(driver);
      driver = nullptr;
    }
  });
  if (!NT_SUCCESS(status)) return status;
  // The driver is stored only after DriverEntry succeeds, so Driver() never returns one that is
  // still initializing.
  std::lock_guard<std::mutex> guard(s.lock);
  s.driver = driver;
  return STATUS_SUCCESS;
}

NTSTATUS Host::LoadDriver(const std::string& path) {
  if (Driver()) return STATUS_INVALID_DEVICE_STATE;
  // RTLD_NOW resolves every symbol at load, so a missing import fails here rather than partway
  // through a call.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(library, "DriverEntry"));
  if (!entry) {
    dlclose(library);
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // The library stays loaded for the life of the process: the layer may still run
  // its code (a DPC, a thread ending) after the driver object goes.
  return UseDriver(entry);
}

PDRIVER_OBJECT Host::Driver() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->driver;
}

bool Host::LoadRegistry(const std::string& file, std::string* error) { return kx::registry::Load(file, error); }
bool Host::SaveRegistry(const std::string& file, std::string* error) const { return kx::registry::Save(file, error); }
void Host::SetDriversDirectory(const std::string& directory) { kx::files::SetDriversDirectory(directory); }

NTSTATUS Host::AddDevice(const DeviceConfig& config, DeviceId* id) {
  HostState& s = *state_;
  // A null id is refused first; past this point *id reads 0 on every failure.
  if (!id) return STATUS_INVALID_PARAMETER;
  *id = 0;
  PDRIVER_OBJECT driver = Driver();
  if (!driver || !s.bus) return STATUS_INVALID_DEVICE_STATE;
  auto device = std::make_shared<DeviceRec>();
  kx::io::PdoIdentity identity = config.identity;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // nextDevice only grows, under lock, so no two devices of this host share an id.
    device->id = s.nextDevice++;
    if (identity.instanceId.empty()) {
      char16_t text[16];
      // The id becomes four zero-padded decimal digits: id 7 gives u"kx0007", and an id above 9999
      // keeps only its last four digits.
      for (int i = 0, n = (int)device->id; i < 4; ++i, n /= 10) text[3 - i] = u'0' + n % 10;
      identity.instanceId = u"kx" + std::u16string(text, 4);
    }
    // Device ids are never reused, so a board new to this host takes a key no other has.
    auto key = s.driverKeys.find(identity.instanceId);
    // An instance id seen for the first time takes index id - 1 (device 3 takes 2). A later device
    // with the same instance id reuses that index, so a re-added board finds its driver key again.
    if (key == s.driverKeys.end()) key = s.driverKeys.emplace(identity.instanceId, device->id - 1).first;
    identity.driverKeyIndex = key->second;
  }
  device->edge = config.lowerEdge;
  device->powerEdge = config.powerEdge;
  device->streamProbe = config.streamProbe;
  device->aliases = config.aliases;
  NTSTATUS status = STATUS_SUCCESS;
  PDEVICE_OBJECT pdo = nullptr;
  s.RunPassive([&] {
    // The extension is exactly one DeviceRec pointer, which BusDispatch reads back.
    status = kx::io::CreatePdo(s.bus, identity, sizeof(DeviceRec*), &pdo);
    if (!NT_SUCCESS(status)) return;
    *static_cast<DeviceRec**>(pdo->DeviceExtension) = device.get();
    // The PDO stands on a hub port: IRPs sent to it carry a level for the port and one
    // for the bus beneath.
    pdo->StackSize = 2;
    for (const RegistryPreset& preset : config.presets) {
      std::u16string path = PresetPath(pdo, preset);
      if (path.empty()) continue;
      // Presets are written before the driver's AddDevice, so the driver finds them on its first
      // read; a preset without overwrite leaves an existing value alone.
      if (!preset.overwrite && kx::registry::GetValue(path, preset.name)) continue;
      kx::registry::SetValue(path, preset.name, preset.type, preset.data);
    }
    // A driver without an AddDevice routine cannot take the PDO, so the add is refused.
    status = driver->DriverExtension->AddDevice ? driver->DriverExtension->AddDevice(driver, pdo)
                                                : STATUS_INVALID_DEVICE_REQUEST;
    if (!NT_SUCCESS(status)) {
      // The failed PDO is deleted inside the passive call, and the record is dropped without ever
      // entering the map.
      IoDeleteDevice(pdo);
      pdo = nullptr;
    }
  });
  if (!NT_SUCCESS(status)) {
    s.Event("device " + std::to_string(device->id) + ": add failed " + Status(status));
    return status;
  }
  // Until the map insert below, no lookup can find this device.
  device->pdo = pdo;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.devices[device->id] = device;
  }
  *id = device->id;
  s.Event("device " + std::to_string(device->id) + ": added (" + kx::Utf16ToUtf8(identity.instanceId) + ")");
  return STATUS_SUCCESS;
}

// Disabling turns off every alias link that was registered and forgets them. Enabling registers an
// alias only when the driver has an enabled interface on this PDO whose reference matches the
// alias, compared without regard to case.
void HostState::SetAliases(DeviceRec& device, bool enable) {
  if (!enable) {
    for (const auto& link : device.aliasLinks) {
      UNICODE_STRING text;
      RtlInitUnicodeString(&text, reinterpret_cast<PCWSTR>(link.c_str()));
      IoSetDeviceInterfaceState(&text, FALSE);
    }
    device.aliasLinks.clear();
    return;
  }
  auto enabled = kx::io::EnabledInterfaces();
  for (const InterfaceAlias& alias : device.aliases) {
    bool backed = false;
    for (const auto& info : enabled) {
      // The |= lets any one matching interface mark the alias as backed.
      backed |= info.pdo == device.pdo && kx::internal::EqualNoCase(info.reference, alias.reference);
    }
    if (!backed) continue;
    UNICODE_STRING reference, link{};
    RtlInitUnicodeString(&reference, reinterpret_cast<PCWSTR>(alias.reference.c_str()));
    if (!NT_SUCCESS(IoRegisterDeviceInterface(device.pdo, &alias.category, &reference, &link))) continue;
    IoSetDeviceInterfaceState(&link, TRUE);
    // Length is in bytes, so dividing by sizeof(WCHAR) gives the char16_t count; the link is
    // copied before its buffer is freed.
    device.aliasLinks.emplace_back(reinterpret_cast<const char16_t*>(link.Buffer), link.Length / sizeof(WCHAR));
    RtlFreeUnicodeString(&link);
  }
}

// pnpLock keeps one device's PnP and power sequences from overlapping. The body runs on the
// passive call path, and its outcome becomes one event line. The shared_ptr keeps the record alive
// throughout, even if it leaves the map.
NTSTATUS HostState::Sequence(DeviceId id, const std::string& what, const std::function<NTSTATUS(DeviceRec&)>& body) {
  auto device = FindDevice(id);
  if (!device) return STATUS_NO_SUCH_DEVICE;
  std::lock_guard<std::mutex> sequence(device->pnpLock);
  NTSTATUS status;
  RunPassive([&] { status = body(*device); });
  // A refusal adds the status, as in "device 2: stop refused 0x" followed by eight hex digits; a
  // success prints only the step's name.
  Event("device " + std::to_string(id) + ": " + what + (NT_SUCCESS(status) ? "" : " refused " + Status(status)));
  return status;
}

NTSTATUS Host::StartDevice(DeviceId id) {
  HostState& s = *state_;
  const NTSTATUS result = s.Sequence(id, "start", [&](DeviceRec& device) {
    // The PnP manager starts a device only when it is not started.
    if (device.started) return STATUS_INVALID_DEVICE_STATE;
    // As the PnP manager does before a start: the stack reports its capabilities.
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof(capabilities);
    capabilities.Version = 1;
    // Address and UINumber start at all ones, for any layer of the stack to fill in.
    capabilities.Address = 0xFFFFFFFF;
    capabilities.UINumber = 0xFFFFFFFF;
    // The capabilities result is not checked; the query only gives the stack its turn before the
    // start.
    SendIrp(device.pdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
            [&](PIO_STACK_LOCATION stack) { stack->Parameters.DeviceCapabilities.Capabilities = &capabilities; });
    NTSTATUS status = SendIrp(device.pdo, IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr);
    // started follows the start's result, and surpriseRemoved is cleared only when the start
    // succeeds.
    device.started = NT_SUCCESS(status);
    if (device.started) {
      device.surpriseRemoved = false;
      // Aliases are turned on after the start, when any interfaces the driver enabled while
      // starting can back them.
      s.SetAliases(device, true);
    }
    return status;
  });
  if (NT_SUCCESS(result)) {
    // The started hook is copied under lock and called after Sequence has released pnpLock, so the
    // hook may call back into the host for this device.
    std::function<void(DeviceId)> started;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      started = s.started;
    }
    if (started) started(id);
  }
  return result;
}

NTSTATUS Host::StopDevice(DeviceId id) {
  HostState& s = *state_;
  return s.Sequence(id, "stop", [&](DeviceRec& device) {
    // After a refused query a cancel is sent, and the device stays started with its aliases on.
    NTSTATUS status = SendIrp(device.pdo, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE, nullptr);
    if (!NT_SUCCESS(status)) {
      SendIrp(device.pdo, IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE, nullptr);
      return status;
    }
    // Aliases go down only once the query has been accepted, before the stop IRP is sent.
    s.SetAliases(device, false);
    status = SendIrp(device.pdo, IRP_MJ_PNP, IRP_MN_STOP_DEVICE, nullptr);
    if (NT_SUCCESS(status)) device.started = false;
    return status;
  });
}

NTSTATUS Host::SurpriseRemoveDevice(DeviceId id) {
  HostState& s = *state_;
  return s.Sequence(id, "surprise removal", [&](DeviceRec& device) {
    // A surprise removal cannot be refused: the state is updated before the IRP is sent, whatever
    // it returns.
    s.SetAliases(device, false);
    device.started = false;
    device.surpriseRemoved = true;
    return SendIrp(device.pdo, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, nullptr);
  });
}

NTSTATUS Host::RemoveDevice(DeviceId id) {
  HostState& s = *state_;
  if (!s.FindDevice(id)) return STATUS_NO_SUCH_DEVICE;
  // Every open handle on the device is closed, as an unnamed requester, before the removal
  // sequence begins.
  for (Handle handle : s.HandlesOf(id)) Close(handle, Requester{});
  NTSTATUS status = s.Sequence(id, "remove", [&](DeviceRec& device) {
    // Only a started device that was not surprise-removed is queried; in every other case the
    // removal cannot be refused.
    if (device.started && !device.surpriseRemoved) {
      NTSTATUS query = SendIrp(device.pdo, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, nullptr);
      if (!NT_SUCCESS(query)) {
        SendIrp(device.pdo, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr);
        return query;
      }
    }
    s.SetAliases(device, false);
    SendIrp(device.pdo, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr);
    // The PDO is deleted after REMOVE_DEVICE whatever that IRP returns.
    IoDeleteDevice(device.pdo);
    return STATUS_SUCCESS;
  });
  if (NT_SUCCESS(status)) {
    std::lock_guard<std::mutex> guard(s.lock);
    // The record leaves the map only on success; after a refused query the device stays findable,
    // so the destructor can surprise-remove it.
    s.devices.erase(id);
  }
  return status;
}

NTSTATUS Host::SetDevicePower(DeviceId id, DEVICE_POWER_STATE target) {
  // Only D0 through D3 are accepted; PowerDeviceUnspecified and any value past D3 are refused.
  if (target < PowerDeviceD0 || target > PowerDeviceD3) return STATUS_INVALID_PARAMETER;
  auto setup = [target](PIO_STACK_LOCATION stack) {
    stack->Parameters.Power.Type = DevicePowerState;
    stack->Parameters.Power.State.DeviceState = target;
    stack->Parameters.Power.ShutdownType = PowerActionNone;
  };
  // The event name counts from D0, so a target of PowerDeviceD2 gives "power D2".
  return state_->Sequence(id, "power D" + std::to_string(target - PowerDeviceD0), [&](DeviceRec& device) {
    NTSTATUS status = SendIrp(device.pdo, IRP_MJ_POWER, IRP_MN_QUERY_POWER, setup);
    // SET_POWER is sent only after QUERY_POWER has been accepted.
    if (NT_SUCCESS(status)) status = SendIrp(device.pdo, IRP_MJ_POWER, IRP_MN_SET_POWER, setup);
    return status;
  });
}

NTSTATUS Host::SetLowerEdge(DeviceId id, LowerEdge edge) {
  return SetEdge(*state_, id, &DeviceRec::edge, std::move(edge));
}

NTSTATUS Host::SetPowerEdge(DeviceId id, PowerEdge edge) {
  return SetEdge(*state_, id, &DeviceRec::powerEdge, std::move(edge));
}

NTSTATUS Host::SetStreamProbe(DeviceId id, StreamProbe probe) {
  return SetEdge(*state_, id, &DeviceRec::streamProbe, std::move(probe));
}

PDEVICE_OBJECT Host::Pdo(DeviceId id) const {
  auto device = state_->FindDevice(id);
  return device ? device->pdo : nullptr;
}

PKSDEVICE Host::KsDevice(DeviceId id) const {
  auto device = state_->FindDevice(id);
  // Null when the id is unknown; otherwise the AVStream device is looked up by the device's PDO.
  return device ? kx::ks::DeviceOfPdo(device->pdo) : nullptr;
}

std::vector<DeviceId> Host::Devices() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  std::vector<DeviceId> ids;
  for (const auto& entry : state_->devices) ids.push_back(entry.first);
  return ids;
}

void Host::SetDeviceStartedHook(std::function<void(DeviceId)> hook) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->started = std::move(hook);
}

void Host::SetEventSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->sink = std::move(sink);
}

std::vector<InterfaceEntry> Host::EnumerateInterfaces(const GUID& category) const {
  std::vector<InterfaceEntry> result;
  // The PDO-to-id map is built under lock, so the interface scan below runs without holding it.
  std::map<PDEVICE_OBJECT, DeviceId> owners;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    for (const auto& entry : state_->devices) owners[entry.second->pdo] = entry.first;
  }
  for (const auto& info : kx::io::EnabledInterfaces(&category)) {
    auto owner = owners.find(info.pdo);
    // Interfaces on PDOs that this host did not create are left out.
    if (owner == owners.end()) continue;
    InterfaceEntry entry;
    entry.devicePath = info.symbolicLink;
    // A missing FriendlyName value gives an empty name.
    entry.friendlyName = kx::registry::GetString(info.keyPath, u"FriendlyName").value_or(u"");
    entry.reference = info.reference;
    entry.category = info.category;
    entry.device = owner->second;
    result.push_back(std::move(entry));
  }
  return result;
}

void Host::SetBoardControl(BoardControl control) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->board = std::move(control);
}

NTSTATUS Host::BoardControlRequest(DeviceId device, const void* request, uint32_t bytes, std::vector<uint8_t>* reply) {
  // A device that is gone is still the control's to answer: a board removed from it
  // may be plugged back.
  if (bytes && !request) return STATUS_INVALID_PARAMETER;
  BoardControl control;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    // The control is copied under lock and called outside it, as the event sink is.
    control = state_->board;
  }
  if (!control) return STATUS_NOT_SUPPORTED;
  std::vector<uint8_t> ignored;
  // A null reply is replaced by a scratch vector, so the control can always write its answer.
  return control(device, request, bytes, reply ? reply : &ignored);
}

}  // namespace kshost
