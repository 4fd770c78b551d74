// CCaptureDevice: construction, the start sequence, chip-object creation and the
// teardown, in the orders the device's objects depend on.

#include "driver/source/avs_capture/capture_device.h"

#include <cstring>

#include "driver/source/avs_capture/bridge_factory.h"
#include "driver/source/avs_capture/bus_adapter.h"
#include "driver/source/avs_capture/chips/it6603.h"
#include "driver/source/avs_capture/chips/it6613.h"
#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/chips/pca9539a.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/chips/tvp7002.h"
#include "driver/source/avs_capture/chips/vx8897.h"
#include "driver/source/avs_capture/content_protection_detector.h"
#include "driver/source/avs_capture/crossbar.h"
#include "driver/source/avs_capture/device_settings.h"
#include "driver/source/avs_capture/fx3_bridge.h"
#include "driver/source/avs_capture/i2c_access.h"
#include "driver/source/avs_capture/os_services.h"
#include "driver/source/avs_capture/status_pictures.h"
#include "driver/source/avs_capture/stream_receiver.h"
#include "driver/source/avs_capture/usb_device.h"

volatile LONG g_DeviceInstanceCounter = 0;

namespace {

// The transmitter's view of the first board's receiver.
UCHAR ReceiverOutputColourClass(PVOID receiver) {
  return static_cast<CBrixVDecoderIT6603*>(receiver)->GetOutputColourClass();
}

// The board descriptor is the last 32 bytes of the flash page at 0x07FE.
constexpr UCHAR kDescriptorSelector = 2;
constexpr UCHAR kDescriptorPageHigh = 0x07;
constexpr UCHAR kDescriptorPageLow = 0xFE;
constexpr ULONG kDescriptorPageBytes = 0x0200;
constexpr ULONG kDescriptorOffset = kDescriptorPageBytes - sizeof(BoardDescriptor);

constexpr LONGLONG kTeardownSettle = -1000000;  // 100 ms, relative

void SleepRelative(LONGLONG interval) {
  LARGE_INTEGER due;
  due.QuadPart = interval;
  KeDelayExecutionThread(KernelMode, FALSE, &due);
}

void CopyModelString(WCHAR* target, size_t chars, PCWSTR source) {
  size_t i = 0;
  for (; source && source[i] && i + 1 < chars; ++i) target[i] = source[i];
  target[i] = 0;
}

}  // namespace

