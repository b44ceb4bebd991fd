// Random sessions, checked against a reference model (session_model.h) after
// every frame: seeded sequences of requests (opens of the default, by id, by
// name, of a device that does not exist; holds of random length, zero and
// negative; closes, syncs, lists, malformed lines), sent back to back or with
// random waits so that warm windows run out at random points, each batch ended
// by a sync, and between them faults: a source suspended and resumed, the
// stream moved, the default changed, a mic removed and added, a host that stops
// reading for a while, and in the long run the server killed and restarted.
// A sequence is one program from its start to its quit, which must end it with
// 0 and nothing on stderr.
//
// Replay: PEMBLE_MODEL_SEED=N (the failure names the sequence's own seed; the
// faults' timing is the machine's, so a replay may need a few tries);
// PEMBLE_MODEL_MINUTES (1.5 in the quick suite, 3 in the long one) and
// PEMBLE_MODEL_STEPS bound the run.
//
// Where the two servers differ (see server_ways() in capture_e2e_test.cpp and
// the test bed's notes), the model allows each outcome: a suspension may stop
// the device or let it run on; a move may be done or ignored; a PipeWire mic
// whose suspension stopped it stays mute, so it is made again after each
// suspension there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "session_model.h"
#include "stream_fixture.h"
#include "testbed.h"

namespace {

using e2e::Clock;
using e2e::SessionModel;
using host::description_of;
using nlohmann::json;

double env_number(const char* name, double fallback) {
  const char* v = getenv(name);
  return v && *v ? std::strtod(v, nullptr) : fallback;
}

// Lines that are no request, with the error each gets (empty: no answer).
struct Malformed {
  std::string line;
  std::string msg;
};
const std::vector<Malformed>& malformed_lines() {
  static const std::vector<Malformed> all = {
      {"hello", "not a command"},
      {R"({"cmd":"open","gen":[1]})", "not a command"},
      {R"({"cmd":5})", "not a command"},
      {R"({cmd:"list"})", "not a command"},
      {R"({"cmd":"opne","gen":3})", "unknown command"},
      {R"({"cmd":"hold","ms":5)", "not a command"},
      {std::string(5000, 'x'), "line too long"},
      {"  \t ", ""},
  };
  return all;
}

enum Fault { suspend, move, default_change, remove_mic, stop_reading, server_restart, k_faults };
const char* const k_fault_names[] = {"suspend", "move", "default", "remove", "stop-reading", "server-restart"};

class ModelTest : public e2e::StreamTest {
 protected:
  std::mt19937_64 rng;
  SessionModel model{host::testbed_mics()};
  Clock::time_point t0 = Clock::now();
  uint64_t sequence_seed = 0;
  long step = 0;
  int32_t next_gen = 0;
  std::string last_id, last_name;
  bool long_run = false;

  // Figures for the report.
  long sequences = 0, steps = 0, requests = 0;
  long faults[k_faults] = {};
  std::map<std::string, long> seen;  // events read, over all sequences

  double now() const { return e2e::ms_since(t0); }
  long pick(long n) { return static_cast<long>(rng() % static_cast<uint64_t>(n)); }
  bool chance(double odds) { return std::uniform_real_distribution<double>(0, 1)(rng) < odds; }

  // Feeds every frame not yet fed to the model; keeps the log small.
  size_t fed = 0;
  bool feed_model() {
    for (; fed < log.size(); ++fed)
      if (!model.feed(log[fed], now())) return false;
    if (log.size() > 3000) {
      drop_log(log.size());
      fed = 0;
    }
    return true;
  }
  bool read_feed(int timeout_ms) {
    bool timed_out = false;
    bool got = read_one(timeout_ms, &timed_out);
    return feed_model() && (got || timed_out);
  }
  // Reads (and checks) whatever comes for ms.
  bool pump_model(double ms) {
    auto start = Clock::now();
    for (;;) {
      int left = static_cast<int>(ms - e2e::ms_since(start));
      if (left <= 0) return !model.diverged();
      if (!read_feed(left)) return false;
    }
  }

  void send_counted(const std::string& line) {
    ++requests;
    send(line);
  }

