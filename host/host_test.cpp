// Tests of the host helpers against fake children: /bin/sh scripts that write
// hand-made byte streams with printf (every byte as an octal escape), optionally
// pausing between chunks, so the decoder sees real pipes, partial reads and EOF.

#include "host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// ---- Building streams and fake children --------------------------------------

std::string le32(uint32_t v) {
  // The shifts put the least significant byte first whatever the machine's own byte order, so
  // le32(14) is 0E 00 00 00.
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// Low byte first, as in le32: le16(0x4000) is 00 40.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// A frame header written out by hand, independent of host::encode_*.
std::string header(char kind, uint32_t len) { return "\xA5"s + kind + le32(len); }

// The length counts bytes, not characters, so "é" adds two. The text is not checked, which lets
// the fault cases wrap broken JSON in a correct header.
std::string status(const std::string& text) { return header('S', static_cast<uint32_t>(text.size())) + text; }

// Each byte becomes a backslash and three octal digits. The fixed width keeps a following digit
// out of the escape, and quotes, percent signs and NUL never appear raw in the script, where they
// would end the string, start a conversion or cut the argument short.
std::string printf_cmd(std::string_view bytes) {
  std::string s = "printf '";
  for (unsigned char c : bytes) {
    char esc[6];
    std::snprintf(esc, sizeof esc, "\\%03o", c);
    s += esc;
  }
  return s + "'; ";
}

// Starts /bin/sh writing each chunk in turn, pause_ms apart, then staying alive
// (stdout open) for linger_s seconds before exiting 0.
void fake(host::Proc& p, const std::vector<std::string>& chunks, int pause_ms = 0, int linger_s = 0) {
  // The whole stream becomes one script passed to sh -c. With no chunks it is just "exit 0", which
  // gives an empty stream.
  std::string script;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The pause goes between chunks and never before the first. The shell's sleep gets fractional
    // seconds: 600 ms becomes "sleep 0.600000".
    if (i && pause_ms > 0) script += "sleep " + std::to_string(pause_ms / 1000.0) + "; ";
    // Four script characters per stream byte make a full 4096-byte piece about 16 KiB of printf
    // argument. The pieces of one chunk follow each other without a pause, so this split is not
    // one of the deliberate ones.
    for (size_t off = 0; off < chunks[i].size(); off += 4096)
      script += printf_cmd(std::string_view(chunks[i]).substr(off, 4096));
  }
  if (linger_s > 0) script += "sleep " + std::to_string(linger_s) + "; ";
  script += "exit 0";
  // A failed ASSERT leaves only the function it is in, and that function must return void, which
  // is why the child is handed back through p.
  ASSERT_TRUE(host::spawn(p, "/bin/sh", {"-c", script})) << p.last_error;
}

// Cuts s into pieces whose sizes cycle through the list, the last piece being trimmed to what
// remains. Ten bytes with {5, 9} give 5 and 5; thirty give 5, 9, 5, 9 and 2. The list must not be
// empty, since its size is the divisor of the index.
std::vector<std::string> split_every(const std::string& s, std::vector<size_t> sizes) {
  std::vector<std::string> out;
  for (size_t off = 0, i = 0; off < s.size(); ++i) {
    size_t n = std::min(sizes[i % sizes.size()], s.size() - off);
    out.push_back(s.substr(off, n));
    off += n;
  }
  return out;
}

// Comparing bit patterns tells -0.0 from 0.0, which compare equal as floats.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The process id keeps test processes running at the same time from sharing a file.
std::string tmp_path(const std::string& name) {
  return testing::TempDir() + "host_test_" + std::to_string(::getpid()) + "_" + name;
}

// ---- Good streams ------------------------------------------------------------

TEST(Decode, StatusFrameByteExact) {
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
  // The stream stops exactly between two frames, so this is a clean end of file. Stopping inside a
  // frame is a fault instead, as the "ends inside a frame" cases show.
  EXPECT_EQ(host::read_frame(p, f, 5000), host::Read::eof);
  EXPECT_EQ(host::wait_exit(p, 5000), 0);
  EXPECT_EQ(host::drain_stderr(p), "");
}

