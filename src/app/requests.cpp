// The command table, and the requests that need no device: list and sync.
#include "app/requests.h"

#include <cstdlib>
#include <cstring>

#include "capture/capture.h"
#include "output/output.h"
#include "protocol/protocol.h"

namespace {

char line[k_line_bytes];  // main thread only; reused for every line

void handle_list(const Request&) {
  ma_device_info* infos = nullptr;
  ma_uint32 count = 0;
  ma_result result = list_capture_devices(&infos, &count);
  if (result != MA_SUCCESS) {
    status_error(0, "list", result, context_failure_msg());
    return;
  }
  char* text = ev_devices(infos, count);
  if (!text) {
    status_error(0, "list", MA_OUT_OF_MEMORY, nullptr);  // answered all the same
    return;
  }
  status(text);
  free(text);
}

void handle_sync(const Request& rq) {
  char text[k_synced_cap];
  status(ev_synced(text, request_gen(rq.gen)));
}

struct Command {
  const char* name;
  void (*run)(const Request&);  // null: quit, which ends the request loop
};

const Command k_commands[] = {
    {"list", handle_list},
    {"open", handle_open},
    {"sync", handle_sync},
    {"hold", [](const Request& rq) { handle_hold(rq.ms); }},
    {"close", [](const Request&) { handle_close(); }},
    {"quit", nullptr},
};

}  // namespace

bool dispatch(const Request& rq) {
  for (const Command& c : k_commands) {
    if (strcmp(rq.cmd, c.name) != 0) continue;
    if (!c.run) return false;
    c.run(rq);
    return true;
  }
  status_error(0, "command", k_code_command, "unknown command");
  return true;
}

bool handle_next_line(FILE* in) {
  size_t n = 0;
  LineRead got = read_line(in, line, n);
  if (got == LineRead::end) return false;
  // No answer may be dropped: a host that stops reading stops being read.
  status_wait_room();
  if (got == LineRead::too_long) {
    status_error(0, "command", k_code_command, "line too long");
    return true;
  }
  Request rq{};
  switch (parse_request(line, rq)) {
    case Parsed::request: return dispatch(rq);
    case Parsed::blank: return true;
    case Parsed::not_command: status_error(0, "command", k_code_command, "not a command"); return true;
  }
  return true;
}