  // ---- Requests ----
  void send_open() {
    int32_t gen = ++next_gen;
    if (chance(0.1)) gen = -gen;  // generations are signed
    std::string id, name;
    long kind = pick(10);
    if (kind < 3) {
      // the default
    } else if (kind < 6) {
      static const char* const ids[] = {"mic_main", "mic_second", "mic_odd", "mic_twin_a"};
      id = ids[pick(4)];
    } else if (kind < 7) {
      name = chance(0.5) ? "Second Microphone" : "Test Microphone";
    } else if (kind < 8) {
      if (chance(0.5)) id = "mic_nowhere";
      else name = "No Such Microphone";
    } else {
      id = last_id;  // the same device again: warm while it is open
      name = last_name;
    }
    last_id = id;
    last_name = name;
    model.sent_open(gen, id, name, now());
    send_counted(e2e::open_line(gen, id, name));
  }
  void send_hold() {
    double ms = 0;
    switch (pick(6)) {
      case 0: ms = 0; break;
      case 1: ms = -1 - static_cast<double>(pick(1000)); break;
      case 2: ms = 1 + static_cast<double>(pick(40)); break;
      case 3:
      case 4: ms = 50 + static_cast<double>(pick(1500)); break;
      default: ms = 60000; break;
    }
    model.sent_hold(ms, now());
    send_counted(R"({"cmd":"hold","ms":)" + std::to_string(static_cast<long>(ms)) + "}");
  }
  void send_request() {
    long r = pick(100);
    if (r < 35) {
      send_open();
    } else if (r < 60) {
      send_hold();
    } else if (r < 70) {
      model.sent_close(now());
      send_counted(R"({"cmd":"close"})");
    } else if (r < 75) {
      int32_t g = ++next_sync;
      model.sent_sync(g, now());
      send_counted(e2e::sync_line(g));
    } else if (r < 87) {
      model.sent_list(now());
      send_counted(R"({"cmd":"list"})");
    } else {
      const Malformed& m = malformed_lines()[static_cast<size_t>(pick(static_cast<long>(malformed_lines().size())))];
      model.sent_malformed(m.msg, now());
      send_counted(m.line);
    }
  }

  // A sync, and everything up to its answer read and checked.
  bool barrier(int timeout_ms = 30000) {
    int32_t g = ++next_sync;
    model.sent_sync(g, now());
    send_counted(e2e::sync_line(g));
    auto start = Clock::now();
    while (!model.synced(g)) {
      int left = timeout_ms - static_cast<int>(e2e::ms_since(start));
      if (model.diverged()) return false;
      if (left <= 0) {
        ADD_FAILURE() << "no answer to the sync " << g << " in " << timeout_ms << " ms; " << model.pending()
                      << " requests unanswered";
        return false;
      }
      if (!read_feed(left)) return false;
    }
    return true;
  }

  // ---- Faults ----
  // The mic the program records from now, if any.
  std::string stream_source() {
    std::optional<std::vector<e2e::CaptureStream>> s = e2e::capture_streams();
    return s && !s->empty() ? s->front().source : "";
  }
  std::string target_mic() {
    std::string src = stream_source();
    if (!src.empty() && chance(0.7)) return src;
    return chance(0.5) ? "mic_main" : "mic_second";
  }
  void disturb(bool reroute, bool stop) { model.disturb(reroute, stop, now() + 3000); }

  void remake(const std::string& mic) {
    e2e::testbed("remove-mic", {mic});
    e2e::testbed("add-mic", {mic, description_of(mic)});
    if (mic == "mic_main") e2e::pactl({"set-default-source", "mic_main"});
    listed(mic);
  }
  // Waits until the server lists the mic again, so that an open can find it.
  void listed(const std::string& mic) {
    bool ok = e2e::eventually(
        [&] {
          std::string out;
          e2e::pactl({"list", "short", "sources"}, &out);
          return out.find("\t" + mic + "\t") != std::string::npos;
        },
        e2e::k_server_ms, 50);
    EXPECT_TRUE(ok) << mic << " did not come back";
  }

