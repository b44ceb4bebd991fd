// The capture session: the audio context, the one capture device and its
// session (open, hold, close, the warm window, a loss), and the two callbacks
// that fill the sample ring (capture/ring.h) from the library's threads.
//
// Lock order: dev_lock before the status queue's lock; the route's lock for a
// moved stream (route.cpp) is a leaf. Neither callback ever takes dev_lock: the device is torn down with dev_lock held, and the library may
// call the notification callback from inside that teardown.
#pragma once

#include <atomic>
#include <cstdint>

#include <miniaudio.h>

#include "capture/ring.h"
#include "platform/mutex.h"

struct Request;

// Serialises every open and close of the device, and guards what is marked so.
extern Mutex dev_lock;

// ---- Audio context --------------------------------------------------------

// Made at start-up and made again only while no device is open (the audio
// server restarted), always under dev_lock; used by the main thread (the
// requests and the diagnostic modes). Left unannotated because the library
// takes it by pointer everywhere; whether it works is ctx_live, which is guarded.
extern ma_context ctx;

// Creates ctx with the platform's one backend. Main thread. True on success;
// after a failure ctx stays usable and every device call on it fails with
// MA_INVALID_OPERATION.
bool context_create() REQUIRES(dev_lock);

// Tears down ctx if it works and creates it again: a context whose server went
// away never recovers by itself. Main thread, no device open.
bool context_renew() REQUIRES(dev_lock);

// Whether a request with no device open must make the context again first:
// it never worked, or its server went away (a server that restarted is reached
// only by a new context). Never under an open device, which uses it.
bool context_should_renew(bool device_open, bool live, bool reaches_server);

// Makes ctx again when context_should_renew says so, before a request relies
// on its names and lists. True when it was made again. Main thread.
bool context_refresh() REQUIRES(dev_lock);

// Tears down ctx at shutdown, if it works. Main thread.
void context_release() EXCLUDES(dev_lock);

// The message of a list or open error: "audio server not reachable" once the
// context that worked could not be made again; null (the library's description
// of the code) otherwise. Main thread.
inline constexpr char k_msg_no_server[] = "audio server not reachable";
const char* context_failure_msg() EXCLUDES(dev_lock);

// The capture devices, as ma_context_get_devices gives them (valid until the next
// enumeration). A failure with no device open renews the context and tries once
// more. Main thread.
ma_result list_capture_devices(ma_device_info** infos, ma_uint32* count) EXCLUDES(dev_lock);

// The library's name for the backend of ctx ("PulseAudio", "Core Audio").
const char* context_backend_name();

// ---- The device's configuration and start (open.cpp) ---------------------

// What the audio server may hold for the program while the audio is late to
// reach it (a busy machine, a late server thread) before it drops audio: longer
// than the stall watch waits on PulseAudio, so that nothing is dropped while a
// stall may still end.
inline constexpr int k_server_buffer_ms = 2000;

// The one device configuration: 16 kHz mono float32 in 10 ms periods, with the
// server's buffer above; id null means the system's default input.
ma_device_config device_config(const ma_device_id* id);

// Initialises dev with that configuration and starts it. A failure leaves
// nothing of the attempt behind: a device that initialised but would not start
// is torn down again. Used by open and by the probe.
ma_result device_start(const ma_device_id* id) REQUIRES(dev_lock);

// The system's default input, by the library's id: the platform's word for it,
// else the first capture device the library's list marks as the default.
// False when there is none.
bool default_device_id(ma_device_id& id) REQUIRES(dev_lock);

// Starts the system's default input as device_start does. Where the policy in
// force follows the default itself, the default is opened by its id (id set,
// and MA_NO_DEVICE when there is none); otherwise as the library's default,
// which the server moves (id left cleared).
ma_result device_start_default(ma_device_id& id) REQUIRES(dev_lock);

// ---- Callbacks and the flags they share -----------------------------------

