// The simulated HAL output unit (kAudioUnitSubType_HALOutput) used for input,
// as Technical Note TN2091 describes it: input enabled on element 1, output
// disabled on element 0, the device set with kAudioOutputUnitProperty_CurrentDevice,
// the client format on the output scope of element 1, an input callback that
// AudioUnitRender fills from. While started, a real IO thread calls back once
// every buffer (kAudioDevicePropertyBufferFrameSize frames at the device's
// nominal rate). The unit converts sample format and channels, never the rate:
// when the device's rate no longer matches the client format, every render
// fails (kAudioUnitErr_CannotDoInCurrentContext) until a new unit is set up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "sim.h"

struct ComponentInstanceRecord {
  // Under Hal::m.
  bool input_enabled = false;
  bool output_enabled = true;
  AudioObjectID device = 0;
  std::string device_uid;
  AudioStreamBasicDescription client{};
  bool client_set = false;
  UInt32 max_frames = 4096;
  AURenderCallbackStruct input_callback{};
  struct Listener {
    AudioUnitPropertyID id;
    AudioUnitPropertyListenerProc proc;
    void* data;
  };
  std::vector<Listener> listeners;
  bool initialized = false;
  bool running = false;
  int notices_in_flight = 0;  // listener calls under way: a dispose waits for them
  bool stop_io = false;
  std::thread io;

  // The IO thread's own, read by AudioUnitRender on that thread.
  uint64_t frame = 0;
  sim::Signal signal;
  uint64_t signal_start = 0;
  double device_rate = 0;
  UInt32 device_channels = 1;
  bool silent = false;
};

namespace sim {
namespace {

struct OpaqueAudioComponentTag {};
OpaqueAudioComponentTag the_hal_output;

std::set<AudioUnit>& units() {  // under Hal::m
  static auto* s = new std::set<AudioUnit>;
  return *s;
}
std::condition_variable& units_cv() {  // with Hal::m: IO stops and notices done
  static auto* cv = new std::condition_variable;
  return *cv;
}

AudioStreamBasicDescription device_format(const Device* d) {
  AudioStreamBasicDescription f{};
  const UInt32 channels = d ? d->channels : 2;
  f.mSampleRate = d ? d->rate : 44100;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = 4 * channels;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 4 * channels;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 32;
  return f;
}

bool live(AudioUnit u) { return units().count(u) != 0; }

// A unit used after AudioComponentInstanceDispose is freed memory on a Mac, and
// a crash there; here it is one too, with a word on stderr, so a test sees it.
bool usable(AudioUnit u) {
  if (live(u)) return true;
  std::fprintf(stderr, "simulated Core Audio: AudioUnit %p used after it was disposed\n", static_cast<void*>(u));
  std::abort();
}

void io_main(AudioUnit u) {
  Hal& h = hal();
  std::unique_lock<std::mutex> lock(h.m);
  auto next = std::chrono::steady_clock::now();
  while (!u->stop_io) {
    const Device* d = find_device(h, u->device);
    const double rate = d && d->rate > 0 ? d->rate : 48000;
    const UInt32 frames = d ? d->buffer_frames : 512;
    next += std::chrono::nanoseconds(static_cast<int64_t>(frames * 1e9 / rate));
    const auto now = std::chrono::steady_clock::now();
    if (next < now - std::chrono::milliseconds(100)) next = now;  // an overload: the HAL skips, it does not catch up
    units_cv().wait_until(lock, next, [u] { return u->stop_io; });
    if (u->stop_io) break;
    d = find_device(h, u->device);
    // Nothing comes while the system sleeps, while another process holds the
    // device, while the permission prompt waits for the user, or once the
    // device is gone (its unit was stopped then too).
    if (!d || !d->alive || d->hogged || asleep() || h.permission_pending) continue;
    if (u->signal.serial != d->signal.serial) {
      u->signal = d->signal;
      u->signal_start = u->frame;
    }
    u->device_rate = d->rate;
    u->device_channels = d->channels;
    u->silent = d->muted || !h.permission;
    const AURenderCallbackStruct cb = u->input_callback;
    AudioTimeStamp ts{};
    ts.mSampleTime = static_cast<double>(u->frame);
    ts.mHostTime = now_ns();
    ts.mRateScalar = 1;
    ts.mFlags = 1 | 2 | 4;  // sample time, host time, rate scalar valid
    lock.unlock();
    if (cb.inputProc) {
      AudioUnitRenderActionFlags flags = 0;
      cb.inputProc(cb.inputProcRefCon, &flags, &ts, 1, frames, nullptr);
    }
    lock.lock();
  }
}

// Stops the unit's IO; the caller joins the thread with Hal::m released.
std::thread stop_io(AudioUnit u) {
  u->stop_io = true;
  units_cv().notify_all();
  return std::move(u->io);
}

// A running unit stops: no more IO, its IsRunning listeners told (unless it is
// being disposed, when none will hear), the test bed's record of streams
// brought up to date. Under Hal::m; the caller joins the thread returned.
std::thread stop_running(AudioUnit u, bool notice) {
  if (!u->running) return stop_io(u);
  u->running = false;
  std::thread io = stop_io(u);
  if (notice) notify_unit(u, kAudioOutputUnitProperty_IsRunning, hal().stop_notice_delay_ms);
  publish_streams();
  return io;
}

void join(std::thread t) {
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // stopped from its own callback: it ends when the callback returns
    else
      t.join();
  }
}

}  // namespace

