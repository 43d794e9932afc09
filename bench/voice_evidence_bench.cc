// CPU of the voice evidence per second of audio, on a voice, music and
// silence, fed as the utterance policy feeds it (20 ms at a time).
//
//   build/bench/voice_evidence_bench
// The time per iteration is the CPU for one second of audio.
#include <benchmark/benchmark.h>

#include <span>
#include <vector>

#include "engine/voice_evidence.h"
#include "support/synthetic_voice.h"

namespace {

using veskar::testing::Sound;

void feedSecond(benchmark::State& state, Sound sound) {
  const std::vector<int16_t> audio = veskar::testing::render(sound, 0, 16000);
  veskar::VoiceEvidence evidence;
  for (auto _ : state) {
    for (std::size_t at = 0; at < audio.size(); at += 320) evidence.feed(std::span(audio).subspan(at, 320));
    // As the policy does between utterances: keeps only the recent frames.
    evidence.forgetBefore(evidence.frames() - 50);
    benchmark::DoNotOptimize(evidence.summarise(0));
  }
}

BENCHMARK_CAPTURE(feedSecond, voice, Sound::voice)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(feedSecond, music, Sound::melody)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(feedSecond, silence, Sound::silence)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
