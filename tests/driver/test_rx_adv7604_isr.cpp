// The receiver's interrupt service against the board's receiver model: which status
// changes become which events (with parameter and data), the mask registers each
// interrupt line gets, the packet time-outs in virtual time, the per-port checks of
// delivery, and the tick's device duties (Macrovision, protected content, re-check
// request, the FPGA workaround).

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/stream_receiver.h"
#include "tests/driver/test_rx_adv7604_rig.h"

namespace drivertest {
namespace {

// One delivered event as the probe records it; the defaulted equality compares id, parameter and
// every data byte, so expected lists match only with the same events in the same order.
struct Event {
  ULONG id;
  USHORT parameter;
  std::vector<uint8_t> data;  // as many bytes as the event carries; empty for none
  bool operator==(const Event&) const = default;
};

// Lets gtest print a mismatching event as id, parameter and each data byte in decimal, e.g. {5, 0,
// [ 1 ]}.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  out << "{" << e.id << ", " << e.parameter << ", [";
  for (uint8_t b : e.data) out << " " << int(b);
  return out << " ]}";
}

// What each event's data pointer points at.
size_t DataBytes(ULONG id) {
  // Sets how many bytes the probe copies from an event's data pointer. The two four-byte events
  // carry a 32-bit value (see U32) and CS data valid carries five. Any other id numerically at or
  // below the gamut packet id copies a whole packet buffer, and every remaining id copies one
  // byte.
  switch (id) {
    case RX_EVENT_HDMI_N_CHNG:
    case RX_EVENT_HDMI_AUDIO_MODE_CHNG: return 4;
    case RX_EVENT_HDMI_CS_DATA_VALID: return 5;
    default: return id <= RX_EVENT_HDMI_GAMUT_PACKET ? kRxPacketBytesMax : 1;
  }
}

// Low byte first, e.g. 6144 (0x1800) gives {0x00, 0x18, 0x00, 0x00}, the order the probe reads out
// of a four-byte event.
std::vector<uint8_t> U32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A received packet as the service reads it: 3 header bytes and the payload, the rest
// of the buffer zero. `sent` is header + payload; `checksum`: the model's InfoFrame
// form (header, checksum, payload).
std::vector<uint8_t> PacketData(const std::vector<uint8_t>& sent, bool checksum = false) {
  // Zero-filled to the full packet size, so bytes the source never sent compare equal to the zeros
  // the service leaves.
  std::vector<uint8_t> data(kRxPacketBytesMax, 0);
  size_t out = 0;
  // Stops once the buffer is full, so a longer packet is cut at kRxPacketBytesMax.
  for (size_t i = 0; i < sent.size() && out < data.size(); ++i) {
    // Byte 3 of the model's InfoFrame form is the checksum, which the service does not pass on;
    // e.g. {h0, h1, h2, cs, p0} becomes {h0, h1, h2, p0, 0, ...}.
    if (checksum && i == 3) continue;
    data[out++] = sent[i];
  }
  return data;
}

// Every id of the event table.
std::vector<ULONG> AllEvents() {
  std::vector<ULONG> ids;
  // The table ends at the row whose id is kRxEventNone; that row is not included.
  for (const RxEventRow* row = RxEventTable; row->Id != kRxEventNone; ++row) ids.push_back(row->Id);
  return ids;
}

// Fixture that routes every event the receiver delivers through Probe into `events`, so a test
// reads exactly what was delivered and in what order.
class RxIsr : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    // Installed before any step runs, so the events raised by Start's own service pass through the
    // probe too (Start then drops them).
    rx->m_pEventProbe = &RxIsr::Probe;
    rx->m_pEventProbeContext = this;
  }

  // Static because it is stored as a plain function pointer; the fixture comes back through the
  // context. A null data pointer is recorded as empty data, otherwise DataBytes(id) bytes are
  // copied.
  static void Probe(PVOID context, ULONG id, USHORT parameter, const VOID* data) {
    std::vector<uint8_t> bytes;
    if (data) {
      const auto* p = static_cast<const uint8_t*>(data);
      bytes.assign(p, p + DataBytes(id));
    }
    static_cast<RxIsr*>(context)->events.push_back({id, parameter, bytes});
  }

  // Swapping leaves `events` empty, so the next check sees only what was delivered after this
  // call.
  std::vector<Event> Take() {
    std::vector<Event> taken;
    taken.swap(events);
    return taken;
  }
  // How often `e` was delivered since the last Take (and takes them).
  size_t Delivered(const Event& e) {
    const std::vector<Event> got = Take();
    return static_cast<size_t>(std::count(got.begin(), got.end(), e));
  }

  // A chip fresh from reset and a fresh library record; maps programmed, `mode`
  // applied (HDMI: port A selected and terminated), every event enabled, then `input`
  // plugged and the resulting status served and dropped.
  void Start(ULONG mode, const sim::InputSignal& input) {
    // Unplugged first so the reset and mode setup run with no input, and the later Plug is a
    // change the service sees as new.
    Plug({});
    Do([](CRXADV7604& r) { r.TVAPP_MainReset(); });
    // A zeroed record drops event enables, deferred changes, encrypted ports, packet stamps and
    // the audio mode left by an earlier row.
    memset(&rx->m_DeviceRecord, 0, sizeof rx->m_DeviceRecord);
    Receive({}, mode);
    const std::vector<ULONG> all = AllEvents();
    // Every table id enabled, so only a test's own changes to EventEnable can hold an event back.
    Do([&](CRXADV7604& r) { r.ApplyEventList(all.data(), static_cast<ULONG>(all.size())); });
    Plug(input);
    // Both services run, HDMI and CP, so status raised by plugging `input` is cleared here and
    // cannot leak into the test's own service call.
    Do([](CRXADV7604& r) {
      r.RXLIB_HdmiIsr();
      r.ServiceCpInterrupts();
    });
    Take();
  }
  void Isr() { Do([](CRXADV7604& r) { r.RXLIB_HdmiIsr(); }); }
  void Poll() { Do([](CRXADV7604& r) { r.PollRxStatus(); }); }

  // Filled by Probe in delivery order; emptied by Take.
  std::vector<Event> events;
};