TEST(Decode, AudioFrameFromHandMadeBytes) {
  // gen -1, then 1.0, -1.0, 0.5, -0.25, the smallest denormal, -0.0, FLT_MAX.
  const std::string payload = "\xFF\xFF\xFF\xFF"s + "\x00\x00\x80\x3F"s + "\x00\x00\x80\xBF"s + "\x00\x00\x00\x3F"s +
                              "\x00\x00\x80\xBE"s + "\x01\x00\x00\x00"s + "\x00\x00\x00\x80"s + "\xFF\xFF\x7F\x7F"s;
  const std::string bytes = header('A', static_cast<uint32_t>(payload.size())) + payload;
  // Bit patterns of the seven samples in payload order. In the payload the bytes are reversed: 1.0
  // is 0x3F800000 here and 00 00 80 3F there.
  const std::vector<uint32_t> want = {0x3F800000, 0xBF800000, 0x3F000000, 0xBE800000,
                                      0x00000001, 0x80000000, 0x7F7FFFFF};
  host::Proc p;
  fake(p, {bytes});
  host::Frame f;
  std::string fault;
  ASSERT_EQ(host::read_frame(p, f, 5000, &fault), host::Read::frame) << fault;
  EXPECT_TRUE(f.is_audio());
  EXPECT_EQ(f.gen, -1);
  // Four bytes of generation plus seven samples of four bytes: 4 + 28 = 32. The six header bytes
  // are not counted.
  EXPECT_EQ(f.length, 32u);
  ASSERT_EQ(f.samples.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(bits(f.samples[i]), want[i]) << "sample " << i;
  EXPECT_EQ(host::read_frame(p, f, 5000), host::Read::eof);

  // The encoder writes the same bytes.
  std::vector<float> samples;
  // Going through bit_cast gives the encoder the exact patterns, including the denormal and the
  // negative zero.
  for (uint32_t w : want) samples.push_back(std::bit_cast<float>(w));
  EXPECT_EQ(host::encode_audio(-1, samples), bytes);
}

TEST(Decode, AudioSizesAndGenerations) {
  struct Case {
    size_t n;
    int32_t gen;
  };
  // One and 4096 samples are the smallest and largest audio frames accepted; the fault cases try
  // the neighbours, zero and 4097. The generations include both ends of int32_t to catch a lost
  // sign or a narrower type.
  const Case cases[] = {{1, 0},
                        {160, 7},
                        {4095, std::numeric_limits<int32_t>::min()},
                        {4096, std::numeric_limits<int32_t>::max()}};
  for (const auto& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " gen=" + std::to_string(c.gen));
    std::vector<float> s(c.n);
    for (size_t i = 0; i < c.n; ++i) s[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 0.9);
    const std::string bytes = host::encode_audio(c.gen, s);
    // Header, generation, samples: one sample makes 14 bytes and 4096 make 16394.
    ASSERT_EQ(bytes.size(), 6 + 4 + 4 * c.n);
    EXPECT_EQ(bytes.substr(0, 6), header('A', static_cast<uint32_t>(4 + 4 * c.n)));
    host::Proc p;
    fake(p, {bytes});
    host::Frame f;
    std::string fault;
    ASSERT_EQ(host::read_frame(p, f, 5000, &fault), host::Read::frame) << fault;
    EXPECT_EQ(f.gen, c.gen);
    ASSERT_EQ(f.samples.size(), c.n);
    // ASSERT stops at the first wrong sample, where EXPECT could report thousands of them.
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(bits(f.samples[i]), bits(s[i])) << "sample " << i;
    EXPECT_EQ(host::read_frame(p, f, 5000), host::Read::eof);
  }
}

TEST(Decode, StatusTextsThatAreValid) {
  // Each text sits near a rule that the fault cases break: non-ASCII characters, an escaped NUL (a
  // raw one is a fault), a paired surrogate (a lone one is a fault), spaces inside strings, and a
  // repeated name in separate objects.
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
    // The buffer decoder needs no child. It sets used to the bytes taken by the frame, header
    // included, so a caller knows where the next one starts.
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
  // The two bytes taken off are the closing quote and brace added after the padding, so the text
  // lands exactly on the limit. One byte more is the "status L=1MiB+1" fault case.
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
  EXPECT_EQ(used, bytes.size());
  EXPECT_EQ(f.text.size(), host::k_max_status_length);
}

TEST(Decode, EncodeStatusMatchesHandMadeHeader) {
  const std::string t = R"({"ev":"closed","why":"quit"})";
  // 0x53 is 'S'. The length is written as one byte and three zeros, which works only while the
  // text is under 256 bytes; this one is 28, so the field is 1C 00 00 00.
  EXPECT_EQ(host::encode_status(t), "\xA5\x53"s + static_cast<char>(t.size()) + "\x00\x00\x00"s + t);
}

// Five frames, 156 bytes in all, alternating status and audio, with the audio in two generations
// so that filtering by generation can be tested. expect_mixed_frames and
// WaitEventCollectsEverythingSeen repeat these texts and values, so change them together.
std::string mixed_stream() {
  std::string s = status(R"({"ev":"opened","gen":3,"name":"Mic"})");
  s += host::encode_audio(3, std::vector<float>{0.25f, -0.5f, 0.125f});
  s += status(R"({"ev":"first-audio","gen":3,"ms":12.3})");
  s += host::encode_audio(-1, std::vector<float>{1e-3f});
  s += status(R"({"ev":"closed","why":"quit"})");
  return s;
}

void expect_mixed_frames(const std::vector<host::Frame>& fr) {
  // ASSERT, because the lines below index all five frames.
  ASSERT_EQ(fr.size(), 5u);
  EXPECT_EQ(fr[0].text, R"({"ev":"opened","gen":3,"name":"Mic"})");
  EXPECT_TRUE(fr[1].is_audio());
  EXPECT_EQ(fr[1].gen, 3);
  // Exact float comparison is right here: the samples travel as raw bits, with no arithmetic on
  // the way.
  EXPECT_EQ(fr[1].samples, (std::vector<float>{0.25f, -0.5f, 0.125f}));
  EXPECT_EQ(fr[2].text, R"({"ev":"first-audio","gen":3,"ms":12.3})");
  EXPECT_EQ(fr[3].gen, -1);
  EXPECT_EQ(fr[3].samples, (std::vector<float>{1e-3f}));
  EXPECT_EQ(fr[4].text, R"({"ev":"closed","why":"quit"})");
}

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
    // The 2 ms pause gives the reader a chance to see each piece by itself. Byte by byte, the
    // 156-byte stream needs 155 pauses, hence the generous limit on the read below.
    fake(p, split_every(s, pat), 2);
    std::vector<host::Frame> frames;
    std::string fault;
    ASSERT_TRUE(host::read_to_eof(p, frames, 20000, &fault)) << fault;
    expect_mixed_frames(frames);
    // Once every frame is decoded, consumed has counted each byte of the stream once, however it
    // was cut.
    EXPECT_EQ(p.consumed, s.size());
  }
}

