// Sends arbitrary property requests to the capture filter of the real driver, started
// on a simulated board, in process and in virtual time: the hardware-access set above
// all, the filter's other sets and sets it does not have; any item, flags and lengths;
// privileged and not.
//
// Input: up to four chunks (kMaxRequests: more would cost the speed the fuzzer needs), each
//   [control][item][verb][instance length, 16 bits][data length, 16 bits][bytes...]
// control bit 0: the requester is privileged; bits 1-3: the set (0-4 PROPSETID_HwAccess,
// 5 one of the filter's sets chosen by the next byte, 6-7 a GUID from the next 16
// bytes); bit 4: the data buffer starts as a copy of the instance (the tool's way),
// else it is taken from the input too. verb bits 0-1: 0 get, 1 set, 2 basic support,
// 3 the next 4 bytes as the flags word. The lengths are cut to 1 KB; bytes the input
// lacks are zero.
//
// Every request must be answered with a status and at most its data length. After
// each input the device is brought back to how the rig started it (stored values,
// power level, receiver ticks, the throughput test's time-out), so that no input
// changes what a later one costs; then the layer's pool must be back where it was.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/source/avs_capture/bridge_factory.h"
#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/filter_descriptors.h"
#include "host/kshost_core.h"
#include "host/sim_usb_adapter.h"
#include "platform/kernel/kx.h"
#include "platform/usb/kx_usb.h"
#include "sim/board.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace {

constexpr size_t kMaxRequests = 4;
constexpr uint32_t kMaxLength = 1024;
const char16_t kCaptureReference[] = u"{55F1B730-0079-47C5-A10E-BBF3F294B9EF}";

const GUID* const kFilterSets[] = {
    &PROPSETID_VIDCAP_VIDEOPROCAMP, &PROPSETID_VIDCAP_VIDEODECODER, &PROPSETID_HwAccess,
    &KSPROPSETID_CopyProt,          &PROPSETID_CpDetect2,           &PROPSETID_CpDetect,
    &PROPSETID_KrelParameter,       &PROPSETID_EmptyMarker,
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "hwaccess_fuzz: %s\n", what.c_str());
  std::abort();
}

// What a request may change that the rig puts back after each input.
struct Saved {
  ULONG storedOption, standardDetect, ltcs, scalerOpMode, decoderStandard, colorRange, currentInput;
  LONG inputType, activeInputType;
  UCHAR userScaler, receiversHeldDown;
  USHORT hostVendor, hostProduct;
  UCHAR hostFlag;
  LONG hostReported;
  ULONG streamState;
};

class Rig {
 public:
  void Start() {
    kx::clock::UseVirtualTime();
    host_ = std::make_unique<kshost::Host>();
    if (host_->UseDriver(DriverEntry) != STATUS_SUCCESS) Fail("the driver did not load");
    board_ = std::make_shared<sim::Board>(sim::BoardConfig{});
    kx::io::PdoIdentity usbId;
    usbId.productId = board_->Config().usb.productId;
    usbId.instanceId = u"usb0";
    NTSTATUS plugged = STATUS_UNSUCCESSFUL;
    kx::Call([&] { plugged = kx::usb::PlugDevice(std::make_shared<kx::usb::SimUsbBackend>(board_), usbId, &usbPdo_); });
    if (plugged != STATUS_SUCCESS) Fail("the board did not plug in");
    kshost::DeviceConfig config;
    config.identity.productId = usbId.productId;
    kshost::AddInstallerPresets(&config);
    PDEVICE_OBJECT pdo = usbPdo_;
    config.lowerEdge = [pdo](PDEVICE_OBJECT, PIRP irp) {
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(pdo, irp);
    };
    if (host_->AddDevice(config, &id_) != STATUS_SUCCESS || host_->StartDevice(id_) != STATUS_SUCCESS)
      Fail("the device did not start");
    device_ = static_cast<CCaptureDevice*>(host_->KsDevice(id_)->Context);
    for (const kshost::InterfaceEntry& entry : host_->EnumerateInterfaces(KSCATEGORY_CAPTURE)) {
      if (entry.reference.size() == sizeof(kCaptureReference) / 2 - 1 &&
          std::equal(entry.reference.begin(), entry.reference.end(), kCaptureReference, [](char16_t a, char16_t b) {
            return (a | 0x20) == (b | 0x20);
          })) {
        if (host_->OpenFilter(entry.devicePath, {"tool.exe", true}, &filter_) != STATUS_SUCCESS)
          Fail("the capture filter did not open");
      }
    }
    if (!filter_) Fail("no capture filter");
    HoldTestReads();
    Quiet();
    saved_ = Snapshot();
    level_ = device_->m_PowerLevel;
  }

