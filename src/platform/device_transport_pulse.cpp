// PulseAudio (and PipeWire's pulse server): the source's properties, read with
// the context's own connection. A card's source says its bus (device.bus:
// "usb", "bluetooth", "pci") or form factor ("internal", "headset"); BlueZ's say
// their API; a monitor, a remap or a null sink's source is the server's own.
#include "platform/device_transport.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

namespace {

// pa_source_info up to its property list, as libpulse lays it out
// (pulse/introspect.h); the library loads libpulse at run time, so its header
// is not at hand.
struct SourceInfo {
  const char* name;
  uint32_t index;
  const char* description;
  struct {
    int format;
    uint32_t rate;
    uint8_t channels;
  } sample_spec;
  struct {
    uint8_t channels;
    int map[32];
  } channel_map;
  uint32_t owner_module;
  struct {
    uint8_t channels;
    uint32_t values[32];
  } volume;
  int mute;
  uint32_t monitor_of_sink;
  const char* monitor_of_sink_name;
  uint64_t latency;
  const char* driver;
  int flags;
  void* proplist;
};

constexpr uint32_t k_invalid_index = UINT32_MAX;  // PA_INVALID_INDEX
constexpr int k_source_hardware = 0x4;            // PA_SOURCE_HARDWARE
constexpr int k_operation_running = 0;            // PA_OPERATION_RUNNING

using SourceInfoCb = void (*)(void* context, const SourceInfo* info, int eol, void* data);
using GetSourceInfo = void* (*)(void* context, const char* name, SourceInfoCb cb, void* data);
using Iterate = int (*)(void* mainloop, int block, int* retval);
using OperationState = int (*)(void* operation);
using OperationUnref = void (*)(void* operation);
using ProplistGets = const char* (*)(const void* proplist, const char* key);

struct Query {
  ProplistGets gets;
  const char* transport = k_transport_unknown;
};

bool is(const char* value, const char* word) { return value && strcmp(value, word) == 0; }

const char* transport_of(const SourceInfo& info, ProplistGets gets) {
  auto prop = [&](const char* key) { return gets && info.proplist ? gets(info.proplist, key) : nullptr; };
  const char* bus = prop("device.bus");
  const char* api = prop("device.api");
  const char* form = prop("device.form_factor");
  if (is(bus, "bluetooth") || is(api, "bluez5") || is(api, "bluez")) return "bluetooth";
  if (is(bus, "usb")) return "usb";
  if (is(form, "internal") || is(bus, "pci") || is(bus, "platform") || is(bus, "isa")) return "built-in";
  if (info.monitor_of_sink != k_invalid_index || is(prop("device.class"), "monitor")) return "virtual";
  // Neither a card nor a monitor: a source the server makes of another (a remap, a loopback).
  if (!(info.flags & k_source_hardware) && !bus) return "virtual";
  return "other";
}

void on_source_info(void*, const SourceInfo* info, int eol, void* data) {
  if (eol != 0 || !info) return;
  auto* query = static_cast<Query*>(data);
  query->transport = transport_of(*info, query->gets);
}

}  // namespace

const char* device_transport(ma_context* context, const ma_device_id& id) {
  if (context->backend != ma_backend_pulseaudio) return k_transport_unknown;
  if (!context->pulse.pMainLoop || !context->pulse.pPulseContext || !context->pulse.pulseSO) return k_transport_unknown;
  auto get_info = reinterpret_cast<GetSourceInfo>(context->pulse.pa_context_get_source_info_by_name);
  auto iterate = reinterpret_cast<Iterate>(context->pulse.pa_mainloop_iterate);
  auto state = reinterpret_cast<OperationState>(context->pulse.pa_operation_get_state);
  auto unref = reinterpret_cast<OperationUnref>(context->pulse.pa_operation_unref);
  if (!get_info || !iterate || !state || !unref || id.pulse[0] == '\0') return k_transport_unknown;
  Query query;
  query.gets = reinterpret_cast<ProplistGets>(dlsym(context->pulse.pulseSO, "pa_proplist_gets"));
  void* operation = get_info(context->pulse.pPulseContext, id.pulse, on_source_info, &query);
  if (!operation) return k_transport_unknown;
  // The answer comes on this connection's main loop, which only this thread runs.
  while (state(operation) == k_operation_running)
    if (iterate(context->pulse.pMainLoop, 1, nullptr) < 0) break;
  unref(operation);
  return query.transport;
}
