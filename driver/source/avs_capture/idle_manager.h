// CIdleManager: selective suspend. While the device setting SSEnable is on, an idle
// timer watches the device; once it is not busy the manager hands the USB stack an
// idle-notification request, and when the stack's callback says the device may
// suspend, it asks for D1. Opening a filter, a power query, a busy hold or a stop
// take the request back and return the device to D0.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/kernel/workitem.h"
#include "platform/usb/usbdi.h"

class CCaptureDevice;

#define KRSS_POOL_TAG KX_TAG('K', 'r', 's', 's')

// Manager states: ready (armed at start), armed (the idle timer runs), inert or stopped.
enum : LONG { kIdleStateReady = 0, kIdleStateArmed = 1, kIdleStateStopped = 2 };
// OnEvent events.
enum : ULONG { kIdleEventStop = 4, kIdleEventWake = 5 };
// PowerRequest kinds: suspend to D1 (waiting), resume to D0 (waiting), wake to D0
// (not waiting).
enum : ULONG { kIdlePowerSuspend = 0, kIdlePowerResume = 3, kIdlePowerWake = 5 };
constexpr ULONG kIdleTimeMs = 5000;

class CIdleManager {
 public:
  // PASSIVE_LEVEL. A manager from non-paged pool ("Krss", zeroed), or null when pool
  // refuses. Without a device, a PDO, a next-lower device, the driver model's idle
  // notification or a work item it stays inert: events and holds then do nothing.
  static CIdleManager* Create(CCaptureDevice* device, PDEVICE_OBJECT pdo, PDEVICE_OBJECT nextDevice);

  CIdleManager(CCaptureDevice* device, PDEVICE_OBJECT pdo, ULONG idleTimeMs, PDEVICE_OBJECT nextDevice);

  // 0 suspend (D1, waits), 3 resume (D0, waits), 5 wake (D0, does not wait); any
  // other kind STATUS_UNSUCCESSFUL. PASSIVE_LEVEL.
  virtual NTSTATUS PowerRequest(ULONG kind);
  // TRUE while nothing uses the device: its idle busy flag is 0, no capture filter
  // is open and no pin streams.
  virtual BOOLEAN CanIdle();
  // PASSIVE_LEVEL. Stops the manager (as event 4), waits for its DPC, work item and
  // idle request to be done with it, then frees it when bit 0 of `flags` is set.
  virtual void Destroy(ULONG flags);

  // PASSIVE_LEVEL. Device start: a ready manager becomes armed, and an armed one
  // sets its idle timer to the idle time.
  void Start();
  // PASSIVE_LEVEL. Event 4 (stop: in any state the manager stops, its timer is
  // cancelled and an outstanding request is taken back; waits until the stack has
  // released it) or 5 (wake, armed only: the request is taken back, the device
  // returns to D0 without waiting, the timer is set again). Returns whether an idle
  // request was outstanding.
  BOOLEAN OnEvent(ULONG event);
  // PASSIVE_LEVEL. allowIdle 1 lets the device idle again (ready becomes armed, the
  // timer is set); 0 holds it busy (a suspended device resumes to D0 and the timer
  // stops). STATUS_UNSUCCESSFUL while the idle work item is on its way; else the
  // resume's status, or 0.
  NTSTATUS SetBusy(ULONG allowIdle);
  // Any IRQL <= DISPATCH_LEVEL. While armed, sets the idle timer to `milliseconds`
  // (<= 0: the idle time).
  void Rearm(LONG milliseconds);
  // Any IRQL <= DISPATCH_LEVEL. Cancels the idle timer without changing the state.
  void CancelTimer();
  // Any IRQL <= DISPATCH_LEVEL. A use of the device ends (a capture filter closes, the
  // last pin stops): the device idles no sooner than the idle time from now, whatever
  // expiry of the timer is already on its way. Call it before the use is uncounted.
  void IdleFromNow();
  LONG State() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&m_State), 0, 0); }
  BOOLEAN Suspended() const {
    return InterlockedCompareExchange(const_cast<volatile LONG*>(&m_Suspended), 0, 0) != 0;
  }

 private:
  ~CIdleManager();
  static void OnIdleTimer(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);
  static void OnIdleWorkItem(PDEVICE_OBJECT device, PVOID context);
  static void OnIdleCallback(PVOID context);
  static NTSTATUS OnIdleIrpComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
  void SubmitIdleIrp();
  // Entered with the lock held at `irql`; returns with it released, once the stack
  // has released the request that was outstanding. Whether there was one.
  BOOLEAN CancelIdleIrp(KIRQL irql);
  // The lock held.
  void RearmLocked(LONG milliseconds);
  // Milliseconds until the device may idle (0: it may now).
  LONG MsUntilIdleAllowed() const;

  volatile LONG m_WorkItemBusy;  // from the timer's DPC until the idle work item has run
  volatile LONG m_Suspended;     // the idle callback put the device into D1
  UCHAR m_IdleAllowed;           // SetBusy's switch: 1 idle allowed, 0 held busy
  volatile LONG m_State;
  CCaptureDevice* m_pDevice;     // not owning
  USB_IDLE_CALLBACK_INFO m_CallbackInfo;
  PDEVICE_OBJECT m_pNextDevice;  // target of the idle request
  ULONG m_IdleTimeMs;
  // Interrupt time before which the device does not idle (the last use plus the idle
  // time); read and written atomically.
  alignas(8) volatile LONG64 m_EarliestIdle;
  KTIMER m_IdleTimer;
  KDPC m_IdleDpc;
  // Guards the idle request pointer, the release-on-completion flag, the state and
  // the timer's setting.
  KSPIN_LOCK m_Lock;
  KEVENT m_RequestReleased;  // notification; clear while an idle request is outstanding
  PIRP volatile m_pIdleIrp;
  // 1: no canceller has taken the request, so its completion alone frees it.
  volatile LONG m_ReleaseOnCompletion;
  // 2 while the completion routine and a canceller share the request; whoever drops
  // the last one frees it.
  volatile LONG m_RequestReferences;
  KEVENT m_WorkItemDone;  // notification; clear while the idle work item is queued or running
  PIO_WORKITEM m_pWorkItem;
  ULONG m_Ready;
};

// PASSIVE_LEVEL. A pin went back to STOP: once no pin holds a slot, the device's idle
// busy flag is cleared and the idle time starts again, unless a power-down is on its
// way (with power saving, the power-down clears the flag once it has lowered the
// board). Without SSEnable nothing happens.
void IdleOnPinStopped(CCaptureDevice* device);

// PASSIVE_LEVEL when waiting. Asks the power manager to set the device's power
// state. Without a device (or its PDO): STATUS_INSUFFICIENT_RESOURCES. Without
// `wait` the request's own status; with it, the status the request completed with.
NTSTATUS RequestDevicePower(CCaptureDevice* device, DEVICE_POWER_STATE state, BOOLEAN wait);
