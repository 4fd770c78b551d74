// The two audio pins: CAudioPin, pin 3 of the capture filter, and CCodecAudioPin, the
// output pin of the audio capture filter. Both deliver 16-bit stereo PCM in 10 ms
// frames through their CAudioQueue; the audio filter's pin also restores the analog
// codec's saved volume and mute when it starts on the analog input.
#pragma once

#include "driver/source/avs_capture/capture_pin.h"

// The queue figures both audio pins pass to CCapturePin: period, carry, and the
// bytes it may hold (about a second at 48 kHz, whatever the chunks).
constexpr ULONG kAudioPinQueuePeriodMs = 10;
constexpr ULONG kAudioPinQueueCarry = 10000;
constexpr ULONG kAudioPinQueueBytes = 192000;

// Bytes of one 10 ms frame of 16-bit stereo at `rate`; 0 for a rate the pins do not
// carry (only 32000, 44100 and 48000 Hz).
ULONG AudioFrameBytes(ULONG rate);
// The FPGA's sample-rate code of a rate: 32000 0, 44100 1, 96000 3, 192000 4, else 2.
ULONG AudioRateCode(ULONG rate);

class CAudioPin : public CCapturePin {
 public:
  explicit CAudioPin(PKSPIN ksPin);

  ULONG GetPinKind() override;
  NTSTATUS SetDeviceState(KSSTATE to, KSSTATE from) override;

  // PASSIVE_LEVEL. The frame size of the connection format's rate; framing.
  NTSTATUS Construct();

 protected:
  // The device flag this pin keeps while in RUN.
  virtual UCHAR* RunningFlag();
  // Work before the rate code at RUN (the audio filter's pin restores the codec).
  virtual void BeforeRun() {}
  // The RUN steps of the audio pins.
  void StartAudio();

  CCaptureDevice* m_pAudioDevice;
};

class CCodecAudioPin : public CAudioPin {
 public:
  explicit CCodecAudioPin(PKSPIN ksPin);

 protected:
  UCHAR* RunningFlag() override;
  void BeforeRun() override;
};

// The rate a connection format must carry on this device (board variant 1: the
// receiver's detected rate by the audio input; board variant 0: see audio_pin.cpp).
ULONG RequiredAudioRate(CCaptureDevice* device);

// ---- KS dispatch ----
NTSTATUS AudioPinCreate(PKSPIN pin, PIRP irp);
NTSTATUS CodecAudioPinCreate(PKSPIN pin, PIRP irp);
NTSTATUS AudioPinSetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributeList,
                               const KSDATARANGE* dataRange, const KSATTRIBUTE_LIST* attributeRange);
NTSTATUS AudioPinIntersect(PVOID context, PIRP irp, PKSP_PIN pinInstance, PKSDATARANGE callerRange,
                           PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize);

extern const KSPIN_DISPATCH AudioPinDispatch;
extern const KSPIN_DISPATCH CodecAudioPinDispatch;