CCaptureDevice::CCaptureDevice(PKSDEVICE ksDevice) : m_pKsDevice(ksDevice) {
  PDEVICE_OBJECT pdo = ksDevice ? ksDevice->PhysicalDeviceObject : nullptr;

  KeInitializeMutex(&m_PinSlotMutex, 0);
  KeInitializeMutex(&m_FpgaRecoveryMutex, 0);
  KeInitializeMutex(&m_ScalerDecisionMutex, 0);
  KeInitializeMutex(&m_ScalerModeMutex, 0);
  KeInitializeMutex(&m_OutputIntervalMutex, 0);
  KeInitializeMutex(&m_ApplyFormatMutex, 0);
  KeInitializeTimerEx(&m_ModeSettleTimer, NotificationTimer);
  KeInitializeTimerEx(&m_FormatSettleTimer, NotificationTimer);
  m_InstanceNumber = static_cast<ULONG>(InterlockedIncrement(&g_DeviceInstanceCounter));

  CDeviceSettings settings(pdo);
  m_StandardDetectEnable = settings.Read(KrelStandardDetectEnable);
  m_AnalogVidInputPinSelection = settings.Read(KrelAnalogVidInputPinSelection);
  m_VideoInputCount = m_AnalogVidInputPinSelection == 3 ? 3 : m_AnalogVidInputPinSelection == 0 ? 1 : 2;
  m_CurrentInput = settings.Read(KrelVideoInputPin);
  m_InputType = m_CurrentInput == 0 ? 3 : 4;
  m_ActiveInputType = m_InputType;
  m_DeviceSupportedMode = static_cast<LONG>(settings.Read(KrelDeviceSupportedMode));

  KeInitializeMutex(&m_DeviceLock, 0);
  KeInitializeTimer(&m_PowerDownTimer);
  KeInitializeDpc(&m_PowerDownDpc, OnPowerDownTimer, this);
  KeInitializeTimer(&m_UsbTestTimer);
  KeInitializeDpc(&m_UsbTestDpc, OnUsbTestTimer, this);
  KeInitializeEvent(&m_UsbTestDone, NotificationEvent, TRUE);
  if (pdo) {
    m_PowerDownWorkItem = IoAllocateWorkItem(pdo);
    m_UsbTestWorkItem = IoAllocateWorkItem(pdo);
  }
  KeInitializeEvent(&m_PowerDownEvent, NotificationEvent, TRUE);
  m_SSEnable = settings.Read(KrelSSEnable);

  memset(&m_ReceivedInfoFrames, 0, sizeof(m_ReceivedInfoFrames));
  KeInitializeSpinLock(&m_InfoFramesLock);
  for (PVOID& picture : m_StatusPictures) picture = nullptr;
  m_BlackFrame = nullptr;
  m_DetectedInputInfo = {};
  m_DetectedInputInfo.LastRefresh = 60;
  m_DetectedInputInfo.LastWidth = 1920;
  m_DetectedInputInfo.LastHeight = 1080;
  CopyModelString(m_ModelString, sizeof(m_ModelString) / sizeof(m_ModelString[0]), KREL_UNKNOWN_MODEL);

  InitializeListHead(&m_FilterList);
  KeInitializeMutex(&m_FilterListMutex, 0);
  KeInitializeMutex(&m_FriendlyNamesMutex, 0);
  KeInitializeTimerEx(&m_StatusPollTimer, SynchronizationTimer);
  KeInitializeTimerEx(&m_NoSignalTimer, SynchronizationTimer);
  KeInitializeMutex(&m_PollMutex, 0);
  m_SignalState = 3;

  // A device without its worker thread still starts and streams; only the status
  // poll is missing, so the result does not matter here.
  CSystemThread::Start();
}

CCaptureDevice::~CCaptureDevice() {
  // The worker thread polls the receiver and the stream receiver: it ends before
  // anything it reads goes. No power-down work item starts from here on.
  InterlockedExchange(&m_PowerDownClosing, 1);
  Stop();
  CancelPowerDown();
  QuiesceUsbTest();
  if (m_Started) Teardown();
  // Freed after the teardown, which may still wait for a running power-down item.
  if (m_PowerDownWorkItem) IoFreeWorkItem(m_PowerDownWorkItem);
  if (m_UsbTestWorkItem) IoFreeWorkItem(m_UsbTestWorkItem);
  m_PowerDownWorkItem = nullptr;
  m_UsbTestWorkItem = nullptr;
}