sim::InputSignal Hdmi1080() { return Hdmi(1920, 1080); }

// ---- status bits to events ----

TEST_F(RxIsr, HdmiStatusChangesBecomeEventsInServiceOrder) {
  // `expected` is a function rather than a list because some rows read packets from Model(), which
  // is only valid after that row's Start.
  struct Row {
    const char* what;
    sim::InputSignal before;
    std::function<void()> change;
    std::function<std::vector<Event>()> expected;
  };
  auto withPort = [](uint8_t port) {
    sim::InputSignal input = Hdmi1080();
    input.hdmiPort = port;
    return input;
  };
  auto deep = [](uint8_t bits) {
    sim::InputSignal input = Hdmi1080();
    input.deepColorBits = bits;
    return input;
  };
  auto hdcp = [] {
    sim::InputSignal input = Hdmi1080();
    input.hdcp = true;
    return input;
  };
  // Channel status bytes as the service reports them for the model's 48 kHz audio.
  const std::vector<uint8_t> cs48 = {0x04, 0x00, 0x00, 0x02, 0x02};
  const Row rows[] = {
      {"nothing changed", Hdmi1080(), [] {}, [] { return std::vector<Event>{}; }},
      {"plug 1080p60 on port A", {}, [this] { Plug(Hdmi1080()); },
       [&] {
         // The order is the service's order: link and lock status first, then the InfoFrames, the
         // HDMI mode, and the audio events last.
         return std::vector<Event>{
             {RX_EVENT_HDMI_TMDS_CLK_CHNG, 0, {1}},
             {RX_EVENT_HDMI_CABLE_DETECT, 0, {1}},
             {RX_EVENT_HDMI_VIDEO_PLL_LCK, 0, {1}},
             {RX_EVENT_HDMI_AV_MUTE, 0, {0}},
             {RX_EVENT_HDMI_DE_REGEN_LCK, 0, {1}},
             {RX_EVENT_HDMI_V_LOCKED, 0, {1}},
             {RX_EVENT_HDMI_AVI_INFOFRAME, 0, PacketData(Model().AviInfoFrame(), true)},
             {RX_EVENT_HDMI_AUDIO_INFOFRAME, 0, PacketData(Model().AudioInfoFrame(), true)},
             {RX_EVENT_HDMI_MODE_CHNG, 0, {1}},
             {RX_EVENT_HDMI_N_CHNG, 0, U32(6144)},
             {RX_EVENT_HDMI_CS_DATA_VALID, 1, cs48},
             {RX_EVENT_HDMI_AUDIO_MODE_CHNG, 1, U32(kRxAudioSamples)},
             {RX_EVENT_HDMI_NEW_SAMP_RT, 0, {}},
         };
       }},
      {"unplug: only the link events until the port is stable again", Hdmi1080(), [this] { Plug({}); },
       [] {
         // While the port is unstable, no packet, mode or audio event follows the link events.
         return std::vector<Event>{
             {RX_EVENT_HDMI_TMDS_CLK_CHNG, 0, {0}}, {RX_EVENT_HDMI_CABLE_DETECT, 0, {0}},
             {RX_EVENT_HDMI_VIDEO_PLL_LCK, 0, {0}}, {RX_EVENT_HDMI_DE_REGEN_LCK, 0, {0}},
             {RX_EVENT_HDMI_V_LOCKED, 0, {0}},
         };
       }},
      {"a source on port C, terminated but not selected", {},
       [&] {
         // Port C is index 2. Terminating it without selecting it makes its clock and cable
         // visible, so both events carry 2 as their parameter.
         Do([](CRXADV7604& r) { return r.SetTmdsTermination(2, 1); });
         Plug(withPort(2));
       },
       [] {
         return std::vector<Event>{{RX_EVENT_HDMI_TMDS_CLK_CHNG, 2, {1}}, {RX_EVENT_HDMI_CABLE_DETECT, 2, {1}}};
       }},
      {"deep colour 10 bits", Hdmi1080(), [&] { Plug(deep(10)); },
       [] { return std::vector<Event>{{RX_EVENT_HDMI_DEEP_COLOR_CHNG, 0, {10}}}; }},
      {"deep colour 12 bits", Hdmi1080(), [&] { Plug(deep(12)); },
       [] { return std::vector<Event>{{RX_EVENT_HDMI_DEEP_COLOR_CHNG, 0, {12}}}; }},
      {"deep colour field 3 reports 16 bits", Hdmi1080(), [&] { Plug(deep(16)); },
       [] { return std::vector<Event>{{RX_EVENT_HDMI_DEEP_COLOR_CHNG, 0, {16}}}; }},
      {"HDCP on", Hdmi1080(), [&] { Plug(hdcp()); },
       [] {
         return std::vector<Event>{{RX_EVENT_HDMI_AKSV_UPDATE, 0, {}}, {RX_EVENT_HDMI_ENCRYPTION_CHNG, 0, {1}}};
       }},
      {"AV mute on", Hdmi1080(), [this] { Model().SetAvMute(true); },
       [] { return std::vector<Event>{{RX_EVENT_HDMI_AV_MUTE, 0, {1}}}; }},
      {"audio 44.1 kHz", Hdmi1080(),
       [this] {
         sim::InputSignal input = Hdmi1080();
         input.audioRate = 44100;
         Plug(input);
       },
       [] {
         return std::vector<Event>{{RX_EVENT_HDMI_N_CHNG, 0, U32(6272)}, {RX_EVENT_HDMI_NEW_SAMP_RT, 0, {}}};
       }},
      {"SPD and ISRC1 start arriving", Hdmi1080(),
       [this] {
         Model().SendPacket(0x83, {0x83, 0x01, 0x19, 'K', 'r', 'e', 'l'});
         Model().SendPacket(0x05, {0x05, 0x80, 0x00, 1, 2, 3});
       },
       [] {
         return std::vector<Event>{
             {RX_EVENT_HDMI_SPD_INFOFRAME, 0, PacketData({0x83, 0x01, 0x19, 'K', 'r', 'e', 'l'})},
             {RX_EVENT_HDMI_ISRC1_PACKET, 0, PacketData({0x05, 0x80, 0x00, 1, 2, 3})},
         };
       }},
  };
  // Each row starts from a fresh chip and record, so rows do not depend on one another.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Start(kRxOpModeHdmi, row.before);
    row.change();
    const NTSTATUS handled = Do([](CRXADV7604& r) { return r.RXLIB_HdmiIsr(); });
    const std::vector<Event> expected = row.expected();
    EXPECT_EQ(Take(), expected);
    // The service returns STATUS_UNSUCCESSFUL when it delivered nothing, e.g. the "nothing
    // changed" row, and STATUS_SUCCESS otherwise.
    EXPECT_EQ(handled, expected.empty() ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
    // Everything read was cleared.
    for (UCHAR reg : {0x61, 0x66, 0x6B, 0x70, 0x75, 0x7A, 0x7F})
      EXPECT_EQ(Model().Get(RxMap::Io, reg), 0) << std::hex << int(reg);
    // Start does not reset the model's AV mute or its packet senders; empty packets stop SPD and
    // ISRC1 so the next row begins without them.
    Model().SetAvMute(false);
    for (uint8_t type : {0x83, 0x05}) Model().SendPacket(type, {});
  }
}

