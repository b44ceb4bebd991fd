// The command table, each request decoded for the session and its answer
// formatted: list, open, sync, hold, close.
#include "app/requests.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture/context.h"
#include "capture/device_list.h"
#include "capture/session.h"
#include "platform/wake_sem.h"
#include "protocol/devices.h"
#include "protocol/events.h"
#include "protocol/json.h"
#include "protocol/line_reader.h"
#include "protocol/parser.h"
#include "status/status.h"

namespace {

char line[k_line_bytes];  // main thread only; reused for every line

void handle_list(const Request&) {
  ma_device_info* infos = nullptr;
  ma_uint32 count = 0;
  std::vector<const char*> transports;
  ma_result result = list_capture_devices(&infos, &count, transports);
  if (result != MA_SUCCESS) {
    status_error(0, "list", result, context_failure_msg());
    return;
  }
  char* text = ev_devices(infos, transports.data(), count);
  if (!text) {
    status_error(0, "list", MA_OUT_OF_MEMORY, nullptr);  // answered all the same
    return;
  }
  status(text);
  free(text);
}

void handle_open(const Request& rq) {
  OpenAsk ask;
  ask.gen = request_gen(rq.gen);
  ask.id = rq.id;
  ask.name = rq.name;
  ask.silence = rq.silence;
  ask.no_bluetooth = rq.no_bluetooth;
  OpenReply reply;
  session_open(ask, reply);
  switch (reply.outcome) {
    case OpenReply::quitting: return;
    case OpenReply::failed: status_error(ask.gen, "open", reply.result, context_failure_msg()); return;
    case OpenReply::opened: break;
  }
  char name[k_esc_name_cap];
  jesc(reply.name, name, sizeof name);
  char text[k_opened_cap];
  status(ev_opened(text, ask.gen, reply.how, name, reply.transport, context_backend_name(), reply.rate,
                   reply.channels, reply.device_rate, reply.device_channels, reply.ms));
}

void handle_hold(const Request& rq) {
  const double ms = request_ms(rq.ms);
  const bool open = session_hold(ms);
  char text[k_held_cap];
  status(ev_held(text, open, ms));
  wake_sem_signal();  // the writer re-computes its wait with the new deadline
}

void handle_sync(const Request& rq) {
  char text[k_synced_cap];
  status(ev_synced(text, request_gen(rq.gen)));
}

// A close that finds a device open releases it at once: the microphone is never
// kept for a host that has stopped reading, and its "closed" has the room the
// room rule keeps for it. With nothing open there is only an answer to give,
// and it waits for room like any other.
void handle_close(const Request&) {
  if (session_close("closed")) return;
  status_wait_room();
  status(k_ev_not_open);
}

struct Command {
  const char* name;
  void (*run)(const Request&);  // null: quit, which ends the request loop
  // Waits for room in the status queue before it runs. close and quit do not:
  // they release the device (quit through the shutdown) whether the host
  // reads or not.
  bool waits;
};

const Command k_commands[] = {
    {"list", handle_list, true},
    {"open", handle_open, true},
    {"sync", handle_sync, true},
    {"hold", handle_hold, true},
    {"close", handle_close, false},
    {"quit", nullptr, false},
};

}  // namespace

bool dispatch(const Request& rq) {
  for (const Command& c : k_commands) {
    if (strcmp(rq.cmd, c.name) != 0) continue;
    if (!c.run) return false;
    if (c.waits) status_wait_room();
    c.run(rq);
    return true;
  }
  status_wait_room();
  status_error(0, "command", k_code_command, "unknown command");
  return true;
}

bool handle_next_line(FILE* in) {
  size_t n = 0;
  LineRead got = read_line(in, line, n);
  if (got == LineRead::end) return false;
  // No answer may be dropped: a host that stops reading stops being read, at
  // the first request with an answer to give (dispatch waits for each command
  // that must).
  if (got == LineRead::too_long) {
    status_wait_room();
    status_error(0, "command", k_code_command, "line too long");
    return true;
  }
  Request rq{};
  switch (parse_request(line, rq)) {
    case Parsed::request: return dispatch(rq);
    case Parsed::blank: return true;
    case Parsed::not_command:
      status_wait_room();
      status_error(0, "command", k_code_command, "not a command");
      return true;
  }
  return true;
}