TEST(Decode, TimeoutMidFrameKeepsState) {
  const std::string a = host::encode_audio(9, std::vector<float>{0.5f, -0.5f});
  host::Proc p;
  // The first chunk is the six header bytes and one of the four generation bytes. The rest comes
  // 600 ms later, well after the 150 ms limit of the first read.
  fake(p, {a.substr(0, 7), a.substr(7)}, 600);
  host::Frame f;
  auto t0 = Clock::now();
  EXPECT_EQ(host::read_frame(p, f, 150), host::Read::timeout);
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  // Returning before the second chunk is due shows that the limit ended the wait, not new data.
  // The lower bound leaves 10 ms for timer rounding.
  EXPECT_LT(waited, std::chrono::milliseconds(550));
  // A limit of zero only looks at what is there already, and it must not drop the seven bytes held
  // so far.
  EXPECT_EQ(host::read_frame(p, f, 0), host::Read::timeout);
  std::string fault;
  // The frame can decode only if those seven bytes were kept and the late ones appended to them.
  ASSERT_EQ(host::read_frame(p, f, 5000, &fault), host::Read::frame) << fault;
  EXPECT_EQ(f.gen, 9);
  EXPECT_EQ(f.samples, (std::vector<float>{0.5f, -0.5f}));
  EXPECT_EQ(host::read_frame(p, f, 5000), host::Read::eof);
}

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
  // seen gets each frame read on the way, the matching one included: opened, audio, first-audio.
  // The two frames after the match stay unread for the next call.
  ASSERT_TRUE(host::wait_event(p, "first-audio", ev, 5000, &seen)) << p.last_error;
  EXPECT_EQ(ev["gen"], 3);
  EXPECT_DOUBLE_EQ(ev["ms"].get<double>(), 12.3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[1].is_audio());
  EXPECT_EQ(seen[2].text, R"({"ev":"first-audio","gen":3,"ms":12.3})");
  // An event that never comes: false at end of stream, without waiting out the timeout.
  auto t0 = Clock::now();
  // seen is appended to, not cleared, so the last two frames bring it from three to five.
  EXPECT_FALSE(host::wait_event(p, "devices", ev, 10000, &seen));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_NE(p.last_error.find("end of stream"), std::string::npos) << p.last_error;
  EXPECT_EQ(seen.size(), 5u);
  // Without a generation, the samples of all audio frames are joined in stream order and the
  // status frames are skipped. With one, only frames of that generation count, and -1 is an
  // ordinary generation, not a wildcard.
  EXPECT_EQ(host::collect_audio(seen), (std::vector<float>{0.25f, -0.5f, 0.125f, 1e-3f}));
  EXPECT_EQ(host::collect_audio(seen, 3), (std::vector<float>{0.25f, -0.5f, 0.125f}));
  EXPECT_EQ(host::collect_audio(seen, -1), (std::vector<float>{1e-3f}));
}

TEST(Decode, WaitEventTimesOutOnASilentChild) {
  host::Proc p;
  // The child stays alive for 30 s with stdout open, so the reader meets silence and not end of
  // file, which would end the wait early with another message.
  fake(p, {status(R"({"ev":"hello"})")}, 0, 30);
  nlohmann::json ev;
  auto t0 = Clock::now();
  EXPECT_FALSE(host::wait_event(p, "devices", ev, 300));
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_NE(p.last_error.find("timeout"), std::string::npos) << p.last_error;
  std::vector<host::Frame> frames;
  std::string fault;
  // Silence is reported as a timeout here too. The hello frame is already gone, taken by
  // wait_event while it looked for "devices".
  EXPECT_FALSE(host::read_to_eof(p, frames, 200, &fault));
  EXPECT_NE(fault.find("timeout"), std::string::npos) << fault;
}

// ---- Faults ----------------------------------------------------------------

struct FaultCase {
  // Shown by SCOPED_TRACE when a row fails.
  const char* name;
  std::string bytes;
  size_t good_frames;  // frames that decode before the fault
  // Some of these end in a space on purpose: "audio length 4 " cannot match a message about length
  // 4097.
  const char* why;     // part of the fault text naming the failed check
  bool needs_eof;      // only end of file reveals it; otherwise the child keeps stdout open
};

std::vector<FaultCase> fault_cases() {
  // These 20 bytes (six of header, 14 of text) put the fault of the row "stray newline between
  // frames" at stream offset 20. Rows holding NUL bytes need the s suffix on their literals, or
  // the string would end at the first one.
  const std::string good = status(R"({"ev":"hello"})");
  // A valid 14-byte frame. Without its last byte it becomes the "audio cut short" row.
  const std::string one_sample = host::encode_audio(1, std::vector<float>{0.5f});
  // Wraps a text in a correct header, so that in these rows only the text can be at fault. The two
  // rows with a wrong length write the header themselves: the text is 10 bytes, so 11 also takes
  // the next frame's marker and 9 loses the closing brace.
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

// The rows with a bad length and no payload show that the header alone decides: a reader waiting
// for the payload would time out. The expected reasons also fix the order of the checks, since a
// space before the first member breaks the compact rule too but must be reported under the "ev"
// rule.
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
    // After the good frames, consumed is the offset where the bad frame starts, which is the
    // position the fault text must name.
    const uint64_t offset = p.consumed;
    auto t0 = Clock::now();
    ASSERT_EQ(host::read_frame(p, f, 5000, &fault), host::Read::fault) << describe(f);
    // Under both the 5 s read limit and the 20 s the child lingers, so neither of them can be what
    // ended the read.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
    EXPECT_NE(fault.find(c.why), std::string::npos) << fault;
    // The colon closes the number, so offset 2 would not match a message about offset 20.
    EXPECT_NE(fault.find("stream offset " + std::to_string(offset) + ":"), std::string::npos) << fault;
    EXPECT_EQ(p.fault, fault);
    // A fault sticks: the stream cannot be resynchronised.
    std::string again;
    // With a limit of zero, the stored fault must come back at once with the same text.
    EXPECT_EQ(host::read_frame(p, f, 0, &again), host::Read::fault);
    EXPECT_EQ(again, fault);
    std::vector<host::Frame> rest;
    EXPECT_FALSE(host::read_to_eof(p, rest, 1000));
    nlohmann::json ev;
    // In the stray newline row a valid hello frame follows the fault, and even that one must not
    // be returned.
    EXPECT_FALSE(host::wait_event(p, "hello", ev, 1000));
  }
}