TEST_F(RxIsr, ADisabledEventIsClearedButNotDelivered) {
  Start(kRxOpModeHdmi, {});
  // Event ids below 32 live in word 0 with the id as the bit number; clearing this bit disables
  // only the TMDS clock event.
  rx->m_DeviceRecord.EventEnable[0] &= ~(1u << RX_EVENT_HDMI_TMDS_CLK_CHNG);
  Do([](CRXADV7604& r) { return r.SetTmdsTermination(2, 1); });
  sim::InputSignal input = Hdmi1080();
  input.hdmiPort = 2;
  Plug(input);
  // Proves the status bit was raised, so the zero read after the service shows it was cleared even
  // though its event was suppressed.
  ASSERT_NE(Model().Get(RxMap::Io, 0x6B) & 0x04, 0);
  Isr();
  EXPECT_EQ(Take(), (std::vector<Event>{{RX_EVENT_HDMI_CABLE_DETECT, 2, {1}}}));
  EXPECT_EQ(Model().Get(RxMap::Io, 0x6B), 0);
}

TEST_F(RxIsr, ChangesSeenWithoutAStableClockWaitForIt) {
  Start(kRxOpModeHdmi, Hdmi1080());
  // The clock goes, and meanwhile the source turns DVI: the HDMI-mode change is kept.
  Do([](CRXADV7604& r) { return r.SetTmdsTermination(0, 0); });
  sim::InputSignal dvi = Hdmi1080();
  dvi.dvi = true;
  Plug(dvi);
  Isr();
  for (const Event& e : Take()) EXPECT_NE(e.id, RX_EVENT_HDMI_MODE_CHNG) << e;
  EXPECT_EQ(rx->m_DeviceRecord.DeferredHdmiChanges & 0x01, 0x01);
  // Stable again: the mode change is delivered, with the mode as it is now.
  Do([](CRXADV7604& r) { return r.SetTmdsTermination(0, 1); });
  Isr();
  EXPECT_EQ(Delivered({RX_EVENT_HDMI_MODE_CHNG, 0, {0}}), 1u);
  EXPECT_EQ(rx->m_DeviceRecord.DeferredHdmiChanges, 0);
}

