// The capture session: the audio context, the one capture device, its callbacks
// and the sample ring that carries audio from the audio thread to the writer.
//
// Lock order: dev_lock before the status queue's lock. Neither callback ever
// takes dev_lock: the device is torn down with dev_lock held, and the library may
// call the notification callback from inside that teardown.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <miniaudio.h>

struct Request;

// ---- Audio context --------------------------------------------------------

// Created at start-up; made again only when a request fails while no device is
// open (the audio server restarted), on the main thread under dev_lock.
extern ma_context ctx;

// Creates ctx with the platform's one backend. Main thread. True on success;
// after a failure ctx stays usable and every device call on it fails with
// MA_INVALID_OPERATION.
bool context_create();

// Tears down ctx if it works and creates it again: a context whose server went
// away never recovers by itself. Main thread, dev_lock held, no device open.
bool context_renew();

// Tears down ctx at shutdown, if it works. Main thread.
void context_release();

// The message of a list or open error: "audio server not reachable" once the
// context that worked could not be made again; null (the library's description
// of the code) otherwise. Main thread.
inline constexpr char k_msg_no_server[] = "audio server not reachable";
const char* context_failure_msg();

// The capture devices, as ma_context_get_devices gives them (valid until the next
// enumeration). A failure with no device open renews the context and tries once
// more. Main thread; takes dev_lock.
ma_result list_capture_devices(ma_device_info** infos, ma_uint32* count);

// The library's name for the backend of ctx ("PulseAudio", "Core Audio").
const char* context_backend_name();

// The one device configuration: 16 kHz mono float32 in 10 ms periods; id null
// means the system's default input. Used by open and by the probe.
ma_device_config device_config(const ma_device_id* id);

// ma_device_init of dev with that configuration. A failure leaves nothing of the
// attempt behind (see release_failed_device). Caller holds dev_lock, or is the probe.
ma_result device_init(const ma_device_id* id);

// ---- Sample ring ----------------------------------------------------------

// 4 MiB: just under 65 s of 160-frame records. A counter value v addresses the
// byte at v mod k_ring_bytes.
constexpr uint64_t k_ring_bytes = 4u << 20;
constexpr uint64_t k_ring_mask = k_ring_bytes - 1;
constexpr uint32_t k_record_header = 8;  // gen (int32 LE), count (uint32 LE)
// A record with this count is a bare header that marks a gap: records were
// dropped here for lack of room. The drain turns it into "overflow".
constexpr uint32_t k_gap_count = UINT32_MAX;

// The bytes a record with this count takes in the ring.
constexpr uint64_t ring_record_bytes(uint32_t count) {
  return k_record_header + (count == k_gap_count ? 0 : uint64_t{4} * count);
}

extern uint8_t* ring;                 // allocated once; never freed or cleared
extern std::atomic<uint64_t> ring_w;  // bytes ever appended; only on_data stores it (release)
extern std::atomic<uint64_t> ring_r;  // bytes ever consumed; only the reader stores it (release)

// Allocates the ring. Main thread, before any other thread. False without memory.
bool ring_alloc();

// Appends one record: gen, n samples. Drops it whole and sets overflowed when it
// does not fit; the first record that fits after a drop is preceded by a gap
// marker, so the gap stands in the stream exactly where the audio was cut.
// Producer (capture callback) only; no lock, no allocation.
bool ring_append(int32_t gen, const float* samples, uint32_t n);

// Marks a pending gap now, if there is room, when no more audio will follow
// (the device is closed). Only while no capture callback can run: the caller
// has just torn the device down.
void ring_mark_gap();

// Copies n ring bytes starting at counter value at into dst, across the end of
// the buffer if need be. Consumer only, on bytes already published.
void ring_get(uint64_t at, void* dst, uint64_t n);

// Reads the header of the record at counter value at. Consumer only.
void ring_header(uint64_t at, int32_t& gen, uint32_t& count);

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
extern std::atomic<int> overflowed;     // records were dropped and the gap is not yet marked; producer only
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
// once per loss however many times it is noticed. Caller holds dev_lock or is
// the notification callback.
void note_loss();

// ---- Session --------------------------------------------------------------

extern ma_device dev;                   // the one device; guarded by dev_lock
extern std::mutex dev_lock;             // serialises every open and close
extern bool dev_open;                   // guarded by dev_lock
extern char dev_key[600];               // guarded by dev_lock: id LF name of the request
extern char dev_name[300];              // guarded by dev_lock
extern std::atomic<int64_t> hold_until; // warm-window deadline, whole ms; 0 = none

// Closes the open device and queues "closed" with why. Caller holds dev_lock and
// dev_open is true.
void dev_close(const char* why);

// Stops and tears down dev with no event: a device that initialised but failed
// to start, or the probe's. Caller holds dev_lock (or is the probe); dev_open is false.
void dev_discard();

// Request handlers. Main thread.
void handle_open(const Request& rq);
void handle_hold(double ms);
void handle_close();

// Closes a lost device or one whose warm window is over. Writer thread.
void session_check();

// Closes the open device, if any, after the output failed: nobody can receive
// its audio. Writer thread; takes dev_lock.
void release_device();

// ---- Stall watch ----------------------------------------------------------
// Some servers stop calling back without saying so (a stream opened by id whose
// source is removed, a server that dies). While a device is open, the writer
// treats a silence of the capture callback as an unrequested stop: 1 s, or 2 s
// before its first call, which a slow device may need. Only where the backend
// needs it; elsewhere watch_start does nothing and the writer never polls.

// Starts (or stops) watching the device just opened (or closed). Caller holds dev_lock.
void watch_start();
void watch_stop();

// How long the writer may sleep before it must look again; negative: no limit.
double watch_wait_ms();

// Declares the device lost when its callback has gone quiet by now (monotonic
// ms). Writer thread.
void watch_check(double now);
