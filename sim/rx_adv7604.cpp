#include "sim/rx_adv7604.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace sim {
namespace {

using Map = AdvReceiver::Map;

// STDI counts this reference clock over a block of 8 lines (so 720x480i at 13.5 MHz
// gives 14522), and field lengths in units of 256 of its periods.
constexpr double kStdiReferenceHz = 28561626.0;
constexpr int kStdiBlockLines = 8;

// Register maps by the IO register that holds their address.
struct MapAddressRegister {
  uint8_t reg;
  Map map;
};
constexpr MapAddressRegister kAddressRegisters[] = {
    {0xF3, Map::Avlink},   {0xF4, Map::Cec},  {0xF5, Map::InfoFrame}, {0xF6, Map::Esdp},
    {0xF7, Map::Dpp},      {0xF8, Map::Afe},  {0xF9, Map::Repeater},  {0xFA, Map::Edid},
    {0xFB, Map::Hdmi},     {0xFC, Map::Test}, {0xFD, Map::Cp},        {0xFE, Map::Vdp},
};

// IO interrupt groups: raw, latched, clear, mask (line 1), mask (line 0). The latched
// registers of groups without raw bits latch on events.
struct Group {
  uint8_t raw, latched, clear, maskLine1, maskLine0;
};
constexpr Group kGroups[] = {
    {0x42, 0x43, 0x44, 0x45, 0x46}, {0x47, 0x48, 0x49, 0x4A, 0x4B}, {0x4C, 0x4D, 0x4E, 0x4F, 0x50},
    {0x5B, 0x5C, 0x5D, 0x5E, 0x5F}, {0x60, 0x61, 0x62, 0x63, 0x64}, {0x65, 0x66, 0x67, 0x68, 0x69},
    {0x6A, 0x6B, 0x6C, 0x6D, 0x6E}, {0x6F, 0x70, 0x71, 0x72, 0x73}, {0x74, 0x75, 0x76, 0x77, 0x78},
    {0x79, 0x7A, 0x7B, 0x7C, 0x7D}, {0x7E, 0x7F, 0x80, 0x81, 0x82},
};
// IO 0x12 bit 7: the CP takes its sync from channel 1.
constexpr uint8_t kCpChannelSelect = 0x12;

// CP 0x85: sync channel 1's SSPD control; bits 4:3 choose where the channel takes
// its syncs.
constexpr uint8_t kSspdControl = 0x85;
// CP 0x85[4:3] values: the separate syncs, or the embedded sync of the slicer.
constexpr uint8_t kSyncFromSeparate = 0;
constexpr uint8_t kSyncFromSlicer = 3;
// IO 0x07 (sync channel 1): [5:4] horizontal and [3:2] vertical sync source (1 the
// slicer, 2 the HS and VS pins), [1:0] the slicer's source (1 the AFE).
constexpr uint8_t kSourceSlicer = 1;
constexpr uint8_t kSourcePins = 2;
constexpr uint8_t kSlicerOnAfe = 1;
// The AFE pins the board wires both analog connectors to, by AFE channel 0, 1, 2
// (component Y, the sync carrier, on channel 0), and the slicer input (AFE 0x15[7:6])
// that reaches channel 0's pin. AFE 0x03[7:4], 0x03[3:0] and 0x04[7:4] hold each
// channel's pin code, which is the pin's number.
constexpr uint8_t kAnalogPins[3] = {4, 5, 6};
constexpr uint8_t kSlicerInputY = 1;

// The packets a source may add, by HDMI packet type: the bit that shows it received
// (IO 0x60, or IO 0x65 for gamut), and where the InfoFrame map holds its header and
// payload.
struct ExtraPacket {
  uint8_t type;
  uint8_t receivedBit;
  bool gamut;
  uint8_t header, payload, length;
};
constexpr ExtraPacket kExtraPackets[] = {
    {0x81, 0x10, false, 0xEC, 0x54, 28}, {0x83, 0x04, false, 0xE6, 0x2B, 28}, {0x85, 0x08, false, 0xE9, 0x47, 14},
    {0x04, 0x20, false, 0xEF, 0x70, 28}, {0x05, 0x40, false, 0xF2, 0x8C, 28}, {0x06, 0x80, false, 0xF5, 0xA8, 28},
    {0x0A, 0x01, true, 0xF8, 0xC4, 28},
};
const ExtraPacket* ExtraPacketOf(uint8_t type) {
  for (const ExtraPacket& p : kExtraPackets)
    if (p.type == type) return &p;
  return nullptr;
}
// New-InfoFrame flags and their clear register.
constexpr uint8_t kNewPackets = 0x84;
constexpr uint8_t kNewPacketsClear = 0x85;

// HDMI map registers the model computes (read-only to the bus).
constexpr uint8_t kHdmiStatus[] = {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x18, 0x19, 0x1E,
                                   0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A,
                                   0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
                                   0x37, 0x38, 0x39, 0x3A, 0x3B, 0x53, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F};
// CP map measurement results.
constexpr uint8_t kCpStatus[] = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB8, 0xB9, 0x49, 0x4A,
                                 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0xFF};

