// The command dispatch, and the requests that need no device: list, sync, quit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/capture.h"
#include "output/output.h"
#include "protocol/protocol.h"

namespace {

void handle_list() {
  ma_device_info* infos = nullptr;
  ma_uint32 count = 0;
  ma_result result = list_capture_devices(&infos, &count);
  if (result != MA_SUCCESS) {
    status_error(0, "list", result, context_failure_msg());
    return;
  }
  // Sized once from the count: an entry never takes more than 1300 bytes.
  size_t cap = count * k_list_entry_bytes + 64;
  auto* text = static_cast<char*>(malloc(cap));
  if (!text) return;
  size_t len = static_cast<size_t>(snprintf(text, cap, R"({"ev":"devices","list":[)"));
  for (ma_uint32 i = 0; i < count; ++i) {
    // The id is text for this backend; terminate it in a copy in case the
    // library filled all of its bytes.
    char id[sizeof(ma_device_id) + 1];
    memcpy(id, &infos[i].id, sizeof(ma_device_id));
    id[sizeof(ma_device_id)] = '\0';
    char id_esc[k_esc_name_cap];
    char name_esc[k_esc_name_cap];
    jesc(id, id_esc, sizeof id_esc);
    jesc(infos[i].name, name_esc, sizeof name_esc);
    len += static_cast<size_t>(snprintf(text + len, cap - len, R"(%s{"id":"%s","name":"%s","default":%s})",
                                        i == 0 ? "" : ",", id_esc, name_esc,
                                        infos[i].isDefault ? "true" : "false"));
  }
  snprintf(text + len, cap - len, "]}");
  status(text);
  free(text);
}

void handle_sync(const Request& rq) {
  char text[k_synced_cap];
  status(ev_synced(text, request_gen(rq.gen)));
}

}  // namespace

bool dispatch(const Request& rq) {
  if (strcmp(rq.cmd, "list") == 0) handle_list();
  else if (strcmp(rq.cmd, "open") == 0) handle_open(rq);
  else if (strcmp(rq.cmd, "sync") == 0) handle_sync(rq);
  else if (strcmp(rq.cmd, "hold") == 0) handle_hold(rq.ms);
  else if (strcmp(rq.cmd, "close") == 0) handle_close();
  else if (strcmp(rq.cmd, "quit") == 0) return false;
  else status_error(0, "command", -2, "unknown command");
  return true;
}
