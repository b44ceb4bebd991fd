// The frame decoder against fake children: good streams split at awkward
// points, and each kind of fault caught with its reason.

#include "test_support.h"

namespace {

using namespace host_test;

// ---- Good streams ------------------------------------------------------------

TEST(Decode, StatusFrameByteExact) {
  // The text is compared byte for byte as well as parsed, since the parsed object alone would not
  // show the original member order.
  const std::string text = R"({"ev":"hello","version":"1.0.0","miniaudio":"0.11.25","backend":"PulseAudio","rate":16000})";
  host::Proc p;
  fake(p, {status(text)});
  host::Frame f;
  std::string fault;
  ASSERT_EQ(host::read_frame(p, f, 5000, &fault), host::Read::frame) << fault;
  EXPECT_TRUE(f.is_status());
  EXPECT_EQ(f.text, text);
  EXPECT_EQ(f.length, text.size());
  auto ev = host::event(f);
  EXPECT_EQ(ev["ev"], "hello");
  EXPECT_EQ(ev["rate"], 16000);
  // End of file right after the frame proves that its bytes were fully taken; leftovers would be a
  // fault.
  EXPECT_EQ(host::read_frame(p, f, 5000), host::Read::eof);
  EXPECT_EQ(host::wait_exit(p, 5000), 0);
  EXPECT_EQ(host::drain_stderr(p), "");
}

// The bytes are written by hand, so an error shared by encode_audio and the decoder cannot cancel
// out.
TEST(Decode, AudioFrameFromHandMadeBytes) {
  // gen -1, then 1.0, -1.0, 0.5, -0.25, the smallest denormal, -0.0, FLT_MAX.
  const std::string payload = "\xFF\xFF\xFF\xFF"s + "\x00\x00\x80\x3F"s + "\x00\x00\x80\xBF"s + "\x00\x00\x00\x3F"s +
                              "\x00\x00\x80\xBE"s + "\x01\x00\x00\x00"s + "\x00\x00\x00\x80"s + "\xFF\xFF\x7F\x7F"s;
  // Length is 4 for the generation plus 7 * 4 for the samples, 32 in all. The s suffix on the
  // literals keeps their embedded NUL bytes, where a plain literal would end at the first one.
  const std::string bytes = header('A', static_cast<uint32_t>(payload.size())) + payload;
  // The same values as bit patterns, with the payload's little-endian bytes turned round: 00 00 80
  // 3F is 0x3F800000.
  const std::vector<uint32_t> want = {0x3F800000, 0xBF800000, 0x3F000000, 0xBE800000,
                                      0x00000001, 0x80000000, 0x7F7FFFFF};
  host::Proc p;
  fake(p, {bytes});
  host::Frame f;
  std::string fault;
  ASSERT_EQ(host::read_frame(p, f, 5000, &fault), host::Read::frame) << fault;
  EXPECT_TRUE(f.is_audio());
  EXPECT_EQ(f.gen, -1);
  EXPECT_EQ(f.length, 32u);
  ASSERT_EQ(f.samples.size(), want.size());
  // Comparing bits tells -0.0 from 0.0, which compare equal as floats.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(bits(f.samples[i]), want[i]) << "sample " << i;
  EXPECT_EQ(host::read_frame(p, f, 5000), host::Read::eof);

  // The encoder writes the same bytes.
  std::vector<float> samples;
  for (uint32_t w : want) samples.push_back(std::bit_cast<float>(w));
  EXPECT_EQ(host::encode_audio(-1, samples), bytes);
}

// Covers both ends of the 1..4096 sample range and both limits of a signed 32-bit generation.
TEST(Decode, AudioSizesAndGenerations) {
  struct Case {
    size_t n;
    int32_t gen;
  };
  const Case cases[] = {{1, 0},
                        {160, 7},
                        {4095, std::numeric_limits<int32_t>::min()},
                        {4096, std::numeric_limits<int32_t>::max()}};
  for (const auto& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " gen=" + std::to_string(c.gen));
    std::vector<float> s(c.n);
    // Neighbouring samples differ, so a shifted or swapped sample would show up.
    for (size_t i = 0; i < c.n; ++i) s[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 0.9);
    const std::string bytes = host::encode_audio(c.gen, s);
    // Header, generation, samples: for n=160 that is 6 + 4 + 640 = 650 bytes.
    ASSERT_EQ(bytes.size(), 6 + 4 + 4 * c.n);
    EXPECT_EQ(bytes.substr(0, 6), header('A', static_cast<uint32_t>(4 + 4 * c.n)));
    host::Proc p;
    fake(p, {bytes});
    host::Frame f;
    std::string fault;
    ASSERT_EQ(host::read_frame(p, f, 5000, &fault), host::Read::frame) << fault;
    EXPECT_EQ(f.gen, c.gen);
    ASSERT_EQ(f.samples.size(), c.n);
    // ASSERT stops at the first wrong sample instead of printing up to 4096 failures.
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(bits(f.samples[i]), bits(s[i])) << "sample " << i;
    EXPECT_EQ(host::read_frame(p, f, 5000), host::Read::eof);
  }
}

