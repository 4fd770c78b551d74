// Selective suspend on the simulated board in virtual time: the idle timer, the idle
// request to the hub and its callback, D1 and back to D0, and the idle request's
// lifetime whichever of its completion and its cancellation comes first.

#include <string>
#include <vector>

#include "driver/source/avs_capture/idle_manager.h"
#include "host/usb_hub.h"
#include "platform/kernel/kx_registry.h"
#include "tests/driver/capture_pin_rig.h"
#include "tests/driver/filter_rig.h"

namespace drivertest {
namespace {

constexpr ULONG kIrpTag = KX_TAG('I', 'r', 'p', ' ');
constexpr ULONG kKrss = KX_TAG('K', 'r', 's', 's');

int64_t LiveIrps() { return kx::pool::Stats(kIrpTag).live; }

bool IsIdleRequest(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  return stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
         stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
}

class SelectiveSuspend : public FilterRig {
 protected:
  void StartSuspendable(std::vector<kshost::RegistryPreset> extra = {}) {
    extra.push_back(DriverData(u"SSEnable", 1));
    StartBoard({}, extra);
    ASSERT_NE(device->m_pIdleManager, nullptr);
  }
  CIdleManager* Manager() const { return device->m_pIdleManager; }
  bool IdlePending() const { return kx::usb::IdleNotificationPending(rig.usbPdo); }
  bool InvokeIdleCallback() {
    bool invoked = false;
    EXPECT_TRUE(kx::Call([&] { invoked = kx::usb::InvokeIdleCallback(rig.usbPdo); }));
    return invoked;
  }
  ULONG PowerState() const { return device->m_DevicePowerState; }
  NTSTATUS SetBusy(ULONG allowIdle) {
    NTSTATUS status = STATUS_PENDING;
    EXPECT_TRUE(kx::Call([&] { status = Manager()->SetBusy(allowIdle); }));
    return status;
  }
};

TEST_F(SelectiveSuspend, GoesToD1FiveSecondsAfterTheLastFilterClosesAndBackToD0WhenOneOpens) {
  StartSuspendable();
  EXPECT_EQ(Manager()->State(), kIdleStateArmed);
  kx::clock::Advance(kx::sec(3));
  Close(OpenCapture());  // the wake sets the idle time again from here

  kx::clock::Advance(kx::ms(4900));
  EXPECT_FALSE(IdlePending());
  kx::clock::Advance(kx::ms(200));
  ASSERT_TRUE(IdlePending());
  EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD0));

  ASSERT_TRUE(InvokeIdleCallback());
  EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD1));
  EXPECT_TRUE(Manager()->Suspended());
  EXPECT_TRUE(IdlePending());  // the hub keeps the request while the device sleeps

  Handle filter = OpenCapture();
  EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD0));
  EXPECT_FALSE(Manager()->Suspended());
  EXPECT_FALSE(IdlePending());
  Close(filter);

  // And idles again.
  kx::clock::Advance(kx::ms(5100));
  EXPECT_TRUE(IdlePending());
}

// A client polls, or gets ready to stream, with its filter open: the device stays in
// D0 while any capture filter is open and idles 5 s after the last one closed.
TEST_F(SelectiveSuspend, AnOpenFilterKeepsTheDeviceAwakeUntilFiveSecondsAfterTheLastCloses) {
  StartSuspendable();
  Handle first = OpenCapture();
  Handle second = OpenCapture();
  kx::clock::Advance(kx::sec(30));
  EXPECT_FALSE(IdlePending());
  EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD0));
  Close(first);
  kx::clock::Advance(kx::sec(12));
  EXPECT_FALSE(IdlePending()) << "one filter is still open";
  Close(second);
  kx::clock::Advance(kx::ms(4900));
  EXPECT_FALSE(IdlePending());
  kx::clock::Advance(kx::ms(200));
  EXPECT_TRUE(IdlePending());
}