// All atomics below are sequentially consistent unless said otherwise.
extern std::atomic<int32_t> cur_gen;    // generation of new audio; stored before streaming
extern std::atomic<int> streaming;      // 1: on_data takes audio
// No generation yet: wider than any generation, so that the first audio of
// generation 0 is stamped and announced like any other.
constexpr int64_t k_no_gen = INT64_MIN;
extern std::atomic<int64_t> first_gen;  // generation of the last first-audio stamp, or k_no_gen
extern std::atomic<double> first_at;    // relaxed; stored before first_gen
extern std::atomic<double> open_at;     // relaxed; stored by open before cur_gen

// The delay from its open to the first audio of gen, as the capture callback
// stamped it, if it is among the latest generations stamped. The writer's
// drain, for the first record of gen it reads (published after the stamp).
bool first_delay_of(int32_t gen, double& ms);
extern std::atomic<int> lost;           // the device stopped on its own
extern std::atomic<int> stopping;       // the program itself is stopping the device
extern std::atomic<uint32_t> cb_beats;  // relaxed; one more per capture callback

// The library's data callback: appends one ring record per call while streaming.
// Audio thread; no lock, no allocation, no I/O.
void on_data(ma_device* device, void* output, const void* input, ma_uint32 frames);

// The library's notification callback: a stop the program did not ask for
// becomes a loss, a reroute becomes "device-changed". Any library thread.
void on_note(const ma_device_notification* note);

// Marks the open device lost, as an unrequested stop does, and queues "stopped"
// once per loss however many times it is noticed. The notification callback, or
// the stall watch with dev_lock held.
void note_loss();

// ---- Session --------------------------------------------------------------

extern ma_device dev GUARDED_BY(dev_lock);  // the one device
extern bool dev_open GUARDED_BY(dev_lock);
extern char dev_key[600] GUARDED_BY(dev_lock);  // id LF name of the request that opened it
extern char dev_name[300] GUARDED_BY(dev_lock);
extern std::atomic<int64_t> hold_until;  // warm-window deadline, whole ms; 0 = none

// Closes the open device and queues "closed" with why. dev_open is true.
void dev_close(const char* why) REQUIRES(dev_lock);

// The session's side of a close, for a device already torn down (a reroute
// whose new device failed): no device call, then "closed" with why.
void dev_forget(const char* why) REQUIRES(dev_lock);

// Tears dev down, stopping it first only where the backend needs that, with
// stopping set throughout so that the library's stop is no loss.
void device_teardown() REQUIRES(dev_lock);

// Stops and tears down dev with no event: a device that initialised but failed
// to start, or the probe's. dev_open is false.
void dev_discard() REQUIRES(dev_lock);

// Request handlers. Main thread.
void handle_open(const Request& rq) EXCLUDES(dev_lock);
void handle_hold(double ms) EXCLUDES(dev_lock);
// What the close handler does to the session: cancels a warm window and closes
// the open device with "closed". False when no device was open: nothing was
// closed, and the answer ("not open") is the caller's to give.
bool close_device() EXCLUDES(dev_lock);

// What the writer thread does for the session, at now (monotonic ms):
// How long it may sleep: until a warm-window deadline, 50 ms while a loss waits
// for its close, the stall watch's next look while a device is watched; negative
// means no limit. The stall watch runs whenever a device is open, so a warm window
// always has that bound too: on macOS the wait does not count time asleep, and
// a window that ran out during a sleep closes within one look after the wake.
double session_wait_ms(double now);
// Whether the session check is due: a deadline has passed or a loss waits.
bool session_due(double now);
// Closes a lost device or one whose warm window is over.
void session_check() EXCLUDES(dev_lock);
// Closes the open device, if any, after the output failed: nobody can receive
// its audio any more.
void release_device() EXCLUDES(dev_lock);