TEST(Faults, SameCasesThroughTheBufferDecoder) {
  // Fed whole, in memory: the first fault is at the same place for the same reason.
  for (const auto& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    // The span only borrows c.bytes. The range-for keeps the vector returned by fault_cases()
    // alive until the loop ends, so the view stays valid.
    std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    host::Frame f;
    std::string fault;
    size_t used = 0, off = 0;
    for (size_t i = 0; i < c.good_frames; ++i) {
      // off is passed twice over: it picks where to decode, and as the last argument it lets a
      // fault name its position in the whole stream. It moves on by used only after a good frame.
      ASSERT_EQ(host::parse_frame(d.subspan(off), f, used, fault, off), host::Parse::frame) << fault;
      off += used;
    }
    auto r = host::parse_frame(d.subspan(off), f, used, fault, off);
    if (c.needs_eof) {
      // A buffer has no end of file, so a cut frame only asks for more bytes. Turning that into a
      // fault is up to the reader that sees the pipe close.
      EXPECT_EQ(r, host::Parse::need_more);
    } else {
      ASSERT_EQ(r, host::Parse::fault);
      EXPECT_NE(fault.find(c.why), std::string::npos) << fault;
      // A fault takes no bytes, so a caller cannot step past it by adding used.
      EXPECT_EQ(used, 0u);
    }
  }
}

TEST(Faults, FaultIsReportedBeforeAnyLaterGoodFrame) {
  // Garbage then a good frame: the good frame must not be found by skipping ahead.
  host::Proc p;
  fake(p, {"xx" + status(R"({"ev":"hello"})")});
  host::Frame f;
  EXPECT_EQ(host::read_frame(p, f, 5000), host::Read::fault);
  EXPECT_NE(p.fault.find("stream offset 0:"), std::string::npos) << p.fault;
}

TEST(Faults, EventOfAudioFrameThrows) {
  host::Frame f;
  f.kind = host::k_kind_audio;
  EXPECT_THROW(host::event(f), std::invalid_argument);
}

// ---- The child process -------------------------------------------------------

TEST(Process, EnvironmentIsOursWithChanges) {
  ::setenv("HOST_TEST_KEEP", "kept", 1);
  ::setenv("HOST_TEST_DROP", "dropped", 1);
  ::setenv("HOST_TEST_OVER", "old", 1);
  host::Proc p;
  // An entry without "=" removes the variable, one with it sets or replaces it, and only the first
  // "=" separates, so the new value is "a=b". The shell's ${NAME-unset} prints "unset" only for a
  // variable that does not exist, not for an empty one. The output goes to stderr because stdout
  // is read as frames.
  ASSERT_TRUE(host::spawn(p, "/bin/sh",
                          {"-c", R"(printf '%s|%s|%s|%s' "$HOST_TEST_KEEP" "${HOST_TEST_DROP-unset}" )"
                                 R"("$HOST_TEST_OVER" "$HOST_TEST_NEW" >&2)"},
                          {"HOST_TEST_DROP", "HOST_TEST_OVER=new", "HOST_TEST_NEW=a=b"}))
      << p.last_error;
  EXPECT_EQ(host::wait_exit(p, 5000), 0);
  EXPECT_EQ(host::drain_stderr(p), "kept|unset|new|a=b");
}

TEST(Process, ArgumentsArePassedVerbatim) {
  host::Proc p;
  // A name without a slash is looked up in PATH. After -c and the script, "zero" becomes $0, so
  // "$@" starts at "a b". printf repeats its format for each argument, and the brackets make the
  // empty one visible.
  ASSERT_TRUE(host::spawn(p, "sh", {"-c", R"(printf '[%s]' "$@" >&2)", "zero", "a b", "", "'\"$x"}))
      << p.last_error;
  EXPECT_EQ(host::wait_exit(p, 5000), 0);
  EXPECT_EQ(host::drain_stderr(p), "[a b][]['\"$x]");
}

TEST(Process, SpawnOfAMissingProgramFails) {
  host::Proc p;
  // The failure comes from spawn itself, not later as an exit code of a child, so callers can tell
  // a missing program from one that ran and failed.
  EXPECT_FALSE(host::spawn(p, "/nonexistent/pemble-nothing", {}));
  EXPECT_FALSE(p.last_error.empty());
  EXPECT_EQ(p.pid, -1);
  EXPECT_FALSE(host::spawn(p, "pemble-no-such-program-in-path", {}));
}

TEST(Process, LinesAndRawBytesReachStdin) {
  host::Proc p;
  ASSERT_TRUE(host::spawn(p, "/bin/sh", {"-c", "cat >&2"})) << p.last_error;
  EXPECT_TRUE(host::send_line(p, R"({"cmd":"open","gen":7})"));
  // This line already ends in a newline and the one before does not; the expected text has one
  // newline after each, so send_line adds it only where it is absent.
  EXPECT_TRUE(host::send_line(p, "{\"cmd\":\"list\"}\n"));
  EXPECT_TRUE(host::send_raw(p, "no newline"));
  // cat exits only at end of input, so without this close wait_exit would run into its limit.
  host::close_input(p);
  EXPECT_EQ(host::wait_exit(p, 5000), 0);
  // wait_exit has collected stderr into err_text by itself; no drain_stderr call is needed first.
  EXPECT_EQ(p.err_text, "{\"cmd\":\"open\",\"gen\":7}\n{\"cmd\":\"list\"}\nno newline");
  EXPECT_FALSE(host::send_line(p, "after close"));
}

