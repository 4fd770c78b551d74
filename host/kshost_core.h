// The in-process core of kshost: it plays the operating system for a kernel-streaming
// driver. It loads the driver and calls its DriverEntry, plays the installer and the
// PnP and power managers for each device, and serves what a client asks of the
// driver's filters: enumeration by interface category, opening a filter, property
// requests, pin creation with a format, state changes, frame buffers, close.
//
// The socket server and the in-process tests call this API; every length a caller
// passes is checked here before anything reaches the driver. Every call is safe from
// any thread the layer did not start (a test's thread, a socket thread); calls into
// the driver run at PASSIVE_LEVEL on a thread the layer counts, so in virtual time the
// clock advances while the driver waits (as kx::Call does). Do not call it from a
// thread the layer started.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/kx.h"
#include "platform/kernel/kx_io.h"
#include "platform/kernel/registry.h"
#include "platform/ks/ks.h"

namespace kshost {

// A filter or pin opened through the host; 0 is none. Handles are never reused.
using Handle = uint64_t;
// A device added to the host; 0 is none.
using DeviceId = uint32_t;

// The client on whose behalf a request runs (its image name is what the driver's
// host recognition sees; privileged: root or the host's own user).
struct Requester {
  std::string imageName = "kshost";
  bool privileged = true;
  uint32_t uid = 0;  // the client's user and process, as the host knows them (pid 0: not known)
  int32_t pid = 0;
};

// A pin open on a device and who made it.
struct PinHolder {
  uint32_t pinId = 0;  // the pin type on its filter
  KSSTATE state = KSSTATE_STOP;
  GUID category{};     // the pin descriptor's category and name; zero when it has none
  GUID name{};
  Requester owner;     // the requester that created it
};

// Limits the core enforces on what callers pass (a request beyond them gets
// STATUS_INVALID_BUFFER_SIZE before the driver sees it).
constexpr uint32_t kMaxPropertyBytes = 64 * 1024;   // KSPROPERTY header + instance data
constexpr uint32_t kMaxDataBytes = 1024 * 1024;     // property data buffer
constexpr uint32_t kMaxConnectBytes = 64 * 1024;    // KSPIN_CONNECT + data format
constexpr uint32_t kMaxFrameBytes = 64u << 20;      // one frame buffer

// One registry value an installation writes before the device is added.
struct RegistryPreset {
  enum class Base {
    Absolute,      // `subkey` is a full path ("\Registry\Machine\...")
    HardwareKey,   // below the PDO's "Device Parameters" key
    DriverKey,     // below the PDO's driver (software) key, e.g. subkey u"DriverData"
    InterfaceKey,  // the interface key of (category, reference) on the PDO; `subkey` ignored
  };
  Base base = Base::DriverKey;
  std::u16string subkey;
  GUID category{};
  std::u16string reference;
  std::u16string name;
  ULONG type = REG_DWORD;
  std::vector<uint8_t> data;
  // false: written only when the value is missing, so a value the driver wrote back
  // (and a registry file kept it) survives.
  bool overwrite = true;

