#include "session_model.h"

#include <algorithm>

namespace e2e {

using nlohmann::json;

namespace {

// How long past its time a warm window or a loss may stay open, and how long
// a streaming generation may go without its first audio, before a sync: the
// writer acts within a cycle and a cold open delivers in a fraction of a
// second; the rest is room for a loaded machine.
constexpr SessionModel::Ms k_late_ms = 2000;
constexpr SessionModel::Ms k_first_audio_ms = 3000;

std::string word_of(const json& e) {
  const std::string ev = e.value("ev", "");
  if (ev == "closed") return "closed:" + e.value("why", "?");
  if (ev == "opened") return "opened:" + e.value("how", "?");
  if (ev == "held") return std::string("held:") + (e.value("open", false) ? "true" : "false");
  if (ev == "error") return "error:" + e.value("stage", "?");
  if (ev == "synced") return "synced:" + std::to_string(e.value("gen", 0));
  return ev;
}

std::string ms_text(double ms) { return std::to_string(static_cast<long long>(ms)); }

}  // namespace

const char* SessionModel::name(State s) {
  switch (s) {
    case State::closed: return "Closed";
    case State::streaming: return "Streaming";
    case State::held: return "Held";
    case State::lost: return "Lost";
  }
  return "?";
}

void SessionModel::note(const std::string& s) {
  trail_.push_back(s);
  if (trail_.size() > 40) trail_.erase(trail_.begin());
}

bool SessionModel::fail(const std::string& why) {
  if (why_.empty()) {
    why_ = why + " (state " + name(state_) + ", gen " + (gen_ ? std::to_string(*gen_) : "none") + ", " +
           std::to_string(pending_.size()) + " requests unanswered); last requests and events:";
    for (const std::string& t : trail_) why_ += "\n  " + t;
  }
  return false;
}

// ---- Requests ---------------------------------------------------------------

void SessionModel::sent_open(int32_t gen, const std::string& id, const std::string& name, Ms at) {
  Request r{Kind::open, at};
  r.gen = gen;
  r.id = id;
  r.name = name;
  r.server_down = server_down_;
  opened_gens_[gen] = at;
  note(ms_text(at) + " > open gen " + std::to_string(gen) + " id '" + id + "' name '" + name + "'");
  pending_.push_back(std::move(r));
}

void SessionModel::sent_hold(double ms, Ms at) {
  Request r{Kind::hold, at};
  r.ms = ms;
  note(ms_text(at) + " > hold " + std::to_string(ms));
  pending_.push_back(std::move(r));
}

void SessionModel::sent_close(Ms at) {
  note(ms_text(at) + " > close");
  pending_.push_back(Request{Kind::close, at});
}

void SessionModel::sent_sync(int32_t gen, Ms at) {
  Request r{Kind::sync, at};
  r.gen = gen;
  sync_sent_[gen] = at;
  note(ms_text(at) + " > sync " + std::to_string(gen));
  pending_.push_back(std::move(r));
}

void SessionModel::sent_list(Ms at) {
  Request r{Kind::list, at};
  r.server_down = server_down_;
  note(ms_text(at) + " > list");
  pending_.push_back(std::move(r));
}

void SessionModel::sent_malformed(const std::string& msg, Ms at) {
  note(ms_text(at) + " > malformed (" + (msg.empty() ? "blank" : msg) + ")");
  if (msg.empty()) return;
  Request r{Kind::malformed, at};
  r.msg = msg;
  pending_.push_back(std::move(r));
}

void SessionModel::sent_quit(Ms at) {
  note(ms_text(at) + " > quit");
  pending_.push_back(Request{Kind::quit, at});
}

void SessionModel::disturb(bool reroute, bool stop, Ms until) {
  if (open_state()) {
    session_reroute_ = session_reroute_ || reroute;
    session_stop_ = session_stop_ || stop;
  }
  if (reroute) reroute_until_ = std::max(reroute_until_, until);
  if (stop) stop_until_ = std::max(stop_until_, until);
}

// ---- The session --------------------------------------------------------------

const host::TestbedMic* SessionModel::mic_by_id(const std::string& id) const {
  for (const host::TestbedMic& m : mics_)
    if (m.id == id) return &m;
  return nullptr;
}

const host::TestbedMic* SessionModel::mic_by_name(const std::string& name) const {
  for (const host::TestbedMic& m : mics_)
    if (m.description == name) return &m;
  return nullptr;
}

std::string SessionModel::how_for(const Request& r) const {
  if (!r.id.empty() && mic_by_id(r.id)) return "id";
  if (!r.name.empty() && mic_by_name(r.name)) return "name";
  if (!r.id.empty() || !r.name.empty()) return "default (asked-for device not found)";
  return "default";
}

void SessionModel::close_session() {
  state_ = State::closed;
  key_.clear();
  deadline_lo_ = deadline_hi_ = 0;
  session_reroute_ = session_stop_ = false;
}

// The current generation has ended, as read at `at`.
void SessionModel::retire(Ms at) {
  if (gen_ && !retired_.count(*gen_) && !dead_.count(*gen_)) retired_[*gen_] = at;
}

void SessionModel::apply(Request& r, Ms at) {
  r.applied = true;
  r.rest.clear();
  const bool open = open_state();
  switch (r.kind) {
    case Kind::sync:
      r.rest = {"synced:" + std::to_string(r.gen)};
      return;
    case Kind::list:
      r.rest = {r.server_down ? "error:list" : "devices"};
      return;
    case Kind::malformed:
      r.rest = {"error:command"};
      return;
    case Kind::quit:
      if (open) r.rest = {"closed:quit"};
      close_session();
      return;
    case Kind::close:
      r.rest = {open ? "closed:closed" : "closed:not open"};
      close_session();
      return;
    case Kind::hold:
      if (r.ms <= 0) {
        if (open) r.rest.push_back("closed:closed");
        r.rest.push_back("held:false");
        close_session();
      } else if (!open) {
        r.rest = {"held:false"};
      } else {
        r.rest = {"held:true"};
        if (state_ != State::lost) {
          state_ = State::held;
          deadline_lo_ = r.sent + r.ms;
          deadline_hi_ = at + r.ms;  // raised again when "held" is read
        }
      }
      return;
    case Kind::open: {
      if (r.server_down) {
        // A server that is gone loses the open device first; the open then fails.
        if (open) r.rest.push_back(state_ == State::lost ? "closed:stopped" : "closed:another device");
        r.rest.push_back("error:open");
        close_session();
        return;
      }
      const std::string key = r.id + "\n" + r.name;
      if ((state_ == State::streaming || state_ == State::held) && key == key_) {
        r.rest = {"opened:warm"};
      } else {
        if (state_ == State::lost) r.rest.push_back("closed:stopped");
        else if (open) r.rest.push_back("closed:another device");
        if (open) close_session();
        r.rest.push_back("opened:" + how_for(r));
      }
      state_ = State::streaming;
      key_ = key;
      deadline_lo_ = deadline_hi_ = 0;
      return;
    }
  }
}

bool SessionModel::spontaneous(const std::string& word, Ms at) {
  if (word == "stopped" && (state_ == State::streaming || state_ == State::held) && may_stop(at)) {
    retire(at);
    state_ = State::lost;
    lost_at_ = at;
    return true;
  }
  if (word == "closed:stopped" && state_ == State::lost) {
    close_session();
    return true;
  }
  if (word == "closed:warm window over" && state_ == State::held) {
    if (at < deadline_lo_ - 1) {
      fail("the warm window closed " + ms_text(deadline_lo_ - at) + " ms before its deadline");
      return true;
    }
    close_session();
    return true;
  }
  if (word == "device-changed" && open_state() && may_reroute(at)) return true;
  return false;
}

bool SessionModel::check_reply(const Request& r, const json& e, const std::string& word, Ms at) {
  if (word.rfind("opened:", 0) == 0) {
    if (e.value("gen", int64_t{0}) != r.gen) return fail("\"opened\" names gen " + e.dump() + " for an open of " +
                                                         std::to_string(r.gen));
    retire(at);
    gen_ = r.gen;
    opened_at_ = at;
    const host::TestbedMic* m =
        word == "opened:id" ? mic_by_id(r.id) : word == "opened:name" ? mic_by_name(r.name) : nullptr;
    if (m && e.value("name", "") != m->description)
      return fail("\"opened\" names another device than " + m->id + ": " + e.dump());
  } else if (word.rfind("held:", 0) == 0) {
    retire(at);
    if (e.value("ms", -1e300) != r.ms) return fail("\"held\" with another ms than asked: " + e.dump());
    if (state_ == State::held) deadline_hi_ = std::max(deadline_hi_, at + r.ms);
  } else if (word.rfind("closed:", 0) == 0) {
    retire(at);
  } else if (word == "devices") {
    bool main_listed = false;
    for (const json& d : e.value("list", json::array())) main_listed = main_listed || d.value("id", "") == "mic_main";
    if (!main_listed) return fail("the device list lacks mic_main: " + e.dump());
  } else if (word == "error:command") {
    if (e.value("code", 0) != -2 || e.value("msg", "") != r.msg)
      return fail("a malformed line got " + e.dump() + ", not the error \"" + r.msg + "\"");
  }
  return true;
}

bool SessionModel::event(const json& e, const std::string& word, Ms at) {
  if (word == "first-audio") return true;  // audio() has it
  if (word == "overflow") return fail("an overflow, though the host never left the ring full");
  if (!pending_.empty() && pending_.front().applied && !pending_.front().rest.empty() &&
      pending_.front().rest.front() == word) {
    // A copy: the request leaves the queue below once fully answered.
    Request r = pending_.front();
    pending_.front().rest.erase(pending_.front().rest.begin());
    r.rest.erase(r.rest.begin());
    if (!check_reply(r, e, word, at)) return false;
    if (r.rest.empty()) pending_.pop_front();
    if (word.rfind("synced:", 0) == 0) {
      last_synced_ = r.gen;
      // The ends read before this sync was sent: no audio of theirs from here on.
      for (auto it = retired_.begin(); it != retired_.end();) {
        if (it->second < r.sent) {
          dead_.insert(it->first);
          it = retired_.erase(it);
        } else {
          ++it;
        }
      }
      if (state_ == State::held && deadline_hi_ + k_late_ms < r.sent)
        return fail("the warm window that ended at " + ms_text(deadline_hi_) + " is still open at the sync sent at " +
                    ms_text(r.sent));
      if (state_ == State::lost && lost_at_ + k_late_ms < r.sent)
        return fail("the device lost at " + ms_text(lost_at_) + " is still not closed at the sync sent at " +
                    ms_text(r.sent));
      if (state_ == State::streaming && gen_ && !heard_.count(*gen_) && !session_stop_ && !session_reroute_ &&
          opened_at_ > stop_until_ && opened_at_ + k_first_audio_ms < r.sent)
        return fail("gen " + std::to_string(*gen_) + ", opened at " + ms_text(opened_at_) +
                    ", has no audio at the sync sent at " + ms_text(r.sent));
    }
    return true;
  }
  if (spontaneous(word, at)) return !diverged();
  if (!pending_.empty() && !pending_.front().applied) {
    Request& r = pending_.front();
    State before = state_;
    apply(r, at);
    if (!r.rest.empty() && r.rest.front() == word) return event(e, word, at);
    // What the request itself set going can be written before its answer: a
    // short warm window can run out before the "held" that starts it is
    // queued, a new device can stop before its "opened" is.
    if (spontaneous(word, at)) return !diverged();
    std::string want;
    for (const std::string& w : r.rest) want += " " + w;
    state_ = before;
    return fail("\"" + word + "\" where the answer" + want + " was due");
  }
  std::string want;
  if (!pending_.empty())
    for (const std::string& w : pending_.front().rest) want += " " + w;
  return fail("\"" + word + "\" that nothing asked for and nothing explains" +
              (want.empty() ? std::string() : "; due:" + want));
}

bool SessionModel::audio(int32_t gen, std::optional<double> first_ms, Ms at) {
  auto opened = opened_gens_.find(gen);
  if (opened == opened_gens_.end())
    return fail("audio of gen " + std::to_string(gen) + ", which was never opened");
  if (dead_.count(gen))
    return fail(std::string(first_ms ? "a first-audio" : "audio") + " of gen " + std::to_string(gen) +
                " after its end was answered and a later sync came back");
  if (first_ms) {
    heard_.insert(gen);
    // From the open to the first audio: no more than from sending the open to
    // reading the first-audio (its text keeps one decimal), whatever opens came
    // between: the delay is the generation's own.
    if (*first_ms < 0 || *first_ms > at - opened->second + 0.1)
      return fail("the first-audio of gen " + std::to_string(gen) + " gives " + std::to_string(*first_ms) +
                  " ms from the open to its first audio; between sending the open and reading it " +
                  ms_text(at - opened->second) + " ms passed");
  }
  return true;
}

bool SessionModel::feed(const host::Frame& f, Ms at) {
  if (diverged()) return false;
  if (f.is_audio()) return audio(f.gen, std::nullopt, at);
  json e = host::event(f);
  std::string word = word_of(e);
  ++seen_[word.rfind("synced:", 0) == 0 ? "synced" : word];
  note(ms_text(at) + " < " + (word == "first-audio" ? word + " " + std::to_string(e.value("gen", 0u)) : word));
  if (word == "first-audio") return audio(static_cast<int32_t>(e.value("gen", 0u)), e.value("ms", -1.0), at);
  return event(e, word, at);
}

bool SessionModel::ended() {
  if (diverged()) return false;
  // A quit with nothing open is answered by the end of the stream alone.
  while (!pending_.empty() && pending_.front().kind == Kind::quit && !open_state()) pending_.pop_front();
  if (!pending_.empty()) {
    std::string want;
    for (const std::string& w : pending_.front().rest) want += " " + w;
    return fail(std::to_string(pending_.size()) + " requests unanswered at the end of the stream;" +
                (want.empty() ? std::string(" the first not begun") : " due:" + want));
  }
  return true;
}

}  // namespace e2e