TEST(Decode, StatusTextsThatAreValid) {
  const std::string texts[] = {
      R"({"ev":"a"})",
      R"({"ev":"devices","list":[{"id":"x","name":"Micro (Intégré) 🎤","default":true}]})",
      R"({"ev":"error","gen":0,"stage":"command","code":-2,"msg":"not a \"command\" \\ \n \u0000 \ud83c\udfa4"})",
      R"({"ev":"held","open":false,"ms":1e+308})",
      R"({"ev":"x","gen":-2147483648,"a":[],"o":{}})",
      R"({"ev":"x","o":{"ev":1},"p":{"ev":2}})",  // the same name in different objects
      R"({"ev":"x","s":"spaces are fine in strings"})",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    host::Frame f;
    size_t used = 0;
    std::string fault;
    const std::string bytes = status(t);
    // Goes straight to parse_frame, without a child process, because only the text checks matter
    // here.
    ASSERT_EQ(host::parse_frame({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, f, used, fault),
              host::Parse::frame)
        << fault;
    EXPECT_EQ(used, bytes.size());
    EXPECT_EQ(f.text, t);
    EXPECT_NO_THROW(host::event(f));
  }
}

TEST(Decode, LargestStatusFrameIsAccepted) {
  std::string text = R"({"ev":"big","pad":")";
  // Pads to exactly the limit: 19 bytes are in place and 2 are kept for the closing quote and
  // brace, so 1048555 letters bring the text to 1048576.
  text += std::string(host::k_max_status_length - text.size() - 2, 'x') + "\"}";
  ASSERT_EQ(text.size(), host::k_max_status_length);
  std::string bytes = status(text);
  host::Frame f;
  size_t used = 0;
  std::string fault;
  const auto* d = reinterpret_cast<const uint8_t*>(bytes.data());
  // One byte short is incomplete, not a fault; whole, it is a frame.
  EXPECT_EQ(host::parse_frame({d, bytes.size() - 1}, f, used, fault), host::Parse::need_more) << fault;
  ASSERT_EQ(host::parse_frame({d, bytes.size()}, f, used, fault), host::Parse::frame) << fault;
  // The decoder must consume the header and the full megabyte, with nothing left over.
  EXPECT_EQ(used, bytes.size());
  EXPECT_EQ(f.text.size(), host::k_max_status_length);
}

TEST(Decode, EncodeStatusMatchesHandMadeHeader) {
  // The text is 28 bytes long. It must stay below 128 here, because its size is written as a
  // single char followed by three zero bytes.
  const std::string t = R"({"ev":"closed","why":"quit"})";
  EXPECT_EQ(host::encode_status(t), "\xA5\x53"s + static_cast<char>(t.size()) + "\x00\x00\x00"s + t);
}

// Five frames alternating between status and audio, with two generations, 3 and -1, so that order
// and filtering can both be checked. expect_mixed_frames repeats these values and must be changed
// along with them.
std::string mixed_stream() {
  std::string s = status(R"({"ev":"opened","gen":3,"name":"Mic"})");
  s += host::encode_audio(3, std::vector<float>{0.25f, -0.5f, 0.125f});
  s += status(R"({"ev":"first-audio","gen":3,"ms":12.3})");
  s += host::encode_audio(-1, std::vector<float>{1e-3f});
  s += status(R"({"ev":"closed","why":"quit"})");
  return s;
}