TEST(Process, WritingToAnExitedChildFailsWithoutKillingUs) {
  host::Proc p;
  ASSERT_TRUE(host::spawn(p, "/bin/sh", {"-c", "exec 0<&-; exit 0"})) << p.last_error;
  EXPECT_EQ(host::wait_exit(p, 5000), 0);
  // Writing to a pipe without a reader raises SIGPIPE, which by default would kill the test
  // program. The helper must turn it into false and an error text.
  EXPECT_FALSE(host::send_line(p, R"({"cmd":"quit"})"));
  EXPECT_NE(p.last_error.find("pipe"), std::string::npos) << p.last_error;  // "Broken pipe"
}

TEST(Process, BigWriteToAChildThatEchoesDoesNotDeadlock) {
  // cat fills its stdout while we still write its stdin; the sender must drain it.
  host::Proc p;
  ASSERT_TRUE(host::spawn(p, "cat", {})) << p.last_error;
  // 1 MiB is far more than a pipe normally holds, so cat blocks on its output, and stops reading
  // its input, unless the sender empties stdout between writes.
  const std::string big(1 << 20, 'z');
  ASSERT_TRUE(host::send_raw(p, big, 20000)) << p.last_error;
  host::close_input(p);
  EXPECT_EQ(host::wait_exit(p, 10000), 0);
  // Output drained while writing or waiting is kept undecoded in pending. Nothing here asks for a
  // frame, so the z bytes are no fault.
  EXPECT_EQ(p.pending.size(), big.size());
}

TEST(Process, StalledOutputBlocksAWritingChild) {
  // With stall_output the helpers leave stdout alone, so back-pressure builds up.
  host::Proc p;
  ASSERT_TRUE(host::spawn(p, "cat", {})) << p.last_error;
  p.stall_output = true;
  // 4 MiB cannot fit in the two pipes and cat's own buffer together, so once these are full the
  // write makes no progress and must end at its 500 ms limit.
  EXPECT_FALSE(host::send_raw(p, std::string(4 << 20, 'z'), 500));
  EXPECT_NE(p.last_error.find("timeout"), std::string::npos) << p.last_error;
  EXPECT_TRUE(p.pending.empty());
}

TEST(Process, ClosingOurOutputEndGivesTheChildSigpipe) {
  // The child must not inherit our ignored SIGPIPE: `yes` dies of it.
  host::Proc p;
  ASSERT_TRUE(host::spawn(p, "yes", {})) << p.last_error;
  host::Frame f;
  EXPECT_EQ(host::read_frame(p, f, 5000), host::Read::fault);  // "y\n" is no frame
  host::close_output(p);
  // Death by a signal is reported the way shells do it, as 128 plus the number. An ignored SIGPIPE
  // would survive exec, and yes would then see a write error instead of dying of the signal.
  EXPECT_EQ(host::wait_exit(p, 5000), 128 + SIGPIPE);
  EXPECT_EQ(host::read_frame(p, f, 0), host::Read::fault);  // the fault still sticks
}

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int want;
  };
  // $$ is the shell's own process id, so the script kills itself. The last two rows expect 143 and
  // 137.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    host::Proc p;
    ASSERT_TRUE(host::spawn(p, "/bin/sh", {"-c", c.script})) << p.last_error;
    EXPECT_EQ(host::wait_exit(p, 5000), c.want);
    // The system hands out an exit status only once, so the second call must answer from the
    // stored value, even with no time to wait.
    EXPECT_EQ(host::wait_exit(p, 0), c.want);  // cached once reaped
  }
}

TEST(Process, SignalReachesTheChild) {
  host::Proc p;
  // The shell runs a trap only after the current foreground command has ended, so the sleeps are
  // kept very short.
  ASSERT_TRUE(host::spawn(p, "/bin/sh", {"-c", "trap 'echo got-term >&2; exit 5' TERM; while :; do sleep 0.01; done"}))
      << p.last_error;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the shell install its trap
  EXPECT_TRUE(host::send_signal(p, SIGTERM));
  EXPECT_EQ(host::wait_exit(p, 5000), 5);
  EXPECT_EQ(p.err_text, "got-term\n");
  // Once the child is reaped its process id may be given to another process, so sending must be
  // refused.
  EXPECT_FALSE(host::send_signal(p, SIGTERM));
}

TEST(Process, WaitExitTimesOutThenFinishKills) {
  host::Proc p;
  ASSERT_TRUE(host::spawn(p, "sleep", {"30"})) << p.last_error;
  // Copied before finish, so that the last check can still ask the system about this process.
  const pid_t pid = p.pid;
  auto t0 = Clock::now();
  // No value means that the child is still running; the call neither kills nor reaps it, and p
  // stays usable.
  EXPECT_EQ(host::wait_exit(p, 200), std::nullopt);
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::seconds(2));
  t0 = Clock::now();
  host::finish(p);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(p.exit_code, 128 + SIGKILL);
  EXPECT_EQ(p.in_fd, -1);
  EXPECT_EQ(p.out_fd, -1);
  EXPECT_EQ(p.err_fd, -1);
  // For a child of ours still running waitpid would return 0, and for a zombie its process id. -1
  // means that nothing is left to reap.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
}

TEST(Process, FinishGivesGraceToAChildThatQuitsOnEof) {
  host::Proc p;
  ASSERT_TRUE(host::spawn(p, "/bin/sh", {"-c", "cat >/dev/null; exit 4"})) << p.last_error;
  // finish closes the child's stdin, which ends cat, and then waits up to 5 s. Exit code 4 instead
  // of 137 shows that the shell ended by itself and was not killed.
  host::finish(p, 5000);
  EXPECT_EQ(p.exit_code, 4);
}

