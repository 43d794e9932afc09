// Synthetic sounds that tell a voice from music and typing: a voice whose
// pitch glides and whose syllables stop and start, a melody of steady
// notes, a chord, and clicks like keystrokes. Each is a function of the
// sample's position in the stream, so that audio made a chunk at a time is
// one continuous sound.
#ifndef VESKAR_TESTS_SUPPORT_SYNTHETIC_VOICE_H_
#define VESKAR_TESTS_SUPPORT_SYNTHETIC_VOICE_H_

#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>
#include <vector>

namespace veskar::testing {

enum class Sound {
  voice,   // pitch gliding around 140 Hz, syllables of 200 ms with 50 ms gaps
  vowel,   // the same pitch, unbroken and at an even level
  melody,  // steady notes of 250 ms, one after the other
  chord,   // three steady notes at once
  typing,  // 20 ms bursts of broadband clicks, 150 ms apart
  silence,
};

constexpr double kSoundRate = 16000;

// Harmonics 1..4 of a pitch, falling off as 1/k, at phase `phase` of the
// fundamental.
inline double harmonics(double phase) {
  double sum = 0;
  for (int k = 1; k <= 4; ++k) sum += std::sin(k * phase) / k;
  return sum / 1.5;
}

// The phase at `t` seconds of a pitch gliding as f0(t) = 140 + 30 sin(2 pi
// 3 t) Hz: its integral.
inline double glidingPhase(double t) {
  constexpr double kTwoPi = 2 * std::numbers::pi;
  return kTwoPi * (140 * t - 30 / (kTwoPi * 3) * std::cos(kTwoPi * 3 * t));
}

// The sound's sample at stream position `n`, for a peak level about `level`.
inline double soundAt(Sound sound, int64_t n, double level) {
  const double t = static_cast<double>(n) / kSoundRate;
  constexpr double kTwoPi = 2 * std::numbers::pi;
  switch (sound) {
    case Sound::voice: {
      const double inSyllable = std::fmod(t, 0.25);
      if (inSyllable >= 0.2) return 0;
      return level * std::sin(std::numbers::pi * inSyllable / 0.2) * harmonics(glidingPhase(t));
    }
    case Sound::vowel:
      return level * harmonics(glidingPhase(t));
    case Sound::melody: {
      static constexpr double kNotes[] = {196.0, 220.0, 246.9, 261.6, 293.7, 261.6, 246.9, 220.0};
      const auto note = static_cast<std::size_t>(t / 0.25) % std::size(kNotes);
      return level * harmonics(kTwoPi * kNotes[note] * t);
    }
    case Sound::chord:
      return level * (harmonics(kTwoPi * 130.8 * t) + harmonics(kTwoPi * 164.8 * t) + harmonics(kTwoPi * 196.0 * t)) /
             3;
    case Sound::typing: {
      const double inClick = std::fmod(t, 0.15);
      if (inClick >= 0.02) return 0;
      // Broadband: the position hashed (splitmix64) as white noise, decaying.
      uint64_t h = static_cast<uint64_t>(n) + 0x9E3779B97F4A7C15ULL;
      h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ULL;
      h = (h ^ (h >> 27)) * 0x94D049BB133111EBULL;
      h ^= h >> 31;
      const double white = static_cast<double>((h >> 40) & 0xFFFF) / 32768.0 - 1.0;
      return level * white * std::exp(-inClick / 0.005);
    }
    case Sound::silence:
      return 0;
  }
  return 0;
}

// Samples [first, first + count) of the sound.
inline std::vector<int16_t> render(Sound sound, int64_t first, std::size_t count, double level = 8000) {
  std::vector<int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<int16_t>(std::lround(soundAt(sound, first + static_cast<int64_t>(i), level)));
  }
  return out;
}

}  // namespace veskar::testing

#endif  // VESKAR_TESTS_SUPPORT_SYNTHETIC_VOICE_H_