TEST_F(SelectiveSuspend, ABusyDeviceSendsNoRequestAndTheTimerRunsAgain) {
  StartSuspendable();
  device->m_IdleBusy = 1;  // as a pin leaving STOP leaves it
  kx::clock::Advance(kx::sec(16));
  EXPECT_FALSE(IdlePending());
  device->m_IdleBusy = 0;
  kx::clock::Advance(kx::ms(4100));  // the next 5 s expiry, at 20 s
  EXPECT_TRUE(IdlePending());
}

TEST_F(SelectiveSuspend, StopWithARequestOutstandingTakesItBackAndFreesTheManager) {
  StartSuspendable();
  kx::clock::Advance(kx::ms(5100));
  ASSERT_TRUE(IdlePending());
  EXPECT_EQ(host->StopDevice(rig.id), STATUS_SUCCESS);
  EXPECT_FALSE(IdlePending());
  EXPECT_EQ(device->m_pIdleManager, nullptr);
  EXPECT_EQ(kx::pool::Stats(kKrss).live, 0);
}

TEST_F(SelectiveSuspend, StopWhileHeldBusyStillTakesTheRequestBack) {
  StartSuspendable();
  kx::clock::Advance(kx::ms(5100));
  ASSERT_TRUE(IdlePending());
  // A busy hold before the hub's callback: the manager is ready again (not armed)
  // and the request is still with the hub.
  EXPECT_EQ(SetBusy(0), STATUS_SUCCESS);
  EXPECT_EQ(Manager()->State(), kIdleStateReady);
  ASSERT_TRUE(IdlePending());
  EXPECT_EQ(host->StopDevice(rig.id), STATUS_SUCCESS);
  EXPECT_FALSE(IdlePending());
  EXPECT_EQ(kx::pool::Stats(kKrss).live, 0);
}

TEST_F(SelectiveSuspend, SuspendWorksAgainAfterAStopAndANewStart) {
  StartSuspendable();
  ASSERT_EQ(host->StopDevice(rig.id), STATUS_SUCCESS);
  ASSERT_EQ(device->m_pIdleManager, nullptr);
  ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
  ASSERT_NE(device->m_pIdleManager, nullptr);
  EXPECT_EQ(Manager()->State(), kIdleStateArmed);
  kx::clock::Advance(kx::ms(5100));
  EXPECT_TRUE(IdlePending());
  ASSERT_TRUE(InvokeIdleCallback());
  EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD1));
}

TEST_F(SelectiveSuspend, ABusyHoldResumesToD0AndStopsTheTimerUntilIdleIsAllowed) {
  StartSuspendable();
  kx::clock::Advance(kx::ms(5100));
  ASSERT_TRUE(InvokeIdleCallback());
  ASSERT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD1));

  EXPECT_EQ(SetBusy(0), STATUS_SUCCESS);
  EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD0));
  EXPECT_FALSE(IdlePending());
  kx::clock::Advance(kx::sec(20));
  EXPECT_FALSE(IdlePending());

  EXPECT_EQ(SetBusy(1), STATUS_SUCCESS);
  EXPECT_EQ(Manager()->State(), kIdleStateArmed);
  kx::clock::Advance(kx::ms(5100));
  EXPECT_TRUE(IdlePending());
}

TEST_F(SelectiveSuspend, QueryPowerFromD1ToD3WakesTheDeviceFirst) {
  StartSuspendable({kshost::RegistryPreset::String(
      kshost::RegistryPreset::Base::Absolute,
      u"\\REGISTRY\\MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center", u"Ident", u"6.1")});
  kx::clock::Advance(kx::ms(5100));
  ASSERT_TRUE(InvokeIdleCallback());
  ASSERT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD1));
  EXPECT_EQ(host->SetDevicePower(rig.id, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_FALSE(IdlePending());
  EXPECT_FALSE(Manager()->Suspended());
  EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD3));
}