TEST(Process, DestructorReapsTheChild) {
  pid_t pid = -1;
  {
    host::Proc p;
    ASSERT_TRUE(host::spawn(p, "sleep", {"30"})) << p.last_error;
    pid = p.pid;
  }
  // Cleared so that ECHILD can only come from the waitpid below.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for init: either way no longer running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // With no /proc entry, signal 0 tests whether the process exists without sending it anything.
  if (!stat) return ::kill(pid, 0) != 0;
  std::string line;
  std::getline(stat, line);
  // The second field is the command name in parentheses and may itself contain spaces or a
  // parenthesis, so the last one is searched for. The state letter is two characters further on:
  // in "123 (sleep) Z 1" that is the Z.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Process, FinishKillsTheWholeProcessGroup) {
  host::Proc p;
  // The background sleep is a grandchild whose id the shell prints to stderr; wait keeps the shell
  // itself alive. Killing only the shell would leave the sleep running.
  ASSERT_TRUE(host::spawn(p, "/bin/sh", {"-c", "sleep 30 & echo $! >&2; wait"})) << p.last_error;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  // Waiting for the newline makes sure the whole number has arrived before it is parsed, not just
  // its first digits.
  while (p.err_text.find('\n') == std::string::npos && Clock::now() < deadline) {
    host::drain_stderr(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const pid_t grandchild = std::stoi(p.err_text);
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(process_gone(grandchild));
  host::finish(p);
  bool gone = false;
  // The grandchild is not ours to wait for, so its end can only be polled, here for up to about
  // two seconds.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_gone(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(Process, MoveTransfersOwnership) {
  host::Proc a;
  ASSERT_TRUE(host::spawn(a, "/bin/sh", {"-c", "cat >&2"})) << a.last_error;
  host::Proc b(std::move(a));
  // The moved-from object gives up its process id and descriptors, so its destructor cannot close
  // the pipes or kill the child that b now owns.
  EXPECT_EQ(a.pid, -1);
  EXPECT_EQ(a.in_fd, -1);
  EXPECT_TRUE(host::send_line(b, "moved"));
  host::close_input(b);
  EXPECT_EQ(host::wait_exit(b, 5000), 0);
  EXPECT_EQ(b.err_text, "moved\n");
}

TEST(Process, StderrIsCapturedWhileReadingFrames) {
  host::Proc p;
  // The child writes to both streams, and the stderr text must neither get into the frames nor be
  // lost while stdout is being read.
  const std::string script = "echo oops >&2; " + printf_cmd(status(R"({"ev":"hello"})")) + "exit 0";
  ASSERT_TRUE(host::spawn(p, "/bin/sh", {"-c", script})) << p.last_error;
  std::vector<host::Frame> frames;
  std::string fault;
  ASSERT_TRUE(host::read_to_eof(p, frames, 5000, &fault)) << fault;
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(host::wait_exit(p, 5000), 0);
  EXPECT_EQ(p.err_text, "oops\n");
}

// ---- Audio analysis ----------------------------------------------------------

// Deterministic white noise in [-amp, amp]; each sample a hash of (seed, index),
// so different seeds give unrelated sequences.
std::vector<float> noise(size_t n, uint32_t seed, float amp = 0.5f) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    // The seed fills the upper 32 bits and the index the lower, so each pair starts from its own
    // value. The steps below are the SplitMix64 mixing function.
    uint64_t z = (uint64_t(seed) << 32 | i) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 24 bits give 0 to 16777215, which a float holds exactly. Dividing by 2^23 and taking
    // off 1 maps them to -1 up to just under 1: 12582912 gives 1.5 - 1 = 0.5, times amp.
    out[i] = amp * (static_cast<float>(z >> 40) / 8388608.0f - 1.0f);
  }
  return out;
}

TEST(Analysis, DominantFrequencyOfTones) {
  struct Case {
    double hz, seconds, phase;
  };
  // The rows vary the length, the starting phase and the place in the band. 3000.5 Hz over half a
  // second is 1500.25 cycles, so the tone does not end on a whole period.
  const Case cases[] = {{440, 0.5, 0}, {440, 0.5, 1.3}, {440, 3, 0}, {100, 0.5, 0}, {1000, 1, 0.2}, {3000.5, 0.5, 0},
                        {7000, 0.5, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hz) + " Hz over " + std::to_string(c.seconds) + " s");
    auto s = host::make_sine(c.hz, c.seconds, 0.5, 16000, c.phase);
    // Half a second of signal gives spectrum bins 2 Hz apart, so this tolerance needs an estimate
    // between bins, not just the strongest one.
    EXPECT_NEAR(host::dominant_frequency(s), c.hz, 0.05);
  }
}

TEST(Analysis, DominantFrequencyWithNoiseDcAndASecondTone) {
  auto s = host::make_sine(440, 0.5, 0.5);
  auto quiet = host::make_sine(1234, 0.5, 0.1);
  auto n = noise(s.size(), 42, 0.2f);
  // The offset of 0.3 is a strong component at 0 Hz, and it must not be taken for the dominant
  // tone.
  for (size_t i = 0; i < s.size(); ++i) s[i] += quiet[i] + n[i] + 0.3f;
  EXPECT_NEAR(host::dominant_frequency(s), 440, 1.0);
  // Limiting the band finds the quieter tone.
  EXPECT_NEAR(host::dominant_frequency(s, 16000, 1000, 2000), 1234, 1.0);
  // Silence and empty input have no strongest frequency, and 0 is the agreed answer for both.
  EXPECT_EQ(host::dominant_frequency(std::vector<float>(8000, 0.0f)), 0);
  EXPECT_EQ(host::dominant_frequency(std::vector<float>{}), 0);
}

