// What the voice evidence says about recordings: for each WAV file (16 kHz
// mono 16-bit, as bench/quality writes its corpus), every 2 s stretch
// (one a second) with a frame louder than -50 dBFS is summarised, and the
// file's distribution printed: the share of the loud frames that are
// voiced, the share of voiced pairs that hold their pitch, and how many
// stretches sound like a voice.
//
//   build/bench/voice_evidence_survey FILE.wav...
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "engine/voice_evidence.h"
#include "support/speech_corpus.h"

namespace {

using veskar::VoiceEvidence;

constexpr std::size_t kSecond = VoiceEvidence::kSampleRate;
constexpr double kLoudEnough = 32768.0 * 0.00316;  // -50 dBFS

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::ranges::sort(values);
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

bool loud(std::span<const int16_t> stretch) {
  for (std::size_t at = 0; at + 160 <= stretch.size(); at += 160) {
    double sum = 0;
    for (const int16_t sample : stretch.subspan(at, 160)) sum += static_cast<double>(sample) * sample;
    if (std::sqrt(sum / 160) >= kLoudEnough) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.wav...\n", argv[0]);
    return 2;
  }
  std::printf("%-40s %8s  %-20s  %-20s  %s\n", "file", "stretches", "voiced share p5/50/95",
              "steady share p5/50/95", "sound like a voice");
  for (int i = 1; i < argc; ++i) {
    const std::vector<int16_t> audio = veskar::testing::readWave(argv[i]);
    if (audio.empty()) {
      std::fprintf(stderr, "%s: not a 16 kHz mono 16-bit WAV file\n", argv[i]);
      return 1;
    }
    VoiceEvidence evidence;
    std::vector<double> voiced;
    std::vector<double> steady;
    int stretches = 0;
    int speechLike = 0;
    std::size_t fed = 0;
    for (std::size_t end = 2 * kSecond; end <= audio.size(); end += kSecond) {
      evidence.feed(std::span(audio).subspan(fed, end - fed));
      fed = end;
      const std::size_t start = end - 2 * kSecond;
      const auto startFrame = static_cast<int64_t>(start) / VoiceEvidence::kFrameSamples;
      if (loud(std::span(audio).subspan(start, 2 * kSecond))) {
        const VoiceEvidence::Summary summary = evidence.summarise(startFrame);
        ++stretches;
        if (summary.speechLike()) ++speechLike;
        voiced.push_back(static_cast<double>(summary.voicedLoudFrames) / std::max(1, summary.loudFrames));
        if (summary.voicedPairs >= VoiceEvidence::kPairsToJudge) {
          steady.push_back(static_cast<double>(summary.steadyPairs) / summary.voicedPairs);
        }
      }
      evidence.forgetBefore(startFrame + VoiceEvidence::kSampleRate / VoiceEvidence::kFrameSamples);
    }
    const std::string name = std::string(argv[i]).substr(std::string(argv[i]).find_last_of('/') + 1);
    std::printf("%-40s %8d  %.2f / %.2f / %.2f    %.2f / %.2f / %.2f    %d of %d\n", name.c_str(), stretches,
                percentile(voiced, 0.05), percentile(voiced, 0.5), percentile(voiced, 0.95), percentile(steady, 0.05),
                percentile(steady, 0.5), percentile(steady, 0.95), speechLike, stretches);
  }
  return 0;
}