void expect_mixed_frames(const std::vector<host::Frame>& fr) {
  // Stops before the indexing below if a frame is missing. In a helper, ASSERT returns from the
  // helper alone, and the calling test carries on.
  ASSERT_EQ(fr.size(), 5u);
  EXPECT_EQ(fr[0].text, R"({"ev":"opened","gen":3,"name":"Mic"})");
  EXPECT_TRUE(fr[1].is_audio());
  EXPECT_EQ(fr[1].gen, 3);
  EXPECT_EQ(fr[1].samples, (std::vector<float>{0.25f, -0.5f, 0.125f}));
  EXPECT_EQ(fr[2].text, R"({"ev":"first-audio","gen":3,"ms":12.3})");
  EXPECT_EQ(fr[3].gen, -1);
  // Exact comparison works because the decoder restores the float's bits and both sides use the
  // same literal.
  EXPECT_EQ(fr[3].samples, (std::vector<float>{1e-3f}));
  EXPECT_EQ(fr[4].text, R"({"ev":"closed","why":"quit"})");
}

// However the bytes are cut up, the frames must come out the same, since read_frame parses the
// accumulated unread bytes and not single chunks.
TEST(Decode, StreamSplitAtAwkwardPoints) {
  const std::string s = mixed_stream();
  const std::vector<std::vector<size_t>> patterns = {
      {1},              // byte by byte
      {1, 4, 2, 7, 3},  // through markers, lengths and floats
      {5, 9},           // header minus one, then across the payload
      {s.size()},       // all at once
  };
  for (const auto& pat : patterns) {
    SCOPED_TRACE("chunk sizes starting " + std::to_string(pat[0]));
    host::Proc p;
    fake(p, split_every(s, pat), 2);
    std::vector<host::Frame> frames;
    std::string fault;
    // The limit covers the whole stream and is generous because the first pattern needs one chunk
    // per byte.
    ASSERT_TRUE(host::read_to_eof(p, frames, 20000, &fault)) << fault;
    expect_mixed_frames(frames);
    // The byte count must match the stream, so nothing was skipped or left unread.
    EXPECT_EQ(p.taken(), s.size());
  }
}

// A timeout is not a fault: the bytes of the unfinished frame have to survive it.
TEST(Decode, TimeoutMidFrameKeepsState) {
  const std::string a = host::encode_audio(9, std::vector<float>{0.5f, -0.5f});
  host::Proc p;
  // The first chunk is the 6-byte header plus one byte of the generation. The frame has 18 bytes,
  // so 11 follow after the pause of about 600 ms.
  fake(p, {a.substr(0, 7), a.substr(7)}, 600);
  host::Frame f;
  auto t0 = Clock::now();
  EXPECT_EQ(host::read_frame(p, f, 150), host::Read::timeout);
  auto waited = Clock::now() - t0;
  // The lower bound leaves 10 ms for clock rounding. The upper one lies below the pause, so the
  // return came from the deadline and not from the second chunk.
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  EXPECT_LT(waited, std::chrono::milliseconds(550));
  // A zero timeout polls once and returns, again without losing the seven bytes.
  EXPECT_EQ(host::read_frame(p, f, 0), host::Read::timeout);
  std::string fault;
  // Succeeds only if the first chunk is still buffered, because the second one alone does not
  // start with a marker.
  ASSERT_EQ(host::read_frame(p, f, 5000, &fault), host::Read::frame) << fault;
  EXPECT_EQ(f.gen, 9);
  EXPECT_EQ(f.samples, (std::vector<float>{0.5f, -0.5f}));
  EXPECT_EQ(host::read_frame(p, f, 5000), host::Read::eof);
}

// No bytes at all is a clean end between frames, not a cut frame.
TEST(Decode, EmptyStreamIsEof) {
  host::Proc p;
  fake(p, {});
  host::Frame f;
  EXPECT_EQ(host::read_frame(p, f, 5000), host::Read::eof);
}