NTSTATUS CCaptureDevice::Start() {
  CDeviceSettings settings(m_pKsDevice ? m_pKsDevice->PhysicalDeviceObject : nullptr);
  KeWaitForSingleObject(&m_PinSlotMutex, Executive, KernelMode, FALSE, nullptr);
  for (ULONG kind = 0; kind < kPinKindCount; ++kind) {
    m_PinSlots[kind] = nullptr;
    m_PinSlotFilters[kind] = nullptr;
  }
  // A new start holds no route; the device is free for what was left for it.
  m_RouteHolder = nullptr;
  ApplyPendingPreferences();
  KeReleaseMutex(&m_PinSlotMutex, FALSE);

  if (m_Started) Teardown();
  InterlockedExchange(&m_PowerDownClosing, 0);
  InterlockedExchange(&m_PollsClosed, 0);

  // A missing or bad picture never fails a start: the frames then carry none.
  LoadStatusImages(this);

  // A device without its physical device object fails like any later step: the
  // pictures just loaded go with the teardown.
  const NTSTATUS status = m_pKsDevice && m_pKsDevice->PhysicalDeviceObject ? StartSequence(&settings)
                                                                            : STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(status)) {
    Teardown();
    InterlockedExchange(&m_PowerDownClosing, 0);
    InterlockedExchange(&m_PollsClosed, 0);
    return status;
  }
  m_Started = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureDevice::StartSequence(CDeviceSettings* settings) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return STATUS_INSUFFICIENT_RESOURCES;
  m_pUsbDevice = new (NonPagedPool, KREL_POOL_TAG) CUsbDevice(m_pKsDevice);
  if (!m_pUsbDevice) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = m_pUsbDevice->Open();
  if (!NT_SUCCESS(status)) return status;

  ReadServiceParameters();

  m_SuperSpeed = m_pUsbDevice->DeviceDescriptor.bcdUSB >= 0x300;
  m_BridgeFirmwareVersion = m_pUsbDevice->DeviceDescriptor.bcdDevice;

  LONG drvProcType = -1;
  settings->ReadInt("DrvProcType", &drvProcType);
  SelectModel(m_pUsbDevice->DeviceDescriptor.idProduct, drvProcType);
  if (!m_pBridgeFactory) return STATUS_UNSUCCESSFUL;

  m_pBridgeFactory->CreateBridge(m_pUsbDevice, settings, &m_pBridge);
  if (!m_pBridge) return STATUS_UNSUCCESSFUL;

  status = m_pBridge->SelectPipes();
  if (!m_pUsbDevice->SelectedInterfaceHasPipes()) status = STATUS_DEVICE_NOT_READY;
  if (!NT_SUCCESS(status)) return status;

  status = CreateChipObjects();
  if (!NT_SUCCESS(status)) return status;

  const UCHAR mediaCenter = GetMediaCenterVersion();
  if (mediaCenter) settings->WriteDword("MCE", mediaCenter);

  if ((m_DeviceSupportedMode & 3) == 0) return STATUS_SUCCESS;  // no filters, no crossbar

  // The factories' status fails the start only after the friendly names, which two
  // models (2e5f, 3d4e) carry with the board serial when the service asks for it.
  status = CreateFilterFactories();
  const USHORT product = m_pUsbDevice->DeviceDescriptor.idProduct;
  if ((product == 0x2E5F || product == 0x3D4E) && m_ENABLE_FILTER_NAME_MODIFIER) SetFriendlyNames();
  if (!NT_SUCCESS(status)) return status;

  m_pCrossbar = CCrossbarModel::Create(this, m_pKsDevice->PhysicalDeviceObject);
  if (!m_pCrossbar) return STATUS_INSUFFICIENT_RESOURCES;
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureDevice::CreateChipObjects() {
  CDeviceSettings settings(m_pKsDevice ? m_pKsDevice->PhysicalDeviceObject : nullptr);
  m_pBridgeFactory->ReadGpioSettings(&settings);

  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return STATUS_INSUFFICIENT_RESOURCES;
  m_pI2CAccess = new (NonPagedPool, KREL_POOL_TAG) CI2CAccess(m_pUsbDevice, m_pBridge, this);
  if (!m_pI2CAccess) return STATUS_INSUFFICIENT_RESOURCES;

  m_DisableVBI = settings.Read(KrelDisableVBI);
  m_DisableAudioOutPin = settings.Read(KrelDisableAudioOutPin);
  if (m_DisableAudioOutPin) m_VbiPinIndex = 3;

  if (!m_pOsServices) m_pOsServices = new (NonPagedPool, KREL_POOL_TAG) COsServices();
  if (!m_pBusAdapter) m_pBusAdapter = new (NonPagedPool, KREL_POOL_TAG) CBusAdapter(m_pI2CAccess);
  if (!m_pOsServices || !m_pBusAdapter) return STATUS_INSUFFICIENT_RESOURCES;

  m_pCpDetector = CContentProtectionDetector::Create(this);
  if (!m_pStreamReceiver)
    m_pStreamReceiver = CStreamReceiver::Create(m_pUsbDevice, m_pBridge, m_pKsDevice->PhysicalDeviceObject, this);
  if (!m_pCpDetector || !m_pStreamReceiver) return STATUS_INSUFFICIENT_RESOURCES;

  m_BoardIndex = settings.Read(KrelBoardIndex);
  ReadColorTables();

  m_pBoardDescriptor = new (NonPagedPool, KREL_POOL_TAG) BoardDescriptor();
  if (!m_pBoardDescriptor) return STATUS_UNSUCCESSFUL;
  UCHAR page[kDescriptorPageBytes];
  if (!NT_SUCCESS(m_pBridge->ReadFlash(kDescriptorSelector, kDescriptorPageHigh, kDescriptorPageLow,
                                       kDescriptorPageBytes >> 8, kDescriptorPageBytes & 0xFF, page,
                                       FX3_FLASH_MODE_ARRAY))) {
    return STATUS_UNSUCCESSFUL;
  }
  memcpy(m_pBoardDescriptor->Bytes, page + kDescriptorOffset, sizeof(BoardDescriptor));

  // The chip objects by BoardIndex go here (each missing: STATUS_UNSUCCESSFUL):
  //   0: CBrixVDecoderTVP7002, CTXIT6613, CBrixVDecoderIT6603;
  //   1: CPCA9539A (0xE8, shadows 0xFF), CRXADV7604;
  //   other: none.
  if (m_BoardIndex == 0) {
    m_pDigitizer = new (NonPagedPool, KREL_POOL_TAG) CBrixVDecoderTVP7002(m_pOsServices, m_pBusAdapter);
    if (!m_pDigitizer) return STATUS_UNSUCCESSFUL;
    m_pHdmiTransmitter = new (NonPagedPool, KREL_POOL_TAG) CTXIT6613(m_pOsServices, m_pBusAdapter, this);
    if (!m_pHdmiTransmitter) return STATUS_UNSUCCESSFUL;
    m_pHdmiReceiver1 = new (NonPagedPool, KREL_POOL_TAG) CBrixVDecoderIT6603(m_pOsServices, m_pBusAdapter, this);
    if (!m_pHdmiReceiver1) return STATUS_UNSUCCESSFUL;
    // The loop-through output follows the colour class the receiver actually puts out.
    m_pHdmiTransmitter->SetReceiverLink({ReceiverOutputColourClass, m_pHdmiReceiver1});
  } else if (m_BoardIndex == 1) {
    m_pExpander = new (NonPagedPool, KREL_POOL_TAG)
        CPCA9539A(m_pOsServices, m_pBusAdapter, PCA9539A_I2C_ADDRESS, 0xFF, 0xFF, 0xFF, 0xFF);
    if (!m_pExpander) return STATUS_UNSUCCESSFUL;
    m_pHdmiReceiver2 = new (NonPagedPool, KREL_POOL_TAG) CRXADV7604(m_pOsServices, m_pBusAdapter, this);
    if (!m_pHdmiReceiver2) return STATUS_UNSUCCESSFUL;
  }
  // The frame-rate converter when the descriptor says it is fitted, on either board
  // variant; without the expander it can be programmed but not reset or switched.
  if (m_pBoardDescriptor->Bytes[kBoardFlagsByte] & kBoardFlagScaler) {
    m_pScaler = new (NonPagedPool, KREL_POOL_TAG)
        CVX8897(m_pOsServices, m_pBusAdapter, this, VX8897_I2C_ADDRESS, m_pExpander);
    if (!m_pScaler) return STATUS_UNSUCCESSFUL;
  }
  m_pFpga = new (NonPagedPool, KREL_POOL_TAG) CLFE3(m_pOsServices, m_pBusAdapter, this);
  if (!m_pFpga) return STATUS_UNSUCCESSFUL;

  if (!NT_SUCCESS(RaisePowerLevel(kPowerRunning))) return STATUS_UNSUCCESSFUL;
  if (m_ENABLE_PS) ArmPowerDown();
  return STATUS_SUCCESS;
}