TEST_F(RxIsr, AnEncryptedPortThatLosesItsLinkIsReportedClear) {
  sim::InputSignal input = Hdmi1080();
  input.hdcp = true;
  Start(kRxOpModeHdmi, Hdmi1080());
  Plug(input);
  Isr();
  // Bit 0 marks port 0 as encrypted.
  EXPECT_EQ(rx->m_DeviceRecord.EncryptedPorts, 0x01);
  Take();
  // Unplugging alone must report encryption off with data 0 and clear the port's bit.
  Plug({});
  Isr();
  EXPECT_EQ(Delivered({RX_EVENT_HDMI_ENCRYPTION_CHNG, 0, {0}}), 1u);
  EXPECT_EQ(rx->m_DeviceRecord.EncryptedPorts, 0);
}

TEST_F(RxIsr, CpLockEventsFollowTheSyncChannels) {
  struct Row {
    const char* what;
    // The row written here (0x80) makes channel 1 the selected one; with 0x00 only the channel-1
    // event is raised, not the general lock.
    UCHAR channelSelect;  // IO 0x12
    sim::InputSignal change;
    std::vector<Event> expected;
  };
  const sim::InputSignal comp720 = Analog(sim::InputKind::Component, 1280, 720);
  const Row rows[] = {
      {"lock on channel 1, the selected one", 0x80, comp720,
       {{RX_EVENT_CP_STDI_LCK, 0, {1}}, {RX_EVENT_CP_STDI_LCK_SYNC_CH1, 0, {1}}}},
      {"channel 2 selected: no lock there", 0x00, comp720, {{RX_EVENT_CP_STDI_LCK_SYNC_CH1, 0, {1}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Start(kRxOpModeComponent, {});
    Model().Set(RxMap::Io, 0x12, row.channelSelect);
    Plug(row.change);
    EXPECT_EQ(Do([](CRXADV7604& r) { return r.ServiceCpInterrupts(); }), STATUS_SUCCESS);
    EXPECT_EQ(Take(), row.expected);
    // Both CP status registers read zero after the service, so every bit it read was cleared.
    EXPECT_EQ(Model().Get(RxMap::Io, 0x43), 0);
    EXPECT_EQ(Model().Get(RxMap::Io, 0x5C), 0);
    Plug({});
    Do([](CRXADV7604& r) { return r.ServiceCpInterrupts(); });
    // Losing the sync repeats the same events with data 0.
    std::vector<Event> lost = row.expected;
    for (Event& e : lost) e.data = {0};
    EXPECT_EQ(Take(), lost);
    // With nothing pending, the CP service returns STATUS_UNSUCCESSFUL.
    EXPECT_EQ(Do([](CRXADV7604& r) { return r.ServiceCpInterrupts(); }), STATUS_UNSUCCESSFUL);
  }
}

TEST_F(RxIsr, HousekeepingPollsReportChangesOnce) {
  struct Row {
    const char* what;
    std::function<void()> change;
    std::vector<Event> expected;
  };
  const std::vector<uint8_t> cs48 = {0x04, 0x00, 0x00, 0x02, 0x02};
  const std::vector<uint8_t> cs44 = {0x04, 0x00, 0x00, 0x00, 0x02};
  // Rows share one Start, so each row's expected events are only the change from the row before;
  // "nothing new" proves a repeated poll delivers nothing.
  Start(kRxOpModeHdmi, {});
  // Without audio the type reads as unknown.
  Poll();
  EXPECT_EQ(Take(), (std::vector<Event>{{RX_EVENT_HDMI_AUDIO_MODE_CHNG, 1, U32(kRxAudioUnknown)}}));
  const Row rows[] = {
      {"lock with 48 kHz audio", [this] { Plug(Hdmi1080()); },
       {{RX_EVENT_HDMI_N_CHNG, 0, U32(6144)},
        {RX_EVENT_HDMI_AUDIO_MODE_CHNG, 1, U32(kRxAudioSamples)},
        {RX_EVENT_HDMI_CS_DATA_VALID, 1, cs48},
        {RX_EVENT_CP_STDI_LCK, 0, {1}},
        {RX_EVENT_CP_STDI_LCK_SYNC_CH1, 0, {1}}}},
      {"nothing new", [] {}, {}},
      {"44.1 kHz", [this] {
         sim::InputSignal input = Hdmi1080();
         input.audioRate = 44100;
         Plug(input);
       },
       {{RX_EVENT_HDMI_N_CHNG, 0, U32(6272)}, {RX_EVENT_HDMI_CS_DATA_VALID, 1, cs44}}},
      {"unplugged: no audio PLL, no sync", [this] { Plug({}); },
       {{RX_EVENT_HDMI_N_CHNG, 0, U32(0)},
        {RX_EVENT_HDMI_AUDIO_MODE_CHNG, 1, U32(kRxAudioUnknown)},
        {RX_EVENT_CP_STDI_LCK, 0, {0}},
        {RX_EVENT_CP_STDI_LCK_SYNC_CH1, 0, {0}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.change();
    Do([](CRXADV7604& r) {
      r.PollRxStatus();
      r.PollCpLockStatus();
    });
    EXPECT_EQ(Take(), row.expected);
  }
  // Audio-mode event off: the record's mode is held at unknown.
  rx->m_DeviceRecord.EventEnable[0] &= ~(1u << RX_EVENT_HDMI_AUDIO_MODE_CHNG);
  rx->m_DeviceRecord.AudioMode = kRxAudioSamples;
  Poll();
  EXPECT_EQ(rx->m_DeviceRecord.AudioMode, kRxAudioUnknown);
}

// ---- masks ----

TEST_F(RxIsr, EventListsProgramTheInterruptLinesMasks) {
  struct Row {
    const char* what;
    std::vector<ULONG> list;
    // EnableEvents' count of ids found in the table: the HDMI list has 24 ids but 35 is not a
    // table id, giving 23; 53 and 99 drop out of the other two lists the same way, giving 4 and 5.
    ULONG found;
    // {line 0 register, line 1 register, expected mask}
    std::vector<std::array<UCHAR, 3>> masks;
  };
  const Row rows[] = {
      {"HDMI defaults",
       {35, 43, 23, 26, 27, 25, 18, 0, 1, 2, 5, 6, 7, 8, 4, 10, 19, 20, 16, 29, 24, 28, 34, 22},
       23,
       {{0x64, 0x63, 0xF7}, {0x69, 0x68, 0xE9}, {0x6E, 0x6D, 0xFF}, {0x73, 0x72, 0x1F}, {0x78, 0x77, 0xF7},
        {0x7D, 0x7C, 0x09}, {0x82, 0x81, 0x88}, {0x50, 0x4F, 0x00}, {0x46, 0x45, 0x10}, {0x4B, 0x4A, 0x00},
        {0x5F, 0x5E, 0x00}}},
      {"analog defaults", {43, 24, 52, 51, 53}, 4,
       {{0x73, 0x72, 0x1E}, {0x46, 0x45, 0x10}, {0x5F, 0x5E, 0x00}, {0x64, 0x63, 0x00}}},
      {"CP status groups, an unknown id", {44, 45, 46, 47, 48, 99}, 5,
       {{0x46, 0x45, 0x0C}, {0x5F, 0x5E, 0xEE}, {0x4B, 0x4A, 0x00}}},
  };
  ProgramMaps();
  for (UCHAR line : {0, 1}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << row.what << ", line " << int(line));
      Model().Set(RxMap::Io, 0x41, line ? 0x04 : 0x00);
      for (const auto& m : row.masks) {
        // Both lines' registers start at 0xFF, so the zeros expected on the other line prove the
        // enable pass cleared that line's masks.
        Model().Set(RxMap::Io, m[0], 0xFF);
        Model().Set(RxMap::Io, m[1], 0xFF);
      }
      // The line's own registers start clear, so only the list's bits show.
      for (const auto& m : row.masks) Model().Set(RxMap::Io, m[line], 0);
      // Enables cleared so the bits checked below come from this list alone.
      memset(rx->m_DeviceRecord.EventEnable, 0, sizeof rx->m_DeviceRecord.EventEnable);
      const ULONG found = Do([&](CRXADV7604& r) {
        r.EnableHdmiEvents(row.list.data(), ULONG(row.list.size()));
        return r.EnableEvents(row.list.data(), ULONG(row.list.size()));
      });
      EXPECT_EQ(found, row.found);
      for (const auto& m : row.masks) {
        EXPECT_EQ(Model().Get(RxMap::Io, m[line]), m[2]) << std::hex << int(m[line]);
        EXPECT_EQ(Model().Get(RxMap::Io, m[line ^ 1]), 0) << std::hex << int(m[line ^ 1]);
      }
      const bool has43 = std::count(row.list.begin(), row.list.end(), 43u) != 0;
      // Bit 4 of IO 0x41 is set exactly when id 43 is in the list.
      EXPECT_EQ((Model().Get(RxMap::Io, 0x41) >> 4) & 1, has43 ? 1 : 0);
      Model().Set(RxMap::Io, 0x41, 0);
      // Each id's enable bit lives in word id/32, bit id%32; e.g. id 43 is word 1, bit 11. It must
      // be set only for ids that are both listed and in the table, so 99 stays clear.
      for (ULONG id = 0; id < 128; ++id) {
        const bool listed = std::count(row.list.begin(), row.list.end(), id) != 0;
        bool inTable = false;
        for (const RxEventRow* r = RxEventTable; r->Id != kRxEventNone; ++r) inTable = inTable || r->Id == id;
        EXPECT_EQ((rx->m_DeviceRecord.EventEnable[id / 32] >> (id % 32)) & 1, listed && inTable ? 1u : 0u) << id;
      }
    }
  }
}

TEST_F(RxIsr, TheEventTableHasTheRowsTheEnableListsName) {
  std::vector<ULONG> ids = AllEvents();
  std::vector<ULONG> expected;
  // Expected ids ascending: 0 to 34, 43 to 48, 51, 52 and 55 to 62, 51 ids in all.
  for (ULONG id = 0; id <= 34; ++id) expected.push_back(id);
  for (ULONG id = 43; id <= 48; ++id) expected.push_back(id);
  expected.push_back(51);
  expected.push_back(52);
  for (ULONG id = 55; id <= 62; ++id) expected.push_back(id);
  EXPECT_EQ(ids, expected);
  // Every slot named is a slot of one of the two register tables or one without a
  // register.
  auto known = [](UCHAR slot) {
    // Both slot tables end at a row whose line-0 register is zero.
    for (const RxMaskSlot* s = RxCpMaskSlots; s->RegisterLine0; ++s) if (s->Slot == slot) return true;
    for (const RxMaskSlot* s = RxHdmiMaskSlots; s->RegisterLine0; ++s) if (s->Slot == slot) return true;
    return slot == 3 || slot == 17 || slot == 18;
  };
  for (const RxEventRow* row = RxEventTable; row->Id != kRxEventNone; ++row) {
    EXPECT_TRUE(known(row->Slot1)) << row->Id;
    // A Slot2 of 0xFF means the row has no second slot.
    EXPECT_TRUE(row->Slot2 == 0xFF || known(row->Slot2)) << row->Id;
  }
}

// ---- packet time-outs ----

TEST_F(RxIsr, APacketThatStopsArrivingTimesOutOnThePoll) {
  struct Row {
    const char* what;
    uint8_t type;
    // The data byte of the NO_PACKET event that reports this packet kind.
    UCHAR kind;
    ULONG event;
    ULONG timeoutMs;
    UCHAR enableLine0;  // IO register of the interrupt enable on line 0, and its bit
    UCHAR bit;
    // Register of the InfoFrame map that the service rewrites with the packet type to re-arm
    // reception.
    UCHAR identifier;
  };
  const Row rows[] = {
      {"ISRC1", 0x05, 6, RX_EVENT_HDMI_ISRC1_PACKET, 400, 0x64, 6, 0xF2},
      {"ISRC2", 0x06, 7, RX_EVENT_HDMI_ISRC2_PACKET, 400, 0x64, 7, 0xF5},
      {"gamut", 0x0A, 8, RX_EVENT_HDMI_GAMUT_PACKET, 50, 0x69, 0, 0xF8},
      {"ACP", 0x04, 5, RX_EVENT_HDMI_ACP_PACKET, 600, 0x64, 5, 0xEF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Start(kRxOpModeHdmi, Hdmi1080());
    // An initial poll and Take keep the fresh start's housekeeping events out of the packet check.
    Poll();
    Take();
    Model().SendPacket(row.type, {row.type, 1, 2, 9, 9});
    Isr();
    std::vector<Event> got = Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, row.event);
    // Watched: its interrupt is off, the poll decides.
    auto enabled = [&] { return (Model().Get(RxMap::Io, row.enableLine0) >> row.bit) & 1; };
    EXPECT_EQ(enabled(), 0);
    // While the packet keeps arriving, a poll delivers nothing and leaves the interrupt off.
    kx::clock::Advance(kx::ms(100));
    Poll();
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(enabled(), 0);

    // Cleared here so the re-arm check below sees only writes made from the stop onward.
    Model().ClearWriteLog();
    Model().SendPacket(row.type, {});
    Isr();  // the stop itself raises nothing: its interrupt is off
    // The time-out counts from the stop. At exactly timeoutMs nothing is reported; one more
    // millisecond brings NO_PACKET, e.g. gamut at 51 ms after the stop.
    kx::clock::Advance(kx::ms(row.timeoutMs));
    Poll();
    EXPECT_TRUE(Take().empty());
    kx::clock::Advance(kx::ms(1));
    Poll();
    EXPECT_EQ(Take(), (std::vector<Event>{{RX_EVENT_HDMI_NO_PACKET, 0, {row.kind}}}));
    // After the time-out the interrupt is back on, so the next packet is caught by interrupt
    // again.
    EXPECT_EQ(enabled(), 1);
    bool rearmed = false;
    for (const auto& w : Model().WriteLog())
      rearmed = rearmed || (w.map == RxMap::InfoFrame && w.reg == row.identifier && w.bytes == std::vector<uint8_t>{row.type});
    EXPECT_TRUE(rearmed);
    // No packet stamp is left running after the time-out.
    EXPECT_EQ(rx->m_DeviceRecord.PacketStamps[0] | rx->m_DeviceRecord.PacketStamps[1] |
                  rx->m_DeviceRecord.PacketStamps[2] | rx->m_DeviceRecord.PacketStamps[8],
              0u);
    // The time-out is reported once; a later poll adds nothing.
    Poll();
    EXPECT_TRUE(Take().empty());
  }
}

TEST_F(RxIsr, LosingTheLinkEndsTheWatchAtOnce) {
  Start(kRxOpModeHdmi, Hdmi1080());
  Model().SendPacket(0x05, {0x05, 0, 0, 7});
  Isr();
  Take();
  // The packet stops and the link drops together; the service reports ISRC1's kind 6 at once
  // instead of waiting out its 400 ms.
  Model().SendPacket(0x05, {});
  Plug({});
  Isr();
  EXPECT_EQ(Delivered({RX_EVENT_HDMI_NO_PACKET, 0, {6}}), 1u);
  EXPECT_EQ(rx->m_DeviceRecord.PacketStamps[kRxStampIsrc1], 0u);
  EXPECT_EQ((Model().Get(RxMap::Io, 0x64) >> 6) & 1, 1);
}

// ---- delivery checks ----

TEST_F(RxIsr, PerPortEventsCarryOnlyPortsZeroToThree) {
  const std::vector<ULONG> all = AllEvents();
  // Only delivery is checked, so the maps are programmed and every event enabled without a reset.
  ProgramMaps();
  Do([&](CRXADV7604& r) { r.ApplyEventList(all.data(), ULONG(all.size())); });
  struct Row {
    ULONG event;
    USHORT parameter;
    bool delivered;
  };
  // Per-port events with a parameter above 3 are dropped (4, 254, 255, 0xFFFF), while CS data
  // valid and NO_PACKET pass with larger parameters; unknown id 200 is never delivered.
  const Row rows[] = {
      {RX_EVENT_HDMI_TMDS_CLK_CHNG, 3, true},     {RX_EVENT_HDMI_TMDS_CLK_CHNG, 4, false},
      {RX_EVENT_HDMI_CABLE_DETECT, 0xFFFF, false}, {RX_EVENT_HDMI_VIDEO_PLL_LCK, 4, false},
      {RX_EVENT_HDMI_ENCRYPTION_CHNG, 254, false}, {RX_EVENT_HDMI_AKSV_UPDATE, 255, false},
      {RX_EVENT_HDMI_AKSV_UPDATE, 0, true},        {RX_EVENT_HDMI_CS_DATA_VALID, 4, true},
      {RX_EVENT_HDMI_NO_PACKET, 9, true},          {200, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.event << " " << row.parameter);
    // First byte 1, the rest zero; the contents do not decide delivery.
    UCHAR data[kRxPacketBytesMax] = {1};
    Do([&](CRXADV7604& r) { r.DeliverEvent(row.event, row.parameter, data); });
    EXPECT_EQ(Take().size(), row.delivered ? 1u : 0u);
  }
}

// ---- device duties ----

TEST_F(RxIsr, ProtectionFlagsFollowTheInput) {
  struct Row {
    const char* what;
    sim::InputSignal input;
    ULONG mode;
    ULONG videoInputPin;
    UCHAR macrovision;
    UCHAR protectedContent;
  };
  auto hdcp = [](bool on) {
    sim::InputSignal input = Hdmi1080();
    input.hdcp = on;
    return input;
  };
  auto mv = [](uint32_t w, uint32_t h, bool on) {
    // 576-line rows run at 50 Hz, others at 60 Hz.
    sim::InputSignal input = Analog(sim::InputKind::Component, w, h, true, h == 576 ? 50 : 60);
    input.macrovision = on;
    return input;
  };
  const Row rows[] = {
      {"HDCP on the HDMI input", hdcp(true), kRxOpModeHdmi, 0, 0, 1},
      {"HDCP, analog input routed", hdcp(true), kRxOpModeHdmi, 1, 0, 0},
      {"HDMI without HDCP", hdcp(false), kRxOpModeHdmi, 0, 0, 0},
      {"Macrovision on 480i", mv(720, 480, true), kRxOpModeComponent, 1, 1, 0},
      {"Macrovision on 576i", mv(720, 576, true), kRxOpModeComponent, 1, 1, 0},
      {"480i without Macrovision", mv(720, 480, false), kRxOpModeComponent, 1, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // With input pin 1 the HDCP row must report no protected content, even though HDCP is on.
    dev->m_CurrentInput = row.videoInputPin;
    // Preset to 0xEE so each row proves the service wrote both flags.
    dev->m_MacrovisionDetected = 0xEE;
    dev->m_ProtectedContent = 0xEE;
    Receive(row.input, row.mode);
    Do([](CRXADV7604& r) { return r.ServiceInterrupts(); });
    EXPECT_EQ(dev->m_MacrovisionDetected, row.macrovision);
    EXPECT_EQ(dev->m_ProtectedContent, row.protectedContent);
  }
}

TEST_F(RxIsr, TheRecheckRequestRunsADetectionOnce) {
  Receive(Analog(sim::InputKind::Component, 1280, 720), kRxOpModeComponent);
  // Set directly so ScalerStatusIsr runs its detection for the component mode.
  rx->m_OperatingMode = kRxOpModeComponent;
  dev->m_ResolutionRecheck = 0;
  // With no request pending, no detection runs and the width stays 0.
  Do([](CRXADV7604& r) { r.ScalerStatusIsr(); });
  EXPECT_EQ(dev->m_DetectedInputInfo.Width, 0u);
  dev->m_ResolutionRecheck = 1;
  Do([](CRXADV7604& r) { r.ScalerStatusIsr(); });
  // The request is consumed, so the detection runs only once per request.
  EXPECT_EQ(dev->m_ResolutionRecheck, 0);
  EXPECT_EQ(dev->m_DetectedInputInfo.Width, 1280u);
  EXPECT_EQ(dev->m_DetectedInputInfo.Height, 720u);
}

TEST_F(RxIsr, ParserErrorsAboveThreeRunTheFpgaWorkaround) {
  struct Row {
    ULONG unexpectedStart, trailerMismatch, lostChunk;
    bool workaround;
  };
  // The workaround runs only when some counter exceeds 3: {3, 3, 3} does not run it, although its
  // total is 9, while a single 4 does.
  const Row rows[] = {
      {3, 3, 3, false}, {4, 0, 0, true}, {0, 4, 0, true}, {0, 0, 4, true}, {3, 3, 4, true}, {0, 0, 0, false},
  };
  CStreamReceiver* receiver = dev->m_pStreamReceiver;
  ASSERT_NE(receiver, nullptr);
  ASSERT_NE(dev->m_pFpga, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.unexpectedStart << " " << row.trailerMismatch << " " << row.lostChunk);
    sim::Fpga& fpga = Board().FpgaChip();
    // The work bit and a 0xEE resolution sentinel are set first, so the checks show whether the
    // format was written again and the FPGA left at work.
    fpga.Set(sim::Fpga::kSysCtl, static_cast<uint8_t>(fpga.Get(sim::Fpga::kSysCtl) | sim::Fpga::kWorkBit));
    fpga.Set(sim::Fpga::kResolution, 0xEE);
    receiver->m_Parser.UnexpectedStartCount = row.unexpectedStart;
    receiver->m_Parser.TrailerIdMismatchCount = row.trailerMismatch;
    receiver->m_Parser.LostChunkCount = row.lostChunk;
    const uint32_t resets = Board().GpifResets();
    const kx::Ticks before = kx::clock::Now();
    Do([](CRXADV7604& r) { r.FPGAWRIsr(); });
    // Recovery: the GPIF reset with the FPGA idle; the format applied again: the
    // input format written, the FPGA back at work and the counters cleared.
    EXPECT_EQ(Board().GpifResets() - resets, row.workaround ? 1u : 0u);
    EXPECT_EQ(fpga.Get(sim::Fpga::kResolution) != 0xEE, row.workaround);
    EXPECT_TRUE(fpga.WorkMode());
    // Multiplier for the counter checks: 0 expects them cleared, 1 expects them untouched.
    const ULONG left = row.workaround ? 0 : 1;
    EXPECT_EQ(receiver->m_Parser.UnexpectedStartCount, row.unexpectedStart * left);
    EXPECT_EQ(receiver->m_Parser.TrailerIdMismatchCount, row.trailerMismatch * left);
    EXPECT_EQ(receiver->m_Parser.LostChunkCount, row.lostChunk * left);
    // The workaround takes at least 100 ms of virtual time; without it, less passes.
    EXPECT_EQ(kx::clock::Now() - before >= kx::ms(100), row.workaround);
  }
}

// The whole tick: the service's events drive the event side to a detection.
TEST_F(RxIsr, ATickingReceiverDetectsAPluggedSource) {
  // Only reset, init and chip power are called directly; from there on, advancing the virtual
  // clock is what drives the service.
  Plug({});
  Do([](CRXADV7604& r) {
    r.TVAPP_MainReset();
    r.HardwareInit();
    r.PowerChipSel(1, nullptr);
  });
  // The input is plugged after a second, and detection is checked two seconds later.
  kx::clock::Advance(kx::sec(1));
  Plug(Hdmi1080());
  kx::clock::Advance(kx::sec(2));
  EXPECT_EQ(dev->m_DetectedInputInfo.Width, 1920u);
  EXPECT_EQ(dev->m_DetectedInputInfo.Height, 1080u);
  EXPECT_EQ(dev->m_SignalPresent, 1);
  Plug({});
  // After unplugging, one second is enough for the detection to clear and the signal to go absent.
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(dev->m_DetectedInputInfo.Width, 0u);
  EXPECT_EQ(dev->m_SignalPresent, 0);
  Do([](CRXADV7604& r) { r.PowerChipSel(0, nullptr); });
}

TEST_F(RxIsr, WithoutADeviceOnlyEventsAreServed) {
  CRXADV7604* alone = nullptr;
  // Constructed with a null third argument, so this receiver has no device to update.
  kx::Call([&] { alone = new (NonPagedPool, KREL_POOL_TAG) CRXADV7604(dev->m_pOsServices, dev->m_pBusAdapter, nullptr); });
  ASSERT_NE(alone, nullptr);
  // Swapped into rx so the fixture's helpers act on it; the probe is installed again because SetUp
  // set it only on the fixture's receiver.
  std::swap(rx, alone);
  rx->m_pEventProbe = &RxIsr::Probe;
  rx->m_pEventProbeContext = this;
  // Sentinels that the device-side duties would overwrite if they ran.
  dev->m_ProtectedContent = 0xEE;
  dev->m_ResolutionRecheck = 1;
  sim::InputSignal input = Hdmi1080();
  input.hdcp = true;
  Start(kRxOpModeHdmi, {});
  Plug(input);
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.ServiceInterrupts(); }), STATUS_SUCCESS);
  EXPECT_FALSE(Take().empty());
  // The events are served, but protected content and the recheck request are left as preset.
  EXPECT_EQ(dev->m_ProtectedContent, 0xEE);
  EXPECT_EQ(dev->m_ResolutionRecheck, 1);
  // The fixture's receiver is restored before the lone one is deleted, so teardown sees its own
  // receiver again.
  std::swap(rx, alone);
  DeleteReceiver(alone);
}

}  // namespace
}  // namespace drivertest