TEST(Decode, WaitEventCollectsEverythingSeen) {
  host::Proc p;
  fake(p, {mixed_stream()});
  nlohmann::json ev;
  std::vector<host::Frame> seen;
  // Stops at the third frame and leaves the last two for the next call.
  ASSERT_TRUE(host::wait_event(p, "first-audio", ev, 5000, &seen)) << p.last_error();
  EXPECT_EQ(ev["gen"], 3);
  EXPECT_DOUBLE_EQ(ev["ms"].get<double>(), 12.3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[1].is_audio());
  EXPECT_EQ(seen[2].text, R"({"ev":"first-audio","gen":3,"ms":12.3})");
  // An event that never comes: false at end of stream, without waiting out the timeout.
  auto t0 = Clock::now();
  EXPECT_FALSE(host::wait_event(p, "devices", ev, 10000, &seen));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_NE(p.last_error().find("end of stream"), std::string::npos) << p.last_error();
  // The failed wait still appended the two frames it read to the same vector, 3 + 2 = 5.
  EXPECT_EQ(seen.size(), 5u);
  // Samples are joined in frame order across generations; the calls below pick out one generation
  // each.
  EXPECT_EQ(host::collect_audio(seen), (std::vector<float>{0.25f, -0.5f, 0.125f, 1e-3f}));
  EXPECT_EQ(host::collect_audio(seen, 3), (std::vector<float>{0.25f, -0.5f, 0.125f}));
  EXPECT_EQ(host::collect_audio(seen, -1), (std::vector<float>{1e-3f}));
}

TEST(Decode, WaitEventTimesOutOnASilentChild) {
  host::Proc p;
  // The child sends one event and then keeps stdout open, so neither a match nor end of file can
  // end the wait.
  fake(p, {status(R"({"ev":"hello"})")}, 0, 30);
  nlohmann::json ev;
  auto t0 = Clock::now();
  // The "hello" frame is read and does not match; it must not restart the 300 ms limit.
  EXPECT_FALSE(host::wait_event(p, "devices", ev, 300));
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_NE(p.last_error().find("timeout"), std::string::npos) << p.last_error();
  std::vector<host::Frame> frames;
  std::string fault;
  // A timeout leaves the stream usable, so reading goes on here. "hello" is already consumed, and
  // the silence gives a second timeout, whose reason must also reach the fault argument.
  EXPECT_FALSE(host::read_to_eof(p, frames, 200, &fault));
  EXPECT_NE(fault.find("timeout"), std::string::npos) << fault;
}

// ---- Faults ----------------------------------------------------------------

struct FaultCase {
  const char* name;
  // A std::string because several cases contain NUL bytes, which would cut a C string short.
  std::string bytes;
  size_t good_frames;  // frames that decode before the fault
  // The space after a length matters: "audio length 4 " does not match a message about 4294967295.
  const char* why;     // part of the fault text naming the failed check
  bool needs_eof;      // only end of file reveals it; otherwise the child keeps stdout open
};

