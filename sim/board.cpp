#include "sim/board.h"

#include <algorithm>

namespace sim {
namespace {

// SPI buffer pins: which flash the bridge's selector reaches. The four rows are the
// board's two access paths to each flash; any other combination drives no flash
// (both buffers or neither enabled).
struct RouteRow {
  bool gpio57, p07, p11;
  bool bridge;  // else the FPGA flash
};
constexpr RouteRow kRoutes[] = {
    {false, true, true, true},    // bridge flash through the bridge's SPI port
    {true, false, true, true},    // bridge flash through the software SPI path
    {true, false, false, false},  // FPGA flash through the bridge's SPI port
    {false, true, false, false},  // FPGA flash through the software SPI path
};
constexpr int kSpiRouteGpio = 57;
// The first board's input-select line: high, the FPGA takes the digitizer's output;
// low or not driven, the HDMI receiver's.
constexpr int kInputSelectGpio = 45;

BulkInResult Pending() { return {UsbResult::Ok, 0, false, kNever}; }
BulkInResult Failed(UsbResult r) { return {r, 0, false, kNever}; }
BulkInResult Done(size_t n) { return {UsbResult::Ok, n, true, kNever}; }

}  // namespace

Board::Board(const BoardConfig& config)
    : config_(config),
      face_(config.usb),
      bridgeFlash_(kBridgeFlash),
      fpgaFlash_(kFpgaFlash),
      fpga_(config.fpgaVersion),
      expander_(config.variant == BoardVariant::Second ? std::make_unique<GpioExpander>()
                                                      : nullptr),
      firmware_(config.usb.bcdDevice,
                BridgeFirmware::Wiring{{&buses_[0], &buses_[1]},
                                       [this] { return Routed(); },
                                       [this](Ticks now) {
                                         LinesChanged();
                                         RouteVideo(now);
                                       }}) {
  buses_[0].Attach(kFpgaAddress, &fpga_);
  if (expander_) {
    buses_[0].Attach(kExpanderAddress, expander_.get());
    expander_->SetPinListener([this](Ticks) { LinesChanged(); });
  }
  // ---- receiver model: its IO map at 0x40, held in reset while expander pin 0.6 is low
  if (config.variant == BoardVariant::Second) {
    receiver_ = std::make_unique<AdvReceiver>(&buses_[0]);
    WireReset(receiver_->ResetInput(), {ResetLine::Source::Expander, ExpanderPin(0, 6), true});
  }
  // ---- end receiver model ----
  // The first board's HDMI receiver at 0x90: what it outputs is what the FPGA gets.
  if (config.variant == BoardVariant::First) {
    hdmiRx_ = std::make_unique<HdmiReceiverIt6603>();
    buses_[0].Attach(kIt6603Address, hdmiRx_.get());
    hdmiRx_->SetOutputListener([this](Ticks now) { RouteVideo(now); });
  }
  // The codec at 0x30 on bus 1, held in reset while expander pin 0.5 is low.
  if (config.variant == BoardVariant::Second) {
    codec_ = std::make_unique<CodecAic3101>();
    codec_->SetChangeListener([this](Ticks now) { RouteVideo(now); });
    buses_[1].Attach(kCodecAddress, codec_.get());
    WireReset(codec_.get(), {ResetLine::Source::Expander, ExpanderPin(0, 5), true});
  }
  // The HDMI output transmitter at 0x98 on bus 0 (first board variant).
  if (config.variant == BoardVariant::First) {
    transmitter_ = std::make_unique<HdmiTransmitter>();
    buses_[0].Attach(kTransmitterAddress, transmitter_.get());
  }
  // The frame-rate converter at 0x30 on bus 0, held in reset while expander pin 0.4
  // is low; pin 0.3 switches the video path through it.
  if (config.boardFlags & kBoardFlagConverter) {
    converter_ = std::make_unique<Vx8897>();
    buses_[0].Attach(kConverterAddress, converter_.get());
    if (expander_) {
      WireReset(converter_.get(), {ResetLine::Source::Expander, ExpanderPin(0, kConverterResetPin), true});
    }
  }
  // ---- analog front end: the digitizer at 0xB8 and the amplifier at 0x58 on bus 0, and
  // the codec (the second board's kind, without a reset line) at 0x30 on bus 1. The
  // digitizer sees the input on the connectors; what it and the amplifier are set to
  // decides the picture the analog path gives the FPGA; the codec passes its sound.
  if (config.variant == BoardVariant::First) {
    digitizer_ = std::make_unique<DigitizerTvp7002>([this] { return input_; });
    amplifier_ = std::make_unique<AmplifierThs7347>();
    digitizer_->SetChangeListener([this](Ticks now) { RouteVideo(now); });
    amplifier_->SetChangeListener([this](Ticks now) { RouteVideo(now); });
    codec_ = std::make_unique<CodecAic3101>();
    codec_->SetChangeListener([this](Ticks now) { RouteVideo(now); });
    buses_[0].Attach(kDigitizerAddress, digitizer_.get());
    buses_[0].Attach(kAmplifierAddress, amplifier_.get());
    buses_[1].Attach(kCodecAddress, codec_.get());
  }
  // ---- end analog front end ----
  BoardDescriptor d{};
  d[19] = config_.boardFlags;
  bridgeFlash_.Load(kDescriptorAddress, d.data(), d.size());
  SetSerial(config_.serial);
}

Board::~Board() = default;

// ---- descriptors and requests ---------------------------------------------------------

std::vector<uint8_t> Board::Describe(uint8_t type, uint8_t index, uint16_t language) const {
  if (removed_) return {};
  switch (type) {
    case kDescDevice:
      if (index != 0 || RequestStalls(RequestFault::DeviceDescriptor)) return {};
      return face_.DeviceDescriptor();
    case kDescConfiguration:
      return index == 0 ? face_.ConfigurationDescriptor() : std::vector<uint8_t>{};
    case kDescString: return face_.StringDescriptor(index, language);
    default: return {};
  }
}

bool Board::Removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

std::vector<uint8_t> Board::DeviceDescriptor() const {
  std::lock_guard lock(mutex_);
  return Describe(kDescDevice, 0, 0);
}

std::vector<uint8_t> Board::ConfigurationDescriptor(uint8_t index) const {
  std::lock_guard lock(mutex_);
  return Describe(kDescConfiguration, index, 0);
}

std::vector<uint8_t> Board::StringDescriptor(uint8_t index, uint16_t language) const {
  std::lock_guard lock(mutex_);
  return Describe(kDescString, index, language);
}

bool Board::RequestStalls(RequestFault request) const {
  uint32_t& countdown = requestStalls_[static_cast<int>(request)];
  return countdown != 0 && --countdown == 0;
}

UsbResult Board::Configure(uint8_t value) {
  if (removed_) return UsbResult::NotConnected;
  if (value > 1 || RequestStalls(RequestFault::SetConfiguration)) return UsbResult::Stall;
  configuration_ = value;
  alternate_[0] = alternate_[1] = 0;
  return UsbResult::Ok;
}

UsbResult Board::Select(uint8_t interfaceNumber, uint8_t alternateSetting) {
  if (removed_) return UsbResult::NotConnected;
  if (configuration_ == 0 || !face_.HasAlternateSetting(interfaceNumber, alternateSetting)) {
    return UsbResult::Stall;
  }
  alternate_[interfaceNumber] = alternateSetting;
  return UsbResult::Ok;
}

UsbResult Board::SetConfiguration(uint8_t value, Ticks now) {
  std::lock_guard lock(mutex_);
  Called();
  return Configure(value);
}

UsbResult Board::SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting, Ticks now) {
  std::lock_guard lock(mutex_);
  Called();
  return Select(interfaceNumber, alternateSetting);
}