// The hub's port of the host: it answers the idle request with the callback by
// itself, and the board's port sleeps while the device is out of D0.
class HubPort : public SelectiveSuspend {
 protected:
  void StartWithHub(std::vector<kshost::RegistryPreset> extra = {}) {
    StartSuspendable(extra);
    hub = kshost::UsbHubPort::Create(rig.usbPdo, [this](bool suspended) { ++(suspended ? suspends : resumes); });
    ASSERT_EQ(host->SetLowerEdge(rig.id, hub->Edge()), STATUS_SUCCESS);
    ASSERT_EQ(host->SetPowerEdge(rig.id, hub->Power()), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (hub) EXPECT_TRUE(kx::Call([this] { hub->Close(); }));
    hub.reset();
    SelectiveSuspend::TearDown();
  }
  bool BoardAsleep() const { return rig.board->Suspended(); }

  std::shared_ptr<kshost::UsbHubPort> hub;
  int suspends = 0, resumes = 0;
};

TEST_F(HubPort, TheDeviceSleepsFiveSecondsAfterTheLastFilterClosesAndWakesWhenOneOpens) {
  ASSERT_NO_FATAL_FAILURE(StartWithHub());
  Close(OpenCapture());
  kx::clock::Advance(kx::ms(4900));
  EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD0));
  EXPECT_FALSE(BoardAsleep());

  kx::clock::Advance(kx::ms(200));
  EXPECT_EQ(hub->CallbacksDelivered(), 1u);
  EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD1));
  EXPECT_TRUE(Manager()->Suspended());
  EXPECT_TRUE(BoardAsleep());
  EXPECT_TRUE(kx::usb::PortSuspended(rig.usbPdo));
  EXPECT_TRUE(IdlePending()) << "the hub keeps the request while the device sleeps";

  Handle filter = OpenCapture();
  EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD0));
  EXPECT_FALSE(BoardAsleep());
  EXPECT_FALSE(IdlePending());
  kx::clock::Advance(kx::sec(30));
  EXPECT_FALSE(BoardAsleep()) << "not while the filter is open";
  Close(filter);
  kx::clock::Advance(kx::ms(5100));
  EXPECT_TRUE(BoardAsleep());
  EXPECT_EQ(hub->CallbacksDelivered(), 2u);
  EXPECT_EQ(suspends, 2);
  EXPECT_EQ(resumes, 1);
  // The driver lowers the board before the port sleeps and raises it after it woke.
  EXPECT_EQ(rig.board->CallsWhileSuspended(), 0u);
  EXPECT_EQ(rig.board->Suspends(), 2u);
}

// The crossbar and audio filters count as open as the capture filter does: opening one
// wakes the sleeping device, a route through the crossbar finds the board awake, and
// the device sleeps again only once the filter has closed.
TEST_F(HubPort, EveryFilterOfTheDeviceWakesItAndKeepsItAwake) {
  struct Row {
    const char* name;
    const GUID* category;
    const char16_t* reference;
  };
  const Row rows[] = {{"crossbar", &KSCATEGORY_CROSSBAR, kCrossbarReference},
                      {"audio", &KSCATEGORY_AUDIO, kAudioReference}};
  ASSERT_NO_FATAL_FAILURE(StartWithHub({ServiceParameter(u"ENABLE_AUDIO_CAP", 1)}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kx::clock::Advance(kx::ms(5100));
    ASSERT_TRUE(BoardAsleep());
    Handle filter = OpenFilterOf(*row.category, row.reference);
    ASSERT_NE(filter, 0u);
    EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD0));
    EXPECT_FALSE(BoardAsleep());
    if (row.category == &KSCATEGORY_CROSSBAR) {
      for (ULONG input : {1u, 0u}) {
        KSPROPERTY_CROSSBAR_ROUTE_S route{};
        route.Property.Set = PROPSETID_VIDCAP_CROSSBAR;
        route.Property.Id = KSPROPERTY_CROSSBAR_ROUTE;
        route.Property.Flags = KSPROPERTY_TYPE_SET;
        route.IndexInputPin = input;
        route.IndexOutputPin = 0;
        uint32_t returned = 0;
        EXPECT_EQ(host->Property(filter, &route, sizeof(route), &route, sizeof(route), &returned, requester),
                  STATUS_SUCCESS);
      }
    }
    kx::clock::Advance(kx::sec(30));
    EXPECT_FALSE(BoardAsleep()) << "not while the filter is open";
    EXPECT_EQ(rig.board->CallsWhileSuspended(), 0u);
    Close(filter);
    kx::clock::Advance(kx::ms(4900));
    EXPECT_FALSE(BoardAsleep());
    kx::clock::Advance(kx::ms(200));
    EXPECT_TRUE(BoardAsleep());
  }
}