uint8_t PortBit(int port) { return static_cast<uint8_t>(0x10 >> port); }

uint32_t AudioNFor(uint32_t rate) {
  switch (rate) {
    case 32000: return 4096;
    case 44100: return 6272;
    case 88200: return 12544;
    case 96000: return 12288;
    case 176400: return 25088;
    case 192000: return 24576;
    default: return 6144;  // 48 kHz
  }
}

uint8_t SamplingCode(uint32_t rate) {
  switch (rate) {
    case 44100: return 0x0;
    case 32000: return 0x3;
    case 88200: return 0x8;
    case 96000: return 0xA;
    case 176400: return 0xC;
    case 192000: return 0xE;
    default: return 0x2;  // 48 kHz
  }
}

std::vector<uint8_t> WithChecksum(std::vector<uint8_t> header, const std::vector<uint8_t>& payload) {
  uint32_t sum = 0;
  for (uint8_t b : header) sum += b;
  for (uint8_t b : payload) sum += b;
  header.push_back(static_cast<uint8_t>(-sum));
  header.insert(header.end(), payload.begin(), payload.end());
  return header;
}

}  // namespace

// ---- what the input makes the chip see ----

struct AdvReceiver::Derived {
  // Raw bits of the interrupt groups, by group.
  uint8_t raw[std::size(kGroups)] = {};
  uint32_t n = 0;
  uint32_t cts = 0;
  uint32_t rate = 0;
  uint8_t deepCode = 0;
  uint8_t audioType = 0;
  bool encrypted = false;
  std::vector<uint8_t> avi, audio;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> packets;  // the extra packets sent
};

class AdvReceiver::MapChip : public RegisterChip {
 public:
  MapChip(AdvReceiver* owner, Map map, const Defaults& defaults) : RegisterChip(256, defaults), owner_(owner), map_(map) {}

  bool Write(const uint8_t* data, size_t length, Ticks now) override {
    if (owner_->InReset()) return false;
    owner_->Update();
    const bool ok = RegisterChip::Write(data, length, now);
    if (ok && length > 1) owner_->LogWrite(map_, data, length, now);
    owner_->Update();
    return ok;
  }
  bool Read(uint8_t* data, size_t length, Ticks now) override {
    if (owner_->InReset()) return false;
    owner_->Update();
    return RegisterChip::Read(data, length, now);
  }

 protected:
  uint8_t OnRead(uint8_t reg, Ticks) override { return owner_->OnMapRead(map_, reg); }
  void OnWrite(uint8_t reg, uint8_t value, Ticks now) override { owner_->OnMapWrite(map_, reg, value, now); }
  void OnReset() override {
    if (map_ == Map::Io) owner_->OnReset();
  }

 private:
  AdvReceiver* owner_;
  Map map_;
};