  NTSTATUS Ask(const std::vector<uint8_t>& property, std::vector<uint8_t>* data, bool privileged, uint32_t* returned) {
    return host_->Property(filter_, property.data(), static_cast<uint32_t>(property.size()),
                           data->empty() ? nullptr : data->data(), static_cast<uint32_t>(data->size()), returned,
                           {"tool.exe", privileged});
  }

  // Puts back what an input may have changed; cheap when it changed nothing.
  void Restore() {
    CCaptureDevice* d = device_;
    // A throughput test an input started is stopped (its stop restores the power level
    // it found).
    if (d->m_pBridge && d->m_pBridge->IsSpeedTestRunning()) {
      kx::Call([d] {
        d->CancelUsbTestTimer();
        d->m_pBridge->RunSpeedTest(0);
      });
      HoldTestReads();
    }
    if (d->m_PowerLevel != level_) {
      const ULONG level = level_;
      kx::Call([d, level] { d->RaisePowerLevel(level); });
    }
    if (d->m_ReceiversHeldDown && d->m_pHdmiReceiver2) {
      CRXADV7604* rx = d->m_pHdmiReceiver2;
      kx::Call([rx] { rx->PowerChipSel(1, nullptr); });
    }
    Quiet();
    const Saved& s = saved_;
    d->m_StoredOption = s.storedOption;
    d->m_StandardDetectEnable = s.standardDetect;
    d->m_LTCS = s.ltcs;
    d->m_SCALER_OP_MODE = s.scalerOpMode;
    d->m_DecoderVideoStandard = s.decoderStandard;
    d->m_ColorRange = s.colorRange;
    d->m_CurrentInput = s.currentInput;
    d->m_InputType = s.inputType;
    d->m_ActiveInputType = s.activeInputType;
    d->m_UserEnableScaler = s.userScaler;
    d->m_ReceiversHeldDown = s.receiversHeldDown;
    d->m_HostControllerVendorId = s.hostVendor;
    d->m_HostControllerProductId = s.hostProduct;
    d->m_HostControllerDriverFlag = s.hostFlag;
    InterlockedExchange(&d->m_HostInfoReceived, s.hostReported);
    InterlockedExchange(&d->m_IdleHoldCount, 0);
    if (d->m_pBridgeFactory) d->m_pBridgeFactory->SetStreamState(s.streamState);
    board_->ClearLogs();
  }

 private:
  Saved Snapshot() const {
    const CCaptureDevice* d = device_;
    Saved s{};
    s.storedOption = d->m_StoredOption;
    s.standardDetect = d->m_StandardDetectEnable;
    s.ltcs = d->m_LTCS;
    s.scalerOpMode = d->m_SCALER_OP_MODE;
    s.decoderStandard = d->m_DecoderVideoStandard;
    s.colorRange = d->m_ColorRange;
    s.currentInput = d->m_CurrentInput;
    s.inputType = d->m_InputType;
    s.activeInputType = d->m_ActiveInputType;
    s.userScaler = d->m_UserEnableScaler;
    s.receiversHeldDown = d->m_ReceiversHeldDown;
    s.hostVendor = d->m_HostControllerVendorId;
    s.hostProduct = d->m_HostControllerProductId;
    s.hostFlag = d->m_HostControllerDriverFlag;
    s.hostReported = d->m_HostInfoReceived;
    s.streamState = d->m_pBridgeFactory ? d->m_pBridgeFactory->StreamState : 0;
    return s;
  }

  // The next throughput test's first read waits until its stop, and the others queue
  // behind it: a test an input starts costs its waits, not a stream of reads.
  void HoldTestReads() { board_->InjectTransferFault(sim::Pipe::Stream, sim::TransferFault::Hang); }