// The expected reason depends on the order of the checks. A space before the first member fails
// the prefix test before the whitespace scan, while a space after the colon gets past the prefix.
// Oversized lengths come as bare headers, so they must be refused without waiting for a payload.
std::vector<FaultCase> fault_cases() {
  // A 20-byte frame, 6 of header and 14 of text, placed before or after the bad bytes in some
  // cases.
  const std::string good = status(R"({"ev":"hello"})");
  // A 14-byte frame; the cut case drops its last byte, leaving three bytes of the sample.
  const std::string one_sample = host::encode_audio(1, std::vector<float>{0.5f});
  // The length header fits the text, so the fault lies in the text itself. The cases with a wrong
  // length build their header separately.
  const auto st = [](const std::string& t) { return status(t); };
  return {
      {"NUL instead of marker", "\x00"s + good, 0, "bad marker", false},
      {"stray newline between frames", good + "\n" + good, 1, "bad marker", false},
      {"text on stdout", "hello\n", 0, "bad marker", false},
      {"marker then lowercase kind", "\xA5s"s + le32(14) + R"({"ev":"hello"})", 0, "unknown frame kind", false},
      {"marker then zero kind", "\xA5\x00"s, 0, "unknown frame kind", false},
      {"audio L=4, no samples", header('A', 4) + "\xFF\xFF\xFF\xFF"s, 0, "audio length 4 ", false},
      {"audio L=0", header('A', 0), 0, "audio length 0 ", false},
      {"audio L=6, half a sample", header('A', 6) + "\x01\x00\x00\x00\x00\x00"s, 0, "audio length 6 ", false},
      {"audio L=9", header('A', 9), 0, "audio length 9 ", false},
      {"audio 4097 samples", header('A', 16392), 0, "audio length 16392 ", false},
      {"audio L=0xFFFFFFFF", header('A', 0xFFFFFFFF), 0, "audio length 4294967295 ", false},
      {"status L=0", header('S', 0), 0, "status length 0 ", false},
      {"status L=1MiB+1", good + header('S', (1u << 20) + 1), 1, "status length 1048577 ", false},
      {"only a marker", "\xA5"s, 0, "ends inside a frame", true},
      {"half a header", "\xA5\x53\x05"s, 0, "ends inside a frame", true},
      {"status cut short", good + header('S', 20) + R"({"ev":"cut)", 1, "ends inside a frame", true},
      {"audio cut short", one_sample.substr(0, one_sample.size() - 1), 0, "ends inside a frame", true},
      {"unterminated JSON", st(R"({"ev":"x")"), 0, "not valid JSON", false},
      {"invalid UTF-8 byte", st("{\"ev\":\"a\xFF\"}"), 0, "not valid JSON", false},
      {"overlong UTF-8", st("{\"ev\":\"\xC0\xAF\"}"), 0, "not valid JSON", false},
      {"UTF-8 surrogate", st("{\"ev\":\"\xED\xA0\x80\"}"), 0, "not valid JSON", false},
      {"cut UTF-8 character", st("{\"ev\":\"\xC3\"}"), 0, "not valid JSON", false},
      {"lone escaped surrogate", st(R"({"ev":"\ud800"})"), 0, "not valid JSON", false},
      {"raw control character in string", st("{\"ev\":\"a\x01\"}"), 0, "not valid JSON", false},
      {"trailing garbage", st(R"({"ev":"a"}x)"), 0, "not valid JSON", false},
      {"two objects", st(R"({"ev":"a"}{"ev":"b"})"), 0, "not valid JSON", false},
      {"length one too long", header('S', 11) + R"({"ev":"a"})" + good, 0, "not valid JSON", false},
      {"length one too short", header('S', 9) + R"({"ev":"a"})", 0, "not valid JSON", false},
      {"ev not first", st(R"({"x":1,"ev":"a"})"), 0, "first member is \"ev\"", false},
      {"no ev at all", st(R"({"evt":"a"})"), 0, "first member is \"ev\"", false},
      {"array", st(R"(["ev"])"), 0, "first member is \"ev\"", false},
      {"bare string", st(R"("ev")"), 0, "first member is \"ev\"", false},
      {"space before first member", st(R"({ "ev":"a"})"), 0, "first member is \"ev\"", false},
      {"space after colon", st(R"({"ev": "a"})"), 0, "not compact", false},
      {"trailing newline", st("{\"ev\":\"a\"}\n"), 0, "not compact", false},
      {"trailing space", st(R"({"ev":"a"} )"), 0, "not compact", false},
      {"tab between members", st("{\"ev\":\"a\",\t\"x\":1}"), 0, "not compact", false},
      {"NUL in string", st("{\"ev\":\"a\x00\"}"s), 0, "NUL byte", false},
      {"duplicate ev", st(R"({"ev":"a","ev":"b"})"), 0, "duplicate member \"ev\"", false},
      {"nested duplicate", st(R"({"ev":"a","o":{"k":1,"k":2}})"), 0, "duplicate member \"k\"", false},
      {"ev is a number", st(R"({"ev":1})"), 0, "non-empty string", false},
      {"ev is empty", st(R"({"ev":""})"), 0, "non-empty string", false},
      {"ev is null", st(R"({"ev":null})"), 0, "non-empty string", false},
      {"NaN", st(R"({"ev":"x","v":NaN})"), 0, "not valid JSON", false},
      {"bad after good audio", one_sample + "\x5A"s, 1, "bad marker", false},
  };
}