AdvReceiver::AdvReceiver(I2cBus* bus) : bus_(bus), edid_(512, 0), last_(std::make_unique<Derived>()) {
  for (int i = 0; i < kMapCount; ++i) {
    RegisterChip::Defaults defaults;
    switch (static_cast<Map>(i)) {
      case Map::Io: defaults = {{0x0C, 0x20}, {kCpChannelSelect, 0x80}}; break;  // powered down; CP on channel 1
      case Map::Hdmi: defaults = {{0x01, 0x78}, {0x10, 0x04}}; break;  // terminations off; CTS tolerance
      default: break;
    }
    maps_[i] = std::make_unique<MapChip>(this, static_cast<Map>(i), defaults);
    addresses_[i] = -1;
  }
  MapChip& io = *maps_[static_cast<int>(Map::Io)];
  for (const Group& g : kGroups) {
    io.SetWritable(g.raw, 0);
    io.SetWritable(g.latched, 0);
  }
  io.SetWritable(kNewPackets, 0);
  for (uint8_t reg : kHdmiStatus) maps_[static_cast<int>(Map::Hdmi)]->SetWritable(reg, 0);
  for (uint8_t reg : kCpStatus) maps_[static_cast<int>(Map::Cp)]->SetWritable(reg, 0);
  addresses_[static_cast<int>(Map::Io)] = kReceiverIoAddress;
  bus_->Attach(kReceiverIoAddress, &io);
}

AdvReceiver::~AdvReceiver() {
  for (int i = 0; i < kMapCount; ++i) {
    if (addresses_[i] >= 0 && bus_->DeviceAt(static_cast<uint8_t>(addresses_[i])) == maps_[i].get())
      bus_->Attach(static_cast<uint8_t>(addresses_[i]), nullptr);
  }
}

RegisterChip* AdvReceiver::ResetInput() { return maps_[static_cast<int>(Map::Io)].get(); }
bool AdvReceiver::InReset() const { return maps_[static_cast<int>(Map::Io)]->InReset(); }
int AdvReceiver::AddressOf(Map map) const { return addresses_[static_cast<int>(map)]; }
uint8_t AdvReceiver::Get(Map map, uint8_t reg) const { return maps_[static_cast<int>(map)]->Get(reg); }
void AdvReceiver::Set(Map map, uint8_t reg, uint8_t value) { maps_[static_cast<int>(map)]->Set(reg, value); }

void AdvReceiver::SetInput(const InputSignal& input, Ticks) {
  // A source that changes its mode retrains the link: its locks drop and come back,
  // as the chip's latched lock-change bits then show.
  const bool modeChange = input_.Present() && input.Present() && input.kind == input_.kind &&
                          !SameMode(TimingOf(input_), TimingOf(input), input_, input);
  input_ = input;
  if (InReset()) return;
  if (modeChange) {
    retraining_ = true;
    Update();
    retraining_ = false;
  }
  Update();
}

bool AdvReceiver::SameMode(const VideoTiming& a, const VideoTiming& b, const InputSignal& x, const InputSignal& y) {
  return a.pixelClockHz == b.pixelClockHz && a.hTotal == b.hTotal && a.vTotal == b.vTotal &&
         x.width == y.width && x.height == y.height && x.interlaced == y.interlaced;
}

void AdvReceiver::SetAvMute(bool on) {
  avMute_ = on;
  if (!InReset()) Update();
}

void AdvReceiver::SendPacket(uint8_t type, std::vector<uint8_t> bytes) {
  if (ExtraPacketOf(type) == nullptr) return;
  packets_.erase(std::remove_if(packets_.begin(), packets_.end(), [type](const auto& p) { return p.first == type; }),
                 packets_.end());
  if (!bytes.empty()) packets_.emplace_back(type, std::move(bytes));
  if (!InReset()) Update();
}

void AdvReceiver::SetCtsJitter(std::vector<int32_t> offsets) {
  ctsJitter_ = std::move(offsets);
  ctsReads_ = 0;
  ctsHeld_ = false;
}

std::vector<uint8_t> AdvReceiver::AviInfoFrame() const { return last_->avi; }
std::vector<uint8_t> AdvReceiver::AudioInfoFrame() const { return last_->audio; }
uint32_t AdvReceiver::AudioN() const { return last_->n; }
uint32_t AdvReceiver::AudioCts() const { return last_->cts; }

