// What the audio itself says about whether a stretch of it is a person
// speaking, independently of any recogniser's guesses: for every 10 ms
// frame of the stream, whether it is voiced (periodic with a pitch between
// 50 and 400 Hz) and its pitch period.
//
// Speech is voiced in bursts and its pitch glides from frame to frame;
// music is voiced too but holds each note's pitch steady; typing, clicks
// and noise are hardly voiced at all; mains hum is one steady pitch.
// Measured with build/bench/voice_evidence_survey on bench/quality's
// corpus (2 s stretches, 5th to 95th percentile): among the loud frames,
// read speech is 44-91 % voiced clean and 10-68 % at 10 dB SNR in white or
// pink noise (its pauses hold noise alone), typing 0-2 %, noise 0 %; of
// successive voiced frames, 10-42 % of speech's hold their pitch within
// 0.5 %, 82-88 % of music's, 63-92 % of a mix of music and typing's, and
// all of mains hum's. No stretch of the music, typing, noise or hum sounds
// like a voice, 7 of 59 of the mix do (bench/quality shows no word on it:
// the recogniser's utterances there are longer than 2 s).
//
// Not thread-safe: one per decoder, on the analysis thread.
#ifndef VESKAR_ENGINE_VOICE_EVIDENCE_H_
#define VESKAR_ENGINE_VOICE_EVIDENCE_H_

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "engine/streaming_decoder.h"

namespace veskar {

class VoiceEvidence {
 public:
  // The decoder's audio and frames.
  static constexpr int kSampleRate = StreamingDecoder::kSampleRate;
  static constexpr int kFrameSamples = static_cast<int>(StreamingDecoder::kSamplesPerFrame);
  // Each frame is judged on the 40 ms that end with it.
  static constexpr int kWindow = 640;

  // What the frames of a stretch show.
  struct Summary {
    int frames = 0;
    int loudFrames = 0;        // within kLoudRangeDb of the stretch's loudest
    int voicedLoudFrames = 0;  // of those, voiced
    int voicedPairs = 0;       // successive frames both voiced
    int steadyPairs = 0;       // of those, with the pitch held within kSteadyPitch

    // Whether the stretch sounds like a person speaking: voiced enough
    // among its loud frames, and, once there are enough voiced pairs to
    // tell, a pitch that moves.
    bool speechLike() const;
  };

  // Among the loud frames, at least this share voiced.
  static constexpr double kMinVoicedShare = 0.15;
  // Of the voiced pairs, at most this share steady...
  static constexpr double kMaxSteadyShare = 0.7;
  // ...judged once there are this many of them (0.2 s of voicing).
  static constexpr int kPairsToJudge = 20;
  // A frame is loud within this many decibels of the loudest.
  static constexpr double kLoudRangeDb = 25.0;
  // A frame counts as voiced at this normalised autocorrelation or more.
  static constexpr float kVoicedCorrelation = 0.7F;
  // Two voiced frames' pitch periods within this ratio are steady.
  static constexpr double kSteadyPitch = 0.005;

  // Takes the next samples of the stream; frames count from its start.
  // Frames are analysed when first summarised.
  void feed(std::span<const int16_t> samples);
  // Frames fed so far (whole frames).
  int64_t frames() const { return fed_ / kFrameSamples; }
  // The frames from `fromFrame` (clamped to those kept) up to now.
  Summary summarise(int64_t fromFrame);
  // Frames before `frame` will not be asked for again.
  void forgetBefore(int64_t frame);

 private:
  struct Frame {
    float energyDb = 0;
    float period = 0;  // in samples; 0 when unvoiced
  };

  void analyseUpTo(int64_t end);
  Frame analyse(int64_t index) const;

  double blocked_ = 0;    // the DC blocker's last output...
  double lastInput_ = 0;  // ...and input
  std::vector<float> samples_;  // DC-blocked, from stream sample samplesBase_
  int64_t samplesBase_ = 0;
  int64_t fed_ = 0;  // samples fed
  std::deque<Frame> kept_;  // frames first_ .. analysed_ - 1
  int64_t first_ = 0;
  int64_t analysed_ = 0;
};

}  // namespace veskar

#endif  // VESKAR_ENGINE_VOICE_EVIDENCE_H_
