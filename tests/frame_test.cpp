// The frame bytes (output/frame.cpp): what write_frame writes, exactly, in one
// gathered write; how it resumes after interrupted and partial writes; how it
// fails; and frames read back through a real pipe.
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "output/output.h"
#include "output_support.h"
#include "unit_support.h"

namespace {

using namespace unit;

// ---- write_frame: exact bytes -----------------------------------------------

struct FrameCase {
  const char* name;
  uint8_t kind;
  std::string payload;
  int32_t gen;
  int has_gen;
  std::string head;  // expected header (and generation) bytes
  std::vector<size_t> writes;  // expected size of each write call: one, the whole frame
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

std::vector<FrameCase> frame_cases() {
  std::string overflow = R"({"ev":"overflow"})";
  std::string pcm320 = float_bytes(samples_from(0, 320));
  std::string pcm4 = float_bytes(samples_from(1000, 4));
  std::string big(70000, 'x');  // length 0x00011170: every length byte matters
  return {
      {"status_overflow", k_kind_status, overflow, 0, 0, bytes_of({0xA5, 0x53, 0x11, 0x00, 0x00, 0x00}), {23}},
      {"audio_320_gen7", k_kind_audio, pcm320, 7, 1,
       bytes_of({0xA5, 0x41, 0x04, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}), {1290}},
      {"audio_gen_minus_1", k_kind_audio, pcm4, -1, 1,
       bytes_of({0xA5, 0x41, 0x14, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}), {26}},
      {"audio_gen_byte_order", k_kind_audio, "", 0x01020304, 1,
       bytes_of({0xA5, 0x41, 0x04, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01}), {10}},
      {"status_empty", k_kind_status, "", 0, 0, bytes_of({0xA5, 0x53, 0x00, 0x00, 0x00, 0x00}), {6}},
      {"status_long", k_kind_status, big, 0, 0, bytes_of({0xA5, 0x53, 0x70, 0x11, 0x01, 0x00}), {70006}},
  };
}

int write_case(const FrameCase& c) {
  return write_frame(c.kind, c.payload.data(), static_cast<uint32_t>(c.payload.size()), c.gen, c.has_gen);
}

class WriteFrameBytes : public OutputTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(WriteFrameBytes, WholeFrameIsOneExactGatheredWrite) {
  const FrameCase& c = GetParam();
  ASSERT_EQ(write_case(c), 0);
  EXPECT_EQ(FakeOut::bytes, c.head + c.payload);
  EXPECT_EQ(FakeOut::asked, c.writes) << "header, generation and payload go out in one write";
  EXPECT_EQ(FakeOut::fds, std::vector<int>(c.writes.size(), k_fake_fd));
}

INSTANTIATE_TEST_SUITE_P(Frames, WriteFrameBytes, ::testing::ValuesIn(frame_cases()),
                         case_name);

// ---- write_frame: interrupted and partial writes ------------------------------

struct Script {
  const char* name;
  std::vector<Step> steps;
};
void PrintTo(const Script& c, std::ostream* os) { *os << c.name; }

std::vector<Script> resumable_scripts() {
  std::vector<Step> dribble(40, Step{Act::part, 1});
  // Short counts that stop inside and exactly at each piece's end: header (6),
  // generation (10 for audio), payload.
  return {
      {"eintr_first", {{Act::eintr}}},
      {"eintr_repeated", {{Act::eintr}, {Act::eintr}, {Act::eintr}}},
      {"header_short_then_eintr", {{Act::part, 2}, {Act::eintr}, {Act::part, 3}}},
      {"stops_at_header_end", {{Act::part, 6}, {Act::eintr}}},
      {"stops_inside_gen", {{Act::part, 7}, {Act::part, 1}, {Act::eintr}, {Act::part, 2}}},
      {"stops_at_gen_end", {{Act::part, 10}}},
      {"stops_inside_payload", {{Act::part, 13}, {Act::eintr}, {Act::part, 1}, {Act::part, 100}}},
      {"one_byte_at_a_time", dribble},
  };
}

class WriteFrameResumes : public OutputTest,
                          public ::testing::WithParamInterface<std::tuple<Script, FrameCase>> {};

TEST_P(WriteFrameResumes, FrameStaysByteExact) {
  const auto& [script, c] = GetParam();
  use_fake(script.steps);
  ASSERT_EQ(write_case(c), 0);
  EXPECT_EQ(FakeOut::bytes, c.head + c.payload);
}

INSTANTIATE_TEST_SUITE_P(Frames, WriteFrameResumes,
                         ::testing::Combine(::testing::ValuesIn(resumable_scripts()),
                                            ::testing::ValuesIn(std::vector<FrameCase>{frame_cases()[0],
                                                                                       frame_cases()[1],
                                                                                       frame_cases()[2]})),
                         [](const auto& pi) {
                           return std::string(std::get<0>(pi.param).name) + "_" + std::get<1>(pi.param).name;
                         });

// ---- write_frame: failures ----------------------------------------------------

struct FailCase {
  const char* name;
  bool audio;
  std::vector<Step> steps;
  size_t calls;          // the failing call is the last one made
  size_t bytes_written;  // accepted before the failure
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class WriteFrameFails : public OutputTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(WriteFrameFails, ReturnsMinusOneAndWritesNoMore) {
  const FailCase& c = GetParam();
  const FrameCase fc = frame_cases()[c.audio ? 1 : 0];
  use_fake(c.steps);
  EXPECT_EQ(write_case(fc), -1);
  EXPECT_EQ(FakeOut::calls(), c.calls);
  EXPECT_EQ(FakeOut::bytes, (fc.head + fc.payload).substr(0, c.bytes_written));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WriteFrameFails,
    ::testing::Values(FailCase{"zero_on_header", false, {{Act::zero}}, 1, 0},
                      FailCase{"epipe_on_header", true, {{Act::epipe}}, 1, 0},
                      FailCase{"zero_after_partial_header", true, {{Act::part, 3}, {Act::zero}}, 2, 3},
                      FailCase{"epipe_after_eintrs", false, {{Act::eintr}, {Act::eintr}, {Act::epipe}}, 3, 0},
                      FailCase{"epipe_on_gen", true, {{Act::part, 6}, {Act::epipe}}, 2, 6},
                      FailCase{"zero_on_audio_payload", true, {{Act::part, 10}, {Act::zero}}, 2, 10},
                      FailCase{"epipe_mid_status_payload", false, {{Act::part, 6}, {Act::part, 5}, {Act::epipe}}, 3, 11}),
    case_name);

TEST_F(OutputTest, FramesThroughARealPipeReadBackExactly) {
  PipeSink pipe_sink;
  set_frame_output(pipe_sink.fd());
  std::vector<FrameCase> cases = frame_cases();
  std::string big_pcm = float_bytes(samples_from(7, k_frame_max_samples));
  std::string expected;
  for (const FrameCase& c : cases) {
    ASSERT_EQ(write_case(c), 0) << c.name;
    expected += c.head + c.payload;
  }
  ASSERT_EQ(write_frame(k_kind_audio, big_pcm.data(), static_cast<uint32_t>(big_pcm.size()), 3, 1), 0);
  expected += bytes_of({0xA5, 0x41, 0x04, 0x40, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}) + big_pcm;
  set_frame_output(-1, discard_write);
  EXPECT_EQ(pipe_sink.finish(), expected);
}

}  // namespace