std::vector<uint8_t> AdvReceiver::ChannelStatus() const {
  std::vector<uint8_t> bytes(5);
  for (uint8_t i = 0; i < 5; ++i) bytes[i] = Get(Map::Hdmi, static_cast<uint8_t>(0x36 + i));
  return bytes;
}

void AdvReceiver::LogWrite(Map map, const uint8_t* data, size_t length, Ticks now) {
  const int address = addresses_[static_cast<int>(map)];
  writes_.push_back({now, static_cast<uint8_t>(address < 0 ? 0 : address), map, data[0],
                     std::vector<uint8_t>(data + 1, data + length)});
}

// ---- register side effects ----

void AdvReceiver::OnReset() {
  ++resets_;
  for (int i = 0; i < kMapCount; ++i) {
    if (static_cast<Map>(i) == Map::Io) continue;
    if (addresses_[i] >= 0 && bus_->DeviceAt(static_cast<uint8_t>(addresses_[i])) == maps_[i].get())
      bus_->Attach(static_cast<uint8_t>(addresses_[i]), nullptr);
    addresses_[i] = -1;
    maps_[i]->SetReset(true);
    maps_[i]->SetReset(false);
  }
  std::fill(edid_.begin(), edid_.end(), 0);
  ctsReads_ = 0;
  ctsHeld_ = false;
  last_ = std::make_unique<Derived>();
}

void AdvReceiver::Reattach(Map map, uint8_t value) {
  const int i = static_cast<int>(map);
  MapChip* chip = maps_[i].get();
  if (addresses_[i] >= 0 && bus_->DeviceAt(static_cast<uint8_t>(addresses_[i])) == chip)
    bus_->Attach(static_cast<uint8_t>(addresses_[i]), nullptr);
  addresses_[i] = -1;
  const uint8_t address = value & 0xFE;
  // An address some other chip answers on stays that chip's.
  if (address == 0) return;
  I2cDevice* there = bus_->DeviceAt(address);
  if (there != nullptr && there != chip) return;
  bus_->Attach(address, chip);
  addresses_[i] = address;
}

void AdvReceiver::OnMapWrite(Map map, uint8_t reg, uint8_t value, Ticks) {
  MapChip& chip = *maps_[static_cast<int>(map)];
  if (map == Map::Io) {
    for (const MapAddressRegister& a : kAddressRegisters)
      if (a.reg == reg) Reattach(a.map, value);
    for (const Group& g : kGroups) {
      if (g.clear == reg) {
        chip.Set(g.latched, static_cast<uint8_t>(chip.Get(g.latched) & ~value));
        chip.Set(reg, 0);
      }
    }
    if (reg == kNewPacketsClear) {
      chip.Set(kNewPackets, static_cast<uint8_t>(chip.Get(kNewPackets) & ~value));
      chip.Set(reg, 0);
    }
  } else if (map == Map::Edid) {
    const size_t segment = (Get(Map::Repeater, 0x77) >> 4) & 1;
    edid_[segment * 256 + reg] = value;
  }
}

uint8_t AdvReceiver::OnMapRead(Map map, uint8_t reg) {
  if (map == Map::Edid) {
    const size_t segment = (Get(Map::Repeater, 0x77) >> 4) & 1;
    return edid_[segment * 256 + reg];
  }
  if (map == Map::Hdmi && reg >= 0x5B && reg <= 0x5D && last_->cts != 0) {
    // A read starting at 0x5B samples the CTS again; 0x5C and 0x5D go with it.
    if (reg == 0x5B) {
      int64_t cts = last_->cts;
      if (!ctsJitter_.empty()) cts += ctsJitter_[ctsReads_++ % ctsJitter_.size()];
      heldCts_ = static_cast<uint32_t>(std::clamp<int64_t>(cts, 0, 0xFFFFF));
      ctsHeld_ = true;
    }
    const uint32_t cts = ctsHeld_ ? heldCts_ : last_->cts;
    if (reg == 0x5B) return static_cast<uint8_t>(cts >> 12);
    if (reg == 0x5C) return static_cast<uint8_t>(cts >> 4);
    return static_cast<uint8_t>(((cts & 0x0F) << 4) | ((last_->n >> 16) & 0x0F));
  }
  return maps_[static_cast<int>(map)]->Get(reg);
}

