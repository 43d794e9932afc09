#include "audio/delay_estimator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace veskar {

namespace {

// Speech band with raised-cosine edges: below 200 Hz a loudspeaker gives
// little and room hum correlates with everything; above 4 kHz a laptop
// loudspeaker gives little and sibilants smear the peak.
double bandWeight(double hz) {
  auto ramp = [](double x) { return 0.5 - 0.5 * std::cos(std::numbers::pi * std::clamp(x, 0.0, 1.0)); };
  if (hz < 400) return ramp((hz - 200) / 200);
  if (hz > 3400) return ramp((4000 - hz) / 600);
  return 1;
}

// Below this mean square (int16 units: about -60 dBFS) the window holds no
// meeting speech worth correlating.
constexpr double quietReferenceMeanSquare = 32.0 * 32.0;

// Both frames fade in and out over this: the rectangular edges of the
// microphone block and of the reference span would otherwise correlate
// with each other, and PHAT whitening turns that into a sharp false peak
// at the ends of the lag range (measured: confidence up to 150 with
// headphones, where there is no echo at all).
constexpr double taperSeconds = 0.05;

// Lags this close to the peak belong to it (its main lobe) and are left out
// of the noise level.
constexpr double peakExclusionSeconds = 0.005;

// The noise level is also measured near the peak: when the meeting speaks
// in only part of the reference span, the correlation's noise gathers in
// the lags where speech overlaps speech, and a peak there stands out from
// the average over all lags without standing out from its neighbours
// (measured: false confidence up to 12 at the ends of the lag range with
// headphones). Near means this far on either side, leaving out the room's
// response after the peak.
constexpr double neighbourhoodSeconds = 0.3;
constexpr double roomSeconds = 0.16;

}  // namespace

DelayEstimator::DelayEstimator(const Settings& settings)
    : settings_(settings),
      fft_(settings.blockFrames + 2 * settings.maxLagFrames),
      bandWeights_(fft_.bins()),
      microphoneSpectrum_(fft_.bins()),
      windowSum_(fft_.bins()),
      crossSpectra_(settings.windowBlocks, std::vector<std::complex<float>>(fft_.bins())),
      referenceEnergy_(settings.windowBlocks) {
  for (std::size_t bin = 0; bin < bandWeights_.size(); ++bin) {
    bandWeights_[bin] = static_cast<float>(bandWeight(bin * settings_.sampleRate / fft_.size()));
  }
  const auto taperFrames = std::min<std::size_t>(static_cast<std::size_t>(taperSeconds * settings_.sampleRate),
                                                 settings_.blockFrames / 4);
  for (std::size_t i = 0; i < taperFrames; ++i) {
    taper_.push_back(static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (i + 0.5) / taperFrames)));
  }
}

void DelayEstimator::reset() {
  blocksSeen_ = 0;
  std::ranges::fill(referenceEnergy_, 0.0);
}

void DelayEstimator::fadeEdges(std::span<float> frame) const {
  for (std::size_t i = 0; i < taper_.size(); ++i) {
    frame[i] *= taper_[i];
    frame[frame.size() - 1 - i] *= taper_[i];
  }
}

