// Host application recognition: the image name of the requesting process, as the
// system keeps it (15 characters), against the prefixes in their order; and the code
// a pin records when it enters RUN.

#include <gtest/gtest.h>

#include <string>

#include "driver/source/avs_capture/host_application.h"
#include "platform/kernel/kx_io.h"
#include "tests/driver/capture_pin_rig.h"

namespace drivertest {
namespace {

struct HostRow {
  const char* image;
  ULONG code;
};
void PrintTo(const HostRow& row, std::ostream* os) { *os << row.image; }
const HostRow kHosts[] = {
    {"FlashMediaLive", 6},
    {"FlashMediaLiveEncoder.exe", 6},  // kept as "FlashMediaLiveE": still the prefix
    {"Wirecast.exe", 7},
    {"wirecast.exe", 0},  // case matters
    {"Veltro Mixdesk.exe", 8},
    {"skype.exe", 9},
    {"Skype.exe", 9},
    {"SKYPE.EXE", 0},
    {"ManyCam.exe", 10},
    {"ffmpeg.exe", 11},
    {"ffmpeg", 0},  // shorter than the prefix
    {"Ventuz.exe", 12},
    {"ventuz.exe", 12},
    {"EDIUS.exe", 13},
    {"EDIUS.exe.old", 13},
    {"capture.exe", 0},
    {"", 0},
    {"VeryLongCaptureApplication.exe", 0},
};

class HostRecognition : public ::testing::TestWithParam<HostRow> {};

TEST_P(HostRecognition, CodeOfTheImageName) {
  const HostRow& row = GetParam();
  kx::io::RequesterScope scope(row.image, false);
  ULONG code = 0xFFFF;
  EXPECT_EQ(GetHostApplicationId(&code), STATUS_SUCCESS);
  EXPECT_EQ(code, row.code);
  EXPECT_EQ(HostMakesAnalogInputOptional(code), code >= 9 && code <= 13);
}

INSTANTIATE_TEST_SUITE_P(Images, HostRecognition, ::testing::ValuesIn(kHosts), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.image; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name.empty() ? std::string("empty") : name + "_" + std::to_string(info.index);
});

TEST(HostRecognitionCall, WithoutAnOutPointer) { EXPECT_EQ(GetHostApplicationId(nullptr), STATUS_INVALID_PARAMETER); }

// The pin records the code of the process that ran it.
TEST_F(CapturePinTest, APinRecordsTheHostThatRanIt) {
  StartRig();
  kshost::Handle pin = Create(ConnectVbi());
  for (const HostRow& row : {HostRow{"Wirecast.exe", 7}, HostRow{"EDIUS.exe", 13}, HostRow{"player.exe", 0}}) {
    requester.imageName = row.image;
    ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(Object(pin)->m_HostApplicationCode, row.code) << row.image;
    ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  }
}

}  // namespace
}  // namespace drivertest
