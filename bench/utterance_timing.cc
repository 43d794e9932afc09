// When the utterance rules show each result, in audio time: runs the
// PocketSphinx decoder and the speech detector under the UtterancePolicy
// over a 16 kHz mono WAV file and prints one JSON line per result, with
// `at`, the audio fed (ms) when it was decided. The same audio gives the
// same lines whatever the machine is doing, so latencies can be compared
// without the noise of a paced run (bench/quality adds that run).
//
//   build/bench/utterance_timing FILE.wav
#include <algorithm>
#include <cstdio>
#include <span>
#include <exception>
#include <string>
#include <vector>

#include "engine/silero_speech_detector.h"
#include "engine/utterance_policy.h"
#include "engines/pocketsphinx/decoder.h"
#include "engines/pocketsphinx/pocketsphinx_engine.h"
#include "support/speech_corpus.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: utterance_timing FILE.wav\n");
    return 2;
  }
  try {
    const std::vector<int16_t> audio = veskar::testing::readWave(argv[1]);
    if (audio.empty()) {
      std::fprintf(stderr, "utterance_timing: %s is not 16 kHz mono 16-bit WAV\n", argv[1]);
      return 1;
    }
    auto decoder = veskar::PocketSphinxDecoder::load(veskar::PocketSphinxLibrary::load(),
                                                     veskar::PocketSphinxEngine::defaultModelDirectory());
    auto detector = veskar::SileroSpeechDetector::load(VESKAR_SPEECH_DETECTOR_MODEL);
    int64_t fed = 0;
    veskar::UtterancePolicy policy(*decoder, *detector, [&](const veskar::UtteranceResult& r) {
      std::string text;
      for (const char c : r.text) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
      }
      std::printf("{\"start\":%lld,\"end\":%lld,\"final\":%s,\"at\":%lld,\"text\":\"%s\"}\n",
                  static_cast<long long>(r.startSample / 16), static_cast<long long>(r.endSample / 16),
                  r.isFinal ? "true" : "false", static_cast<long long>(fed / 16), text.c_str());
    });
    policy.start();
    // The policy's own step: `fed` is exact.
    constexpr std::size_t kChunk = veskar::UtterancePolicy::kVoiceCheckSamples;
    for (std::size_t at = 0; at < audio.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, audio.size() - at);
      fed = static_cast<int64_t>(at + n);
      policy.feed(std::span<const int16_t>(audio.data() + at, n));
    }
    policy.finish();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "utterance_timing: %s\n", error.what());
    return 1;
  }
  return 0;
}