  static RegistryPreset Dword(Base base, std::u16string subkey, std::u16string name, uint32_t value,
                              bool overwrite = true);
  static RegistryPreset String(Base base, std::u16string subkey, std::u16string name, const std::u16string& text,
                               bool overwrite = true);
  static RegistryPreset InterfaceString(const GUID& category, std::u16string reference, std::u16string name,
                                        const std::u16string& text, bool overwrite = true);
};

// An extra interface the installer adds on the PDO: enabled while a filter factory
// with the same reference string exists, and opening it opens that factory's filter.
struct InterfaceAlias {
  GUID category{};
  std::u16string reference;
};

// The bottom of the device stack: every IRP the driver sends below its FDO, except
// PnP and power requests (which the PDO completes itself), meets this. It runs at
// the sender's IRQL (<= DISPATCH_LEVEL), must complete the IRP (IoCompleteRequest)
// and return its status, or STATUS_PENDING and complete it later. The USB bus plugs
// in here.
using LowerEdge = std::function<NTSTATUS(PDEVICE_OBJECT pdo, PIRP irp)>;
// The bus's part of a device power change: each set-power request for a device power
// state meets this at the bottom of the stack before the PDO completes it (at the
// sender's IRQL, <= DISPATCH_LEVEL; it must not block). The USB hub suspends and
// resumes the device's port here.
using PowerEdge = std::function<void(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state)>;
// The bus's word on the device's stream: true while it has stopped for good (every
// transfer the driver streamed with given up after failed completions). Any thread;
// it must not block. The USB hub's port answers it.
using StreamProbe = std::function<bool()>;

struct DeviceConfig {
  kx::io::PdoIdentity identity;          // instanceId empty: the host picks one ("kx0001", ...)
  std::vector<RegistryPreset> presets;   // applied in order before add
  std::vector<InterfaceAlias> aliases;
  LowerEdge lowerEdge;                   // empty: such IRPs fail with STATUS_NOT_SUPPORTED
  PowerEdge powerEdge;                   // empty: nothing below the PDO hears of power
  StreamProbe streamProbe;               // empty: the stream is never taken as failed
};

// What an installation of the capture driver writes for a board: in the driver key's
// "DriverData" BoardIndex, DeviceSupportedMode 3 (filters appear) and VideoInputPin;
// the interface keys of the capture, video, crossbar and audio filters with "CLSID" and
// a "FriendlyName" carrying the maker word. None overwrites a value already there.
// With `bdaReceiver` also the BDA receiver-component alias of the capture filter and
// its name (the alias goes into DeviceConfig::aliases).
struct InstallOptions {
  uint32_t boardIndex = 1;
  uint32_t videoInputPin = 0;
  uint32_t deviceSupportedMode = 3;
  std::u16string captureName = u"Kestrano HD Capture";
  std::u16string crossbarName = u"Kestrano HD Xbar";
  std::u16string audioName = u"Kestrano HD Audio";
  bool bdaReceiver = false;
  std::u16string bdaReceiverName = u"Kestrano USB Velonis Digital Capture";
};
void AddInstallerPresets(DeviceConfig* config, const InstallOptions& options = {});

struct InterfaceEntry {
  std::u16string devicePath;    // \\?\usb#vid_3e1d&pid_...#{category}\reference
  std::u16string friendlyName;  // the interface key's "FriendlyName"; empty when none
  std::u16string reference;
  GUID category{};
  DeviceId device = 0;
};

struct PinOptions {
  // The reference clock the pin gets (KsPinGetReferenceClockInterface): the graph's
  // clock (the layer's clock counted from the filter's opening), none, or `custom`.
  enum class Clock { Graph, None, Custom };
  Clock clock = Clock::Graph;
  PIKSREFERENCECLOCK custom = nullptr;  // Clock::Custom; the pin takes its own reference
};

struct Framing {
  uint32_t frames = 0;       // frames the pin's allocator framing asks for
  uint32_t frameBytes = 0;   // bytes of one frame buffer
  uint32_t headerBytes = 0;  // the pin's StreamHeaderSize (header and extension)
};

struct CompletedFrame {
  uint64_t cookie = 0;
  NTSTATUS status = STATUS_SUCCESS;  // STATUS_CANCELLED for a frame flushed unfilled
  // The stream header and its extension as the driver left them (headerBytes bytes;
  // KSSTREAM_HEADER first, its Data slot zeroed).
  std::vector<uint8_t> header;
  void* buffer = nullptr;      // the frame's buffer (the caller's, or `owned`'s data)
  uint32_t bufferBytes = 0;
  std::vector<uint8_t> owned;  // the buffer when the host allocated it

  const KSSTREAM_HEADER& Header() const { return *reinterpret_cast<const KSSTREAM_HEADER*>(header.data()); }
};

// Opaque control of the simulated board behind a device (input, faults, replay,
// removal), forwarded to whatever the simulator wiring installs.
using BoardControl =
    std::function<NTSTATUS(DeviceId device, const void* request, uint32_t bytes, std::vector<uint8_t>* reply)>;

class Host {
 public:
  Host();
  // Removes every device still added (closing what is open on it) and unloads the driver.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- the driver ----
  // Before loading: the service name (default u"kxcap"), which names the service key
  // "\Registry\Machine\System\CurrentControlSet\Services\<name>" passed to DriverEntry.
  void SetServiceName(const std::u16string& name);
  std::u16string ServiceKeyPath() const;
  // Loads a driver binary (dlopen, its exported "DriverEntry") and runs DriverEntry.
  // STATUS_OBJECT_NAME_NOT_FOUND when the file or the symbol is missing;
  // STATUS_INVALID_DEVICE_STATE when a driver is loaded already; else DriverEntry's status.
  NTSTATUS LoadDriver(const std::string& path);
  // The same for a driver linked into the process.
  NTSTATUS UseDriver(PDRIVER_INITIALIZE driverEntry);
  PDRIVER_OBJECT Driver() const;

  // ---- registry file and drivers directory ----
  bool LoadRegistry(const std::string& file, std::string* error = nullptr);
  bool SaveRegistry(const std::string& file, std::string* error = nullptr) const;
  void SetDriversDirectory(const std::string& directory);

  // ---- devices: the installer, PnP and power ----
  // Creates the PDO, applies the presets and runs the driver's add-device.
  NTSTATUS AddDevice(const DeviceConfig& config, DeviceId* id);
  NTSTATUS StartDevice(DeviceId id);
  // Query-stop, then stop (a refused query leaves the device started).
  NTSTATUS StopDevice(DeviceId id);
  NTSTATUS SurpriseRemoveDevice(DeviceId id);
  // Closes every filter and pin open on the device, then removes it and deletes its PDO.
  NTSTATUS RemoveDevice(DeviceId id);
  // Query power, then set power, for a device power state (D0 to D3).
  NTSTATUS SetDevicePower(DeviceId id, DEVICE_POWER_STATE state);
  // Replaces the device's lower edge (the USB bus attaches here), or its power edge.
  NTSTATUS SetLowerEdge(DeviceId id, LowerEdge edge);
  NTSTATUS SetPowerEdge(DeviceId id, PowerEdge edge);
  NTSTATUS SetStreamProbe(DeviceId id, StreamProbe probe);
  PDEVICE_OBJECT Pdo(DeviceId id) const;
  PKSDEVICE KsDevice(DeviceId id) const;
  std::vector<DeviceId> Devices() const;
  // One line per PnP event ("device 1: started", ...), for the executable's log.
  void SetEventSink(std::function<void(const std::string&)> sink);
  // Runs after each start the driver accepted, on the caller's thread and outside the
  // host's locks, so it may open the device's filters: the system's services that
  // talk to a device once it is up.
  void SetDeviceStartedHook(std::function<void(DeviceId)> hook);