UsbResult Board::Control(const SetupPacket& setup, uint8_t* data, size_t* transferred,
                         Ticks now) {
  std::lock_guard lock(mutex_);
  Called();
  *transferred = 0;
  if (removed_) return UsbResult::NotConnected;
  const bool in = (setup.requestType & 0x80) != 0;
  const bool standard = (setup.requestType & 0x60) == 0;
  // The firmware answers the standard requests a host needs and no vendor request.
  if (!standard) return UsbResult::Stall;
  switch (setup.request) {
    case kReqGetDescriptor: {
      if (!in) return UsbResult::Stall;
      const std::vector<uint8_t> d = Describe(static_cast<uint8_t>(setup.value >> 8),
                                              static_cast<uint8_t>(setup.value), setup.index);
      if (d.empty()) return UsbResult::Stall;
      *transferred = std::min<size_t>(d.size(), setup.length);
      std::copy_n(d.begin(), *transferred, data);
      return UsbResult::Ok;
    }
    case kReqSetConfiguration:
      return in ? UsbResult::Stall : Configure(static_cast<uint8_t>(setup.value));
    case kReqSetInterface:
      if (in || setup.index > 0xFF || setup.value > 0xFF) return UsbResult::Stall;
      return Select(static_cast<uint8_t>(setup.index), static_cast<uint8_t>(setup.value));
    default: return UsbResult::Stall;
  }
}