void deliver_unit_notice(AudioUnit u, UInt32 property) {
  Hal& h = hal();
  std::vector<ComponentInstanceRecord::Listener> called;
  {
    std::lock_guard<std::mutex> lock(h.m);
    if (!live(u)) return;
    for (const auto& l : u->listeners)
      if (l.id == property) called.push_back(l);
    if (called.empty()) return;
    ++u->notices_in_flight;
  }
  for (const auto& l : called) l.proc(l.data, u, property, kAudioUnitScope_Global, 0);
  std::lock_guard<std::mutex> lock(h.m);
  --u->notices_in_flight;
  units_cv().notify_all();
}

void units_device_gone(AudioObjectID device) {  // under Hal::m
  Hal& h = hal();
  for (AudioUnit u : units()) {
    if (u->device != device || !u->running) continue;
    u->running = false;
    u->stop_io = true;  // the thread ends itself; a stop or dispose joins it
    notify_unit(u, kAudioOutputUnitProperty_IsRunning, h.stop_notice_delay_ms);
  }
  units_cv().notify_all();
}

void units_all_gone() {  // under Hal::m
  Hal& h = hal();
  for (AudioUnit u : units()) {
    if (!u->running) continue;
    u->running = false;
    u->stop_io = true;
    notify_unit(u, kAudioOutputUnitProperty_IsRunning, h.stop_notice_delay_ms);
  }
  units_cv().notify_all();
}

void publish_streams() {  // under Hal::m
  const char* dir = getenv("PEMBLE_COREAUDIO_SIM");
  if (!dir || !*dir) return;
  std::string text;
  for (AudioUnit u : units())
    if (u->running) text += u->device_uid + "\n";
  const std::string folder = std::string(dir) + "/streams";
  mkdir(folder.c_str(), 0755);
  const std::string path = folder + "/" + std::to_string(getpid());
  const std::string tmp = path + ".new";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
  }
  rename(tmp.c_str(), path.c_str());
}

float signal_sample(const Signal& s, uint64_t frame, double rate, UInt32 ch) {
  if (s.channel > 0 && static_cast<UInt32>(s.channel - 1) != ch) return 0;
  switch (s.kind) {
    case Signal::sine:
      return static_cast<float>(s.amp * std::sin(2 * M_PI * s.hz * (static_cast<double>(frame) / rate)));
    case Signal::file: {
      if (!s.samples || s.samples->empty()) return 0;
      const double at = static_cast<double>(frame) * s.file_rate / rate;
      const size_t i = static_cast<size_t>(at);
      if (i + 1 >= s.samples->size()) return 0;
      const double t = at - static_cast<double>(i);
      return static_cast<float>((*s.samples)[i] * (1 - t) + (*s.samples)[i + 1] * t);
    }
    case Signal::zeros:
      break;
  }
  return 0;
}

}  // namespace sim

