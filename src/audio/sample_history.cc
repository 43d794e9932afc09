/*
 * Keeps one stream's samples in a vector beginning at frame start_, so a frame's index is its
 * number less start_ and anything outside the stretch reads as zero. append grows it at the end,
 * copy and quietFrom read whole frames, interpolate reads fractional positions through one sinc
 * table shared by every history, and forgetBefore advances the start in large steps.
 */
#include "audio/sample_history.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace veskar {

namespace {

// Fractional positions are rounded to the nearest of 256 phases per frame, each phase with its own
// row of 16 taps (twice the reach of 8).
constexpr int phases = 256;
constexpr int taps = 2 * static_cast<int>(SampleHistory::interpolationReach);

// Blackman-windowed sinc, one row of taps per fractional phase; the taps
// of row p weigh frames -reach+1 .. reach around a position p/phases past
// a frame. Row 0 is the identity, so whole-frame positions copy exactly.
using Kernel = std::array<std::array<float, taps>, phases>;

Kernel makeKernel() {
  Kernel kernel{};
  for (int phase = 0; phase < phases; ++phase) {
    const double fraction = static_cast<double>(phase) / phases;
    double sum = 0;
    for (int tap = 0; tap < taps; ++tap) {
      // x is the tap's distance from the position: tap 0 weighs frame -7 and tap 15 frame 8, so
      // for fraction 0.25 x runs from -7.25 to 7.75, tapered by a Blackman window spanning -8 ..
      // 8.
      const double x = (tap - static_cast<int>(SampleHistory::interpolationReach) + 1) - fraction;
      const double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double w = (x + SampleHistory::interpolationReach) / (2.0 * SampleHistory::interpolationReach);
      const double window = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * w) + 0.08 * std::cos(4 * std::numbers::pi * w);
      kernel[phase][tap] = static_cast<float>(sinc * window);
      sum += sinc * window;
    }
    // Unity gain at low frequencies for every phase.
    for (auto& value : kernel[phase]) value = static_cast<float>(value / sum);
  }
  return kernel;
}

const Kernel& kernel() {
  // Built once, on the first read, and shared by every history after that.
  static const Kernel table = makeKernel();
  return table;
}

}  // namespace

void SampleHistory::append(int64_t offset, std::span<const int16_t> samples) {
  // A stream whose first chunk starts later begins its stretch there, not with silence from frame
  // 0.
  if (samples_.empty() && start_ == 0 && offset > 0) start_ = offset;
  // Frames already held are skipped: with end() at 1000, a 160-frame chunk at offset 900 adds only
  // its last 60 frames, and one at 800 adds nothing.
  const int64_t skip = std::max<int64_t>(0, end() - offset);
  if (skip >= static_cast<int64_t>(samples.size())) return;
  if (offset > end()) samples_.resize(samples_.size() + static_cast<std::size_t>(offset - end()), 0);
  samples_.insert(samples_.end(), samples.begin() + skip, samples.end());
}

void SampleHistory::copy(int64_t first, std::span<float> out) const {
  const auto size = static_cast<int64_t>(out.size());
  // Frames outside the stretch become zeros: with frames 100 .. 299 held, first 50 and size 100
  // give 50 zeros, then frames 100 .. 149.
  const int64_t from = std::clamp(start_, first, first + size);
  const int64_t to = std::clamp(end(), from, first + size);
  std::fill(out.begin(), out.begin() + (from - first), 0.0f);
  std::copy(samples_.begin() + (from - start_), samples_.begin() + (to - start_), out.begin() + (from - first));
  std::fill(out.begin() + (to - first), out.end(), 0.0f);
}

void SampleHistory::interpolate(double position, double step, std::span<int16_t> out) const {
  const Kernel& table = kernel();
  std::array<float, taps> around{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double where = position + static_cast<double>(i) * step;
    const double whole = std::floor(where);
    // Rounding can reach phase 256, which is the next frame at phase 0: position 10.999 reads
    // frame 11 exactly.
    int phase = static_cast<int>((where - whole) * phases + 0.5);
    auto frame = static_cast<int64_t>(whole);
    if (phase == phases) {
      phase = 0;
      ++frame;
    }
    const auto& weights = table[static_cast<std::size_t>(phase)];
    const int64_t first = frame - interpolationReach + 1;
    const int16_t* stored = nullptr;
    // When all 16 frames lie in the stretch they are read in place; otherwise they are gathered,
    // with zeros for frames outside it.
    if (first >= start_ && first + taps <= end()) {
      stored = samples_.data() + (first - start_);
    } else {
      for (int tap = 0; tap < taps; ++tap) around[static_cast<std::size_t>(tap)] = at(first + tap);
    }
    float value = 0;
    for (int tap = 0; tap < taps; ++tap) {
      const auto index = static_cast<std::size_t>(tap);
      value += weights[index] * (stored != nullptr ? static_cast<float>(stored[index]) : around[index]);
    }
    const float rounded = std::round(std::clamp(value, -32768.0f, 32767.0f));
    out[i] = static_cast<int16_t>(rounded);
  }
}

bool SampleHistory::quietFrom(int64_t first, int64_t end, int64_t partFrames, double meanSquare) const {
  for (int64_t part = first; part < end; part += partFrames) {
    const int64_t partEnd = std::min(part + partFrames, end);
    const int64_t from = std::clamp(part, start_, this->end());
    const int64_t to = std::clamp(partEnd, from, this->end());
    double sum = 0;
    for (int64_t frame = from; frame < to; ++frame) {
      const double value = samples_[static_cast<std::size_t>(frame - start_)];
      sum += value * value;
    }
    // Each part is judged on its full length, with frames outside the stretch counting as silence;
    // the first loud part ends the search, and an empty range is quiet.
    if (sum >= meanSquare * static_cast<double>(partEnd - part)) return false;
  }
  return true;
}

void SampleHistory::forgetBefore(int64_t frame) {
  // Capped at the frames held, so start_ never passes end(). A skipped drop leaves the frames
  // readable: 10000 of 40000 held stay until 16000 or half of them can go.
  const int64_t drop = std::min<int64_t>(frame - start_, static_cast<int64_t>(samples_.size()));
  if (drop <= 0) return;
  // Erasing from the front moves the rest; doing it only once half the
  // storage is dead keeps appends amortised constant.
  if (drop * 2 < static_cast<int64_t>(samples_.size()) && drop < 16000) return;
  samples_.erase(samples_.begin(), samples_.begin() + drop);
  start_ += drop;
}

}  // namespace veskar
