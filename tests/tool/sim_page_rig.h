// A service page made headless against a started simulated board: the page's
// requests go through the tool's property and picture-control interfaces into the
// real driver's capture filter (the host core in-process, virtual time), and every
// request is kept with its record, answer and result.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Tools/QM540_Tool/device_discovery.h"
#include "platform/user/com_object.h"
#include "platform/user/mfc/afxtest.h"
#include "platform/user/mfc/afxview.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "tests/driver/filter_rig.h"
#include "tests/tool/page_window.h"

namespace kx::test {

struct SentRequest {
  bool set = false;  // else a get
  DWORD item = 0;  // the property item, or the picture control
  std::vector<uint8_t> record;  // the instance as sent (property requests)
  HRESULT result = E_FAIL;
  GUID propertySet{};  // property requests
  std::vector<uint8_t> answer;  // the data after the call (property requests)
  bool shared = false;  // one buffer as instance and data, of the same length
  bool procAmp = false;  // a picture control through the video-proc-amp interface
  LONG value = 0, flags = 0;  // picture controls: sent by a set, answered by a get
};

// The capture filter's property and picture-control interfaces as the tool sees
// them, over the host core.
class SimPropertySet final : public kx::user::ComObject<IKsPropertySet, IAMVideoProcAmp> {
 public:
  SimPropertySet(kshost::Host* host, kshost::Handle filter) : host_(host), filter_(filter) {}

  // ---- IKsPropertySet ----
  HRESULT Set(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength) override {
    return Ask(true, set, id, instance, instanceLength, data, dataLength, nullptr);
  }
  HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength,
              DWORD* returned) override {
    return Ask(false, set, id, instance, instanceLength, data, dataLength, returned);
  }
  HRESULT QuerySupported(REFGUID, DWORD, DWORD*) override { return E_NOTIMPL; }

  // ---- IAMVideoProcAmp ----
  HRESULT Set(LONG property, LONG value, LONG flags) override {
    KSPROPERTY_VIDEOPROCAMP_S record{};
    record.Value = value;
    record.Flags = static_cast<ULONG>(flags);
    SentRequest request = ProcAmpRequest(true, property, &record);
    request.value = value;
    request.flags = flags;
    return Finish(request, nullptr, 0);
  }
  HRESULT Get(LONG property, LONG* value, LONG* flags) override {
    if (!value || !flags) return E_POINTER;
    KSPROPERTY_VIDEOPROCAMP_S record{};
    SentRequest request = ProcAmpRequest(false, property, &record);
    request.value = static_cast<LONG>(record.Value);
    request.flags = static_cast<LONG>(record.Flags);
    const HRESULT hr = Finish(request, nullptr, 0);
    if (hr == S_OK) {
      *value = request.value;
      *flags = request.flags;
    }
    return hr;
  }
  HRESULT GetRange(LONG, LONG*, LONG*, LONG*, LONG*, LONG*) override { return E_NOTIMPL; }

  std::vector<SentRequest> sent;
  int sharedBuffers = 0;  // requests that passed one buffer as instance and data
  // Runs after each request has reached the driver, before it is kept: may change its
  // result, value and the answer written into the caller's data (a device that fails
  // or answers otherwise).
  std::function<void(SentRequest& request, void* data, DWORD length)> after;

 private:
  HRESULT Ask(bool isSet, REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength,
              DWORD* returned) {
    if (returned) *returned = 0;
    SentRequest request;
    request.set = isSet;
    request.item = id;
    request.propertySet = set;
    request.shared = instance == data && instanceLength == dataLength;
    if (request.shared) ++sharedBuffers;
    if (instance) {
      const auto* p = static_cast<const uint8_t*>(instance);
      request.record.assign(p, p + instanceLength);
    }
    // The host core builds the driver's request from a copy of the instance, so one
    // buffer may serve as both.
    uint32_t got = 0;
    NTSTATUS status = host_->Property(filter_, set, id, isSet ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET, instance,
                                      instanceLength, data, dataLength, &got, requester_);
    kx::clock::Quiesce();
    if (returned) *returned = got;
    request.result = HResultFromStatus(status);
    return Finish(request, data, dataLength);
  }

  // The record, its header filled in here, goes as the request and comes back as the
  // answer.
  SentRequest ProcAmpRequest(bool isSet, LONG property, KSPROPERTY_VIDEOPROCAMP_S* record) {
    record->Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    record->Property.Id = static_cast<ULONG>(property);
    record->Property.Flags = isSet ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
    const KSPROPERTY_VIDEOPROCAMP_S request = *record;
    uint32_t returned = 0;
    NTSTATUS status = host_->Property(filter_, &request, sizeof(request), record, sizeof(*record), &returned,
                                      requester_);
    kx::clock::Quiesce();
    SentRequest made;
    made.set = isSet;
    made.item = static_cast<DWORD>(property);
    made.result = HResultFromStatus(status);
    made.procAmp = true;
    return made;
  }

