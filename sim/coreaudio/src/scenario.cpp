// The scenario a test bed drives the simulated Mac with: lines appended to
// $PEMBLE_COREAUDIO_SIM/control, one change each. A process replays the lines
// already there when it first reaches the HAL (the state a Mac would be in),
// then follows new ones as they come, with the order and delays Core Audio
// shows: a device that goes first stops its units, then stops being alive,
// then leaves the device list, and only then is a new default named.
//
//   add UID TRANSPORT CHANNELS RATE NAME_HEX  a device comes (transport: its four chars)
//   remove UID [ALIVE_MS LIST_MS DEFAULT_MS]  the device goes, with the delays between its steps
//   default UID                               the user picks another default input
//   signal UID zeros | sine HZ AMP [CHANNEL] | file PATH RATE
//   rate UID HZ                               the nominal rate changes in place (a headset's profile switch)
//   mute UID 0|1, hog UID 0|1                 muted; held by another process in hog mode
//   permission granted|denied|pending         denied: devices run and deliver exact zeros;
//                                             pending: the prompt is up, no IO reaches the process
//   fail SELECTOR COUNT [STATUS]              the next COUNT calls of SELECTOR fail (four chars or a number)
//   stop-delay MS                             a unit's stop notice comes MS late
//   sleep, wake                               the Mac sleeps (no IO, awake time stands still) and wakes
//   restart [MS]                              the audio service restarts: every device goes and comes back
//   down, up                                  the audio service goes down; it is back (its devices are added again)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim.h"

