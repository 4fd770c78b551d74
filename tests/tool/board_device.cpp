/*
 * Brings up the driver inside the host core against one simulated board and wraps the capture
 * filter it finds in a recording property interface. The constructor runs a fixed chain (virtual
 * time, driver load, USB plug of the board, device add and start, filter search) and stops at the
 * first failing step, leaving propertySet empty so started() reports false. RecordingFilter
 * forwards each Get or Set through the host to the open filter, lets the answer hook adjust a
 * get's reply, and appends a PropertyRequest to the shared State under its mutex. TakeRequests
 * drains that list, and the destructor undoes the setup in reverse.
 */
#include "tests/tool/board_device.h"

#include <cstring>
#include <mutex>

#include "driver/source/avs_capture/filter_descriptors.h"
#include "driver/source/avs_capture/hw_access.h"
#include "host/kshost_core.h"
#include "host/sim_usb_adapter.h"
#include "platform/kernel/kx.h"
#include "platform/usb/kx_usb.h"
#include "platform/user/com_object.h"

// The driver's entry point, linked into this binary; the constructor hands it to the host's
// UseDriver.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace kx::test {

// Shared by the device and its RecordingFilter, which holds a raw pointer to it; the destructor
// releases the property interface before anything else in State is torn down.
struct BoardDevice::State {
  std::unique_ptr<kshost::Host> host;
  std::shared_ptr<sim::Board> board;
  PDEVICE_OBJECT usbPdo = nullptr;
  kshost::Handle filter = 0;
  // Every host call here uses this one requester, so the open, each property call and the close
  // are made by the same caller.
  kshost::Requester requester{"qmtool.exe", true};
  std::mutex lock;
  std::vector<PropertyRequest> requests;
  AnswerHook hook;
  CComPtr<IKsPropertySet> propertySet;
};

namespace {

class RecordingFilter final : public user::ComObject<IKsPropertySet> {
 public:
  explicit RecordingFilter(BoardDevice::State* state) : state_(state) {}

  HRESULT Set(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength) override {
    return Request(true, set, id, instance, instanceLength, data, dataLength);
  }
  HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength,
              DWORD* returned) override {
    // The byte count the host reports is not passed on, so *returned is always left at 0.
    if (returned) *returned = 0;
    return Request(false, set, id, instance, instanceLength, data, dataLength);
  }
  HRESULT QuerySupported(REFGUID, DWORD, DWORD*) override { return E_NOTIMPL; }

 private:
  HRESULT Request(bool set, REFGUID propertySet, DWORD id, void* instance, DWORD instanceLength, void* data,
                  DWORD dataLength) {
    PropertyRequest record;
    record.set = set;
    record.propertySet = propertySet;
    record.id = id;
    // True when the caller passed the same pointer and length for instance and data, the
    // shared-buffer form of a property call.
    record.oneBuffer = instance == data && instanceLength == dataLength;
    // Copied before the call because, with one buffer, the driver's answer overwrites the instance
    // bytes.
    if (instance) record.sent.assign(static_cast<uint8_t*>(instance), static_cast<uint8_t*>(instance) + instanceLength);
    uint32_t got = 0;
    NTSTATUS status = state_->host->Property(state_->filter, propertySet, id,
                                             set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET, instance, instanceLength,
                                             data, dataLength, &got, state_->requester);
    // The hook gets the HRESULT already mapped from the driver's NTSTATUS and may replace it and
    // the data, so both the record and the caller see the hooked answer.
    HRESULT hr = HResultFromStatus(status);
    if (!set && state_->hook) state_->hook(id, data, dataLength, &hr);
    // Copies the full dataLength rather than the returned count, so the record holds the whole
    // buffer as it stands after the call.
    if (data) record.answer.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + dataLength);
    record.result = hr;
    // Only the append is locked; the host call runs unlocked, so TakeRequests on another thread
    // only ever sees complete records.
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->requests.push_back(std::move(record));
    return hr;
  }

  BoardDevice::State* state_;
};

}  // namespace