void CCaptureDevice::QuiesceTimers() {
  // Nothing that runs on its own may reach into a chip object once deletion begins:
  // the worker thread's poll and no-signal frame, the receiver's ticks, the
  // power-down and test timers, their DPCs and work items, and the detector's thread.
  // A poll reads the receiver and the stream receiver: none starts from now on, and
  // one in progress ends before this goes on.
  InterlockedExchange(&m_PollsClosed, 1);
  KeCancelTimer(&m_StatusPollTimer);
  KeCancelTimer(&m_NoSignalTimer);
  KeWaitForSingleObject(&m_PollMutex, Executive, KernelMode, FALSE, nullptr);
  KeReleaseMutex(&m_PollMutex, FALSE);
  // A tick's recovery path reads the FPGA object, deleted before the receiver: the
  // ticks stop, and the receiver's thread ends, which it does only between ticks.
  if (m_pHdmiReceiver2) {
    m_pHdmiReceiver2->StopTimer();
    m_pHdmiReceiver2->Stop();
  }
  // The transmitter's tick asks the first board's receiver, deleted before it.
  if (m_pHdmiTransmitter) m_pHdmiTransmitter->StopTimer();
  if (m_pDigitizer) m_pDigitizer->StopTimer();
  if (m_pHdmiReceiver1) {
    m_pHdmiReceiver1->StopTimer();
    m_pHdmiReceiver1->Stop();
  }
  KeCancelTimer(&m_FormatSettleTimer);
  KeCancelTimer(&m_ModeSettleTimer);
  CancelPowerDown();
  QuiesceUsbTest();
  KeFlushQueuedDpcs();
  if (m_pCpDetector) m_pCpDetector->Stop();
}