  // ---- enumeration ----
  std::vector<InterfaceEntry> EnumerateInterfaces(const GUID& category) const;

  // ---- filters and pins ----
  // Opens a filter through an enabled interface (device path compared without regard
  // to case). STATUS_OBJECT_NAME_NOT_FOUND for an unknown or disabled path.
  NTSTATUS OpenFilter(const std::u16string& devicePath, const Requester& requester, Handle* filter);
  // A property request on a filter or pin: `property` is the KSPROPERTY header and the
  // instance data after it, `data` the data buffer (read and written back in place; it
  // may be the same memory as `property`). *returned gets the byte count the request
  // produced (the needed size for STATUS_BUFFER_OVERFLOW / STATUS_BUFFER_TOO_SMALL).
  NTSTATUS Property(Handle object, const void* property, uint32_t propertyBytes, void* data, uint32_t dataBytes,
                    uint32_t* returned, const Requester& requester);
  // The same with the header built from (set, id, flags) and `instance` after it.
  NTSTATUS Property(Handle object, const GUID& set, uint32_t id, uint32_t flags, const void* instance,
                    uint32_t instanceBytes, void* data, uint32_t dataBytes, uint32_t* returned,
                    const Requester& requester);
  // Creates a pin of `filter`: `connect` is a KSPIN_CONNECT followed by the data format
  // (normally the result of a KSPROPERTY_PIN_DATAINTERSECTION request).
  NTSTATUS CreatePin(Handle filter, const void* connect, uint32_t connectBytes, const Requester& requester,
                     Handle* pin, const PinOptions& options = {});
  // Walks the pin one state at a time to `state`; a refused step stops the walk with
  // the driver's status, and *reached (optional) gets the state the pin is left in.
  NTSTATUS SetPinState(Handle pin, KSSTATE state, const Requester& requester, KSSTATE* reached = nullptr);
  NTSTATUS GetPinState(Handle pin, KSSTATE* state) const;
  NTSTATUS PinFraming(Handle pin, Framing* framing) const;
  // Queues an empty frame buffer on a pin (a client's read). `buffer` stays the
  // caller's and must stay valid until the frame is taken back; with `buffer` NULL the
  // host allocates `bytes` (0: the framing's frame size). STATUS_INVALID_DEVICE_STATE
  // while the pin is in STOP.
  NTSTATUS QueueFrame(Handle pin, void* buffer, uint32_t bytes, uint64_t cookie);
  // Completed frames of the pin, oldest first (at most `max`).
  std::vector<CompletedFrame> TakeCompletedFrames(Handle pin, size_t max = SIZE_MAX);
  // Runs the layer's clock (virtual time) or waits (real time) until the pin has at
  // least `count` completed frames or `limit` has passed; returns whether it has.
  bool WaitForFrames(Handle pin, size_t count, kx::Ticks limit);
  // Called (from a DPC or a worker, at up to DISPATCH_LEVEL: do not block) each time a
  // frame of the pin completes.
  NTSTATUS SetFrameNotify(Handle pin, std::function<void()> notify);
  // Closes a pin (stepping it to STOP first) or a filter (closing its pins first).
  NTSTATUS Close(Handle object, const Requester& requester);
  // The pins open on the device of `filter` through any other filter handle, in the
  // order they were made. STATUS_INVALID_HANDLE for a handle that is no open filter.
  NTSTATUS DevicePins(Handle filter, std::vector<PinHolder>* pins) const;
  // The device a filter or pin belongs to, or 0.
  DeviceId DeviceOf(Handle object) const;
  // Whether the stream of the device a filter or pin belongs to has stopped for good
  // (its stream probe says so); false for an unknown handle.
  bool StreamFailed(Handle object) const;
  // The layer's object behind a handle (PKSFILTER or PKSPIN), for tests; NULL when unknown.
  PVOID ObjectOf(Handle object) const;

  // ---- board control ----
  void SetBoardControl(BoardControl control);
  // STATUS_NOT_SUPPORTED when no control is installed. The control gets every device
  // number, that of a device removed too, and answers an unknown one itself.
  NTSTATUS BoardControlRequest(DeviceId device, const void* request, uint32_t bytes, std::vector<uint8_t>* reply);

 private:
  std::unique_ptr<struct HostState> state_;
};

}  // namespace kshost