// ---- transfers ------------------------------------------------------------------------

void Board::StartTransfer(PipeState& pipe) {
  pipe.faulted = false;
  pipe.moved = 0;
  for (size_t i = 0; i < pipe.pending.size();) {
    if (--pipe.pending[i].countdown == 0) {
      pipe.faulted = true;
      pipe.fault = pipe.pending[i].fault;
      pipe.limit = pipe.pending[i].shortLength;
      pipe.pending.erase(pipe.pending.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  if (pipe.failingIn > 0 && --pipe.failingIn == 0) pipe.failing = true;
  if (pipe.failing) {
    pipe.faulted = true;
    pipe.fault = TransferFault::Fail;
  }
}

UsbResult Board::BulkOut(uint8_t endpoint, const uint8_t* data, size_t length, Ticks now) {
  std::lock_guard lock(mutex_);
  Called();
  if (removed_) return UsbResult::NotConnected;
  if (configuration_ == 0 || endpoint == 0 || endpoint != face_.Endpoint(Pipe::Command)) {
    return UsbResult::Stall;
  }
  PipeState& pipe = State(Pipe::Command);
  StartTransfer(pipe);
  if (pipe.faulted && pipe.fault == TransferFault::Fail) return UsbResult::Error;
  if (pipe.faulted && pipe.fault == TransferFault::Stall) return UsbResult::Stall;
  const bool ok = firmware_.Command(data, length, now);
  // A command may have switched the path, programmed the converter or reset it.
  RouteVideo(now);
  if (ok && i2cHold_.armed && CatchesHold(data, length)) {
    i2cHold_.armed = false;
    i2cHold_.held = true;
  }
  return ok ? UsbResult::Ok : UsbResult::Stall;
}

bool Board::CatchesHold(const uint8_t* p, size_t n) const {
  // code, address >> 1, write length, read length, write data...
  const uint8_t code = i2cHold_.bus == 1 ? kCmdI2cRead1 : kCmdI2cRead0;
  if (n < 4 || p[0] != code) return false;
  if (i2cHold_.address >= 0 && p[1] != (i2cHold_.address >> 1)) return false;
  return i2cHold_.reg < 0 || (p[2] > 0 && n > 4 && p[4] == i2cHold_.reg);
}

void Board::HoldI2cRead(int bus, int address8, int reg) {
  std::lock_guard lock(mutex_);
  i2cHold_ = {true, false, bus, address8, reg};
}

bool Board::I2cReadHeld() const {
  std::lock_guard lock(mutex_);
  return i2cHold_.held;
}

void Board::ReleaseI2cRead() {
  {
    std::lock_guard lock(mutex_);
    i2cHold_ = {};
  }
  Notify();  // the pending response transfer takes the reply now
}

BulkInResult Board::BulkIn(uint8_t endpoint, uint8_t* data, size_t length, bool first,
                           Ticks now) {
  std::lock_guard lock(mutex_);
  if (first) Called();  // a waiting transfer is called again; it counts once
  if (removed_) return Failed(UsbResult::NotConnected);
  if (configuration_ == 0 || endpoint == 0) return Failed(UsbResult::Stall);
  if (endpoint == face_.Endpoint(Pipe::Response)) return ResponseIn(data, length, first);
  if (endpoint == face_.Endpoint(Pipe::Stream) && !face_.StreamIsochronous()) {
    return StreamIn(data, length, first, now);
  }
  return Failed(UsbResult::Stall);
}

BulkInResult Board::ResponseIn(uint8_t* data, size_t length, bool first) {
  PipeState& pipe = State(Pipe::Response);
  if (first) StartTransfer(pipe);
  size_t room = length;
  if (pipe.faulted) {
    switch (pipe.fault) {
      case TransferFault::Fail: return Failed(UsbResult::Error);
      case TransferFault::Stall: return Failed(UsbResult::Stall);
      case TransferFault::Hang: return Pending();
      case TransferFault::Short: room = std::min(room, pipe.limit); break;
    }
  }
  // The firmware answers NAK until it has a reply; a reply goes out whole in one
  // transfer (short packet), or fills the buffer and leaves the rest for the next.
  if (!firmware_.HasReply() || i2cHold_.held) return Pending();
  return Done(firmware_.TakeReply(data, room));
}

BulkInResult Board::StreamIn(uint8_t* data, size_t length, bool first, Ticks now) {
  PipeState& pipe = State(Pipe::Stream);
  if (first) StartTransfer(pipe);
  const bool limited = pipe.faulted && pipe.fault == TransferFault::Short;
  if (pipe.faulted) {
    switch (pipe.fault) {
      case TransferFault::Fail: return Failed(UsbResult::Error);
      case TransferFault::Stall: return Failed(UsbResult::Stall);
      case TransferFault::Hang: return Pending();
      case TransferFault::Short: break;
    }
  }
  StreamGenerator& stream = fpga_.Generator();
  if (streamDelay_.armed && stream.running() && stream.periods_begun() >= streamDelay_.at) {
    streamDelay_.armed = false;
    streamDelay_.until = now + streamDelay_.duration;
  }
  if (now < streamDelay_.until) return {UsbResult::Ok, 0, false, streamDelay_.until};
  // The throughput test's pattern comes in the FPGA's bursts, each a transfer of its
  // own, and a transfer ends only when it holds a whole burst (or fills the host's
  // buffer): every transfer of the test carries the same bytes, which is what the
  // tool's rate counts per transfer.
  const bool pattern = stream.config().test_pattern;
  const size_t burst = pattern ? fpga_.TestPatternBurst() : 0;
  size_t room = limited ? std::min(length, pipe.limit) : length;
  if (burst > 0) room = std::min(room, burst - std::min(burst, pipe.moved));
  const size_t n = room > 0 ? stream.Read(data, room, now) : 0;
  pipe.moved += n;
  if (limited) pipe.limit -= n;
  auto ended = [&] {
    ++(pipe.moved > 0 ? streamReads_.withData : streamReads_.empty);
    streamReads_.bytes += pipe.moved;
    return Done(n);
  };
  if (n == length || (limited && pipe.limit == 0) || (burst > 0 && pipe.moved >= burst)) return ended();
  // Nothing more to read now: the FPGA has sent all it had (a period's blocks end
  // together), and the bridge commits what its buffer holds as a short transfer, so
  // the host has each period's blocks when the period ends, not when the next one
  // fills the transfer. An empty transfer waits for data; so does a burst of the
  // pattern that is not whole yet.
  if (pipe.moved > 0 && !pattern) return ended();
  const Ticks next = stream.NextDataTime(now);
  if (next == StreamGenerator::kNever) return Pending();
  return {UsbResult::Ok, n, false, std::max(next, now + 1)};
}

UsbResult Board::IsochIn(uint8_t endpoint, uint8_t* data, size_t packetSize, size_t packetCount,
                         uint32_t* packetLengths, Ticks now) {
  std::lock_guard lock(mutex_);
  Called();
  std::fill_n(packetLengths, packetCount, 0);
  if (removed_) return UsbResult::NotConnected;
  const size_t maxPacket = face_.StreamPacketSize(alternate_[0]);
  if (configuration_ == 0 || endpoint == 0 || endpoint != face_.Endpoint(Pipe::Stream) ||
      !face_.StreamIsochronous() || maxPacket == 0) {
    return UsbResult::Stall;
  }
  PipeState& pipe = State(Pipe::Stream);
  StartTransfer(pipe);
  const bool limited = pipe.faulted && pipe.fault == TransferFault::Short;
  if (pipe.faulted && pipe.fault == TransferFault::Fail) return UsbResult::Error;
  if (pipe.faulted && pipe.fault == TransferFault::Stall) return UsbResult::Stall;
  StreamGenerator& stream = fpga_.Generator();
  for (size_t i = 0; i < packetCount; ++i) {
    size_t room = std::min(packetSize, maxPacket);
    if (limited) room = std::min(room, pipe.limit);
    const size_t n = room > 0 ? stream.Read(data + i * packetSize, room, now) : 0;
    packetLengths[i] = static_cast<uint32_t>(n);
    if (limited) pipe.limit -= n;
  }
  return UsbResult::Ok;
}

void Board::Abort(uint8_t endpoint, Ticks now) {
  std::lock_guard lock(mutex_);
  for (Pipe pipe : {Pipe::Command, Pipe::Response, Pipe::Stream}) {
    if (endpoint != 0 && endpoint == face_.Endpoint(pipe)) State(pipe).faulted = false;
  }
  // A held reply goes with the cancelled transfer that waited for it.
  if (endpoint != 0 && endpoint == face_.Endpoint(Pipe::Response)) i2cHold_.held = false;
}

Board::StreamReads Board::StreamReadCounts() const {
  std::lock_guard lock(mutex_);
  return streamReads_;
}

void Board::SetChangeListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void Board::Notify() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener();
}

// ---- lines and routing ----------------------------------------------------------------

bool Board::LineHeld(const ResetLine& line) const {
  bool driven = false;
  bool level = false;
  if (line.source == ResetLine::Source::BridgeGpio) {
    driven = firmware_.GpioDriven(line.number);
    level = firmware_.GpioLevel(line.number);
  } else if (expander_) {
    driven = expander_->PinDriven(line.number);
    level = expander_->PinLevel(line.number);
  }
  return driven && level != line.activeLow;
}

void Board::LinesChanged() {
  for (auto& [chip, line] : resets_) chip->SetReset(LineHeld(line));
}

bool Board::PathThroughConverter() const {
  return converter_ && expander_ && expander_->PinLevel(ExpanderPin(0, kConverterPathPin));
}

bool Board::ThroughConverter() const {
  std::lock_guard lock(mutex_);
  return PathThroughConverter();
}

InputSignal Board::AnalogVideo() const {
  const bool analog = input_.kind == InputKind::Component || input_.kind == InputKind::Vga;
  if (!analog || amplifier_->Setting() != input_.kind) return {};
  const DigitizerTvp7002::Picture picture = digitizer_->Output();
  if (!picture.Good()) return {};
  // The window has the input's size, so the picture keeps its size and rate, moved as
  // the window lies; an RGB source leaves the digitizer as YCbCr of the matrix's
  // standard.
  InputSignal video = input_;
  video.shiftX = picture.shiftX;
  video.shiftY = picture.shiftY;
  if (picture.conversion == DigitizerTvp7002::Conversion::Bt601) video.colour = SourceColour::YCbCr601;
  if (picture.conversion == DigitizerTvp7002::Conversion::Bt709) video.colour = SourceColour::YCbCr709;
  return video;
}

void Board::RouteVideo(Ticks now) {
  InputSignal video = input_;
  // On the first board the input-select line picks the digitizer's output or the HDMI
  // receiver's; the HDMI picture and sound reach the FPGA only as the receiver lets
  // them out.
  if (config_.variant == BoardVariant::First) {
    if (firmware_.GpioLevel(kInputSelectGpio)) {
      video = AnalogVideo();
      // The line-in audio beside it comes through the codec, at the codec's rate.
      if (!codec_->SendsAudio()) video.audioRate = 0;
      if (video.audioRate) video.audioRate = codec_->AdcRate();
    } else if (video.kind != InputKind::Hdmi || !hdmiRx_->VideoOut()) {
      video = InputSignal{};
    } else if (!hdmiRx_->AudioOut()) {
      video.audioRate = 0;
    }
  }
  // The second board's analog inputs take their sound from the line input, through the
  // codec at its rate (the receiver passes only the HDMI sound).
  const bool analog = video.kind == InputKind::Component || video.kind == InputKind::Vga;
  if (config_.variant == BoardVariant::Second && analog && video.audioRate) video.audioRate = codec_->AdcRate();
  if (PathThroughConverter()) {
    // The receiver's pixel bus carries 4:4:4 when its output format (IO 0x03 bits
    // 7:5) selects the 24-bit bus; the first variant's receiver is not modelled and
    // sends 4:2:2.
    const bool fullBus = receiver_ && (receiver_->Get(AdvReceiver::Map::Io, 0x03) >> 5) == 2;
    video = converter_->Output(video, fullBus);
  }
  if (!(video == fpga_.Input())) fpga_.SetInput(video, now);
}

Board::Route Board::RouteNow() const {
  // Without the expander both of its routing pins stay pulled up.
  const bool gpio57 = firmware_.GpioLevel(kSpiRouteGpio);
  const bool p07 = expander_ ? expander_->PinLevel(ExpanderPin(0, 7)) : true;
  const bool p11 = expander_ ? expander_->PinLevel(ExpanderPin(1, 1)) : true;
  for (const RouteRow& row : kRoutes) {
    if (row.gpio57 == gpio57 && row.p07 == p07 && row.p11 == p11) {
      return row.bridge ? Route::Bridge : Route::Fpga;
    }
  }
  return Route::None;
}

SpiFlash* Board::Routed() {
  switch (RouteNow()) {
    case Route::Bridge: return &bridgeFlash_;
    case Route::Fpga: return &fpgaFlash_;
    case Route::None: break;
  }
  return nullptr;
}

const SpiFlash* Board::RoutedFlash() const {
  std::lock_guard lock(mutex_);
  switch (RouteNow()) {
    case Route::Bridge: return &bridgeFlash_;
    case Route::Fpga: return &fpgaFlash_;
    case Route::None: break;
  }
  return nullptr;
}

// ---- test API -------------------------------------------------------------------------

void Board::SetInput(const InputSignal& input, Ticks now) {
  {
    std::lock_guard lock(mutex_);
    input_ = input;
    if (hdmiRx_) hdmiRx_->SetInput(input, now);
    RouteVideo(now);
    // ---- receiver model
    if (receiver_) receiver_->SetInput(input, now);
    // ---- end receiver model
    if (transmitter_) transmitter_->SetInput(input);
  }
  Notify();
}

InputSignal Board::Input() const {
  std::lock_guard lock(mutex_);
  return input_;
}

BoardDescriptor Board::Descriptor() const {
  std::lock_guard lock(mutex_);
  BoardDescriptor d;
  bridgeFlash_.Read(kDescriptorAddress, d.data(), d.size());
  return d;
}

void Board::SetDescriptor(const BoardDescriptor& descriptor) {
  std::lock_guard lock(mutex_);
  bridgeFlash_.Load(kDescriptorAddress, descriptor.data(), descriptor.size());
}

std::string Board::Serial() const {
  const BoardDescriptor d = Descriptor();
  return std::string(d.begin(), d.begin() + kSerialDigits);
}

void Board::SetSerial(const std::string& digits) {
  std::lock_guard lock(mutex_);
  // Twelve characters; a shorter text leaves the rest erased.
  uint8_t bytes[kSerialDigits];
  std::fill_n(bytes, kSerialDigits, 0xFF);
  std::copy_n(digits.begin(), std::min(digits.size(), kSerialDigits), bytes);
  bridgeFlash_.Load(kDescriptorAddress, bytes, kSerialDigits);
}

void Board::FailI2c(int bus, const I2cFault& fault) {
  std::lock_guard lock(mutex_);
  if (bus == 0 || bus == 1) buses_[bus].AddFault(fault);
}

void Board::ClearI2cFaults() {
  std::lock_guard lock(mutex_);
  buses_[0].ClearFaults();
  buses_[1].ClearFaults();
}

void Board::InjectTransferFault(Pipe pipe, TransferFault fault, uint32_t nth, size_t shortLength) {
  {
    std::lock_guard lock(mutex_);
    State(pipe).pending.push_back({std::max<uint32_t>(nth, 1), fault, shortLength});
  }
  Notify();
}

void Board::FailTransfersFrom(Pipe pipe, uint32_t nth) {
  {
    std::lock_guard lock(mutex_);
    State(pipe).failingIn = std::max<uint32_t>(nth, 1);
  }
  Notify();
}

void Board::ClearTransferFaults() {
  std::lock_guard lock(mutex_);
  for (PipeState& pipe : pipes_) {
    pipe.pending.clear();
    pipe.failingIn = 0;
    pipe.failing = false;
  }
}

void Board::StallRequest(RequestFault request, uint32_t nth) {
  std::lock_guard lock(mutex_);
  requestStalls_[static_cast<int>(request)] = std::max<uint32_t>(nth, 1);
}

void Board::InjectStreamFault(StreamFault fault) {
  std::lock_guard lock(mutex_);
  fpga_.Generator().InjectFault(fault);
}

bool Board::ReplayFile(const std::string& path) {
  bool ok;
  {
    std::lock_guard lock(mutex_);
    ok = fpga_.Generator().ReplayFile(path);
  }
  Notify();
  return ok;
}

void Board::StopReplay() {
  {
    std::lock_guard lock(mutex_);
    fpga_.Generator().StopReplay();
  }
  Notify();
}

void Board::SetSuspended(bool suspended, Ticks) {
  std::lock_guard lock(mutex_);
  if (suspended && !suspended_) ++suspends_;
  suspended_ = suspended;
}

bool Board::Suspended() const {
  std::lock_guard lock(mutex_);
  return suspended_;
}

uint32_t Board::Suspends() const {
  std::lock_guard lock(mutex_);
  return suspends_;
}

uint64_t Board::CallsWhileSuspended() const {
  std::lock_guard lock(mutex_);
  return callsWhileSuspended_;
}

void Board::DelayStream(uint64_t afterPeriods, Ticks duration) {
  std::lock_guard lock(mutex_);
  streamDelay_.armed = true;
  const StreamGenerator& stream = fpga_.Generator();
  streamDelay_.at = (stream.running() ? stream.periods_begun() : 0) + afterPeriods;
  streamDelay_.duration = duration;
}

uint64_t Board::StreamPeriodsOverflowed() const {
  std::lock_guard lock(mutex_);
  return fpga_.Generator().overflowed_periods();
}

void Board::Remove() {
  {
    std::lock_guard lock(mutex_);
    removed_ = true;
  }
  Notify();
}

std::vector<GpioEvent> Board::GpioLog() const {
  std::lock_guard lock(mutex_);
  return firmware_.GpioLog();
}

std::vector<CommandRecord> Board::CommandLog() const {
  std::lock_guard lock(mutex_);
  return firmware_.CommandLog();
}

std::vector<PinEvent> Board::ExpanderLog() const {
  std::lock_guard lock(mutex_);
  return expander_ ? expander_->PinLog() : std::vector<PinEvent>{};
}

void Board::ClearLogs() {
  std::lock_guard lock(mutex_);
  firmware_.ClearLogs();
  if (expander_) expander_->ClearPinLog();
}

bool Board::GpioLevel(int gpio) const {
  std::lock_guard lock(mutex_);
  return firmware_.GpioLevel(gpio);
}

uint32_t Board::GpifResets() const {
  std::lock_guard lock(mutex_);
  return firmware_.GpifResets();
}

uint8_t Board::AlternateSetting(uint8_t interfaceNumber) const {
  std::lock_guard lock(mutex_);
  return interfaceNumber < 2 ? alternate_[interfaceNumber] : 0;
}

bool Board::Configured() const {
  std::lock_guard lock(mutex_);
  return configuration_ != 0;
}

void Board::AttachChip(int bus, uint8_t address8, I2cDevice* chip) {
  std::lock_guard lock(mutex_);
  if (bus == 0 || bus == 1) buses_[bus].Attach(address8, chip);
}

void Board::WireReset(RegisterChip* chip, const ResetLine& line) {
  std::lock_guard lock(mutex_);
  resets_.emplace_back(chip, line);
  chip->SetReset(LineHeld(line));
}

}  // namespace sim
