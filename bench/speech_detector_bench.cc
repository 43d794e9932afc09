// The speech detector's cost: the CPU time of one 32 ms frame; a second
// of audio is 31.25 frames.
//
//   build/bench/speech_detector_bench
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>

#include "engine/silero_speech_detector.h"

namespace {

void BM_SpeechDetectorFrame(benchmark::State& state) {
  const std::unique_ptr<veskar::SpeechDetector> detector =
      veskar::SileroSpeechDetector::load(VESKAR_SPEECH_DETECTOR_MODEL);
  std::array<int16_t, veskar::SpeechDetector::kFrameSamples> frame{};
  int64_t at = 0;
  for (auto _ : state) {
    // A gliding tone with harmonics: the network's cost does not depend on
    // what it hears, but the frames differ as audio does.
    for (int16_t& sample : frame) {
      const double t = static_cast<double>(at++) / 16000.0;
      sample = static_cast<int16_t>(3000.0 * std::sin(2 * M_PI * (140 + 30 * std::sin(4 * t)) * t) +
                                    1000.0 * std::sin(2 * M_PI * 420 * t));
    }
    benchmark::DoNotOptimize(detector->speechProbability(frame));
  }
}
BENCHMARK(BM_SpeechDetectorFrame)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
