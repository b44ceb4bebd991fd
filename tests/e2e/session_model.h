// A small reference model of pemble-mic's session, fed the requests a host
// sends and every frame it reads back, in order, with the time it read each.
// It says whether the stream could have come from a correct program:
//
// - The session is Closed, Streaming, Held or Lost, with the key of the
//   device asked for (id, LF, name), the warm window's deadline and the
//   current generation.
// - Every request is answered, in order, with the events its state allows
//   when the program handles it (the state then is the one the events before
//   its answer left). Between and inside answers stand only the events that
//   happen by themselves: a warm window running out, a loss and its close,
//   a reroute, each only where it can happen.
// - Audio only of a generation that was opened, and none of a generation once
//   its end ("held", "closed", "stopped", or the "opened" of the next) was read
//   and a sync sent after that came back. "first-audio" once per generation,
//   before its audio (the fixture's StreamCheck checks that part).
// - At each sync: a warm window or a loss is not left open long past its
//   time, and a generation streaming for seconds has sent its audio.
//
// What the host does to the world (faults on the server) the model learns
// through disturb(): only then may a device stop or move by itself.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"

namespace e2e {

class SessionModel {
 public:
  using Ms = double;  // milliseconds on the test's steady clock

  enum class State { closed, streaming, held, lost };
  static const char* name(State s);

  // The mics an open may name (the test bed's: host::testbed_mics()).
  explicit SessionModel(std::vector<host::TestbedMic> mics) : mics_(std::move(mics)) {}

  // ---- What the host sends, as it sends it ----
  void sent_open(int32_t gen, const std::string& id, const std::string& name, Ms at);
  void sent_hold(double ms, Ms at);
  void sent_close(Ms at);
  void sent_sync(int32_t gen, Ms at);
  void sent_list(Ms at);
  // A line that is no request: msg is the error's text; empty for a blank
  // line, which gets no answer.
  void sent_malformed(const std::string& msg, Ms at);
  void sent_quit(Ms at);

  // ---- What happens to the world ----
  // From now until `until`, and for the device open now until it closes, a
  // device may move (reroute) or stop (stop) by itself.
  void disturb(bool reroute, bool stop, Ms until);
  void set_server_down(bool down) { server_down_ = down; }

  // ---- What the host reads ----
  // Each frame in stream order, with the time it was read. False once the
  // stream diverged from the model (why() says how).
  bool feed(const host::Frame& f, Ms at);
  // The end of the stream: every request answered.
  bool ended();

  bool diverged() const { return !why_.empty(); }
  const std::string& why() const { return why_; }
  State state() const { return state_; }
  bool synced(int32_t gen) const { return last_synced_ && *last_synced_ == gen; }
  // The source an open of this (id, name) reaches when the default is mic_main.
  size_t pending() const { return pending_.size(); }
  const std::vector<std::string>& trail() const { return trail_; }
  // How often each event was read (by its word: "closed:warm window over").
  const std::map<std::string, long>& seen() const { return seen_; }

 private:
  enum class Kind { open, hold, close, sync, list, malformed, quit };
  struct Request {
    Request(Kind k, Ms at) : kind(k), sent(at) {}
    Kind kind;
    Ms sent;
    int32_t gen = 0;
    std::string id, name;
    double ms = 0;
    std::string msg;          // malformed: the error's text
    bool server_down = false;  // when it was sent
    bool applied = false;
    std::vector<std::string> rest;  // the words of its answer still to come
  };

  bool fail(const std::string& why);
  bool event(const nlohmann::json& e, const std::string& word, Ms at);
  bool spontaneous(const std::string& word, Ms at);
  // Applies the head request to the state; its answer's words go to rest.
  void apply(Request& r, Ms at);
  bool check_reply(const Request& r, const nlohmann::json& e, const std::string& word, Ms at);
  // first_ms: the delay a first-audio gives, for the first audio of gen.
  bool audio(int32_t gen, std::optional<double> first_ms, Ms at);
  void retire(Ms at);
  void close_session();
  std::string how_for(const Request& r) const;
  const host::TestbedMic* mic_by_id(const std::string& id) const;
  const host::TestbedMic* mic_by_name(const std::string& name) const;
  bool open_state() const { return state_ != State::closed; }
  bool may_reroute(Ms at) const { return session_reroute_ || at < reroute_until_; }
  bool may_stop(Ms at) const { return session_stop_ || at < stop_until_; }
  void note(const std::string& s);

  std::vector<host::TestbedMic> mics_;
  State state_ = State::closed;
  std::string key_;
  Ms deadline_lo_ = 0, deadline_hi_ = 0;  // the warm window's end lies between
  Ms lost_at_ = 0;
  std::optional<int32_t> gen_;  // the current generation
  Ms opened_at_ = 0;            // its "opened" was read
  bool session_reroute_ = false, session_stop_ = false;
  Ms reroute_until_ = 0, stop_until_ = 0;
  bool server_down_ = false;

  std::deque<Request> pending_;
  std::map<int32_t, Ms> sync_sent_;
  std::optional<int32_t> last_synced_;
  std::map<int32_t, Ms> opened_gens_;    // an open was sent, and when
  std::map<int32_t, Ms> retired_;         // gen -> when its end was read
  std::set<int32_t> dead_;                // no more audio of these
  std::set<int32_t> heard_;               // a first-audio came
  std::vector<std::string> trail_;        // the last events and requests, for the report
  std::map<std::string, long> seen_;
  std::string why_;
};

}  // namespace e2e