  // No timer of the device runs into later inputs: the receiver's ticks (their I2C
  // traffic would come with every virtual millisecond a request waits), the power-down
  // and the throughput test's time-out.
  // Only what is armed is stopped: most inputs leave all of it alone, and a call into
  // the layer's threads costs more than many requests.
  void Quiet() {
    CCaptureDevice* d = device_;
    CRXADV7604* rx = d->m_pHdmiReceiver2;
    const bool ticking = rx && rx->m_ServiceTimer.Header.Inserted;
    const bool powerDown = d->m_PowerDownTimer.Header.Inserted;
    const bool test = d->m_UsbTestTimer.Header.Inserted;
    if (!ticking && !powerDown && !test) return;
    kx::Call([d, rx, ticking, powerDown, test] {
      if (ticking) rx->StopTimer();
      if (powerDown) d->CancelPowerDown();
      if (test) KeCancelTimer(&d->m_UsbTestTimer);
    });
    kx::clock::Quiesce();
  }

  std::unique_ptr<kshost::Host> host_;
  std::shared_ptr<sim::Board> board_;
  PDEVICE_OBJECT usbPdo_ = nullptr;
  kshost::DeviceId id_ = 0;
  kshost::Handle filter_ = 0;
  CCaptureDevice* device_ = nullptr;
  Saved saved_{};
  ULONG level_ = 0;
};

// Never destroyed: the layer's records of this thread are gone at exit.
Rig* g_rig = nullptr;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t U16() { return Byte() | uint32_t{Byte()} << 8; }
  uint32_t U32() { return U16() | U16() << 16; }
  void Take(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = Byte();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_rig) {
    g_rig = new Rig();
    g_rig->Start();
  }
  const int64_t poolBefore = kx::pool::LiveTotal();
  Reader in(data, size);
  for (size_t n = 0; n < kMaxRequests && in.More(); ++n) {
    const uint8_t control = in.Byte();
    const uint32_t item = in.Byte();
    const uint8_t verb = in.Byte();
    const uint32_t instanceBytes = in.U16() % (kMaxLength + 1);
    const uint32_t dataBytes = in.U16() % (kMaxLength + 1);
    KSPROPERTY header{};
    const uint32_t setChoice = (control >> 1) & 7;
    if (setChoice <= 4) {
      header.Set = PROPSETID_HwAccess;
    } else if (setChoice == 5) {
      header.Set = *kFilterSets[in.Byte() % (sizeof(kFilterSets) / sizeof(kFilterSets[0]))];
    } else {
      in.Take(reinterpret_cast<uint8_t*>(&header.Set), sizeof(header.Set));
    }
    header.Id = item;
    static const ULONG kVerbs[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT};
    header.Flags = (verb & 3) == 3 ? in.U32() : kVerbs[verb & 3];
    std::vector<uint8_t> property(sizeof(header) + instanceBytes);
    memcpy(property.data(), &header, sizeof(header));
    in.Take(property.data() + sizeof(header), instanceBytes);
    std::vector<uint8_t> buffer(dataBytes);
    if (control & 0x10) {
      const uint32_t copied = std::min(instanceBytes, dataBytes);
      if (copied) memcpy(buffer.data(), property.data() + sizeof(header), copied);
    } else {
      in.Take(buffer.data(), dataBytes);
    }
    uint32_t returned = ~0u;
    const NTSTATUS status = g_rig->Ask(property, &buffer, (control & 1) != 0, &returned);
    // KX_FUZZ_TRACE=1 shows what each request of an input came to.
    if (std::getenv("KX_FUZZ_TRACE")) {
      std::fprintf(stderr, "item %u flags %#x priv %d lengths %u/%u: %#x, %u bytes\n", item,
                   static_cast<unsigned>(header.Flags), control & 1, instanceBytes, dataBytes,
                   static_cast<unsigned>(status), returned);
    }
    if (status == STATUS_PENDING) Fail("a request was left pending");
    if (returned > dataBytes && status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL)
      Fail("a reply claims more bytes than its buffer");
  }
  g_rig->Restore();
  if (kx::pool::LiveTotal() != poolBefore) Fail("pool not back after the input:\n" + kx::pool::LiveReport());
  return 0;
}
