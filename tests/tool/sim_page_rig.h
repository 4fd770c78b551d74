// A service page made headless against a started simulated board: the page's
// requests go through the tool's property interface into the real driver's capture
// filter (the host core in-process, virtual time), and every request is kept with
// its record and result.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Tools/QM540_Tool/device_discovery.h"
#include "platform/user/com_object.h"
#include "platform/user/mfc/afxtest.h"
#include "platform/user/mfc/afxview.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "tests/driver/filter_rig.h"

namespace kx::test {

struct SentRequest {
  bool set;
  DWORD item;
  std::vector<uint8_t> record;  // as sent
  HRESULT result;
};

// The capture filter's property interface as the tool sees it, over the host core.
class SimPropertySet final : public kx::user::ComObject<IKsPropertySet> {
 public:
  SimPropertySet(kshost::Host* host, kshost::Handle filter) : host_(host), filter_(filter) {}

  HRESULT Set(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength) override {
    return Ask(true, set, id, instance, instanceLength, data, dataLength);
  }
  HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength,
              DWORD* returned) override {
    if (returned) *returned = 0;
    return Ask(false, set, id, instance, instanceLength, data, dataLength);
  }
  HRESULT QuerySupported(REFGUID, DWORD, DWORD*) override { return E_NOTIMPL; }

  std::vector<SentRequest> sent;
  int sharedBuffers = 0;  // requests that passed one buffer as instance and data

 private:
  HRESULT Ask(bool isSet, REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength) {
    if (instance == data && instanceLength == dataLength) ++sharedBuffers;
    SentRequest request{isSet, id, {}, S_OK};
    if (instance) {
      const auto* p = static_cast<const uint8_t*>(instance);
      request.record.assign(p, p + instanceLength);
    }
    uint32_t got = 0;
    // The driver reads the request from its own copy of the instance, as the layer
    // hands it over.
    std::vector<uint8_t> copy = request.record;
    NTSTATUS status = host_->Property(filter_, set, id, isSet ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET,
                                      copy.empty() ? nullptr : copy.data(), instanceLength, data, dataLength, &got,
                                      requester_);
    kx::clock::Quiesce();
    request.result = HResultFromStatus(status);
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
  }
  void TearDown() override {
    g_pKsPropertySet.Release();
    properties_ = nullptr;
    held_.Release();
    if (filter_) Close(filter_);
    filter_ = 0;
    drivertest::FilterRig::TearDown();
    afx::testing::TakeMessageBoxes();
  }

  // The board started, its capture filter open and bound as the tool's interface.
  void Bind(const sim::BoardConfig& config = {}, const std::vector<kshost::RegistryPreset>& extra = {}) {
    StartBoard(config, extra);
    if (HasFatalFailure()) return;
    filter_ = OpenCapture();
    ASSERT_NE(filter_, 0u);
    if (CRXADV7604* rx = device->m_pHdmiReceiver2) Run([rx] { rx->StopTimer(); });
    auto* properties = new SimPropertySet(host.get(), filter_);
    held_.Attach(properties);  // the rig's own reference: a test may unbind the tool's
    ASSERT_EQ(held_.QueryInterface(IID_IKsPropertySet, &g_pKsPropertySet), S_OK);
    properties_ = properties;
    rig.board->ClearLogs();
  }

  std::vector<SentRequest> TakeSent() {
    if (!properties_) return {};
    return std::exchange(properties_->sent, {});
  }
  static std::vector<std::wstring> Boxes() {
    std::vector<std::wstring> texts;
    for (const auto& box : afx::testing::TakeMessageBoxes()) texts.push_back(box.text);
    return texts;
  }
  static void Press(HWND control) {
    afx::Click(control);
    afx::testing::PumpMessages();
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

}  // namespace kx::test