  bool fault(Fault f) {
    ++faults[f];
    switch (f) {
      case suspend: {
        std::string mic = target_mic();
        // Ours when the program records from it; when the server does not say, assume so.
        const std::string source = stream_source();
        bool ours = mic == source || (source.empty() && model.state() != SessionModel::State::closed);
        disturb(true, ours);
        e2e::pactl({"suspend-source", mic, "1"});
        if (!pump_model(static_cast<double>(100 + pick(1400)))) return false;
        e2e::pactl({"suspend-source", mic, "0"});
        if (e2e::testbed_server() == "pipewire") {
          // A suspension that stopped a PipeWire loopback mic leaves it mute.
          disturb(true, true);
          remake(mic);
        }
        disturb(true, ours);
        return pump_model(200);
      }
      case move: {
        int index = e2e::capture_stream_index();
        if (index < 0) return pump_model(100);
        disturb(true, false);
        std::string to = stream_source() == "mic_main" ? "mic_second" : "mic_main";
        e2e::pactl({"move-source-output", std::to_string(index), to});
        disturb(true, false);
        return pump_model(static_cast<double>(pick(800)));
      }
      case default_change: {
        disturb(true, false);
        e2e::pactl({"set-default-source", "mic_second"});
        if (!pump_model(static_cast<double>(200 + pick(800)))) return false;
        e2e::pactl({"set-default-source", "mic_main"});
        disturb(true, false);
        return pump_model(100);
      }
      case remove_mic: {
        std::string mic = chance(0.5) ? "mic_second" : "mic_twin_b";
        bool ours = mic == stream_source();
        disturb(ours, ours);
        e2e::testbed("remove-mic", {mic});
        if (!pump_model(static_cast<double>(100 + pick(1000)))) return false;
        e2e::testbed("add-mic", {mic, description_of(mic)});
        listed(mic);
        disturb(ours, ours);
        return pump_model(100);
      }
      case stop_reading: {
        // Requests keep coming while the host does not read; they are
        // answered, in order, once it reads again. No loss, no overflow.
        p.set_stall_output(true);
        double stall_ms = static_cast<double>(300 + pick(3700));
        auto start = Clock::now();
        for (long n = pick(4); n > 0; --n) {
          usleep(static_cast<useconds_t>(pick(static_cast<long>(stall_ms) / 4) * 1000));
          send_request();
        }
        double left = stall_ms - e2e::ms_since(start);
        if (left > 0) usleep(static_cast<useconds_t>(left * 1000));
        p.set_stall_output(false);
        return !model.diverged();
      }
      case server_restart: {
        disturb(true, true);
        e2e::testbed_kill_server();
        model.set_server_down(true);
        // No server tells its clients it went: the stall watch notices.
        auto start = Clock::now();
        while (model.state() != SessionModel::State::closed && e2e::ms_since(start) < e2e::k_server_ms) {
          disturb(true, true);
          if (!read_feed(100)) return false;
        }
        EXPECT_EQ(model.state(), SessionModel::State::closed) << "the loss of the server went unnoticed";
        if (chance(0.5)) {
          if (chance(0.5)) {
            model.sent_list(now());
            send_counted(R"({"cmd":"list"})");
          } else {
            send_open();
          }
          if (!barrier()) return false;
        }
        e2e::testbed_restart_server();
        model.set_server_down(false);
        disturb(true, true);
        return pump_model(100);
      }
      case k_faults: break;
    }
    return true;
  }

  // Quits the program and reads its stream to the end.
  bool end_sequence() {
    ended = true;
    model.sent_quit(now());
    send_counted(R"({"cmd":"quit"})");
    auto start = Clock::now();
    for (;;) {
      host::Frame f;
      std::string why;
      int left = e2e::k_server_ms - static_cast<int>(e2e::ms_since(start));
      host::Read r = host::read_frame(p, f, std::max(left, 0), &why);
      if (r == host::Read::eof) break;
      if (r != host::Read::frame) {
        ADD_FAILURE() << "the stream did not end after quit: " << host::to_string(r) << " " << why;
        return false;
      }
      log.push_back(std::move(f));
      if (!feed_model()) return false;
    }
    EXPECT_EQ(host::wait_exit(p, e2e::k_wait_ms), 0);
    EXPECT_EQ(host::drain_stderr(p), "");
    return model.ended() && !HasFailure();
  }

