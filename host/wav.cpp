/*
 * Converts between float samples and WAV bytes, holding the whole file in memory in both
 * directions. Writing builds the chunks first, since the RIFF size in front depends on their
 * length, then appends the samples and writes once. Reading walks the chunks up to "data", checks
 * the format, and only then fills the result, so a failed read leaves out untouched.
 */
#include "wav.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "util.h"

namespace host {

using detail::le32;
using detail::put_le16;
using detail::put_le32;

// ---- WAV files --------------------------------------------------------------

bool write_wav(const std::string& path, std::span<const float> samples, int rate, WavFormat format) {
  if (rate <= 0) return false;
  const bool flt = format == WavFormat::float32;
  const uint16_t bytes = flt ? 4 : 2;
  const uint64_t data_size = uint64_t(samples.size()) * bytes;
  // The RIFF size field has 32 bits and also counts the header chunks (50 bytes for float, 36 for
  // PCM), so the data must stop a little short of 4 GiB.
  if (data_size > 0xFFFFFF00u) return false;
  std::string h;
  std::string fmt;
  put_le16(fmt, flt ? 3 : 1);  // IEEE float / PCM
  put_le16(fmt, 1);            // channels
  put_le32(fmt, static_cast<uint32_t>(rate));
  put_le32(fmt, static_cast<uint32_t>(rate) * bytes);
  put_le16(fmt, bytes);  // block align
  put_le16(fmt, static_cast<uint16_t>(bytes * 8));
  if (flt) put_le16(fmt, 0);  // no extension
  std::string chunks = "WAVE";
  chunks += "fmt ";
  put_le32(chunks, static_cast<uint32_t>(fmt.size()));
  chunks += fmt;
  // Formats other than PCM carry a fact chunk with the number of samples per channel.
  if (flt) {
    chunks += "fact";
    put_le32(chunks, 4);
    put_le32(chunks, static_cast<uint32_t>(samples.size()));
  }
  chunks += "data";
  put_le32(chunks, static_cast<uint32_t>(data_size));
  h = "RIFF";
  put_le32(h, static_cast<uint32_t>(chunks.size() + data_size));
  h += chunks;
  h.reserve(h.size() + data_size);
  for (float v : samples) {
    if (flt) {
      put_le32(h, std::bit_cast<uint32_t>(v));
    } else {
      double c = std::clamp(static_cast<double>(v), -1.0, 1.0);
      // NaN passes through clamp unchanged, and lround has no defined result for it, so it becomes
      // silence.
      if (std::isnan(c)) c = 0;
      // Scaling by 32767 keeps +1.0 within int16_t; 0.5 gives 16383.5, which rounds to 16384.
      auto q = static_cast<long>(std::lround(c * 32767.0));
      put_le16(h, static_cast<uint16_t>(static_cast<int16_t>(q)));
    }
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(h.data(), static_cast<std::streamsize>(h.size()));
  // Closing flushes the buffer, so a late write error such as a full disk shows up in fail()
  // below.
  f.close();
  return !f.fail();
}

bool write_wav_16k(const std::string& path, std::span<const float> samples) {
  return write_wav(path, samples, k_rate, WavFormat::float32);
}

bool read_wav(const std::string& path, Wav& out, std::string* err) {
  auto fail = [&](const std::string& why) {
    if (err) *err = path + ": " + why;
    return false;
  };
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail("cannot open");
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0)
    return fail("not a RIFF/WAVE file");
  auto le16 = [&](size_t o) { return static_cast<uint16_t>(d[o] | d[o + 1] << 8); };

  uint16_t tag = 0, channels = 0, block = 0, bits = 0;
  uint32_t rate = 0;
  bool have_fmt = false;
  size_t data_off = 0, data_size = 0;
  bool have_data = false;
  for (size_t off = 12; off + 8 <= d.size();) {
    const uint8_t* id = d.data() + off;
    uint64_t size = le32(d.data() + off + 4);
    size_t body = off + 8;
    // Cannot wrap below zero, because the loop condition guarantees the 8 header bytes.
    uint64_t avail = d.size() - body;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (size < 16 || size > avail) return fail("short fmt chunk");
      tag = le16(body);
      channels = le16(body + 2);
      rate = le32(d.data() + body + 4);
      block = le16(body + 12);
      bits = le16(body + 14);
      if (tag == 0xFFFE) {
        if (size < 40) return fail("short extensible fmt chunk");
        tag = le16(body + 24);  // first two bytes of the sub-format GUID
      }
      have_fmt = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      data_off = body;
      data_size = static_cast<size_t>(std::min(size, avail));  // streamed files may overstate it
      have_data = true;
      // The walk ends here, so a fmt chunk that comes after the data is not seen and the file is
      // refused.
      break;
    }
    // Chunks are padded to an even length: size 3 advances by 4. Capping at avail keeps off within
    // the file when the size is overstated.
    off = body + static_cast<size_t>(std::min(size + (size & 1), avail));
  }
  if (!have_fmt) return fail("no fmt chunk");
  if (!have_data) return fail("no data chunk");
  if (channels == 0 || rate == 0) return fail("bad channel count or rate");
  const unsigned bps = bits / 8;
  const bool pcm = tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool flt = tag == 3 && (bits == 32 || bits == 64);
  if (!pcm && !flt) return fail("unsupported format tag " + std::to_string(tag) + " / " + std::to_string(bits) + " bits");
  // Past this check block is at least 1, so it can divide below, and the per-channel offsets stay
  // inside one frame.
  if (block != channels * bps) return fail("block size does not match channels and bits");

  // An incomplete last frame is dropped: 7 bytes of 4-byte frames give one frame.
  const size_t frames = data_size / block;
  out.rate = static_cast<int>(rate);
  out.channels = channels;
  out.samples.assign(frames, 0.0f);
  const uint8_t* p = d.data() + data_off;
  for (size_t i = 0; i < frames; ++i) {
    double sum = -0.0;  // so a mono -0.0 stays -0.0: the copy is bit-exact
    for (unsigned c = 0; c < channels; ++c) {
      const uint8_t* s = p + i * block + c * bps;
      double v = 0;
      if (flt && bits == 32) {
        v = std::bit_cast<float>(le32(s));
      } else if (flt) {
        uint64_t u = le32(s) | uint64_t(le32(s + 4)) << 32;
        v = std::bit_cast<double>(u);
      } else if (bits == 8) {
        // 8-bit samples are unsigned around 128: 0xC0 is 192, giving 64 / 128 = 0.5.
        v = (s[0] - 128) / 128.0;
      } else if (bits == 16) {
        v = static_cast<int16_t>(s[0] | s[1] << 8) / 32768.0;
      } else if (bits == 24) {
        // The three bytes go to the top of the word so that the shift back extends the sign: 00 00
        // C0 becomes 0xC0000000, then -4194304, which is -0.5.
        int32_t iv = static_cast<int32_t>(uint32_t(s[0]) << 8 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 24) >> 8;
        v = iv / 8388608.0;
      } else {
        v = static_cast<int32_t>(le32(s)) / 2147483648.0;
      }
      sum += v;
    }
    out.samples[i] = static_cast<float>(sum / channels);
  }
  return true;
}

}  // namespace host