std::optional<DelayEstimate> DelayEstimator::addBlock(std::span<const float> microphone,
                                                      std::span<const float> reference) {
  const std::size_t bins = fft_.bins();
  auto time = fft_.time();
  auto spectrum = fft_.spectrum();

  // The block sits at the start of a zero-padded frame as long as the
  // reference span, so the circular correlation at lags 0..2*maxLag is the
  // linear one.
  std::ranges::copy(microphone, time.begin());
  std::fill(time.begin() + static_cast<std::ptrdiff_t>(microphone.size()), time.end(), 0.0f);
  fadeEdges(time.first(microphone.size()));
  fft_.forward();
  std::ranges::copy(spectrum, microphoneSpectrum_.begin());

  std::ranges::copy(reference, time.begin());
  fadeEdges(time.first(reference.size()));
  fft_.forward();

  const std::size_t slot = blocksSeen_ % settings_.windowBlocks;
  auto& cross = crossSpectra_[slot];
  for (std::size_t bin = 0; bin < bins; ++bin) cross[bin] = std::conj(microphoneSpectrum_[bin]) * spectrum[bin];
  double energy = 0;
  for (float sample : reference) energy += static_cast<double>(sample) * sample;
  referenceEnergy_[slot] = energy / static_cast<double>(reference.size());
  ++blocksSeen_;

  const std::size_t blocks = std::min(blocksSeen_, settings_.windowBlocks);
  double windowEnergy = 0;
  for (std::size_t block = 0; block < blocks; ++block) windowEnergy += referenceEnergy_[block];
  if (windowEnergy / static_cast<double>(blocks) < quietReferenceMeanSquare) return std::nullopt;

  std::ranges::copy(crossSpectra_[0], windowSum_.begin());
  for (std::size_t block = 1; block < blocks; ++block) {
    const auto& blockCross = crossSpectra_[block];
    for (std::size_t bin = 0; bin < bins; ++bin) windowSum_[bin] += blockCross[bin];
  }
  for (std::size_t bin = 0; bin < bins; ++bin) {
    const std::complex<float> sum = windowSum_[bin];
    // The magnitude without std::abs's overflow-safe hypot, which cost as
    // much as the transforms; the square in double cannot overflow.
    const double re = sum.real();
    const double im = sum.imag();
    const auto magnitude = static_cast<float>(std::sqrt(re * re + im * im));
    spectrum[bin] = magnitude > 0 ? sum * (bandWeights_[bin] / magnitude) : 0.0f;
  }
  fft_.inverse();

  // Lag index m holds reference frame m - maxLag + n against microphone
  // frame n: the delay is maxLag - m. Either polarity counts: a loudspeaker
  // chain may invert.
  const std::size_t lags = 2 * settings_.maxLagFrames + 1;
  std::size_t peak = 0;
  for (std::size_t lag = 1; lag < lags; ++lag) {
    if (std::abs(time[lag]) > std::abs(time[peak])) peak = lag;
  }
  const auto exclusion = static_cast<std::size_t>(peakExclusionSeconds * settings_.sampleRate);
  double noise = 0;
  std::size_t noiseLags = 0;
  for (std::size_t lag = 0; lag < lags; ++lag) {
    if (lag + exclusion < peak || lag > peak + exclusion) {
      noise += static_cast<double>(time[lag]) * time[lag];
      ++noiseLags;
    }
  }
  const double peakValue = std::abs(time[peak]);
  if (noiseLags == 0 || noise <= 0) return std::nullopt;
  double noiseLevel = std::sqrt(noise / static_cast<double>(noiseLags));
  // Lag index rises as the delay falls: the room's response to the direct
  // path sits at indices below the peak.
  const auto near = static_cast<std::ptrdiff_t>(neighbourhoodSeconds * settings_.sampleRate);
  const auto room = static_cast<std::ptrdiff_t>(roomSeconds * settings_.sampleRate);
  const auto at = static_cast<std::ptrdiff_t>(peak);
  double local = 0;
  std::size_t localLags = 0;
  for (std::ptrdiff_t lag = std::max<std::ptrdiff_t>(0, at - near);
       lag < std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(lags), at + near); ++lag) {
    if (lag < at - room || lag > at + static_cast<std::ptrdiff_t>(exclusion)) {
      local += static_cast<double>(time[static_cast<std::size_t>(lag)]) * time[static_cast<std::size_t>(lag)];
      ++localLags;
    }
  }
  if (localLags > 0) noiseLevel = std::max(noiseLevel, std::sqrt(local / static_cast<double>(localLags)));
  const double confidence = peakValue / noiseLevel;

  // Parabolic interpolation between the peak and its neighbours.
  double offset = 0;
  if (peak > 0 && peak + 1 < lags) {
    const double left = std::abs(time[peak - 1]);
    const double right = std::abs(time[peak + 1]);
    const double curvature = left - 2 * peakValue + right;
    if (curvature < 0) offset = std::clamp(0.5 * (left - right) / curvature, -0.5, 0.5);
  }
  const double delay = static_cast<double>(settings_.maxLagFrames) - (static_cast<double>(peak) + offset);
  // A millisecond of slack keeps an echo exactly 1 s off, whose peak
  // interpolates to either side of it, trusted.
  const bool atEdge = std::abs(delay) > static_cast<double>(settings_.maxLagFrames - settings_.edgeFrames) +
                                            settings_.sampleRate / 1000;
  return DelayEstimate{delay, confidence, confidence >= echoConfidence(blocks) && !atEdge};
}

}  // namespace veskar