using namespace sim;

extern "C" {

AudioComponent AudioComponentFindNext(AudioComponent after, const AudioComponentDescription* desc) {
  ensure_started();
  if (after || !desc) return nullptr;
  const bool type = desc->componentType == 0 || desc->componentType == kAudioUnitType_Output;
  const bool sub = desc->componentSubType == 0 || desc->componentSubType == kAudioUnitSubType_HALOutput;
  const bool maker = desc->componentManufacturer == 0 || desc->componentManufacturer == kAudioUnitManufacturer_Apple;
  return type && sub && maker ? reinterpret_cast<AudioComponent>(&the_hal_output) : nullptr;
}

OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance* out) {
  if (component != reinterpret_cast<AudioComponent>(&the_hal_output) || !out) return kAudio_ParamError;
  auto* u = new ComponentInstanceRecord;
  Hal& h = hal();
  std::lock_guard<std::mutex> lock(h.m);
  u->device = kAudioObjectUnknown;  // the default output device: this simulated Mac has none
  units().insert(u);
  *out = u;
  return noErr;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance u) {
  Hal& h = hal();
  std::thread io;
  {
    std::unique_lock<std::mutex> lock(h.m);
    if (!usable(u)) return kAudio_ParamError;
    units().erase(u);  // no new notice reaches it from here on
    // A listener call already under way finishes first: disposing from inside
    // one's own listener, or while holding what it waits for, never returns.
    units_cv().wait(lock, [u] { return u->notices_in_flight == 0; });
    io = stop_running(u, false);
  }
  join(std::move(io));
  delete u;
  return noErr;
}

OSStatus AudioUnitInitialize(AudioUnit u) {
  Hal& h = hal();
  std::lock_guard<std::mutex> lock(h.m);
  if (!usable(u)) return kAudio_ParamError;
  if (OSStatus failed = take_failure(h, 0x696E6974)) return failed;  // 'init': the scenario's name for this call
  if (u->input_enabled) {
    const Device* d = find_device(h, u->device);
    if (!d || !d->alive) return kAudioUnitErr_FailedInitialization;
  }
  u->initialized = true;
  return noErr;
}

OSStatus AudioUnitUninitialize(AudioUnit u) {
  Hal& h = hal();
  std::thread io;
  {
    std::lock_guard<std::mutex> lock(h.m);
    if (!usable(u)) return kAudio_ParamError;
    u->initialized = false;
    if (u->running) io = stop_running(u, true);
  }
  join(std::move(io));
  return noErr;
}

OSStatus AudioUnitGetPropertyInfo(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                  UInt32* size, Boolean* writable) {
  Hal& h = hal();
  std::lock_guard<std::mutex> lock(h.m);
  if (!usable(u)) return kAudio_ParamError;
  UInt32 n = 0;
  Boolean w = 0;
  switch (id) {
    case kAudioUnitProperty_StreamFormat:
      n = sizeof(AudioStreamBasicDescription);
      w = scope == kAudioUnitScope_Output && element == 1;
      break;
    case kAudioOutputUnitProperty_IsRunning:
    case kAudioOutputUnitProperty_EnableIO:
    case kAudioUnitProperty_MaximumFramesPerSlice:
      n = sizeof(UInt32);
      w = id != kAudioOutputUnitProperty_IsRunning;
      break;
    case kAudioOutputUnitProperty_CurrentDevice:
      n = sizeof(AudioObjectID);
      w = 1;
      break;
    default:  // no channel layout on the input side (the library then takes its default map)
      return kAudioUnitErr_InvalidProperty;
  }
  if (size) *size = n;
  if (writable) *writable = w;
  return noErr;
}

