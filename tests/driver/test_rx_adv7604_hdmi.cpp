// The receiver's HDMI status layer on the simulated board: port termination and
// selection, +5 V and TMDS per port, the status record with and without a clock, the
// InfoFrames and the audio status the model sends, and the HDMI event masks.

#include <vector>

#include "tests/driver/test_rx_adv7604_rig.h"

namespace drivertest {
namespace {

using RxHdmi = RxTest;

// Each row presets HDMI 0x00 to 3 and 0x01 to its start value. With bit 7 of 0x01 set,
// SelectHdmiPort leaves 0x01 as it was, while SetTmdsTermination clears bit 7, for example 0x80 to
// 0x20 when port C is turned off.
TEST_F(RxHdmi, TerminationAndPortSelection) {
  ProgramMaps();
  struct Row {
    const char* what;
    UCHAR start01;  // HDMI 0x01 before
    std::function<NTSTATUS(CRXADV7604&)> call;
    NTSTATUS result;
    UCHAR port;     // HDMI 0x00 after (preset 3)
    UCHAR after01;  // HDMI 0x01 after
  };
  // Traced rows: port B, terminate, from 0x00 sets bits 3, 5 and 6 (ports A, C and D off), giving
  // 0x68. Port A on from 0x7B clears bit 3 and keeps the low bits, giving 0x73. Refused ports
  // leave both registers as preset.
  const Row rows[] = {
      {"all ports on", 0xF8, [](CRXADV7604& r) { return r.SetTmdsTermination(kRxPortAll, 1); }, STATUS_SUCCESS, 3,
       0x00},
      {"port C off", 0x80, [](CRXADV7604& r) { return r.SetTmdsTermination(2, 0); }, STATUS_SUCCESS, 3, 0x20},
      {"port A on", 0x7B, [](CRXADV7604& r) { return r.SetTmdsTermination(0, 1); }, STATUS_SUCCESS, 3, 0x73},
      {"port 4", 0x80, [](CRXADV7604& r) { return r.SetTmdsTermination(4, 1); }, STATUS_INVALID_PARAMETER, 3, 0x80},
      {"no port, terminate", 0x00, [](CRXADV7604& r) { return r.SelectHdmiPort(kRxPortNone, 1); }, STATUS_SUCCESS, 3,
       0x78},
      {"port B, terminate", 0x00, [](CRXADV7604& r) { return r.SelectHdmiPort(1, 1); }, STATUS_SUCCESS, 1, 0x68},
      {"port B, automatic termination", 0x80, [](CRXADV7604& r) { return r.SelectHdmiPort(1, 1); }, STATUS_SUCCESS,
       1, 0x80},
      {"port D, no termination", 0x00, [](CRXADV7604& r) { return r.SelectHdmiPort(3, 0); }, STATUS_SUCCESS, 3,
       0x00},
      {"port 5", 0x00, [](CRXADV7604& r) { return r.SelectHdmiPort(5, 1); }, STATUS_INVALID_PARAMETER, 3, 0x00},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Both registers are reset every row, so each row's result is measured from its own start.
    Model().Set(RxMap::Hdmi, 0x00, 0x03);
    Model().Set(RxMap::Hdmi, 0x01, row.start01);
    EXPECT_EQ(Do(row.call), row.result);
    EXPECT_EQ(Model().Get(RxMap::Hdmi, 0x00), row.port);
    EXPECT_EQ(Model().Get(RxMap::Hdmi, 0x01), row.after01);
  }
}

TEST_F(RxHdmi, CableAndClockFollowThePortTheSourceIsOn) {
  sim::InputSignal input = Hdmi(1920, 1080);
  // The source sits on port C and that port is selected and terminated, so only port C has cable
  // and clock.
  input.hdmiPort = 2;
  Plug(input);
  ProgramMaps();
  Do([](CRXADV7604& r) {
    r.ApplyOpModeRegisters(kRxOpModeHdmi);
    return r.SelectHdmiPort(2, 1);
  });
  struct Row {
    UCHAR port;
    NTSTATUS result;
    UCHAR detected;
  };
  // kRxPortAll reports 1 because port C is active. A refused port still has 0 written to its out
  // byte, replacing the 0xEE preset.
  const Row rows[] = {{0, STATUS_SUCCESS, 0}, {1, STATUS_SUCCESS, 0}, {2, STATUS_SUCCESS, 1}, {3, STATUS_SUCCESS, 0},
                      {kRxPortAll, STATUS_SUCCESS, 1}, {4, STATUS_INVALID_PARAMETER, 0}, {kRxPortNone, STATUS_INVALID_PARAMETER, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.port));
    UCHAR cable = 0xEE;
    UCHAR clock = 0xEE;
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetPort5VDetected(row.port, &cable); }), row.result);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetPortTmdsDetected(row.port, &clock); }), row.result);
    EXPECT_EQ(cable, row.detected);
    EXPECT_EQ(clock, row.detected);
  }
  EXPECT_TRUE(Do([](CRXADV7604& r) { return r.IsSelectedPortClocked(); }));
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.IsVideoPllLocked(2); }), 1);
  // kRxPortNone reads as locked here, as port C does; port A does not.
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.IsVideoPllLocked(kRxPortNone); }), 1);
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.IsVideoPllLocked(0); }), 0);
}

