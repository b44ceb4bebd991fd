// The simulated HAL's objects and their properties (AudioHardware.h): the
// system object, its devices, and the property listeners, which are called on
// a notification thread of the simulator's, never on the caller's. Until the
// process sets kAudioHardwarePropertyRunLoop to NULL the HAL would deliver them
// on the main thread's run loop (AudioHardware.h); a program whose main thread
// runs none never hears them, and neither does one here.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include "sim.h"

extern "C" CFStringRef pemble_sim_cfstring(const char* utf8);

namespace sim {
namespace {

struct Listener {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerProc proc;
  void* data;
};

struct Notice {
  uint64_t due_ns;
  AudioObjectID object;  // 0: a unit's notice
  UInt32 selector;
  AudioUnit unit;
};

struct Notifier {
  std::mutex m;  // below Hal::m: taken with it held, never the other way round
  std::condition_variable cv;
  std::vector<Listener> listeners;
  std::deque<Notice> queue;  // by due time
  bool started = false;
};

Notifier& notifier() {
  static Notifier* n = new Notifier;  // lives to the process's end: its thread never stops
  return *n;
}

void deliver(const Notice& n) {
  if (n.unit) {
    deliver_unit_notice(n.unit, n.selector);
    return;
  }
  std::vector<Listener> called;
  {
    Notifier& nt = notifier();
    std::lock_guard<std::mutex> lock(nt.m);
    for (const Listener& l : nt.listeners)
      if (l.object == n.object &&
          (l.address.mSelector == n.selector || l.address.mSelector == kAudioObjectPropertySelectorWildcard))
        called.push_back(l);
  }
  for (const Listener& l : called) {
    const AudioObjectPropertyAddress address{n.selector, l.address.mScope, l.address.mElement};
    l.proc(n.object, 1, &address, l.data);
  }
}

void notifier_main() {
  Notifier& nt = notifier();
  std::unique_lock<std::mutex> lock(nt.m);
  for (;;) {
    if (nt.queue.empty()) {
      nt.cv.wait(lock);
      continue;
    }
    const uint64_t now = now_ns();
    if (nt.queue.front().due_ns > now) {
      nt.cv.wait_for(lock, std::chrono::nanoseconds(nt.queue.front().due_ns - now));
      continue;
    }
    Notice n = nt.queue.front();
    nt.queue.pop_front();
    lock.unlock();
    deliver(n);
    lock.lock();
  }
}

void enqueue(Notice n) {
  Notifier& nt = notifier();
  std::lock_guard<std::mutex> lock(nt.m);
  if (!nt.started) {
    std::thread(notifier_main).detach();
    nt.started = true;
  }
  auto at = std::upper_bound(nt.queue.begin(), nt.queue.end(), n.due_ns,
                             [](uint64_t due, const Notice& q) { return due < q.due_ns; });
  nt.queue.insert(at, n);
  nt.cv.notify_one();
}

uint64_t after(double ms) { return now_ns() + static_cast<uint64_t>(std::max(0.0, ms) * 1e6); }

bool input_scope(UInt32 scope) {
  return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeGlobal ||
         scope == kAudioObjectPropertyScopeWildcard;
}

// Fills `out` (capacity *size bytes) with `bytes`; the size the caller gets is
// what was written. A buffer too small for a fixed-size property is an error.
OSStatus put(const void* bytes, UInt32 n, UInt32* size, void* out, bool fixed) {
  if (!size || !out) return kAudio_ParamError;
  if (fixed && *size < n) return kAudioHardwareBadPropertySizeError;
  const UInt32 k = std::min(*size, n);
  std::memcpy(out, bytes, k);
  *size = k;
  return noErr;
}

template <typename T>
OSStatus put_value(const T& v, UInt32* size, void* out) {
  return put(&v, sizeof v, size, out, true);
}

// The variable-sized properties, built whole; empty: not one of those.
std::vector<unsigned char> variable_property(const Hal& h, const Device* d, AudioObjectID object, UInt32 selector,
                                             UInt32 scope, bool& known) {
  std::vector<unsigned char> bytes;
  known = true;
  if (object == kAudioObjectSystemObject && selector == kAudioHardwarePropertyDevices) {
    for (const Device& dev : h.devices) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(&dev.id);
      bytes.insert(bytes.end(), p, p + sizeof dev.id);
    }
    return bytes;
  }
  if (!d) {
    known = false;
    return bytes;
  }
  const bool in = input_scope(scope);
  switch (selector) {
    case kAudioDevicePropertyStreamConfiguration: {
      AudioBufferList list{};
      list.mNumberBuffers = in ? 1 : 0;
      list.mBuffers[0].mNumberChannels = in ? d->channels : 0;
      bytes.resize(sizeof list);
      std::memcpy(bytes.data(), &list, sizeof list);
      return bytes;
    }
    case kAudioDevicePropertyPreferredChannelLayout: {
      if (!in) break;
      const size_t n = offsetof(AudioChannelLayout, mChannelDescriptions) + d->channels * sizeof(AudioChannelDescription);
      bytes.assign(std::max(n, sizeof(AudioChannelLayout)), 0);
      auto* layout = reinterpret_cast<AudioChannelLayout*>(bytes.data());
      layout->mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
      layout->mNumberChannelDescriptions = d->channels;
      for (UInt32 c = 0; c < d->channels; ++c) {
        AudioChannelLabel label = kAudioChannelLabel_Discrete_0 + c;
        if (d->channels == 1) label = kAudioChannelLabel_Mono;
        if (d->channels == 2) label = c == 0 ? kAudioChannelLabel_Left : kAudioChannelLabel_Right;
        layout->mChannelDescriptions[c].mChannelLabel = label;
      }
      return bytes;
    }
    case kAudioDevicePropertyAvailableNominalSampleRates:
      for (double r : d->rates) {
        const AudioValueRange range{r, r};
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&range);
        bytes.insert(bytes.end(), p, p + sizeof range);
      }
      return bytes;
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
      if (!in) return bytes;
      for (double r : d->rates) {
        AudioStreamRangedDescription f{};
        f.mFormat.mSampleRate = r;
        f.mFormat.mFormatID = kAudioFormatLinearPCM;
        f.mFormat.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
        f.mFormat.mBytesPerPacket = 4 * d->channels;
        f.mFormat.mFramesPerPacket = 1;
        f.mFormat.mBytesPerFrame = 4 * d->channels;
        f.mFormat.mChannelsPerFrame = d->channels;
        f.mFormat.mBitsPerChannel = 32;
        f.mSampleRateRange = AudioValueRange{r, r};
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&f);
        bytes.insert(bytes.end(), p, p + sizeof f);
      }
      return bytes;
    default:
      break;
  }
  known = false;
  return bytes;
}