  HRESULT Finish(SentRequest& request, void* data, DWORD length) {
    if (after) after(request, data, length);
    if (data) {
      const auto* out = static_cast<const uint8_t*>(data);
      request.answer.assign(out, out + length);
    }
    sent.push_back(request);
    return request.result;
  }

  kshost::Host* host_;
  kshost::Handle filter_;
  kshost::Requester requester_{"qmtool", true};
};

class SimPageRig : public drivertest::FilterRig {
 protected:
  void SetUp() override {
    drivertest::FilterRig::SetUp();
    afx::testing::TakeMessageBoxes();
    afx::testing::TakeDebugOutput();
  }
  void TearDown() override {
    g_pKsPropertySet.Release();
    g_pVideoProcAmp.Release();
    properties_ = nullptr;
    held_.Release();
    if (filter_) Close(filter_);
    filter_ = 0;
    drivertest::FilterRig::TearDown();
    afx::testing::TakeMessageBoxes();
    afx::testing::TakeDebugOutput();
  }

  // The board started, its capture filter open and bound as the tool's interfaces;
  // the receiver's own ticks are stopped so that only the test moves what it reports.
  void Bind(const sim::BoardConfig& config = {}, const std::vector<kshost::RegistryPreset>& extra = {}) {
    StartBoard(config, extra);
    if (HasFatalFailure()) return;
    filter_ = OpenCapture();
    ASSERT_NE(filter_, 0u);
    if (CRXADV7604* rx = device->m_pHdmiReceiver2) Run([rx] { rx->StopTimer(); });
    auto* properties = new SimPropertySet(host.get(), filter_);
    held_.Attach(properties);  // the rig's own reference: a test may unbind the tool's
    ASSERT_EQ(held_.QueryInterface(IID_IKsPropertySet, &g_pKsPropertySet), S_OK);
    ASSERT_EQ(held_.QueryInterface(IID_IAMVideoProcAmp, &g_pVideoProcAmp), S_OK);
    properties_ = properties;
    rig.board->ClearLogs();
  }

  std::vector<SentRequest> TakeSent() {
    if (!properties_) return {};
    return std::exchange(properties_->sent, {});
  }
  static std::vector<std::wstring> Boxes() { return MessageBoxTexts(); }
  static void Press(HWND control) {
    afx::Click(control);
    afx::testing::PumpMessages();
  }

  // What the receiver hands the driver at a detection of an HDMI input.
  void Detect(uint32_t width, uint32_t height, bool interlaced, uint32_t refresh) {
    CCaptureDevice* captureDevice = device;
    Run([=] {
      captureDevice->UpdateInputResolution(width, height, interlaced ? 1 : 0, refresh);
      captureDevice->m_pHdmiReceiver2->m_OperatingMode = kRxOpModeHdmi;
    });
  }

  // The I2C writes that reached a chip at `address8` on bus 0, as "w reg value".
  std::vector<std::string> ChipWrites(uint8_t address8) const {
    std::vector<std::string> writes;
    for (const sim::CommandRecord& command : rig.board->CommandLog()) {
      const std::vector<uint8_t>& p = command.packet;
      if (p.size() == 5 && p[0] == 1 && p[1] == address8 >> 1) {
        char text[16];
        snprintf(text, sizeof(text), "w %02x %02x", p[3], p[4]);
        writes.push_back(text);
      }
    }
    return writes;
  }

  CComPtr<IKsPropertySet> held_;
  SimPropertySet* properties_ = nullptr;
  kshost::Handle filter_ = 0;
};

// Colour adjustment on, so that hue and saturation reach the receiver too.
inline kshost::RegistryPreset ColourAdjustmentOn() { return drivertest::ServiceParameter(u"COLOR_ADJ_EN", 1); }

// One page's window beside the rig, closed before the board goes.
template <class Page>
class SimPage : public SimPageRig {
 protected:
  void TearDown() override {
    window.Close();
    SimPageRig::TearDown();
  }

  PageWindow<Page> window;
};

// A page whose board (of Config()) is started and bound before each test.
template <class Page>
class BoundPage : public SimPage<Page> {
 protected:
  void SetUp() override {
    SimPage<Page>::SetUp();
    if (this->HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(this->Bind(Config()));
  }
  virtual sim::BoardConfig Config() const { return {}; }
  // The page's window opened (again); the requests sent so far dropped.
  void Open() {
    ASSERT_NO_FATAL_FAILURE(this->window.Open());
    this->TakeSent();
  }
};

// A record read back from its bytes (zero when too few came).
template <class T>
T RecordOf(const std::vector<uint8_t>& bytes) {
  T value{};
  if (bytes.size() >= sizeof(T)) std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

}  // namespace kx::test
