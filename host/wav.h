// WAV files: mono float32 or 16-bit writing, and reading of the common PCM and
// float forms.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "frames.h"

namespace host {

// ---- WAV files --------------------------------------------------------------

enum class WavFormat { pcm16, float32 };

// Writes mono samples; pcm16 clamps to [-1, 1] and rounds.
bool write_wav(const std::string& path, std::span<const float> samples, int rate = k_rate,
               WavFormat format = WavFormat::float32);
// Mono 16 kHz float32.
bool write_wav_16k(const std::string& path, std::span<const float> samples);

struct Wav {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;  // mono: the channels averaged
};
// Reads PCM 8/16/24/32-bit or float 32/64-bit WAV (plain or extensible header),
// any rate and channel count. False (reason in *err) if the file is not one.
bool read_wav(const std::string& path, Wav& out, std::string* err = nullptr);

}  // namespace host