OSStatus get_property(Hal& h, AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32* size, void* out,
                      bool size_only) {
  if (OSStatus failed = take_failure(h, a.mSelector)) return failed;
  Device* d = object == kAudioObjectSystemObject ? nullptr : find_device(h, object);
  if (object != kAudioObjectSystemObject && !d) return kAudioHardwareBadObjectError;
  bool known = false;
  std::vector<unsigned char> bytes = variable_property(h, d, object, a.mSelector, a.mScope, known);
  if (known) {
    if (size_only) {
      *size = static_cast<UInt32>(bytes.size());
      return noErr;
    }
    return put(bytes.data(), static_cast<UInt32>(bytes.size()), size, out, false);
  }
  // The fixed-size ones.
  auto answer = [&](const auto& v) -> OSStatus {
    if (size_only) {
      *size = sizeof v;
      return noErr;
    }
    return put_value(v, size, out);
  };
  if (!d) {
    switch (a.mSelector) {
      case kAudioHardwarePropertyDefaultInputDevice:
        return answer(h.default_input);
      case kAudioHardwarePropertyDefaultOutputDevice:
        return answer(AudioObjectID{kAudioObjectUnknown});  // the simulated Mac plays nothing
      case kAudioHardwarePropertyRunLoop:
        return answer(static_cast<const void*>(nullptr));
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }
  switch (a.mSelector) {
    case kAudioDevicePropertyDeviceUID:
      if (size_only) return answer(CFStringRef{});
      return answer(pemble_sim_cfstring(d->uid.c_str()));
    case kAudioDevicePropertyDeviceNameCFString:
      if (size_only) return answer(CFStringRef{});
      return answer(pemble_sim_cfstring(d->name.c_str()));
    case kAudioDevicePropertyDeviceIsAlive:
      return answer(UInt32{d->alive ? 1u : 0u});
    case kAudioDevicePropertyNominalSampleRate:
      return answer(Float64{d->rate});
    case kAudioDevicePropertyBufferFrameSize:
      return answer(UInt32{d->buffer_frames});
    case kAudioDevicePropertyBufferFrameSizeRange:
      return answer(AudioValueRange{14, 4096});
    case kAudioDevicePropertyTransportType:
      return answer(UInt32{d->transport});
    case kAudioDevicePropertyMute:
      if (!input_scope(a.mScope)) return kAudioHardwareUnknownPropertyError;
      return answer(UInt32{d->muted ? 1u : 0u});
    case kAudioDevicePropertyHogMode:
      return answer(SInt32{d->hogged ? 1 : -1});  // the pid that holds it; -1: none
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

template <typename T>
bool read_in(UInt32 size, const void* data, T& v) {
  if (!data || size < sizeof v) return false;
  std::memcpy(&v, data, sizeof v);
  return true;
}

}  // namespace

Hal& hal() {
  static Hal* h = new Hal;  // the IO and notification threads may outlive static destruction
  return *h;
}

Device* find_device(Hal& h, AudioObjectID id) {
  for (Device& d : h.devices)
    if (d.id == id) return &d;
  return nullptr;
}

Device* find_device_uid(Hal& h, const std::string& uid) {
  for (Device& d : h.devices)
    if (d.uid == uid) return &d;
  return nullptr;
}

OSStatus take_failure(Hal& h, UInt32 selector) {
  auto it = h.fails.find(selector);
  if (it == h.fails.end() || it->second.count <= 0) return noErr;
  const OSStatus status = it->second.status;
  if (--it->second.count == 0) h.fails.erase(it);
  return status;
}

void notify(AudioObjectID object, UInt32 selector, double after_ms) {
  if (!hal().run_loop_null) return;  // for the main thread's run loop, which never runs here
  enqueue(Notice{after(after_ms), object, selector, nullptr});
}

void notify_unit(AudioUnit unit, UInt32 property, double after_ms) {
  enqueue(Notice{after(after_ms), 0, property, unit});
}

}  // namespace sim

using namespace sim;

extern "C" {

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                        const void*, UInt32* size) {
  ensure_started();
  if (!address || !size) return kAudio_ParamError;
  Hal& h = hal();
  std::lock_guard<std::mutex> lock(h.m);
  return get_property(h, object, *address, size, nullptr, true);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32* size, void* out) {
  ensure_started();
  if (!address) return kAudio_ParamError;
  Hal& h = hal();
  std::lock_guard<std::mutex> lock(h.m);
  return get_property(h, object, *address, size, out, false);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32 size, const void* data) {
  ensure_started();
  if (!address) return kAudio_ParamError;
  Hal& h = hal();
  std::lock_guard<std::mutex> lock(h.m);
  if (OSStatus failed = take_failure(h, address->mSelector)) return failed;
  if (object == kAudioObjectSystemObject) {
    switch (address->mSelector) {
      case kAudioHardwarePropertyRunLoop: {
        const void* loop = nullptr;
        if (!read_in(size, data, loop)) return kAudioHardwareBadPropertySizeError;
        h.run_loop_null = loop == nullptr;  // any other run loop is one this simulator never runs
        return noErr;
      }
      case kAudioHardwarePropertyDefaultInputDevice: {
        AudioObjectID id = 0;
        if (!read_in(size, data, id)) return kAudioHardwareBadPropertySizeError;
        if (!find_device(h, id)) return kAudioHardwareBadDeviceError;
        if (h.default_input != id) {
          h.default_input = id;
          notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
        }
        return noErr;
      }
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }
  Device* d = find_device(h, object);
  if (!d) return kAudioHardwareBadObjectError;
  switch (address->mSelector) {
    case kAudioDevicePropertyBufferFrameSize: {
      UInt32 frames = 0;
      if (!read_in(size, data, frames)) return kAudioHardwareBadPropertySizeError;
      if (frames < 14 || frames > 4096) return kAudioHardwareIllegalOperationError;
      d->buffer_frames = frames;
      notify(object, kAudioDevicePropertyBufferFrameSize);
      return noErr;
    }
    case kAudioDevicePropertyNominalSampleRate: {
      Float64 rate = 0;
      if (!read_in(size, data, rate)) return kAudioHardwareBadPropertySizeError;
      if (std::find(d->rates.begin(), d->rates.end(), rate) == d->rates.end()) return kAudioDeviceUnsupportedFormatError;
      if (d->rate != rate) {
        d->rate = rate;
        notify(object, kAudioDevicePropertyNominalSampleRate);
      }
      return noErr;
    }
    case kAudioDevicePropertyMute: {
      UInt32 mute = 0;
      if (!read_in(size, data, mute)) return kAudioHardwareBadPropertySizeError;
      d->muted = mute != 0;
      notify(object, kAudioDevicePropertyMute);
      return noErr;
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc proc, void* data) {
  ensure_started();
  if (!address || !proc) return kAudio_ParamError;
  {
    Hal& h = hal();
    std::lock_guard<std::mutex> lock(h.m);
    if (object != kAudioObjectSystemObject && !find_device(h, object)) return kAudioHardwareBadObjectError;
  }
  Notifier& nt = notifier();
  std::lock_guard<std::mutex> lock(nt.m);
  nt.listeners.push_back(Listener{object, *address, proc, data});
  return noErr;
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc proc, void* data) {
  if (!address || !proc) return kAudio_ParamError;
  Notifier& nt = notifier();
  std::lock_guard<std::mutex> lock(nt.m);
  auto it = std::find_if(nt.listeners.begin(), nt.listeners.end(), [&](const Listener& l) {
    return l.object == object && l.address.mSelector == address->mSelector && l.address.mScope == address->mScope &&
           l.address.mElement == address->mElement && l.proc == proc && l.data == data;
  });
  if (it == nt.listeners.end()) return kAudioHardwareUnknownPropertyError;
  nt.listeners.erase(it);
  return noErr;
}

}  // extern "C"