void AdvReceiver::Latch(uint8_t statusReg, uint8_t bits) {
  MapChip& io = *maps_[static_cast<int>(Map::Io)];
  // Only what a mask of either line enables is kept.
  for (const Group& g : kGroups)
    if (g.latched == statusReg) bits &= static_cast<uint8_t>(io.Get(g.maskLine0) | io.Get(g.maskLine1));
  io.Set(statusReg, static_cast<uint8_t>(io.Get(statusReg) | bits));
}

// ---- the derived registers ----

bool AdvReceiver::AnalogSeen() const {
  const bool component = input_.kind == InputKind::Component;
  if (!component && input_.kind != InputKind::Vga) return false;
  // Each AFE channel must take the pin the board wires to it. A shortcut: the model
  // does not show a picture with a channel missing, so it measures nothing then.
  const uint8_t afe03 = Get(Map::Afe, 0x03);
  const uint8_t channels[3] = {static_cast<uint8_t>(afe03 >> 4), static_cast<uint8_t>(afe03 & 0x0F),
                               static_cast<uint8_t>(Get(Map::Afe, 0x04) >> 4)};
  for (int c = 0; c < 3; ++c)
    if (channels[c] != kAnalogPins[c]) return false;
  const uint8_t io07 = Get(Map::Io, 0x07);
  const uint8_t horizontal = (io07 >> 4) & 3;
  const uint8_t vertical = (io07 >> 2) & 3;
  const uint8_t source = (Get(Map::Cp, kSspdControl) >> 3) & 3;
  if (!component) {
    // VGA: separate syncs on the HS and VS pins.
    return horizontal == kSourcePins && vertical == kSourcePins && source == kSyncFromSeparate;
  }
  // Component: sync on Y, taken by the slicer (on, fed from the AFE, on the input of
  // channel 0's pin) and handed to the channel as embedded sync.
  const uint8_t afe = Get(Map::Afe, 0x02);
  const uint8_t slicerInput = (Get(Map::Afe, 0x15) >> 6) & 3;
  return horizontal == kSourceSlicer && vertical == kSourceSlicer && (io07 & 3) == kSlicerOnAfe &&
         (afe & 0x40) != 0 && slicerInput == kSlicerInputY && source == kSyncFromSlicer;
}

