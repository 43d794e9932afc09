// Estimates how far the microphone's echo of the meeting lags the meeting
// audio itself, from the two signals alone: a generalised cross-correlation
// with phase transform (GCC-PHAT) over a rolling window of blocks,
// weighted to the speech band, searched over +-maxLag frames.
//
// Each block's cross-spectrum is kept and the window's sum is whitened
// before the inverse transform, so the estimate averages a few seconds of
// speech rather than voting between blocks. Not thread-safe.
#ifndef VESKAR_AUDIO_DELAY_ESTIMATOR_H_
#define VESKAR_AUDIO_DELAY_ESTIMATOR_H_

#include <algorithm>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "audio/real_fft.h"

namespace veskar {

struct DelayEstimate {
  // The echo at microphone frame n comes from reference frame n - delay
  // (negative: the echo is on the microphone's timeline before its source
  // is on the reference's). Fractional: the peak is interpolated.
  double delayFrames;
  // The correlation peak over the correlation's own level across all lags
  // away from the peak. Without echo the peak is the largest of many
  // noise values: about 4 to 5.5.
  double confidence;
  // The confidence is clearly above the no-echo level for a window of this
  // many blocks, and the peak is not at the edge of the lags searched.
  bool echoPresent;
};

class DelayEstimator {
 public:
  struct Settings {
    double sampleRate = 16000;
    std::size_t blockFrames = 8000;     // one estimate per half second
    // Lags searched: +-1.1 s, of which the outer edgeFrames (100 ms) are
    // not trusted, so that +-1 s is.
    std::size_t maxLagFrames = 17600;
    // A peak this close to either end of the lags searched is never echo:
    // the ends are where the correlation of a block's edges, and of speech
    // only partly inside the span, gathers. Over a synthetic meeting such
    // false peaks scored up to 14 against the threshold of 8 while the user
    // talked and the meeting was silent, at the very ends of the lags.
    std::size_t edgeFrames = 1600;
    std::size_t windowBlocks = 6;       // 3 s window
  };

  // The confidence at or above which echo is present, for a window of
  // `blocks` blocks. Without echo the largest of the 32000 lags measured at
  // most 8.0 with one block, 6.2 with two and 5.8 with three to six, in 700
  // windows of speech-like noise, and 7.5 over a 107 s meeting of synthetic
  // voices; a short window needs a clearer peak, and lets a strong echo be
  // found within a second.
  static double echoConfidence(std::size_t blocks) { return blocks <= 1 ? 11.0 : blocks == 2 ? 9.0 : 8.0; }

  explicit DelayEstimator(const Settings& settings);

  const Settings& settings() const { return settings_; }
  // Reference frames addBlock needs for one microphone block.
  std::size_t referenceSpanFrames() const { return settings_.blockFrames + 2 * settings_.maxLagFrames; }

  // Adds one microphone block and the reference around it, and estimates
  // over the window of the latest blocks.
  // REQUIRES: microphone.size() == blockFrames; reference.size() ==
  // referenceSpanFrames(), its first frame maxLagFrames before the
  // microphone block's first frame on the reference timeline.
  // Returns nullopt while the window's reference is too quiet to say
  // anything (the meeting is silent).
  std::optional<DelayEstimate> addBlock(std::span<const float> microphone, std::span<const float> reference);

  // Blocks the latest estimate averaged over.
  std::size_t blocksInWindow() const { return std::min(blocksSeen_, settings_.windowBlocks); }

  // Forgets every block, as after a break in either stream.
  void reset();

 private:
  void fadeEdges(std::span<float> frame) const;

  const Settings settings_;
  RealFft fft_;
  std::vector<float> bandWeights_;
  std::vector<float> taper_;  // raised-cosine edges for both frames
  std::vector<std::complex<float>> microphoneSpectrum_;
  std::vector<std::complex<float>> windowSum_;
  // Ring of the window's per-block cross-spectra and reference energies.
  std::vector<std::vector<std::complex<float>>> crossSpectra_;
  std::vector<double> referenceEnergy_;
  std::size_t blocksSeen_ = 0;
};

}  // namespace veskar

#endif  // VESKAR_AUDIO_DELAY_ESTIMATOR_H_