TEST_F(RxHdmi, TheStatusRecordWithoutAClockHoldsOnlyThePorts) {
  Plug(Hdmi(1920, 1080));
  ProgramMaps();
  Do([](CRXADV7604& r) { return r.ApplyOpModeRegisters(kRxOpModeHdmi); });  // terminations stay off
  RxHdmiStatus status;
  // The 0xEE fill shows any field the call leaves unwritten.
  memset(&status, 0xEE, sizeof status);
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ADIAPI_RxHdmiGetStatus(&status); }), STATUS_SUCCESS);
  EXPECT_EQ(status.Detected5V[0], 1);
  EXPECT_EQ(status.TmdsDetected[0], 0);
  // Without a clock only the +5 V and port fields are filled; every lock, mode and audio field
  // reads 0.
  EXPECT_EQ(status.PortIndex, 0);
  const UCHAR zero[4] = {};
  EXPECT_EQ(memcmp(status.VideoPllLocked, zero, 4), 0);
  EXPECT_EQ(memcmp(status.Encrypted, zero, 4), 0);
  EXPECT_EQ(status.DeRegenLocked | status.VerticalLocked | status.AvMute | status.InternalMute | status.HdmiMode |
                status.AudioMultichannel | status.StdiCh1Valid,
            0);
  EXPECT_EQ(status.ColorDepth, 0u);
  EXPECT_EQ(status.AudioType, 0u);

  // Terminated: locked, HDMI, encrypted with HDCP, 12-bit.
  sim::InputSignal input = Hdmi(1920, 1080);
  input.hdcp = true;
  input.deepColorBits = 12;
  Plug(input);
  // Selecting and terminating port A gives the chip a clock, so the full record is filled.
  Do([](CRXADV7604& r) { return r.SelectHdmiPort(0, 1); });
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ADIAPI_RxHdmiGetStatus(&status); }), STATUS_SUCCESS);
  EXPECT_EQ(status.TmdsDetected[0], 1);
  EXPECT_EQ(status.VideoPllLocked[0], 1);
  EXPECT_EQ(status.Encrypted[0], 1);
  EXPECT_EQ(status.DeRegenLocked, 1);
  EXPECT_EQ(status.VerticalLocked, 1);
  EXPECT_EQ(status.HdmiMode, 1);
  // The 12-bit source reads back as ColorDepth 2.
  EXPECT_EQ(status.ColorDepth, 2u);
  EXPECT_EQ(status.AudioType, kRxAudioSamples);
}

TEST_F(RxHdmi, InfoFramesReadAsTheModelSendsThem) {
  sim::InputSignal input = Hdmi(1920, 1080);
  input.colour = sim::SourceColour::YCbCr709;
  Receive(input, kRxOpModeHdmi);
  struct Row {
    ULONG type;
    std::vector<uint8_t> sent;  // header, checksum, payload
  };
  // The model's vectors hold 3 header bytes, then the checksum, then the payload.
  const Row rows[] = {{kRxPacketAvi, Model().AviInfoFrame()}, {kRxPacketAudio, Model().AudioInfoFrame()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    ASSERT_GE(row.sent.size(), 4u);
    UCHAR buffer[kRxPacketBytesMax] = {};
    // 0xEE shows whether the new-packet flag was written.
    UCHAR isNew = 0xEE;
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ReadInfoPacket(row.type, buffer, &isNew); }), STATUS_SUCCESS);
    // The receiver's buffer has the header followed straight by the payload, so the expected
    // vector drops the model's checksum at index 3 before comparing.
    std::vector<uint8_t> read(buffer, buffer + 3);
    read.insert(read.end(), buffer + 3, buffer + 3 + (row.sent.size() - 4));
    std::vector<uint8_t> expected(row.sent.begin(), row.sent.begin() + 3);
    expected.insert(expected.end(), row.sent.begin() + 4, row.sent.end());
    EXPECT_EQ(read, expected);
    EXPECT_EQ(isNew, 1);
    // Read again: the new-packet flag was cleared by the first read.
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ReadInfoPacket(row.type, buffer, &isNew); }), STATUS_SUCCESS);
    EXPECT_EQ(isNew, 0);
  }
  // The AVI InfoFrame says what the source sends: YCbCr 4:4:4, BT.709, 16:9, VIC 16.
  const std::vector<uint8_t> avi = Model().AviInfoFrame();
  // The model's vectors keep the checksum at index 3, so avi[4] is payload byte 1 and avi[7] is
  // payload byte 4.
  EXPECT_EQ(avi[4] >> 5, 2);
  EXPECT_EQ(avi[5] >> 6, 2);
  EXPECT_EQ(avi[7], 16);

  // ACP has no new-packet flag: the out byte is left alone and IO 0x85 not written.
  Model().ClearWriteLog();
  UCHAR buffer[kRxPacketBytesMax] = {};
  UCHAR isNew = 0x55;
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ReadInfoPacket(kRxPacketAcp, buffer, &isNew); }), STATUS_SUCCESS);
  // The 0x55 preset is unchanged: ACP leaves the flag unwritten.
  EXPECT_EQ(isNew, 0x55);
  EXPECT_TRUE(Model().WriteLog().empty());
  // Packet type 9 is refused.
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ReadInfoPacket(9, buffer, &isNew); }), STATUS_UNSUCCESSFUL);
}