void CCaptureDevice::Teardown() {
  // A power-down work item must not run into the objects deleted below: none is
  // queued from now on, and QuiesceTimers waits for one in flight.
  InterlockedExchange(&m_PowerDownClosing, 1);
  QuiesceTimers();
  m_Started = 0;

  // The chip objects are deleted (deleting destructor, then null) in this order:
  // analog digitizer, first HDMI receiver, HDMI transmitter, frame-rate converter,
  // FPGA control, second-board receiver, GPIO expander.
  if (m_pDigitizer) delete m_pDigitizer;
  m_pDigitizer = nullptr;
  if (m_pHdmiReceiver1) delete m_pHdmiReceiver1;
  m_pHdmiReceiver1 = nullptr;
  if (m_pHdmiTransmitter) delete m_pHdmiTransmitter;
  m_pHdmiTransmitter = nullptr;
  if (m_pScaler) m_pScaler->Destroy(1);
  m_pScaler = nullptr;
  if (m_pFpga) m_pFpga->Destroy(1);
  m_pFpga = nullptr;
  if (m_pHdmiReceiver2) delete m_pHdmiReceiver2;
  m_pHdmiReceiver2 = nullptr;
  if (m_pExpander) m_pExpander->Destroy(1);
  m_pExpander = nullptr;

  if (m_pBoardDescriptor) ExFreePoolWithTag(m_pBoardDescriptor, KREL_POOL_TAG);
  m_pBoardDescriptor = nullptr;

  SleepRelative(kTeardownSettle);

  CancelPowerDown();
  KeCancelTimer(&m_UsbTestTimer);

  if (m_pCrossbar) m_pCrossbar->Destroy(1);
  m_pCrossbar = nullptr;

  if (m_pCpDetector) {
    m_pCpDetector->Stop();
    CContentProtectionDetector::Free(m_pCpDetector);
    m_pCpDetector = nullptr;
  }

  if (m_pStreamReceiver) {
    m_pStreamReceiver->Destroy(1);
    m_pStreamReceiver = nullptr;
  }

  if (m_pOsServices) m_pOsServices->Destroy(1);
  m_pOsServices = nullptr;
  if (m_pBusAdapter) m_pBusAdapter->Destroy(1);
  m_pBusAdapter = nullptr;

  if (m_pI2CAccess) m_pI2CAccess->Release();
  m_pI2CAccess = nullptr;

  if (m_pBridgeFactory) {
    m_pBridgeFactory->DestroyBridge(&m_pBridge);
    m_pBridgeFactory->Destroy(1);
    m_pBridgeFactory = nullptr;
  }

  if (m_pUsbDevice) {
    if (m_pUsbDevice->Started) m_pUsbDevice->SetStopped();
    m_pUsbDevice->Destroy(1);
    m_pUsbDevice = nullptr;
  }

  // The layer frees the factories at stop (free-on-stop create items).
  m_pCaptureFilterFactory = nullptr;
  m_pAudioFilterFactory = nullptr;
  m_pCrossbarFilterFactory = nullptr;

  FreeStatusImages(this);

  // A torn-down board is off: the next start raises it from level 3 again.
  m_PowerLevel = kPowerOff;
}