namespace sim {
namespace {

// A selector or status: a number (2000, 0x7374), else four chars ('nsrt').
UInt32 four_cc(const std::string& s) {
  const bool number = !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  if (s.size() == 4 && !number && s.rfind("0x", 0) != 0) {
    UInt32 v = 0;
    for (char c : s) v = v << 8 | static_cast<unsigned char>(c);
    return v;
  }
  return static_cast<UInt32>(std::strtoul(s.c_str(), nullptr, 0));
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

// Spaces in a four-char code ('usb ') are written as '_'.
UInt32 transport_of(std::string s) {
  for (char& c : s)
    if (c == '_') c = ' ';
  return four_cc(s);
}

void sleep_ms(double ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(ms * 1000)));
}

void set_default(Hal& h, AudioObjectID id, bool live) {
  if (h.default_input == id) return;
  h.default_input = id;
  if (live) notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
}

// A device goes, as an unplugged one does on a Mac. Live, its steps are apart
// in time and the lock is let go between them.
void remove_device(const std::string& uid, double alive_ms, double list_ms, double default_ms, bool live) {
  Hal& h = hal();
  std::unique_lock<std::mutex> lock(h.m);
  Device* d = find_device_uid(h, uid);
  if (!d) return;
  const AudioObjectID id = d->id;
  if (!live) {
    h.devices.erase(h.devices.begin() + (d - h.devices.data()));
    if (h.default_input == id) h.default_input = h.devices.empty() ? 0 : h.devices.front().id;
    return;
  }
  units_device_gone(id);
  publish_streams();
  lock.unlock();
  sleep_ms(alive_ms);
  lock.lock();
  if ((d = find_device(h, id))) d->alive = false;
  notify(id, kAudioDevicePropertyDeviceIsAlive);
  lock.unlock();
  sleep_ms(list_ms);
  lock.lock();
  if ((d = find_device(h, id))) h.devices.erase(h.devices.begin() + (d - h.devices.data()));
  notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  if (h.default_input != id) return;
  lock.unlock();
  sleep_ms(default_ms);
  lock.lock();
  set_default(h, h.devices.empty() ? 0 : h.devices.front().id, true);
}

// The audio service goes down: every unit stops, every device stops being
// alive and leaves the list, and no default input is left.
std::vector<Device> service_down(bool live) {
  Hal& h = hal();
  std::lock_guard<std::mutex> lock(h.m);
  std::vector<Device> gone = h.devices;
  if (live) {
    units_all_gone();
    publish_streams();
    for (Device& d : h.devices) {
      d.alive = false;
      notify(d.id, kAudioDevicePropertyDeviceIsAlive);
    }
  }
  h.devices.clear();
  if (live) notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  set_default(h, 0, live);
  return gone;
}

// ... and comes back: kAudioHardwarePropertyServiceRestarted, then its devices,
// numbered anew, and the default they had.
void service_up(const std::vector<Device>& devices, const std::string& default_uid) {
  Hal& h = hal();
  std::lock_guard<std::mutex> lock(h.m);
  notify(kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted);
  if (devices.empty()) return;
  for (Device d : devices) {
    d.id = h.next_id++;
    d.alive = true;
    h.devices.push_back(d);
  }
  notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  if (Device* d = find_device_uid(h, default_uid)) set_default(h, d->id, true);
}

void restart(double ms) {
  std::string default_uid;
  {
    Hal& h = hal();
    std::lock_guard<std::mutex> lock(h.m);
    if (Device* d = find_device(h, h.default_input)) default_uid = d->uid;
  }
  const std::vector<Device> kept = service_down(true);
  sleep_ms(ms);
  service_up(kept, default_uid);
}

std::shared_ptr<const std::vector<float>> read_samples(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<float> v;
  float x;
  while (f.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return std::make_shared<const std::vector<float>>(std::move(v));
}

void apply_line(const std::string& line, bool live) {
  std::istringstream in(line);
  std::string cmd;
  if (!(in >> cmd)) return;
  Hal& h = hal();
  if (cmd == "remove") {
    std::string uid;
    double alive_ms = 2, list_ms = 5, default_ms = 20;
    in >> uid >> alive_ms >> list_ms >> default_ms;
    remove_device(uid, alive_ms, list_ms, default_ms, live);
    return;
  }
  if (cmd == "restart") {
    double ms = 200;
    in >> ms;
    if (live) restart(ms);
    return;
  }
  if (cmd == "down") {
    service_down(live);
    return;
  }
  if (cmd == "up") {
    if (live) service_up({}, {});
    return;
  }
  if (cmd == "sleep" || cmd == "wake") {
    if (live) (cmd == "sleep" ? sleep_begin : sleep_end)();
    return;
  }
  std::lock_guard<std::mutex> lock(h.m);
  if (cmd == "add") {
    std::string uid, transport, hex;
    Device d;
    in >> uid >> transport >> d.channels >> d.rate >> hex;
    if (uid.empty() || find_device_uid(h, uid)) return;
    d.uid = uid;
    d.name = from_hex(hex);
    d.transport = transport_of(transport);
    if (std::find(d.rates.begin(), d.rates.end(), d.rate) == d.rates.end()) d.rates.push_back(d.rate);
    d.id = h.next_id++;
    h.devices.push_back(d);
    if (live) notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    if (h.default_input == 0) set_default(h, d.id, live);
    return;
  }
  if (cmd == "permission") {
    std::string v;
    in >> v;
    h.permission = v != "denied";
    h.permission_pending = v == "pending";
    return;
  }
  if (cmd == "fail") {
    std::string selector;
    int count = 1;
    long status = kAudioHardwareUnspecifiedError;
    in >> selector >> count;
    std::string s;
    if (in >> s) status = s[0] == '-' ? std::strtol(s.c_str(), nullptr, 0) : static_cast<long>(four_cc(s));
    h.fails[four_cc(selector)] = Hal::Fail{static_cast<OSStatus>(status), count};
    return;
  }
  if (cmd == "stop-delay") {
    in >> h.stop_notice_delay_ms;
    return;
  }
  std::string uid;
  in >> uid;
  Device* d = find_device_uid(h, uid);
  if (!d) return;
  if (cmd == "default") {
    set_default(h, d->id, live);
  } else if (cmd == "signal") {
    std::string kind;
    in >> kind;
    Signal s;
    if (kind == "sine") {
      s.kind = Signal::sine;
      in >> s.hz >> s.amp >> s.channel;
    } else if (kind == "file") {
      std::string path;
      in >> path >> s.file_rate;
      s.kind = Signal::file;
      s.samples = read_samples(path);
    }
    s.serial = ++h.signal_serial;
    d->signal = s;
  } else if (cmd == "rate") {
    double rate = 0;
    in >> rate;
    if (rate <= 0 || rate == d->rate) return;
    if (std::find(d->rates.begin(), d->rates.end(), rate) == d->rates.end()) d->rates.push_back(rate);
    d->rate = rate;
    if (live) notify(d->id, kAudioDevicePropertyNominalSampleRate);
  } else if (cmd == "mute" || cmd == "hog") {
    int on = 0;
    in >> on;
    (cmd == "mute" ? d->muted : d->hogged) = on != 0;
    if (live) notify(d->id, cmd == "mute" ? kAudioDevicePropertyMute : kAudioDevicePropertyHogMode);
  }
}

// Follows the control file: complete lines only, in order, each applied live.
void follow_main(std::string path, off_t offset) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n;
      while ((n = pread(fd, buf, sizeof buf, offset)) > 0) {
        offset += n;
        pending.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    }
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      apply_line(pending.substr(0, eol), true);
      pending.erase(0, eol + 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

void ensure_started() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* dir = getenv("PEMBLE_COREAUDIO_SIM");
    if (!dir || !*dir) return;  // a Mac without a single audio device
    const std::string path = std::string(dir) + "/control";
    std::ifstream f(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t complete = all.rfind('\n') == std::string::npos ? 0 : all.rfind('\n') + 1;
    std::istringstream lines(all.substr(0, complete));
    std::string line;
    while (std::getline(lines, line)) apply_line(line, false);
    std::thread(follow_main, path, static_cast<off_t>(complete)).detach();
  });
}

}  // namespace sim
