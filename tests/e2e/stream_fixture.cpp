#include "stream_fixture.h"

#include <unistd.h>

#include <cmath>
#include <limits>

#include "host.h"

namespace e2e {

using host::Frame;
using nlohmann::json;

std::string open_line(int64_t gen, const std::string& id, const std::string& name) {
  json j = {{"cmd", "open"}, {"gen", gen}};
  if (!id.empty()) j["id"] = id;
  if (!name.empty()) j["name"] = name;
  return j.dump();
}

std::string open_silence_line(int64_t gen) {
  json j = {{"cmd", "open"}, {"gen", gen}, {"silence", true}};
  return j.dump();
}

std::string sync_line(int32_t gen) { return R"({"cmd":"sync","gen":)" + std::to_string(gen) + "}"; }

// ---- The stream as a whole --------------------------------------------------

// One second of audio at 16 kHz.
constexpr uint64_t k_silent_samples = 16000;

// Silence as the program counts it: zero, or the subnormal dust the audio
// library's resampler leaves behind; anything normal is heard.
bool heard(float x) { return std::fabs(x) >= std::numeric_limits<float>::min(); }

void StreamCheck::silence_fault(uint64_t frame, const std::string& what) {
  if (!silence_broken_) ADD_FAILURE() << "frame " << frame << ": " << what;
  silence_broken_ = true;
}

void StreamCheck::silence_audio(uint64_t i, const Frame& f) {
  if (silent_due_) silence_fault(i, "no \"silent\" after the frame that completed a second of zeros");
  if (sound_due_ && (f.samples.empty() || !heard(f.samples[0])))
    silence_fault(i, "\"sound\" stands before a frame that begins with silence");
  silent_due_ = sound_due_ = false;
  const bool asked = silence_asked.count(f.gen) > 0;
  for (size_t k = 0; k < f.samples.size(); ++k) {
    if (heard(f.samples[k])) {
      if (told_) silence_fault(i, "sound after \"silent\" without \"sound\" before its frame");
      told_ = false;
      zeros_ = 0;
    } else if (!told_ && ++zeros_ == k_silent_samples && asked) {
      if (k + 1 != f.samples.size()) silence_fault(i, "the frame goes on past the second of zeros");
      silent_due_ = true;
    }
  }
}

void StreamCheck::silence_event(uint64_t i, const std::string& ev, const json& e) {
  if (silent_due_ && ev != "silent") silence_fault(i, ev + " where \"silent\" is due");
  if (sound_due_) silence_fault(i, "\"sound\" is not followed by its audio");
  sound_due_ = false;
  if (ev == "first-audio") {
    zeros_ = 0;
    told_ = false;
    return;
  }
  if (ev != "silent" && ev != "sound") return;
  if (!current_ || !e["gen"].is_number_integer() || e["gen"].get<int64_t>() != *current_)
    silence_fault(i, e.dump() + " does not name the generation streaming");
  if (ev == "silent") {
    if (!silent_due_) silence_fault(i, "\"silent\" before a second of zeros");
    silent_due_ = false;
    told_ = true;
  } else {
    if (!told_) silence_fault(i, "\"sound\" without \"silent\" before it");
    told_ = false;
    sound_due_ = true;
  }
}

void StreamCheck::feed(const Frame& f) {
  const uint64_t i = index_++;
  std::optional<int32_t> announced = announced_just_now_;
  announced_just_now_.reset();
  if (announced && !(f.is_audio() && f.gen == *announced))
    ADD_FAILURE() << "frame " << i - 1 << ": the first-audio of gen " << *announced << " is followed by "
                  << host::describe(f);
  if (f.is_audio()) {
    if (audio_broken_) return;
    if (!current_ || f.gen != *current_) {
      ADD_FAILURE() << "frame " << i << ": audio of gen " << f.gen << " without its first-audio (current "
                    << (current_ ? std::to_string(*current_) : "none") << ")";
      audio_broken_ = true;
      return;
    }
    for (float v : f.samples)
      if (!std::isfinite(v)) {
        ADD_FAILURE() << "frame " << i << ": a sample that is not finite";
        audio_broken_ = true;
        return;
      }
    silence_audio(i, f);
    return;
  }
  json e = host::event(f);
  const std::string ev = e["ev"];
  silence_event(i, ev, e);
  if (ev == "overflow" && ++overflows_ > overflows_allowed) ADD_FAILURE() << "frame " << i << ": " << f.text;
  if (ev == "error" && !errors_allowed) ADD_FAILURE() << "frame " << i << ": " << f.text;
  if (ev != "first-audio") return;
  EXPECT_TRUE(e["gen"].is_number_unsigned()) << f.text;
  EXPECT_TRUE(e["ms"].is_number() && e["ms"].get<double>() >= 0) << f.text;
  auto g = static_cast<int32_t>(e["gen"].get<uint32_t>());
  EXPECT_TRUE(announced_.insert(g).second) << "frame " << i << ": a second first-audio for gen " << g;
  announced_just_now_ = g;
  current_ = g;
}

std::vector<std::string> event_words(const std::vector<Frame>& log, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < log.size(); ++i) {
    if (!log[i].is_status()) continue;
    json e = host::event(log[i]);
    const std::string ev = e["ev"];
    if (ev == "first-audio" || ev == "synced") continue;
    if (ev == "closed") out.push_back("closed:" + e["why"].get<std::string>());
    else if (ev == "opened") out.push_back("opened:" + e["how"].get<std::string>());
    else if (ev == "held") out.push_back(std::string("held:") + (e["open"] == true ? "true" : "false"));
    else out.push_back(ev);
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// ---- The fixture --------------------------------------------------------------

void StreamTest::SetUp() {
  p = start_mic();
  ASSERT_GT(p.pid(), 0);
  ASSERT_FALSE(HasFailure()) << "no hello";
}

void StreamTest::send(const std::string& line) {
  // As the program reads it: only the word true asks.
  json rq = json::parse(line, nullptr, false);
  if (rq.is_object() && rq.value("cmd", json()) == "open") {
    auto silence = rq.find("silence");
    if (silence != rq.end() && silence->is_boolean() && silence->get<bool>())
      check.silence_asked.insert(rq.value("gen", json(0)).get<int32_t>());
  }
  e2e::send(p, line);
}

void StreamTest::TearDown() {
  if (!ended && p.pid() > 0 && !p.exit_code()) end_with(R"({"cmd":"quit"})");
  drop_log(log.size());
}

bool StreamTest::read_one(int timeout_ms, bool* timed_out) {
  Frame f;
  std::string fault;
  host::Read r = host::read_frame(p, f, timeout_ms, &fault);
  if (timed_out) *timed_out = r == host::Read::timeout;
  if (r == host::Read::frame) {
    log.push_back(std::move(f));
    return true;
  }
  if (r != host::Read::timeout)
    ADD_FAILURE() << "stream ended: " << host::to_string(r) << " " << fault << "; stderr: " << host::drain_stderr(p);
  return false;
}

void StreamTest::read_ready() {
  bool timed_out = false;
  while (read_one(0, &timed_out)) {
  }
}

void StreamTest::pump(double ms) {
  auto start = Clock::now();
  for (;;) {
    int left = static_cast<int>(ms - ms_since(start));
    if (left <= 0) return;
    bool timed_out = false;
    if (!read_one(left, &timed_out) && !timed_out) return;
  }
}

void StreamTest::not_seen(size_t from, const std::string& ev) {
  std::string seen;
  for (size_t i = from; i < log.size(); ++i)
    if (log[i].is_status()) seen += "\n  " + log[i].text;
  ADD_FAILURE() << "no \"" << ev << "\" event as expected; events since:" << seen
                << "\nstderr: " << host::drain_stderr(p);
}

std::vector<float> StreamTest::audio(int32_t gen, size_t from) const {
  std::vector<float> out;
  for (size_t i = from; i < log.size(); ++i)
    if (log[i].is_audio() && log[i].gen == gen) out.insert(out.end(), log[i].samples.begin(), log[i].samples.end());
  return out;
}

size_t StreamTest::audio_count(int32_t gen, size_t from) const {
  size_t n = 0;
  for (size_t i = from; i < log.size(); ++i)
    if (log[i].is_audio() && log[i].gen == gen) n += log[i].samples.size();
  return n;
}

std::vector<float> StreamTest::await_audio(int32_t gen, size_t n, size_t from, int timeout_ms) {
  auto start = Clock::now();
  while (audio_count(gen, from) < n) {
    int left = timeout_ms - static_cast<int>(ms_since(start));
    if (left <= 0 || !read_one(left)) {
      ADD_FAILURE() << "only " << audio_count(gen, from) << " of " << n << " samples of gen " << gen
                    << " arrived; events since: " << events_text(from);
      break;
    }
  }
  return audio(gen, from);
}

void StreamTest::sync() {
  int32_t g = ++next_sync;
  size_t from = log.size();
  send(sync_line(g));
  await_from(from, "synced", with("gen", g), k_wait_ms);
}

std::optional<size_t> StreamTest::await_tone(int32_t gen, double hz, size_t from, int timeout_ms) {
  constexpr size_t k_window = 6400;
  auto start = Clock::now();
  size_t checked_at = 0;
  double last_hz = 0;
  double last_amp = 0;
  for (;;) {
    size_t have = audio_count(gen, from);
    // Looked at again once another 0.1 s has come.
    if (have >= k_window && have >= checked_at + 1600) {
      checked_at = have;
      std::vector<float> x = audio(gen, from);
      std::vector<float> tail(x.end() - k_window, x.end());
      last_hz = host::dominant_frequency(tail);
      last_amp = host::tone_amplitude(tail, hz);
      if (std::abs(last_hz - hz) < 2 && last_amp > 0.1) return log.size();
    }
    int left = timeout_ms - static_cast<int>(ms_since(start));
    if (left <= 0 || !read_one(left)) break;
  }
  ADD_FAILURE() << "no " << hz << " Hz tone in gen " << gen << "; last heard " << last_hz << " Hz at amplitude "
                << last_amp << "; events since: " << joined(events_from(from));
  return std::nullopt;
}

bool StreamTest::read_paced(Pace& pace, int32_t gen, double until_ms) {
  while (pace.now() < until_ms) {
    bool timed_out = false;
    if (!read_one(100, &timed_out)) {
      if (timed_out) continue;
      ADD_FAILURE() << "the stream ended";
      return false;
    }
    const Frame& f = log.back();
    if (!f.is_audio()) continue;
    if (f.gen != gen) {
      ADD_FAILURE() << "audio of gen " << f.gen << " where gen " << gen << " streams";
      return false;
    }
    pace.add(f.samples.size());
  }
  return true;
}

std::optional<size_t> StreamTest::open_paced(Pace& pace, int32_t gen, double hz, double first_ms) {
  size_t from = log.size();
  send(open_line(gen));
  await_from(from, "opened");
  if (!await_tone(gen, hz, from) || ::testing::Test::HasFailure()) return std::nullopt;
  pace = Pace{};
  size_t stretch_from = log.size();
  if (!read_paced(pace, gen, first_ms)) return std::nullopt;
  return stretch_from;
}

json StreamTest::open_streaming(int32_t gen, const std::string& id, const std::string& name) {
  size_t from = log.size();
  send(open_line(gen, id, name));
  json opened = await_from(from, "opened");
  await_first_audio(gen, from);
  return opened;
}

void StreamTest::open_maybe_held(int32_t gen, const std::string& id, bool held) {
  open_streaming(gen, id);
  if (held) {
    send(R"({"cmd":"hold","ms":60000})");
    await("held");
  }
}

double StreamTest::await_loss(size_t from, Clock::time_point since) {
  await_from(from, "stopped");
  const double ms = ms_since(since);
  EXPECT_EQ(await_from(from, "closed")["why"], "stopped");
  return ms;
}

void StreamTest::end_with(const std::string& line) {
  ended = true;
  if (line.empty()) host::close_input(p);
  else send(line);
  if (p.stall_output()) {
    // Time passing is the point: while the test does not read, nothing the
    // program does with the end can be seen.
    usleep(500000);
    p.set_stall_output(false);
  }
  std::string fault;
  EXPECT_TRUE(host::read_to_eof(p, log, k_server_ms, &fault)) << fault;
  EXPECT_EQ(host::wait_exit(p, k_wait_ms), 0);
  EXPECT_EQ(host::drain_stderr(p), "");
}

void StreamTest::drop_log(size_t n) {
  n = std::min(n, log.size());
  for (; checked_ < log.size(); ++checked_) check.feed(log[checked_]);
  log.erase(log.begin(), log.begin() + static_cast<long>(n));
  checked_ = log.size();
}

void StreamTest::next_program() {
  drop_log(log.size());
  StreamCheck fresh;
  fresh.errors_allowed = check.errors_allowed;
  fresh.overflows_allowed = check.overflows_allowed;
  check = fresh;  // the next program's opens ask anew
  ended = false;
}

long StreamTest::count_of(const std::string& word, size_t from) const {
  std::vector<std::string> all = events_from(from);
  return static_cast<long>(std::count(all.begin(), all.end(), word));
}

}  // namespace e2e
