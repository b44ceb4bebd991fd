// The "devices" reply, from the audio library's list of capture devices.
#include "protocol/devices.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/events.h"
#include "protocol/json.h"

char* ev_devices(const ma_device_info* infos, const char* const* transports, uint32_t count) {
  // Sized once from the count: an entry never takes more than 1300 bytes.
  size_t cap = count * k_list_entry_bytes + 64;
  auto* text = static_cast<char*>(malloc(cap));
  if (!text) return nullptr;
  size_t len = static_cast<size_t>(snprintf(text, cap, R"({"ev":"devices","list":[)"));
  for (uint32_t i = 0; i < count; ++i) {
    // The id is text for this backend; terminate it in a copy in case the
    // library filled all of its bytes.
    char id[sizeof(ma_device_id) + 1];
    memcpy(id, &infos[i].id, sizeof(ma_device_id));
    id[sizeof(ma_device_id)] = '\0';
    char id_esc[k_esc_name_cap];
    char name_esc[k_esc_name_cap];
    jesc(id, id_esc, sizeof id_esc);
    jesc(infos[i].name, name_esc, sizeof name_esc);
    len += static_cast<size_t>(snprintf(text + len, cap - len,
                                        R"(%s{"id":"%s","name":"%s","default":%s,"transport":"%s"})",
                                        i == 0 ? "" : ",", id_esc, name_esc,
                                        infos[i].isDefault ? "true" : "false", transports[i]));
  }
  snprintf(text + len, cap - len, "]}");
  return text;
}