TEST(Analysis, ToneAmplitudeAndRms) {
  auto s = host::make_sine(440, 1, 0.5);
  EXPECT_NEAR(host::tone_amplitude(s, 440), 0.5, 0.01);
  EXPECT_LT(host::tone_amplitude(s, 1000), 0.001);
  // A sine of amplitude 0.5 has an RMS of 0.5 / 1.41421, about 0.35355.
  EXPECT_NEAR(host::rms(s), 0.5 / std::numbers::sqrt2, 1e-3);
  EXPECT_NEAR(host::rms(std::vector<float>(100, -0.25f)), 0.25, 1e-9);
  EXPECT_EQ(host::rms(std::vector<float>{}), 0);
  EXPECT_EQ(s.size(), 16000u);
}

TEST(Analysis, CrossCorrelationFindsTheDelay) {
  const auto a = noise(16000, 7);
  struct Case {
    long delay;
    float gain;
    double want_peak;
  };
  // The row with gain 0.3 still expects a peak of 1, so the result must not depend on level. The
  // delays have both signs and stay within the 4000 samples searched.
  const Case cases[] = {{0, 1, 1}, {123, 1, 1}, {-321, 1, 1}, {2000, 0.3f, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("delay " + std::to_string(c.delay));
    // b[n] = gain * a[n - delay]
    std::vector<float> b(a.size(), 0.0f);
    // Signed, because src drops below zero at the start for positive delays. Samples without a
    // source stay zero: with delay 123, b[123] is a[0] and everything before it is silence.
    for (long n = 0; n < static_cast<long>(b.size()); ++n) {
      long src = n - c.delay;
      if (src >= 0 && src < static_cast<long>(a.size())) b[static_cast<size_t>(n)] = c.gain * a[static_cast<size_t>(src)];
    }
    auto r = host::xcorr_max(a, b, 4000);
    // So tight a bound needs the energies taken over the overlap alone. At delay 2000 only 14000
    // of the 16000 samples overlap, and dividing by the whole energies would give about 0.94.
    EXPECT_NEAR(r.peak, c.want_peak, 1e-6);
    // A positive lag means that b comes later than a.
    EXPECT_EQ(r.lag, c.delay);
  }
  // Unrelated noise correlates weakly; an inverted copy only negatively.
  EXPECT_LT(host::xcorr_max(a, noise(16000, 99), 4000).peak, 0.1);
  std::vector<float> inv(a);
  for (auto& v : inv) v = -v;
  // The peak is the largest signed value, not the largest magnitude, so the -1 at lag 0 must not
  // be reported as a match.
  EXPECT_LT(host::xcorr_max(a, inv, 100).peak, 0.1);
  // Different lengths: a piece of a found where it sits.
  std::vector<float> piece(a.begin() + 5000, a.begin() + 9000);
  auto r = host::xcorr_max(a, piece, 8000);
  EXPECT_NEAR(r.peak, 1.0, 1e-6);
  // piece[0] is a[5000], so the piece runs 5000 samples ahead of a and the lag is negative.
  EXPECT_EQ(r.lag, -5000);
}

TEST(Analysis, ResampleKeepsPitchAndLength) {
  auto s48 = host::make_sine(440, 1, 0.5, 48000);
  auto s16 = host::resample(s48, 48000, 16000);
  EXPECT_EQ(s16.size(), 16000u);
  EXPECT_NEAR(host::dominant_frequency(s16), 440, 0.05);
  auto up = host::resample(s16, 16000, 44100);
  EXPECT_EQ(up.size(), 44100u);
  // The analysis must be told the new rate; read at the default of 16000, the same samples would
  // seem to have a lower pitch.
  EXPECT_NEAR(host::dominant_frequency(up, 44100), 440, 0.05);
  // Linear interpolation between known points.
  EXPECT_EQ(host::resample(std::vector<float>{0, 1, 2, 3}, 1, 2),
            (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3}));
  // Going from 3 to 1 reads positions 0 and 3 and averages nothing. In the upsampling above, the
  // last position, 3.5, lies past the final sample and repeats it.
  EXPECT_EQ(host::resample(std::vector<float>{0, 1, 2, 3, 4, 5}, 3, 1), (std::vector<float>{0, 3}));
  EXPECT_EQ(host::resample(std::vector<float>{1, 2}, 16000, 16000), (std::vector<float>{1, 2}));
}

// ---- WAV ---------------------------------------------------------------------

TEST(Wav, Float32RoundTripIsExact) {
  const std::string path = tmp_path("f32.wav");
  auto s = noise(1601, 3, 1.0f);
  // Negative zero and the denormal below it are lost easily in any conversion or arithmetic, so
  // the check compares bits.
  s[0] = -0.0f;
  s[1] = 1e-40f;
  ASSERT_TRUE(host::write_wav_16k(path, s));
  host::Wav w;
  std::string err;
  ASSERT_TRUE(host::read_wav(path, w, &err)) << err;
  EXPECT_EQ(w.rate, 16000);
  EXPECT_EQ(w.channels, 1);
  ASSERT_EQ(w.samples.size(), s.size());
  for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(bits(w.samples[i]), bits(s[i])) << i;
  std::remove(path.c_str());
}

TEST(Wav, Pcm16RoundTripWithinOneStep) {
  const std::string path = tmp_path("s16.wav");
  auto s = noise(3000, 5, 1.0f);
  s.push_back(1.5f);  // clamped
  s.push_back(-2.0f);
  ASSERT_TRUE(host::write_wav(path, s, 22050, host::WavFormat::pcm16));
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  // Opened at the end, the stream's position is the file size: a 44-byte header and two bytes for
  // each of the 3002 samples, 6048 in all.
  EXPECT_EQ(static_cast<size_t>(f.tellg()), 44 + 2 * s.size());
  host::Wav w;
  std::string err;
  ASSERT_TRUE(host::read_wav(path, w, &err)) << err;
  EXPECT_EQ(w.rate, 22050);
  ASSERT_EQ(w.samples.size(), s.size());
  // The two extra samples must come back as full scale, not wrapped around to the other sign. Two
  // steps of 1/32768 leave room for rounding and for the 16-bit range stopping one step short of
  // +1.
  for (size_t i = 0; i < s.size(); ++i)
    ASSERT_NEAR(w.samples[i], std::clamp(s[i], -1.0f, 1.0f), 2.0 / 32768) << i;
  std::remove(path.c_str());
}