void CCaptureDevice::SelectModel(USHORT productId, LONG drvProcType) {
  const KREL_MODEL_CHOICE choice = KrelChooseModel(productId, drvProcType);
  CopyModelString(m_ModelString, sizeof(m_ModelString) / sizeof(m_ModelString[0]), choice.ModelString);
  if (choice.CreateFactory && KeGetCurrentIrql() <= DISPATCH_LEVEL) {
    m_pBridgeFactory = new (NonPagedPool, KREL_POOL_TAG) CBridgeFactory();
  }
}

NTSTATUS CCaptureDevice::ReadServiceParameters() {
  CDeviceSettings settings(m_pKsDevice ? m_pKsDevice->PhysicalDeviceObject : nullptr);
  const BOOLEAN haveDevice = m_pUsbDevice != nullptr;
  const USHORT productId = haveDevice ? m_pUsbDevice->DeviceDescriptor.idProduct : 0;
  KREL_SERVICE_PARAMETERS p{};
  const NTSTATUS status = ::ReadServiceParameters(&settings, KrelServiceModelCode(haveDevice, productId), &p);
  m_LTCS = p.LTCS;
  m_ENABLE_SCALER = p.ENABLE_SCALER;
  m_GPIO_RESET_FPGA = p.GPIO_RESET_FPGA;
  m_AVIDecompFilter = static_cast<UCHAR>(p.AVIDecompFilter);
  m_AUDIO_ENDIAN = static_cast<UCHAR>(p.AUDIO_ENDIAN);
  m_SCALER_OP_MODE = p.SCALER_OP_MODE;
  m_ENABLE_PS = static_cast<UCHAR>(p.ENABLE_PS);
  m_VIDEO_IN_QUEUE = p.VIDEO_IN_QUEUE;
  m_AUDIO_IN_QUEUE = p.AUDIO_IN_QUEUE;
  m_STREAMINGMODE = p.STREAMINGMODE;
  m_COLOR_ADJ_EN = static_cast<UCHAR>(p.COLOR_ADJ_EN);
  m_POWER_DOWN_LEVEL = p.POWER_DOWN_LEVEL;
  m_ENABLE_AUDIO_CAP = static_cast<UCHAR>(p.ENABLE_AUDIO_CAP);
  m_STRHEADER_FLAG = p.STRHEADER_FLAG;
  m_LATENCY = p.LATENCY;
  m_ENABLE_SMART_VIDEO_CAP = static_cast<UCHAR>(p.ENABLE_SMART_VIDEO_CAP);
  m_ColorRange = p.ColorRange;
  m_ENABLE_U2 = static_cast<UCHAR>(p.ENABLE_U2);
  m_FactoryMode = static_cast<UCHAR>(p.FactoryMode);
  m_PKC = p.PKC;
  m_ENABLE_FILTER_NAME_MODIFIER = p.ENABLE_FILTER_NAME_MODIFIER;
  return status;
}

void CCaptureDevice::ReadColorTables() {
  CDeviceSettings settings(m_pKsDevice ? m_pKsDevice->PhysicalDeviceObject : nullptr);
  m_TVol = settings.Read(KrelTVol);
  m_FVol = settings.Read(KrelFVol);
  m_LVol = settings.Read(KrelLVol);
}

void CCaptureDevice::StoreReceivedInfoFrames(const ReceivedInfoFrames& frames) {
  KIRQL irql;
  KeAcquireSpinLock(&m_InfoFramesLock, &irql);
  m_ReceivedInfoFrames = frames;
  KeReleaseSpinLock(&m_InfoFramesLock, irql);
}

void CCaptureDevice::CopyReceivedInfoFrames(ReceivedInfoFrames* frames) {
  if (!frames) return;
  KIRQL irql;
  KeAcquireSpinLock(&m_InfoFramesLock, &irql);
  *frames = m_ReceivedInfoFrames;
  KeReleaseSpinLock(&m_InfoFramesLock, irql);
}
