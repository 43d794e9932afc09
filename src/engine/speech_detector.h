// A learned judge of whether audio is a person speaking, independent of
// any recogniser's guesses: it hears voices and turns down music, animals,
// typing and noise, at any level. The utterance rules take what it hears
// as the truth about where speech is.
//
// It judges the stream in frames of kFrameSamples decoder samples, one
// after another without gaps, carrying what it learnt from the earlier
// frames. Used by one thread at a time; every operation throws
// SpeechEngineError on failure.
#ifndef VESKAR_ENGINE_SPEECH_DETECTOR_H_
#define VESKAR_ENGINE_SPEECH_DETECTOR_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/streaming_decoder.h"

namespace veskar {

class SpeechDetector {
 public:
  // 32 ms of the decoder's 16 kHz audio.
  static constexpr std::size_t kFrameSamples = 512;
  static_assert(StreamingDecoder::kSampleRate == 16000, "the detector's frames are 16 kHz audio");

  virtual ~SpeechDetector() = default;

  // The probability, from 0 to 1, that `frame` (the samples right after
  // those of the previous call) is speech.
  virtual float speechProbability(std::span<const int16_t, kFrameSamples> frame) = 0;
};

}  // namespace veskar

#endif  // VESKAR_ENGINE_SPEECH_DETECTOR_H_
