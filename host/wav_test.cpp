// WAV writing and reading: round trips and hand-made files.

#include <fstream>

#include "test_support.h"

namespace {

using namespace host_test;

TEST(Wav, Float32RoundTripIsExact) {
  const std::string path = tmp_path("f32.wav");
  auto s = noise(1601, 3, 1.0f);
  // Equal to +0.0 under ==, so only the comparison of bits below can tell whether the sign
  // survived.
  s[0] = -0.0f;
  // A subnormal value, which would be lost if any step flushed such numbers to zero.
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
  // The PCM header is 12 bytes of RIFF and WAVE, 24 of fmt and 8 of data header, with no fact
  // chunk; 3002 samples make 6048 bytes.
  EXPECT_EQ(static_cast<size_t>(f.tellg()), 44 + 2 * s.size());
  host::Wav w;
  std::string err;
  ASSERT_TRUE(host::read_wav(path, w, &err)) << err;
  EXPECT_EQ(w.rate, 22050);
  ASSERT_EQ(w.samples.size(), s.size());
  // The writer scales by 32767 and the reader divides by 32768, which costs up to one step near
  // full scale, and rounding adds half a step; two steps cover both.
  for (size_t i = 0; i < s.size(); ++i)
    ASSERT_NEAR(w.samples[i], std::clamp(s[i], -1.0f, 1.0f), 2.0 / 32768) << i;
  std::remove(path.c_str());
}

// The size counts the four bytes of "WAVE" as well as the body. Files built here do not depend on
// write_wav, so an error shared by writer and reader cannot hide.
std::string riff(const std::string& body) { return "RIFF" + le32(static_cast<uint32_t>(4 + body.size())) + "WAVE" + body; }

// The plain 16-byte form. Stereo 16-bit at 48000 gives a block of 4 and 192000 bytes per second.
std::string fmt_chunk(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t bits_per) {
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
  // Three data bytes and a pad byte: the last zero must not turn into a fourth sample.
  const std::string u8 = riff(fmt_chunk(1, 1, 11025, 8) + "data" + le32(3) + "\x80\xC0\x00"s + "\x00"s);
  // The bytes are 0x3FE0000000000000 in little-endian order, the double 0.5.
  const std::string f64 = riff(fmt_chunk(3, 1, 16000, 64) + "data" + le32(8) + "\x00\x00\x00\x00\x00\x00\xE0\x3F"s);
  // A streamed file whose data size was never filled in.
  const std::string streamed = riff(fmt_chunk(1, 1, 16000, 16) + "data" + le32(0xFFFFFFFF) + le16(0x2000));
  // Every expected value is an exact binary fraction, so the vectors can be compared with ==. In
  // stereo16 the frames average 0.5 with 0, and -1 with -0.5.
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
    // The temporary stream is destroyed at the end of the statement, so the bytes are in the file
    // before read_wav opens it.
    std::ofstream(path, std::ios::binary) << c.bytes;
    host::Wav w;
    std::string err;
    ASSERT_TRUE(host::read_wav(path, w, &err)) << err;
    EXPECT_EQ(w.rate, c.rate);
    EXPECT_EQ(w.channels, c.channels);
    EXPECT_EQ(w.samples, c.want);
    std::remove(path.c_str());
  }
}

TEST(Wav, RejectsWhatIsNotAWav) {
  // Literals with zero bytes need the s suffix; without it the string would end at the first zero
  // and the case would test a shorter file.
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
    // The increment comes after the trace text is built, so the trace and the file name carry the
    // same number.
    const std::string path = tmp_path("bad" + std::to_string(i++) + ".wav");
    std::ofstream(path, std::ios::binary) << bytes;
    host::Wav w;
    std::string err;
    EXPECT_FALSE(host::read_wav(path, w, &err));
    EXPECT_FALSE(err.empty());
    std::remove(path.c_str());
  }
  host::Wav w;
  // Leaves err at its null default, so the failure path must also work with nowhere to put the
  // reason.
  EXPECT_FALSE(host::read_wav(tmp_path("missing.wav"), w));
}

}  // namespace