void AdvReceiver::Update() {
  if (updating_ || InReset()) return;
  updating_ = true;
  MapChip& io = *maps_[static_cast<int>(Map::Io)];
  MapChip& hdmi = *maps_[static_cast<int>(Map::Hdmi)];
  MapChip& cp = *maps_[static_cast<int>(Map::Cp)];
  MapChip& info = *maps_[static_cast<int>(Map::InfoFrame)];
  Derived d;

  const VideoTiming t = TimingOf(input_);
  const bool known = input_.Present() && !retraining_ && t.pixelClockHz != 0 && t.hTotal != 0 && t.vTotal != 0;
  const bool powered = (io.Get(0x0C) & 0x20) == 0;
  const uint8_t primary = io.Get(0x01) & 0x0F;

  // HDMI link: +5 V follows the cable, the TMDS clock a terminated port, the PLL and
  // the locks the selected, clocked port of a powered chip.
  const bool hdmiIn = input_.kind == InputKind::Hdmi;
  const int port = input_.hdmiPort & 3;
  const int selected = hdmi.Get(0x00) & 3;
  const uint8_t termination = hdmi.Get(0x01);
  const bool terminated =
      (termination & 0x80) ? port == selected : (termination & (1u << (3 + port))) == 0;
  const bool clocked = hdmiIn && terminated;
  const bool pll = clocked && port == selected && powered && known;
  const bool hdmiMode = pll && !input_.dvi;
  const bool audio = hdmiMode && input_.audioRate != 0;
  d.encrypted = pll && input_.hdcp;

  uint8_t repetition = input_.pixelRepetition;
  if (repetition == 0) repetition = t.pixelClockHz < 25000000 ? 2 : 1;
  switch (input_.deepColorBits) {
    case 10: d.deepCode = 1; break;
    case 12: d.deepCode = 2; break;
    case 16: d.deepCode = 3; break;
    default: d.deepCode = 0; break;
  }
  static constexpr uint32_t kBitsPerComponent[] = {8, 10, 12, 16};
  const uint64_t tmdsHz = t.pixelClockHz * repetition * kBitsPerComponent[d.deepCode] / 8;

  uint8_t& io6a = d.raw[6];
  uint8_t& io6f = d.raw[7];
  uint8_t& io65 = d.raw[5];
  uint8_t& io60 = d.raw[4];
  if (hdmiIn) io6f |= PortBit(port);
  if (clocked) io6a |= PortBit(port);
  if (pll) io6a |= 0xE0;  // video PLL, DE regeneration, vertical filter
  if (hdmiMode) io6a |= 0x01;
  if (d.encrypted) io6f |= 0x01;
  if (audio) io65 |= 0x82;  // channel status valid, N/CTS
  if (hdmiMode && avMute_) io65 |= 0x20;
  if (hdmiMode) io60 |= audio ? 0x03 : 0x01;  // AVI, audio InfoFrames
  if (hdmiMode) {
    for (const auto& [type, bytes] : packets_) {
      const ExtraPacket* p = ExtraPacketOf(type);
      (p->gamut ? io65 : io60) |= p->receivedBit;
      d.packets.emplace_back(type, bytes);
    }
  }

  // HDMI timing and audio registers.
  for (uint8_t reg : kHdmiStatus) hdmi.Set(reg, 0);
  const uint32_t hActive = input_.width;
  const uint32_t fields = input_.interlaced ? 2 : 1;
  if (pll) {
    const uint32_t hBack = t.hTotal - hActive - t.hFront - t.hSync;
    auto set16 = [&](uint8_t reg, uint32_t value) {
      hdmi.Set(reg, static_cast<uint8_t>(value >> 8));
      hdmi.Set(static_cast<uint8_t>(reg + 1), static_cast<uint8_t>(value));
    };
    hdmi.Set(0x04, audio ? 0x03 : 0x02);
    hdmi.Set(0x05, static_cast<uint8_t>((hdmiMode ? 0x80 : 0) | (d.encrypted ? 0x40 : 0) | (t.hPositive ? 0x20 : 0) |
                                        (t.vPositive ? 0x10 : 0) | ((repetition - 1) & 0x0F)));
    hdmi.Set(0x06, static_cast<uint8_t>(std::min<uint64_t>(tmdsHz / 1000000, 255)));
    hdmi.Set(0x3B, static_cast<uint8_t>(((tmdsHz % 1000000) / 250000) << 4));
    set16(0x07, hActive & 0x0FFF);
    // Vertical figures per field: totals in half lines.
    const uint32_t fieldActive = input_.height / fields;
    const uint32_t halfLines = input_.interlaced ? t.vTotal : 2 * t.vTotal;
    const uint32_t vBackHalf = halfLines - 2 * (fieldActive + t.vFront + t.vSync);
    set16(0x09, fieldActive & 0x0FFF);
    hdmi.Set(0x0B, static_cast<uint8_t>((input_.interlaced ? 0x10 : 0) | d.deepCode << 5 |
                                        (input_.interlaced ? (fieldActive >> 8) & 0x0F : 0)));
    hdmi.Set(0x0C, static_cast<uint8_t>(input_.interlaced ? fieldActive : 0));
    set16(0x1E, t.hTotal & 0x0FFF);
    set16(0x20, t.hFront & 0x3FF);
    set16(0x22, t.hSync & 0x3FF);
    set16(0x24, hBack & 0x3FF);
    set16(0x26, halfLines & 0x1FFF);
    set16(0x2A, 2 * t.vFront);
    set16(0x2E, 2 * t.vSync);
    set16(0x32, vBackHalf & 0x1FFF);
    if (input_.interlaced) {
      set16(0x28, halfLines & 0x1FFF);
      set16(0x2C, 2 * t.vFront);
      set16(0x30, 2 * t.vSync);
      set16(0x34, vBackHalf & 0x1FFF);
    }
    hdmi.Set(0x53, static_cast<uint8_t>(input_.colour));
    if (audio) {
      d.rate = input_.audioRate;
      d.n = AudioNFor(d.rate);
      d.cts = static_cast<uint32_t>(std::llround(static_cast<double>(tmdsHz) * d.n / (128.0 * d.rate)));
      d.audioType = 1;  // audio sample packets
      hdmi.Set(0x18, d.audioType);
      hdmi.Set(0x5B, static_cast<uint8_t>(d.cts >> 12));
      hdmi.Set(0x5C, static_cast<uint8_t>(d.cts >> 4));
      hdmi.Set(0x5D, static_cast<uint8_t>(((d.cts & 0x0F) << 4) | ((d.n >> 16) & 0x0F)));
      hdmi.Set(0x5E, static_cast<uint8_t>(d.n >> 8));
      hdmi.Set(0x5F, static_cast<uint8_t>(d.n));
      const uint8_t status[5] = {0x04, 0x00, 0x00, SamplingCode(d.rate), 0x02};  // PCM, copying allowed, 16 bits
      for (uint8_t i = 0; i < 5; ++i) hdmi.Set(static_cast<uint8_t>(0x36 + i), status[i]);
    }
  }

  // InfoFrames.
  if (hdmiMode) {
    const bool rgb = input_.colour == SourceColour::RgbLimited || input_.colour == SourceColour::RgbFull;
    const uint8_t y = rgb ? 0 : 2;  // RGB or YCbCr 4:4:4
    const uint8_t c = input_.colour == SourceColour::YCbCr601 ? 1 : input_.colour == SourceColour::YCbCr709 ? 2 : 0;
    const uint8_t m = input_.width >= 1280 ? 2 : 1;  // 16:9 or 4:3
    const uint8_t q = input_.colour == SourceColour::RgbLimited ? 1 : input_.colour == SourceColour::RgbFull ? 2 : 0;
    d.avi = WithChecksum({0x82, 0x02, 0x0D},
                         {static_cast<uint8_t>(y << 5 | 0x10), static_cast<uint8_t>(c << 6 | m << 4 | 0x08),
                          static_cast<uint8_t>(q << 2), t.vic, static_cast<uint8_t>((repetition - 1) & 0x0F), 0, 0,
                          0, 0, 0, 0, 0, 0});
    if (audio) d.audio = WithChecksum({0x84, 0x01, 0x0A}, {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  }
  auto place = [&](const std::vector<uint8_t>& frame, uint8_t header, uint8_t payload, size_t length) {
    for (uint8_t i = 0; i < 3; ++i) info.Set(static_cast<uint8_t>(header + i), frame.empty() ? 0 : frame[i]);
    for (size_t i = 0; i <= length; ++i)
      info.Set(static_cast<uint8_t>(payload - 1 + i), frame.empty() ? 0 : frame[3 + i]);
  };
  place(d.avi, 0xE0, 0x01, 13);
  place(d.audio, 0xE3, 0x1D, 10);
  // A packet no longer sent keeps its last contents there.
  for (const auto& [type, bytes] : d.packets) {
    const ExtraPacket* p = ExtraPacketOf(type);
    for (size_t i = 0; i < 3u + p->length; ++i) {
      const uint8_t value = i < bytes.size() ? bytes[i] : 0;
      info.Set(static_cast<uint8_t>(i < 3 ? p->header + i : p->payload + (i - 3)), value);
    }
  }

  // Analog side: sync channel 1 sees the analog input only along the path the driver
  // sets up for it; SSPD and STDI measure what it sees in the component and graphics
  // modes, the HDMI input's syncs in the HDMI modes. A shortcut: both measure all the
  // time, whatever their start bits (CP 0x85/0x86 bits 1 and 2) say.
  for (uint8_t reg : kCpStatus) cp.Set(reg, 0);
  const bool analogIn = AnalogSeen();
  const bool measured = powered && known &&
                        (((primary == 1 || primary == 2) && analogIn) || ((primary == 5 || primary == 6) && pll));
  if (measured) {
    const double lineHz = static_cast<double>(t.pixelClockHz) / t.hTotal;
    const double fieldHz = lineHz * fields / t.vTotal;
    const uint32_t block = static_cast<uint32_t>(std::lround(kStdiBlockLines * kStdiReferenceHz / lineHz)) & 0x3FFF;
    const uint32_t linesPerField = (input_.interlaced ? t.vTotal / 2 : t.vTotal) & 0x7FF;
    const uint32_t fieldLength = static_cast<uint32_t>(std::lround(kStdiReferenceHz / fieldHz / 256)) & 0x1FFF;
    const bool separate = input_.kind != InputKind::Component;  // component: sync on Y
    cp.Set(0xB5, static_cast<uint8_t>(0x80 | (separate ? 0x60 : 0x08) | (separate ? 1 : 3)));
    cp.Set(0xB1, static_cast<uint8_t>(0x80 | (input_.interlaced ? 0x40 : 0) | (block >> 8)));
    cp.Set(0xB2, static_cast<uint8_t>(block));
    cp.Set(0xB3, static_cast<uint8_t>((std::min<uint32_t>(t.vSync, 31) << 3) | (linesPerField >> 8)));
    cp.Set(0xB4, static_cast<uint8_t>(linesPerField));
    cp.Set(0xB8, static_cast<uint8_t>(fieldLength >> 8));
    cp.Set(0xB9, static_cast<uint8_t>(fieldLength));
    // Channel 1 measures; IO 0x42 shows the lock of the channel the CP uses.
    if (io.Get(kCpChannelSelect) & 0x80) d.raw[0] |= 0x10;
    d.raw[3] |= 0x02;  // IO 0x5B: channel 1 locked
  }
  if (analogIn && input_.macrovision && powered) cp.Set(0xFF, 0x80);

  // Latch what changed.
  for (size_t g = 0; g < std::size(kGroups); ++g) {
    Latch(kGroups[g].latched, static_cast<uint8_t>(d.raw[g] ^ last_->raw[g]));
    io.Set(kGroups[g].raw, d.raw[g]);
  }
  if (d.n != last_->n) Latch(0x7A, 0x08);
  if (d.rate != last_->rate) Latch(0x7F, 0x08);
  if (pll && d.deepCode != last_->deepCode) Latch(0x7F, 0x80);
  if (d.encrypted && !last_->encrypted) Latch(0x7F, 0x20);  // the source wrote its key selection vector
  if (d.audioType != last_->audioType) Latch(0x66, 0x08);
  uint8_t fresh = 0;
  if (!d.avi.empty() && d.avi != last_->avi) fresh |= 0x01;
  if (!d.audio.empty() && d.audio != last_->audio) fresh |= 0x02;
  bool freshGamut = false;
  for (const auto& packet : d.packets) {
    if (std::find(last_->packets.begin(), last_->packets.end(), packet) != last_->packets.end()) continue;
    const ExtraPacket* p = ExtraPacketOf(packet.first);
    if (p->gamut) freshGamut = true;
    else fresh |= p->receivedBit;
  }
  if (fresh) {
    Latch(0x75, fresh);
    // InfoFrames (IO 0x60 bits 0 to 4) also flag themselves new in IO 0x84.
    io.Set(kNewPackets, static_cast<uint8_t>(io.Get(kNewPackets) | (fresh & 0x1F)));
  }
  if (freshGamut) Latch(0x7A, 0x01);
  *last_ = std::move(d);
  updating_ = false;
}

}  // namespace sim