TEST_F(HubPort, StopWhileAsleepTakesTheAnsweredRequestBack) {
  ASSERT_NO_FATAL_FAILURE(StartWithHub());
  kx::clock::Advance(kx::ms(5100));
  ASSERT_TRUE(BoardAsleep());
  EXPECT_EQ(host->StopDevice(rig.id), STATUS_SUCCESS);
  EXPECT_FALSE(IdlePending());
  EXPECT_EQ(kx::pool::Stats(kKrss).live, 0);
}

// A stop while asleep and a new start: a started device is in D0, its port awake, and
// it captures at once and sleeps again once idle.
TEST_F(HubPort, AStartAfterAStopWhileAsleepFindsTheDeviceInD0) {
  ASSERT_NO_FATAL_FAILURE(StartWithHub());
  kx::clock::Advance(kx::ms(5100));
  ASSERT_TRUE(BoardAsleep());
  ASSERT_EQ(host->StopDevice(rig.id), STATUS_SUCCESS);
  ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
  EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD0));
  EXPECT_FALSE(BoardAsleep());
  EXPECT_FALSE(kx::usb::PortSuspended(rig.usbPdo));
  EXPECT_EQ(rig.board->CallsWhileSuspended(), 0u);

  Handle filter = OpenCapture();
  kx::clock::Advance(kx::sec(10));
  EXPECT_FALSE(BoardAsleep());
  Close(filter);
  kx::clock::Advance(kx::ms(5100));
  EXPECT_TRUE(BoardAsleep());
  EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD1));
}

TEST_F(HubPort, AClosedPortLeavesTheRequestUnanswered) {
  ASSERT_NO_FATAL_FAILURE(StartWithHub());
  ASSERT_TRUE(kx::Call([this] { hub->Close(); }));
  kx::clock::Advance(kx::ms(5100));
  EXPECT_TRUE(IdlePending());
  EXPECT_EQ(hub->CallbacksDelivered(), 0u);
  EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD0));
  EXPECT_FALSE(BoardAsleep());
}

// The capture pins on a filter the device does not count as a capture filter (as the
// audio capture filter, which has no filter dispatch): the device may be asleep when
// a pin starts.
class PinsAndSuspend : public CapturePinTest {
 protected:
  void StartSuspendable(std::vector<kshost::RegistryPreset> extra = {}) {
    extra.push_back(DriverTest::DriverData(u"SSEnable", 1));
    StartRig(2, extra);
    ASSERT_NE(device->m_pIdleManager, nullptr);
  }
  bool IdlePending() const { return kx::usb::IdleNotificationPending(rig.usbPdo); }
  void Suspend() {
    ASSERT_TRUE(IdlePending());
    bool invoked = false;
    ASSERT_TRUE(kx::Call([&] { invoked = kx::usb::InvokeIdleCallback(rig.usbPdo); }));
    ASSERT_TRUE(invoked);
    ASSERT_EQ(device->m_DevicePowerState, static_cast<ULONG>(PowerDeviceD1));
  }
  void RunsFromD1(bool pauseFirst, kx::Ticks idleFor);
};