// ---- Following the default input; a device gone (route.cpp) -------------
// Where the policy follows the default itself (Core Audio), a device opened as
// the default is reopened on the new default when the system changes it
// ("device-changed"); a new device that fails to open is a loss ("stopped",
// then "closed"). A device the platform reports gone (unplugged, no longer
// alive, its rate changed) is a loss at once, or, when it follows the default,
// first waits a moment for the system to choose another. The notifications
// come on the system's threads and only raise flags and wake the writer; the
// writer acts under dev_lock in the session check.

// The session's side of an open that started dev: the device is open under
// key (id LF name of the request) and named as the library names it, and the
// stall watch and the route watch begin; as_default says the chain ended at the
// system default, id what dev was opened by (cleared: the library's default).
void dev_opened(const char* key, bool as_default, const ma_device_id& id) REQUIRES(dev_lock);

// Starts watching the device just opened: follows says it was opened as the
// default under a policy that follows the default itself; id is what it was
// opened by (cleared: the library's default). Clears what was pending.
void route_watch_start(bool follows, const ma_device_id& id) REQUIRES(dev_lock);
void route_watch_stop() REQUIRES(dev_lock);

// The platform's callbacks: the default input changed; the device of token is
// gone. Any thread; they take no lock.
void on_default_input_changed();
void on_device_gone(uint32_t token);

// The writer's part: whether the route check is due, how long the writer may
// sleep for it (negative: no limit), and the check itself, which reroutes or
// notes a loss. now is monotonic ms.
bool route_due(double now);
double route_wait_ms(double now);
void route_check(double now) REQUIRES(dev_lock);

// The notification callback, on a stop it did not ask for: true when the
// device follows the default, whose unit stops before the system names a new
// default (an unplugged default), so the stop is taken as the device gone and
// waits a moment for the new default rather than being a loss at once.
bool route_note_stopped();

// The notification callback, on a reroute the library or the server made:
// remembers which device the stream runs on now. Library thread.
void route_note_moved(ma_device* device);

// dev_name names the device the stream runs on now, after a move the library
// reported. The open's warm path.
void route_rename() REQUIRES(dev_lock);

// ---- Stall watch (stall_watch.cpp) ----------------------------------------
// Both backends can stop calling back without saying so (PulseAudio: a stream
// opened by id whose source is removed, a server that dies; Core Audio:
// another process taking the device, a sleep, or whatever the route's
// listeners missed, see platform/audio_backend.h). While a device
// is open, the writer treats a silence of the capture callback past the
// backend's allowance as an unrequested stop. Silence is counted in awake time
// only: a machine asleep is no device gone quiet.

// Starts (or stops) watching the device just opened (or closed).
void stall_watch_start() REQUIRES(dev_lock);
void stall_watch_stop() REQUIRES(dev_lock);

// How long the writer may sleep before it must look again; negative: no limit.
double stall_watch_wait_ms();

// The writer's look, once a cycle: a device whose callback has gone quiet is
// lost (note_loss). It counts in awake time (stall_watch_now_ms), not in the
// writer's now, which on macOS runs on through a sleep. Writer thread.
void stall_watch_look(double now) EXCLUDES(dev_lock);

// The stall watch's clock: awake milliseconds (platform/awake_clock.h). Any thread.
double stall_watch_now_ms();

// ---- Tests and benchmarks only: the program never calls these -------------

// Every flag the session and its callbacks share, back to how start-up leaves
// them: nothing streaming, no generation stamped (every stamped delay
// forgotten), no loss, no stop under way, no warm window. The device, what
// dev_lock guards and the stall watch stay as they are. No callback may run
// meanwhile.
void capture_reset();

// Forgets every route event waiting and what the last open watched.
void route_reset();

// The token the open device's watch reports it gone with; 0: none.
uint32_t route_watched_token();

// Puts clock in force as the stall watch's, in place of the platform's awake
// clock (null: that one again).
using AwakeClock = double (*)();
void stall_watch_use_clock(AwakeClock clock);