BoardDevice::BoardDevice(const sim::BoardConfig& config, uint32_t boardIndex) : state_(std::make_unique<State>()) {
  State& s = *state_;
  // Switched before the host and board are created, ahead of the driver load.
  kx::clock::UseVirtualTime();
  s.host = std::make_unique<kshost::Host>();
  // Each failing step returns here with propertySet still empty, which is what started() checks.
  if (s.host->UseDriver(DriverEntry) != STATUS_SUCCESS) return;
  s.board = std::make_shared<sim::Board>(config);
  kx::io::PdoIdentity usbId;
  usbId.productId = config.usb.productId;
  usbId.instanceId = u"usb0";
  NTSTATUS plugged = STATUS_UNSUCCESSFUL;
  // The board is shared with the USB backend, so board() and the bus act on the same simulated
  // hardware.
  kx::Call([&] { plugged = kx::usb::PlugDevice(std::make_shared<kx::usb::SimUsbBackend>(s.board), usbId, &s.usbPdo); });
  if (plugged != STATUS_SUCCESS) return;
  kshost::DeviceConfig device;
  device.identity.productId = config.usb.productId;
  // The presets for boardIndex go into the device config before AddDevice, so the driver is
  // started with them.
  kshost::AddInstallerPresets(&device, kshost::InstallOptions{.boardIndex = boardIndex});
  // Copied into a local so the lambda captures the pointer by value, not State.
  PDEVICE_OBJECT usbPdo = s.usbPdo;
  // IRPs below the driver go on to the bus's PDO with the driver's stack location.
  device.lowerEdge = [usbPdo](PDEVICE_OBJECT, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(usbPdo, irp);
  };
  kshost::DeviceId id = 0;
  if (s.host->AddDevice(device, &id) != STATUS_SUCCESS || s.host->StartDevice(id) != STATUS_SUCCESS) return;
  for (const kshost::InterfaceEntry& entry : s.host->EnumerateInterfaces(KSCATEGORY_CAPTURE)) {
    // Only interfaces of the added device are tried, and once a filter is chosen the remaining
    // entries are skipped.
    if (entry.device != id || s.filter) continue;
    // The capture filter is the one that answers the throughput test's get.
    kshost::Handle filter = 0;
    if (s.host->OpenFilter(entry.devicePath, s.requester, &filter) != STATUS_SUCCESS) continue;
    UsbXferTest probe{};
    uint32_t got = 0;
    // probe serves as both the instance and the data buffer of the test get.
    if (s.host->Property(filter, PROPSETID_HwAccess, HWACCESS_USB_XFER_TEST, KSPROPERTY_TYPE_GET, &probe, sizeof(probe),
                         &probe, sizeof(probe), &got, s.requester) == STATUS_SUCCESS) {
      s.filter = filter;
    } else {
      // A filter that rejects the probe is closed at once, so only the chosen one stays open.
      s.host->Close(filter, s.requester);
    }
  }
  if (!s.filter) return;
  // Attach adds no reference of its own; the interface is created only after a filter was found.
  s.propertySet.Attach(new RecordingFilter(&s));
}

BoardDevice::~BoardDevice() {
  State& s = *state_;
  // Released before the filter handle is closed and the host is torn down.
  s.propertySet.Release();
  if (s.filter) s.host->Close(s.filter, s.requester);
  s.host.reset();  // removes the device
  PDEVICE_OBJECT pdo = s.usbPdo;
  // The USB PDO is deleted last, after the host is gone, through kx::Call as it was plugged.
  if (pdo) kx::Call([pdo] { kx::usb::DeleteDevice(pdo); });
}

// True only if every constructor step succeeded, since propertySet is set at the very end.
bool BoardDevice::started() const { return state_->propertySet.get() != nullptr; }

CComPtr<IKsPropertySet> BoardDevice::PropertySet() const { return state_->propertySet; }

std::vector<PropertyRequest> BoardDevice::TakeRequests() {
  std::lock_guard<std::mutex> guard(state_->lock);
  // The list is moved out under the lock, leaving the stored one for requests that come after.
  return std::move(state_->requests);
}

void BoardDevice::SetAnswerHook(AnswerHook hook) { state_->hook = std::move(hook); }

// Requires that the constructor got as far as creating the board.
sim::Board& BoardDevice::board() { return *state_->board; }

}  // namespace kx::test