// A pin that starts in D1 wakes the device and runs: RUN does not wait 60 s for a D0
// nobody asked for.
void PinsAndSuspend::RunsFromD1(bool pauseFirst, kx::Ticks idleFor) {
  ASSERT_NO_FATAL_FAILURE(StartSuspendable());
  Handle pin = 0;
  if (pauseFirst) {
    pin = Create(ConnectAudio(48000, kRigCodecAudioPin));
    ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  }
  kx::clock::Advance(idleFor);
  ASSERT_NO_FATAL_FAILURE(Suspend());
  if (!pin) {
    pin = Create(ConnectAudio(48000, kRigCodecAudioPin));
    ASSERT_EQ(Walk(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(device->m_DevicePowerState, static_cast<ULONG>(PowerDeviceD0)) << "ACQUIRE wakes the device";
  }
  const kx::Ticks before = kx::clock::Now();
  EXPECT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_LT(kx::clock::Now() - before, kx::sec(10));
  EXPECT_EQ(device->m_DevicePowerState, static_cast<ULONG>(PowerDeviceD0));
  EXPECT_FALSE(device->m_pIdleManager->Suspended());
  EXPECT_FALSE(IdlePending());
  EXPECT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
  host->Close(pin, requester);
}

TEST_F(PinsAndSuspend, APinCreatedInD1WakesTheDeviceAtAcquireAndRuns) { RunsFromD1(false, kx::ms(5100)); }

// The power-down 20 s after the start clears the busy flag under the pin waiting in
// PAUSE, and the device sleeps 5 s later; the RUN from PAUSE wakes it.
TEST_F(PinsAndSuspend, APinInPauseWhenTheDeviceSleptWakesItAtRun) { RunsFromD1(true, kx::sec(26)); }

// Without power saving nothing else clears the busy flag: the last pin back in STOP
// does, and the device idles 5 s later; a pin still out of STOP keeps it busy.
TEST_F(PinsAndSuspend, TheLastPinBackInStopLetsTheDeviceIdleWithoutPowerSaving) {
  ASSERT_NO_FATAL_FAILURE(StartSuspendable({Service(u"ENABLE_PS", 0)}));
  rig.board->SetInput(HdmiInput(640, 480), kx::clock::Now());
  Handle video = Create(ConnectVideo(640, 480));
  Handle audio = Create(ConnectAudio(48000));
  ASSERT_EQ(Walk(video, KSSTATE_RUN), STATUS_SUCCESS);
  Queue(video, 4);
  EXPECT_TRUE(host->WaitForFrames(video, 2, kx::sec(5)));
  ASSERT_EQ(Walk(audio, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  ASSERT_EQ(Walk(video, KSSTATE_STOP), STATUS_SUCCESS);
  kx::clock::Advance(kx::sec(12));
  EXPECT_FALSE(IdlePending()) << "the audio pin is still out of STOP";
  ASSERT_EQ(Walk(audio, KSSTATE_STOP), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(4900));
  EXPECT_FALSE(IdlePending());
  kx::clock::Advance(kx::ms(200));
  EXPECT_TRUE(IdlePending());
  host->Close(video, requester);
  host->Close(audio, requester);
}

// The stack below the driver replaced by the test's own: it keeps the idle request
// and lets the test choose how and when it ends.
class HeldIdleRequest : public SelectiveSuspend {
 protected:
  enum class OnCancel { Nothing, CompleteAtOnce };

  void StartHeld(OnCancel onCancel) {
    StartSuspendable();
    s_held = nullptr;
    PDEVICE_OBJECT usbPdo = rig.usbPdo;
    ASSERT_EQ(host->SetLowerEdge(rig.id,
                                 [usbPdo, onCancel](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
                                   if (!IsIdleRequest(irp)) {
                                     IoSkipCurrentIrpStackLocation(irp);
                                     return IoCallDriver(usbPdo, irp);
                                   }
                                   s_inputLength =
                                       IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength;
                                   s_held = irp;
                                   IoMarkIrpPending(irp);
                                   if (onCancel == OnCancel::CompleteAtOnce) IoSetCancelRoutine(irp, CompleteCancelled);
                                   return STATUS_PENDING;
                                 }),
              STATUS_SUCCESS);
    irpsBefore = LiveIrps();
    kx::clock::Advance(kx::ms(5100));
    ASSERT_NE(s_held, nullptr);
    EXPECT_EQ(s_inputLength, sizeof(USB_IDLE_CALLBACK_INFO));
    EXPECT_EQ(LiveIrps(), irpsBefore + 1);
  }

  // The cancel routine of a stack that ends a cancelled request at once, inside the
  // canceller's IoCancelIrp.
  static void CompleteCancelled(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    s_held = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  // Ends the held request as the stack would, at DISPATCH_LEVEL from a timer's DPC.
  static void CompleteHeld(PKDPC, PVOID status, PVOID, PVOID) {
    PIRP irp = s_held;
    s_held = nullptr;
    if (!irp) return;
    IoSetCancelRoutine(irp, nullptr);
    irp->IoStatus.Status = static_cast<NTSTATUS>(reinterpret_cast<intptr_t>(status));
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  void CompleteHeldAfter(kx::Ticks delay, NTSTATUS status) {
    KeInitializeTimer(&completeTimer);
    KeInitializeDpc(&completeDpc, CompleteHeld, reinterpret_cast<PVOID>(static_cast<intptr_t>(status)));
    LARGE_INTEGER due;
    due.QuadPart = -delay;
    KeSetTimer(&completeTimer, due, &completeDpc);
  }

  static inline PIRP s_held = nullptr;
  static inline ULONG s_inputLength = 0;
  int64_t irpsBefore = 0;
  KTIMER completeTimer{};
  KDPC completeDpc{};
};

TEST_F(HeldIdleRequest, CompletedByTheStackBeforeAnyCancelIsFreedByItsCompletion) {
  StartHeld(OnCancel::Nothing);
  CompleteHeldAfter(kx::ms(1), STATUS_UNSUCCESSFUL);
  kx::clock::Advance(kx::ms(10));
  EXPECT_EQ(LiveIrps(), irpsBefore);
  // The wake finds nothing outstanding; the stop has nothing to wait for.
  Close(OpenCapture());
  const kx::Ticks before = kx::clock::Now();
  EXPECT_EQ(host->StopDevice(rig.id), STATUS_SUCCESS);
  EXPECT_LT(kx::clock::Now() - before, kx::sec(1));
  EXPECT_EQ(kx::pool::Stats(kKrss).live, 0);
}

TEST_F(HeldIdleRequest, CompletedInsideTheCancelIsFreedByTheCanceller) {
  StartHeld(OnCancel::CompleteAtOnce);
  Handle filter = OpenCapture();  // the wake cancels; the stack ends the request at once
  EXPECT_EQ(s_held, nullptr);
  EXPECT_EQ(LiveIrps(), irpsBefore);
  Close(filter);
  EXPECT_EQ(host->StopDevice(rig.id), STATUS_SUCCESS);
  EXPECT_EQ(kx::pool::Stats(kKrss).live, 0);
}

TEST_F(HeldIdleRequest, CompletedAfterTheCancelIsFreedByItsCompletionAndTheStopWaitsForIt) {
  StartHeld(OnCancel::Nothing);
  // The stack cannot end the request when it is cancelled, only 2 s later.
  CompleteHeldAfter(kx::sec(2), STATUS_CANCELLED);
  const kx::Ticks before = kx::clock::Now();
  EXPECT_EQ(host->StopDevice(rig.id), STATUS_SUCCESS);
  EXPECT_GE(kx::clock::Now() - before, kx::sec(2));
  EXPECT_EQ(s_held, nullptr);
  EXPECT_EQ(kx::pool::Stats(kKrss).live, 0);
}

}  // namespace
}  // namespace drivertest