// The size field counts the "WAVE" tag and the chunks, but not "RIFF" or the field itself, hence
// the 4.
std::string riff(const std::string& body) { return "RIFF" + le32(static_cast<uint32_t>(4 + body.size())) + "WAVE" + body; }

std::string fmt_chunk(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t bits_per) {
  // Bytes for one sample of every channel: 2 channels of 16 bits make 4, and at 48000 Hz 192000
  // bytes a second.
  uint16_t block = static_cast<uint16_t>(ch * bits_per / 8);
  return "fmt " + le32(16) + le16(tag) + le16(ch) + le32(rate) + le32(rate * block) + le16(block) + le16(bits_per);
}

TEST(Wav, ReadsHandMadeFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    int rate, channels;
    std::vector<float> want;
  };
  // Stereo 16-bit at 48 kHz after an odd-sized chunk (with its pad byte).
  const std::string stereo16 = riff("LIST" + le32(3) + "abc" + "\0"s + fmt_chunk(1, 2, 48000, 16) + "data" + le32(8) +
                                    le16(0x4000) + le16(0x0000) + le16(0x8000) + le16(0xC000));
  // Extensible header, mono 24-bit PCM.
  const std::string ext24 =
      riff("fmt " + le32(40) + le16(0xFFFE) + le16(1) + le32(8000) + le32(24000) + le16(3) + le16(24) + le16(22) +
           le16(24) + le32(4) + le16(1) + "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71"s + "data" +
           le32(6) + "\x00\x00\x40"s + "\x00\x00\xC0"s);
  // 8-bit WAV samples are unsigned around 128: 0x80 is 0, 0xC0 is 64/128 = 0.5 and 0x00 is -1. The
  // fourth byte pads the odd-sized chunk and must not become a sample.
  const std::string u8 = riff(fmt_chunk(1, 1, 11025, 8) + "data" + le32(3) + "\x80\xC0\x00"s + "\x00"s);
  // Least significant byte first, this is the double 0x3FE0000000000000, which is 0.5.
  const std::string f64 = riff(fmt_chunk(3, 1, 16000, 64) + "data" + le32(8) + "\x00\x00\x00\x00\x00\x00\xE0\x3F"s);
  // A streamed file whose data size was never filled in.
  const std::string streamed = riff(fmt_chunk(1, 1, 16000, 16) + "data" + le32(0xFFFFFFFF) + le16(0x2000));
  // Channels are averaged to mono: the stereo pairs are (0.5, 0) and (-1, -0.5), giving 0.25 and
  // -0.75. In the 24-bit file 0x400000 of 0x800000 is 0.5. The streamed file claims 0xFFFFFFFF
  // data bytes, so the reader must stop at the two that exist; 0x2000 is 0.25.
  const Case cases[] = {
      {"stereo16", stereo16, 48000, 2, {0.25f, -0.75f}},
      {"extensible24", ext24, 8000, 1, {0.5f, -0.5f}},
      {"u8", u8, 11025, 1, {0.0f, 0.5f, -1.0f}},
      {"f64", f64, 16000, 1, {0.5f}},
      {"streamed", streamed, 16000, 1, {0.25f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_path(std::string(c.name) + ".wav");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before read_wav opens it.
    std::ofstream(path, std::ios::binary) << c.bytes;
    host::Wav w;
    std::string err;
    ASSERT_TRUE(host::read_wav(path, w, &err)) << err;
    EXPECT_EQ(w.rate, c.rate);
    // channels keeps the count from the file, 2 for the stereo case, although samples is already
    // mono.
    EXPECT_EQ(w.channels, c.channels);
    EXPECT_EQ(w.samples, c.want);
    std::remove(path.c_str());
  }
}

TEST(Wav, RejectsWhatIsNotAWav) {
  // Each entry breaks one thing and keeps the rest plausible, so a reader that skipped that check
  // might accept it. The s suffix keeps the NUL bytes inside the literals.
  const std::string cases[] = {
      "",
      "RIFF\x04\x00\x00\x00WAVE"s,                                                   // no chunks
      riff("data" + le32(2) + "\x00\x00"s),                                          // no fmt
      riff(fmt_chunk(1, 1, 16000, 16)),                                              // no data
      riff(fmt_chunk(2, 1, 16000, 16) + "data" + le32(2) + "\x00\x00"s),             // ADPCM
      riff(fmt_chunk(1, 0, 16000, 16) + "data" + le32(2) + "\x00\x00"s),             // no channels
      riff("fmt " + le32(8) + le16(1) + le16(1) + le32(16000) + "data" + le32(0)),   // short fmt
      "RIFX\x04\x00\x00\x00WAVE"s,                                                   // big-endian RIFF
  };
  int i = 0;
  for (const auto& bytes : cases) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::string path = tmp_path("bad" + std::to_string(i++) + ".wav");
    std::ofstream(path, std::ios::binary) << bytes;
    host::Wav w;
    std::string err;
    EXPECT_FALSE(host::read_wav(path, w, &err));
    // Every refusal must also give a reason through err.
    EXPECT_FALSE(err.empty());
    std::remove(path.c_str());
  }
  host::Wav w;
  // The error argument can be left out, also when the file cannot be opened.
  EXPECT_FALSE(host::read_wav(tmp_path("missing.wav"), w));
}

}  // namespace