TEST_F(RxHdmi, AudioStatusReadsAsTheModelSendsIt) {
  sim::InputSignal input = Hdmi(1280, 720);
  input.audioRate = 44100;
  Receive(input, kRxOpModeHdmi);
  ULONG n = 0;
  ULONG cts = 0;
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetAudioNCts(&n, &cts); }), STATUS_SUCCESS);
  EXPECT_EQ(n, Model().AudioN());
  EXPECT_EQ(cts, Model().AudioCts());
  EXPECT_EQ(n, 6272u);
  EXPECT_EQ(cts, 82500u);  // 74.25 MHz x 6272 / (128 x 44100)

  UCHAR bytes[5] = {};
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ReadChannelStatus(bytes); }), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5), Model().ChannelStatus());
  RxChannelStatus decoded;
  memset(&decoded, 0xEE, sizeof decoded);
  // With no bytes passed, the decoder reads the chip itself; that is why it fails on DVI below,
  // like ReadChannelStatus.
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.DecodeChannelStatus(nullptr, &decoded); }), STATUS_SUCCESS);
  EXPECT_EQ(decoded.Professional, 0);
  EXPECT_EQ(decoded.NonPcm, 0);
  EXPECT_EQ(decoded.CopyPermitted, 1);
  EXPECT_EQ(decoded.SamplingFrequency, 0x0);  // 44.1 kHz
  EXPECT_EQ(decoded.WordLength, 0x2);

  ULONG type = 99;
  UCHAR multichannel = 99;
  UCHAR locked = 99;
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetAudioType(&type); }), STATUS_SUCCESS);
  EXPECT_EQ(type, kRxAudioSamples);
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetAudioMultichannel(&multichannel); }), STATUS_SUCCESS);
  EXPECT_EQ(multichannel, 0);
  // Only the out byte is checked here, not the returned status.
  Do([&](CRXADV7604& r) { return r.IsAudioPllLocked(&locked); });
  EXPECT_EQ(locked, 1);

  // DVI: no audio, so nothing of it can be read.
  input.dvi = true;
  Plug(input);
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetAudioNCts(&n, &cts); }), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ReadChannelStatus(bytes); }), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetAudioType(&type); }), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.DecodeChannelStatus(nullptr, &decoded); }), STATUS_UNSUCCESSFUL);
}

TEST_F(RxHdmi, HdmiEventMasksGoToTheInterruptLinesColumn) {
  ProgramMaps();
  // Register pairs of the HDMI slots: {line 0, line 1}.
  const UCHAR pairs[][2] = {{0x64, 0x63}, {0x69, 0x68}, {0x6E, 0x6D}, {0x73, 0x72},
                            {0x78, 0x77}, {0x7D, 0x7C}, {0x82, 0x81}, {0x50, 0x4F}};
  for (UCHAR line : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "line " << int(line));
    Model().Set(RxMap::Io, 0x41, line ? 0x04 : 0x00);
    for (const auto& pair : pairs) {
      // Every slot register on both lines starts at 0x01, so any cleared or rewritten register
      // shows up.
      Model().Set(RxMap::Io, pair[0], 0x01);
      Model().Set(RxMap::Io, pair[1], 0x01);
    }
    memset(rx->m_DeviceRecord.EventEnable, 0, sizeof rx->m_DeviceRecord.EventEnable);
    const ULONG events[] = {23, 24, 99, 43};
    // 3 of the 4 events are taken: 23, 24 and 43; 99 is not.
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.EnableHdmiEvents(events, 4); }), 3u);
    for (const auto& pair : pairs) {
      const UCHAR own = pair[line];
      const UCHAR other = pair[line ^ 1];
      // The two slots 0x6E/0x6D and 0x73/0x72 get 0x1F on the chosen line. Every other slot keeps
      // 0x01 there, and the other line's register is cleared to 0.
      const UCHAR expected = own == (line ? 0x6D : 0x6E) || own == (line ? 0x72 : 0x73) ? 0x1F : 0x01;
      EXPECT_EQ(Model().Get(RxMap::Io, own), expected) << std::hex << int(own);
      EXPECT_EQ(Model().Get(RxMap::Io, other), 0) << std::hex << int(other);
    }
    // Enables are kept as one bit per event in 32-bit words. Event 43 falls in word 1 at bit 11,
    // and 99 sets nothing.
    EXPECT_EQ(rx->m_DeviceRecord.EventEnable[0], (1u << 23) | (1u << 24));
    EXPECT_EQ(rx->m_DeviceRecord.EventEnable[1], 1u << (43 - 32));
    // Event 43's CP slot has no register in the HDMI table.
    EXPECT_EQ(Model().Get(RxMap::Io, line ? 0x45 : 0x46), 0);
  }
}

}  // namespace
}  // namespace drivertest
