#include "engine/voice_evidence.h"

#include <algorithm>
#include <cmath>

namespace veskar {
namespace {

// Each frame is judged on the 40 ms that end with it (kWindow): its first
// 20 ms compared with the 20 ms one pitch period later.
constexpr int kCompared = 320;
constexpr int kMinPeriod = VoiceEvidence::kSampleRate / 400;  // 400 Hz
constexpr int kMaxPeriod = VoiceEvidence::kSampleRate / 50;   // 50 Hz
static_assert(VoiceEvidence::kWindow == kCompared + kMaxPeriod);
// Frames quieter than this (about -80 dBFS) are not analysed: unvoiced.
constexpr double kSilentEnergy = 1.0;
// A compared span with less than this share of the first span's energy.
constexpr double kNegligibleShare = 1e-3;
constexpr float kPeakAboveDip = 0.3F;

float dot(const float* a, const float* b, int n) {
  float sum = 0;
  for (int i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

void VoiceEvidence::feed(std::span<const int16_t> samples) {
  for (const int16_t sample : samples) {
    // A DC blocker (a pole at 0.995, about 13 Hz): a microphone's DC offset
    // is not a pitch.
    const double x = sample;
    blocked_ = x - lastInput_ + 0.995 * blocked_;
    lastInput_ = x;
    samples_.push_back(static_cast<float>(blocked_));
  }
  fed_ += static_cast<int64_t>(samples.size());
}

void VoiceEvidence::analyseUpTo(int64_t end) {
  for (; analysed_ < end; ++analysed_) kept_.push_back(analyse(analysed_));
}

VoiceEvidence::Frame VoiceEvidence::analyse(int64_t index) const {
  // The frame's own samples end its window; the window reaches back
  // kWindow samples, or to the start of the stream.
  const int64_t end = (index + 1) * kFrameSamples - samplesBase_;
  const float* own = &samples_[static_cast<std::size_t>(end - kFrameSamples)];
  Frame frame;
  const double energy = dot(own, own, kFrameSamples) / kFrameSamples;
  frame.energyDb = static_cast<float>(10 * std::log10(energy + 1.0));
  if (end < kWindow || energy < kSilentEnergy) return frame;

  const float* a = &samples_[static_cast<std::size_t>(end - kWindow)];
  const double aa = dot(a, a, kCompared);
  if (aa < kSilentEnergy * kCompared) return frame;
  // |b|^2 of the compared span at each lag, slid one sample at a time (in
  // double: a float sum drifts, and over a silent span a drifted sum
  // would make noise look periodic).
  double bb = dot(a + kMinPeriod, a + kMinPeriod, kCompared);
  float best = 0;
  int bestLag = 0;
  float scores[kMaxPeriod + 2] = {};
  for (int lag = kMinPeriod; lag <= kMaxPeriod; ++lag) {
    if (lag > kMinPeriod) {
      const double out = a[lag - 1];
      const double in = a[lag + kCompared - 1];
      bb = std::max(0.0, bb - out * out + in * in);
    }
    // A span with next to nothing in it has no pitch.
    if (bb < kNegligibleShare * aa) continue;
    const auto score = static_cast<float>(dot(a, a + lag, kCompared) / std::sqrt(aa * bb));
    scores[lag] = score;
    if (score > best) {
      best = score;
      bestLag = lag;
    }
  }
  // A pitch period is a peak after a dip: a span like itself at every
  // shift (rumble, a slow transient) has no pitch.
  float dip = best;
  for (int lag = kMinPeriod; lag < bestLag; ++lag) dip = std::min(dip, scores[lag]);
  if (best >= kVoicedCorrelation && best - dip >= kPeakAboveDip) {
    // The peak between samples, from the parabola through its neighbours.
    double offset = 0;
    if (bestLag > kMinPeriod && bestLag < kMaxPeriod) {
      const double left = scores[bestLag - 1];
      const double right = scores[bestLag + 1];
      const double curvature = left - 2 * best + right;
      if (curvature != 0) offset = std::clamp(0.5 * (left - right) / curvature, -0.5, 0.5);
    }
    frame.period = static_cast<float>(bestLag + offset);
  }
  return frame;
}

VoiceEvidence::Summary VoiceEvidence::summarise(int64_t fromFrame) {
  analyseUpTo(frames());
  Summary summary;
  const auto begin = static_cast<std::size_t>(std::clamp<int64_t>(fromFrame - first_, 0, static_cast<int64_t>(kept_.size())));
  float loudest = -1;
  for (std::size_t i = begin; i < kept_.size(); ++i) loudest = std::max(loudest, kept_[i].energyDb);
  const Frame* previous = nullptr;
  for (std::size_t i = begin; i < kept_.size(); ++i) {
    const Frame& frame = kept_[i];
    ++summary.frames;
    if (frame.energyDb >= loudest - kLoudRangeDb) {
      ++summary.loudFrames;
      if (frame.period > 0) ++summary.voicedLoudFrames;
    }
    if (previous != nullptr && previous->period > 0 && frame.period > 0) {
      ++summary.voicedPairs;
      if (std::abs(frame.period - previous->period) < kSteadyPitch * frame.period) ++summary.steadyPairs;
    }
    previous = &frame;
  }
  return summary;
}

void VoiceEvidence::forgetBefore(int64_t frame) {
  frame = std::min(frame, frames());
  if (frame <= first_) return;
  while (!kept_.empty() && first_ < frame) {
    kept_.pop_front();
    ++first_;
  }
  // Frames never analysed and no longer wanted never will be.
  first_ = frame;
  analysed_ = std::max(analysed_, frame);
  // Keep the window of the first frame still wanted.
  const int64_t keepFrom = std::max(samplesBase_, first_ * kFrameSamples - kWindow);
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(keepFrom - samplesBase_));
  samplesBase_ = keepFrom;
}

bool VoiceEvidence::Summary::speechLike() const {
  if (loudFrames == 0) return false;
  if (voicedLoudFrames < kMinVoicedShare * loudFrames) return false;
  if (voicedPairs < kPairsToJudge) return true;
  return steadyPairs <= kMaxSteadyShare * voicedPairs;
}

}  // namespace veskar