TEST(Faults, EachKindIsCaughtWithItsReason) {
  for (const auto& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    host::Proc p;
    // A child that keeps stdout open shows that the fault is found from the
    // bytes themselves, not from end of file.
    fake(p, {c.bytes}, 0, c.needs_eof ? 0 : 20);
    host::Frame f;
    std::string fault;
    for (size_t i = 0; i < c.good_frames; ++i)
      ASSERT_EQ(host::read_frame(p, f, 5000, &fault), host::Read::frame) << fault;
    // Good frames have been taken by now, so this is where the bad one starts: 20 for the stray
    // newline after one "hello" frame.
    const uint64_t offset = p.taken();
    auto t0 = Clock::now();
    // describe is found through the namespace of its argument; if a frame is decoded by mistake,
    // the message shows it.
    ASSERT_EQ(host::read_frame(p, f, 5000, &fault), host::Read::fault) << describe(f);
    // Below the 5 s read timeout, so a fault found only by waiting would fail here.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
    EXPECT_NE(fault.find(c.why), std::string::npos) << fault;
    // The colon ends the number, so offset 2 would not match 20.
    EXPECT_NE(fault.find("stream offset " + std::to_string(offset) + ":"), std::string::npos) << fault;
    EXPECT_EQ(p.fault(), fault);
    // A fault sticks: the stream cannot be resynchronised.
    std::string again;
    // The zero timeout shows that the stored fault is returned without needing more input.
    EXPECT_EQ(host::read_frame(p, f, 0, &again), host::Read::fault);
    EXPECT_EQ(again, fault);
    std::vector<host::Frame> rest;
    // The loops built on read_frame must refuse as well, even where a valid "hello" frame follows
    // the bad bytes.
    EXPECT_FALSE(host::read_to_eof(p, rest, 1000));
    nlohmann::json ev;
    EXPECT_FALSE(host::wait_event(p, "hello", ev, 1000));
  }
}

TEST(Faults, SameCasesThroughTheBufferDecoder) {
  // Fed whole, in memory: the first fault is at the same place for the same reason.
  for (const auto& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    // A view without a copy. The vector from fault_cases() lives as long as the loop, so the bytes
    // stay valid.
    std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    host::Frame f;
    std::string fault;
    // off plays the part that p.taken() has with a child: the start of the next frame, also passed
    // on for the fault text.
    size_t used = 0, off = 0;
    for (size_t i = 0; i < c.good_frames; ++i) {
      ASSERT_EQ(host::parse_frame(d.subspan(off), f, used, fault, off), host::Parse::frame) << fault;
      off += used;
    }
    auto r = host::parse_frame(d.subspan(off), f, used, fault, off);
    // The buffer decoder does not know about end of file, so a cut frame is merely incomplete;
    // read_frame is what turns it into a fault.
    if (c.needs_eof) {
      EXPECT_EQ(r, host::Parse::need_more);
    } else {
      ASSERT_EQ(r, host::Parse::fault);
      EXPECT_NE(fault.find(c.why), std::string::npos) << fault;
      // With used at 0, a caller that adds it to its offset does not move past the bad bytes.
      EXPECT_EQ(used, 0u);
    }
  }
}

TEST(Faults, FaultIsReportedBeforeAnyLaterGoodFrame) {
  // Garbage then a good frame: the good frame must not be found by skipping ahead.
  host::Proc p;
  // The valid frame starts at offset 2, behind two bytes that are no marker.
  fake(p, {"xx" + status(R"({"ev":"hello"})")});
  host::Frame f;
  EXPECT_EQ(host::read_frame(p, f, 5000), host::Read::fault);
  // Offset 0 shows that decoding stopped at the first byte and did not search for the next marker.
  EXPECT_NE(p.fault().find("stream offset 0:"), std::string::npos) << p.fault();
}

TEST(Faults, EventOfAudioFrameThrows) {
  // Only the kind is set, so text is empty. The kind check has to come before the parse, because a
  // JSON parse error would be a different exception type and fail this test.
  host::Frame f;
  f.kind = host::k_kind_audio;
  EXPECT_THROW(host::event(f), std::invalid_argument);
}

}  // namespace