  void run(double default_minutes, bool with_server_restarts) {
    long_run = with_server_restarts;
    check.errors_allowed = true;  // the malformed lines': the model checks each error
    const double minutes = env_number("PEMBLE_MODEL_MINUTES", default_minutes);
    const long max_steps = static_cast<long>(env_number("PEMBLE_MODEL_STEPS", 1e9));
    const char* fixed = getenv("PEMBLE_MODEL_SEED");
    const uint64_t base = fixed && *fixed ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
    const std::string server = e2e::testbed_server();
    std::printf("model: %s, seed %llu, %.1f minutes\n", server.c_str(), static_cast<unsigned long long>(base),
                minutes);
    std::fflush(stdout);
    const double end_ms = minutes * 60000;
    // A divergence ends its sequence, not the run: the next sequence starts a
    // new program, so that one run can show more than one.
    constexpr long k_max_divergences = 5;
    long divergences = 0;
    std::string divergence_list;
    while (divergences < k_max_divergences && now() < end_ms && steps < max_steps) {
      sequence_seed = base + static_cast<uint64_t>(sequences);
      rng.seed(sequence_seed);
      if (sequences > 0) {
        next_program();
        p = e2e::start_mic();
        if (p.pid() <= 0 || !p.running()) break;
        model = SessionModel(host::testbed_mics());
        fed = 0;
        last_id.clear();
        last_name.clear();
      }
      ++sequences;
      const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
      {
        SCOPED_TRACE("PEMBLE_MODEL_SEED=" + std::to_string(sequence_seed) + " PEMBLE_AUDIO_SERVER=" + server);
        bool ok = true;
        const long length = 10 + pick(60);
        for (step = 0; ok && step < length && now() < end_ms && steps < max_steps; ++step, ++steps) {
          for (long n = 1 + pick(3); ok && n > 0; --n) {
            send_request();
            if (chance(0.3)) ok = pump_model(static_cast<double>(pick(300)));
          }
          ok = ok && barrier();
          if (ok && chance(0.3)) ok = pump_model(static_cast<double>(pick(1500)));
          if (ok && chance(with_server_restarts ? 0.2 : 0.15)) {
            auto f = static_cast<Fault>(pick(with_server_restarts ? k_faults : server_restart));
            if (f == server_restart && !chance(0.3)) f = stop_reading;  // a restart takes seconds
            ok = fault(f) && barrier();
          }
        }
        if (ok) end_sequence();
        ended = true;      // a program that diverged is ended by the next start, or by the fixture
        drop_log(log.size());  // the stream's own checks, under this sequence's seed
        for (const auto& [word, n] : model.seen()) seen[word] += n;
        if (model.diverged())
          ADD_FAILURE() << "sequence " << sequences << " (seed " << sequence_seed << "), step " << step
                        << ": the program left the model: " << model.why();
      }
      if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > failures_before) {
        ++divergences;
        divergence_list += " " + std::to_string(sequence_seed) + " (step " + std::to_string(step) + ")";
      }
    }
    std::string events;
    for (const auto& [word, n] : seen) events += " " + word + " " + std::to_string(n) + ";";
    std::printf("model: events read:%s\n", events.c_str());
    std::string by_kind;
    for (int f = 0; f < k_faults; ++f) by_kind += " " + std::string(k_fault_names[f]) + " " + std::to_string(faults[f]);
    std::printf("model: %s, seed %llu: %ld sequences, %ld steps, %ld requests in %.2f minutes; faults:%s; "
                "divergences in the sequences of seeds:%s\n",
                server.c_str(), static_cast<unsigned long long>(base), sequences, steps, requests, now() / 60000,
                by_kind.c_str(), divergence_list.empty() ? " none" : divergence_list.c_str());
  }
};

class ModelLong : public ModelTest {};

TEST_F(ModelTest, RandomSessionsWithFaultsFollowTheModel) { run(1.5, false); }

TEST_F(ModelLong, RandomSessionsWithFaultsAndServerRestartsFollowTheModel) { run(3, true); }

}  // namespace