OSStatus AudioUnitGetProperty(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              void* out, UInt32* size) {
  Hal& h = hal();
  std::lock_guard<std::mutex> lock(h.m);
  if (!usable(u) || !out || !size) return kAudio_ParamError;
  if (OSStatus failed = take_failure(h, id)) return failed;
  auto answer = [&](const auto& v) -> OSStatus {
    if (*size < sizeof v) return kAudioUnitErr_InvalidPropertyValue;
    std::memcpy(out, &v, sizeof v);
    *size = sizeof v;
    return noErr;
  };
  switch (id) {
    case kAudioUnitProperty_StreamFormat: {
      if (element != 1 && element != 0) return kAudioUnitErr_InvalidElement;
      const Device* d = find_device(h, u->device);
      if (scope == kAudioUnitScope_Output && element == 1 && u->client_set) return answer(u->client);
      return answer(device_format(d));
    }
    case kAudioOutputUnitProperty_IsRunning:
      return answer(UInt32{u->running ? 1u : 0u});
    case kAudioOutputUnitProperty_CurrentDevice:
      return answer(AudioObjectID{u->device});
    case kAudioUnitProperty_MaximumFramesPerSlice:
      return answer(UInt32{u->max_frames});
    case kAudioOutputUnitProperty_EnableIO:
      return answer(UInt32{(scope == kAudioUnitScope_Input ? u->input_enabled : u->output_enabled) ? 1u : 0u});
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus AudioUnitSetProperty(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              const void* data, UInt32 size) {
  Hal& h = hal();
  std::lock_guard<std::mutex> lock(h.m);
  if (!usable(u)) return kAudio_ParamError;
  if (OSStatus failed = take_failure(h, id)) return failed;
  auto read = [&](auto& v) {
    if (!data || size < sizeof v) return false;
    std::memcpy(&v, data, sizeof v);
    return true;
  };
  switch (id) {
    case kAudioOutputUnitProperty_EnableIO: {
      UInt32 on = 0;
      if (!read(on)) return kAudioUnitErr_InvalidPropertyValue;
      if (u->initialized) return kAudioUnitErr_Initialized;
      if (scope == kAudioUnitScope_Input && element == 1)
        u->input_enabled = on != 0;
      else if (scope == kAudioUnitScope_Output && element == 0)
        u->output_enabled = on != 0;
      else
        return kAudioUnitErr_InvalidElement;
      return noErr;
    }
    case kAudioOutputUnitProperty_CurrentDevice: {
      AudioObjectID device = 0;
      if (!read(device)) return kAudioUnitErr_InvalidPropertyValue;
      const Device* d = find_device(h, device);
      if (!d || !d->alive) return kAudioHardwareBadDeviceError;
      u->device = device;
      u->device_uid = d->uid;
      return noErr;
    }
    case kAudioUnitProperty_StreamFormat: {
      AudioStreamBasicDescription f{};
      if (!read(f)) return kAudioUnitErr_InvalidPropertyValue;
      if (!(scope == kAudioUnitScope_Output && element == 1)) return kAudioUnitErr_PropertyNotWritable;
      if (f.mFormatID != kAudioFormatLinearPCM || f.mChannelsPerFrame == 0) return kAudioUnitErr_FormatNotSupported;
      const bool is_float = f.mFormatFlags & kAudioFormatFlagIsFloat;
      if (!(is_float ? f.mBitsPerChannel == 32 : f.mBitsPerChannel == 16)) return kAudioUnitErr_FormatNotSupported;
      u->client = f;
      u->client_set = true;
      return noErr;
    }
    case kAudioUnitProperty_MaximumFramesPerSlice: {
      UInt32 frames = 0;
      if (!read(frames) || frames == 0) return kAudioUnitErr_InvalidPropertyValue;
      u->max_frames = frames;
      return noErr;
    }
    case kAudioOutputUnitProperty_SetInputCallback: {
      AURenderCallbackStruct cb{};
      if (!read(cb)) return kAudioUnitErr_InvalidPropertyValue;
      u->input_callback = cb;
      return noErr;
    }
    case kAudioUnitProperty_SetRenderCallback:
      return noErr;  // output is disabled: nothing ever pulls it
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus AudioUnitAddPropertyListener(AudioUnit u, AudioUnitPropertyID id, AudioUnitPropertyListenerProc proc,
                                      void* data) {
  Hal& h = hal();
  std::lock_guard<std::mutex> lock(h.m);
  if (!usable(u) || !proc) return kAudio_ParamError;
  u->listeners.push_back({id, proc, data});
  return noErr;
}

OSStatus AudioUnitRemovePropertyListenerWithUserData(AudioUnit u, AudioUnitPropertyID id,
                                                     AudioUnitPropertyListenerProc proc, void* data) {
  Hal& h = hal();
  std::lock_guard<std::mutex> lock(h.m);
  if (!usable(u)) return kAudio_ParamError;
  auto& ls = u->listeners;
  ls.erase(std::remove_if(ls.begin(), ls.end(),
                          [&](const auto& l) { return l.id == id && l.proc == proc && l.data == data; }),
           ls.end());
  return noErr;
}

OSStatus AudioOutputUnitStart(AudioUnit u) {
  Hal& h = hal();
  std::lock_guard<std::mutex> lock(h.m);
  if (!usable(u)) return kAudio_ParamError;
  if (!u->initialized) return kAudioUnitErr_Uninitialized;
  if (u->running) return noErr;
  if (OSStatus failed = take_failure(h, 0x73747274)) return failed;  // 'strt': the scenario's name for this call
  const Device* d = find_device(h, u->device);
  if (!d || !d->alive) return kAudioHardwareBadDeviceError;
  if (d->hogged) return kAudioDevicePermissionsError;
  if (u->io.joinable()) {  // the thread of a run the device ended; it has returned or is about to
    std::thread old = std::move(u->io);
    h.m.unlock();
    join(std::move(old));
    h.m.lock();
  }
  u->stop_io = false;
  u->running = true;
  u->io = std::thread(io_main, u);
  notify_unit(u, kAudioOutputUnitProperty_IsRunning);
  publish_streams();
  return noErr;
}

OSStatus AudioOutputUnitStop(AudioUnit u) {
  Hal& h = hal();
  std::thread io;
  {
    std::lock_guard<std::mutex> lock(h.m);
    if (!usable(u)) return kAudio_ParamError;
    if (!u->running) return noErr;
    io = stop_running(u, true);
  }
  join(std::move(io));
  return noErr;
}

OSStatus AudioUnitRender(AudioUnit u, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32 bus, UInt32 frames,
                         AudioBufferList* list) {
  // Called from the unit's own input callback, on its IO thread: the fields it
  // reads were set by that thread before the call.
  if (!u || !list || bus != 1) return kAudio_ParamError;
  if (!u->client_set || frames > u->max_frames) return kAudioUnitErr_TooManyFramesToProcess;
  const AudioStreamBasicDescription& f = u->client;
  if (f.mSampleRate != u->device_rate) return kAudioUnitErr_CannotDoInCurrentContext;
  const bool is_float = f.mFormatFlags & kAudioFormatFlagIsFloat;
  const bool planar = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
  const UInt32 channels = f.mChannelsPerFrame;
  const UInt32 sample_bytes = is_float ? 4 : 2;
  const UInt32 per_buffer = planar ? 1 : channels;
  if (list->mNumberBuffers != (planar ? channels : 1)) return kAudio_ParamError;
  for (UInt32 b = 0; b < list->mNumberBuffers; ++b)
    if (list->mBuffers[b].mDataByteSize < frames * sample_bytes * per_buffer || !list->mBuffers[b].mData)
      return kAudio_ParamError;
  for (UInt32 i = 0; i < frames; ++i) {
    const uint64_t at = u->frame + i - u->signal_start;
    for (UInt32 c = 0; c < channels; ++c) {
      const UInt32 source = c < u->device_channels ? c : 0;  // more client channels than the device: repeated
      const float s = u->silent ? 0.0f : signal_sample(u->signal, at, u->device_rate, source);
      const UInt32 b = planar ? c : 0;
      const UInt32 index = planar ? i : i * channels + c;
      if (is_float)
        static_cast<float*>(list->mBuffers[b].mData)[index] = s;
      else
        static_cast<int16_t*>(list->mBuffers[b].mData)[index] =
            static_cast<int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    }
  }
  for (UInt32 b = 0; b < list->mNumberBuffers; ++b) list->mBuffers[b].mDataByteSize = frames * sample_bytes * per_buffer;
  u->frame += frames;
  return noErr;
}

}  // extern "C"
