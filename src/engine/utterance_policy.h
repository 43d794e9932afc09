// When an utterance begins and ends, when a partial result is due and what
// a result carries: the rules that turn a streaming decoder's running
// guesses into a sequence of results. It drives the decoder over the whole
// stream and emits each result as it is decided, in decoder samples.
//
// Two judges hear the audio. The decoder's own voice activity detector
// opens and closes its utterances; the SpeechDetector, a learned one, says
// where a person is speaking, in stretches of speech that count only once
// they last kMinSpeechFrames (a shorter one, a note the detector mistook
// for a voice, is not speech). Three rules follow:
//   - what the detector does not hear as speech is never shown: a word is
//     shown only when the detector heard speech within kWordReach of it, so
//     that music, animals, typing and noise show nothing, even inside an
//     utterance that also holds speech;
//   - the first partial of an utterance is shown as soon as the decoder
//     has a word there (looked for every kVoiceCheckSamples), later ones at
//     most every kPartialInterval;
//   - an utterance ends when the decoder's detector ends it, or sooner,
//     kSpeechEndSilence after the speech the detector heard in it ended.
//
// What it promises the host: every utterance that has shown a result ends
// with a final one, whose text is never empty (when the decoder's final
// words are gone, the last words shown stand).
//
// Not thread-safe: one policy per decoder, on the analysis thread.
#ifndef VESKAR_ENGINE_UTTERANCE_POLICY_H_
#define VESKAR_ENGINE_UTTERANCE_POLICY_H_

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/speech_detector.h"
#include "engine/streaming_decoder.h"

namespace veskar {

// One result of an utterance. Positions are decoder samples from the start
// of the stream; every result of one utterance has the same start.
struct UtteranceResult {
  std::string text;
  int64_t startSample = 0;
  int64_t endSample = 0;  // >= startSample
  bool isFinal = false;
};

class UtterancePolicy {
 public:
  // Non-final results at most five times a second of audio. Audio time, not
  // wall time: the same audio gives the same results however fast it comes.
  static constexpr int64_t kPartialInterval = StreamingDecoder::kSampleRate / 5;
  // Unbroken speech longer than this is cut before the next quiet frame...
  static constexpr int64_t kLongUtterance = 20 * StreamingDecoder::kSampleRate;
  // ...or at once when no quiet frame comes within this much more audio.
  static constexpr int64_t kQuietFrameSearch = 2 * StreamingDecoder::kSampleRate;
  // A quiet frame: mean energy under a tenth (-10 dB) of the utterance's mean.
  static constexpr double kQuietEnergyRatio = 0.1;
  // How much audio the decoder takes between two looks at its voice
  // activity, so that the end of speech is seen within 20 ms of the audio
  // that shows it, whatever the size of the host's chunks.
  static constexpr uint32_t kVoiceCheckSamples = 320;
  // Audio kept before the speech that starts an utterance: the decoder's
  // first frame lies up to 30 frames (pre-speech buffer and start-up)
  // before the voice activity detector reports speech.
  static constexpr int64_t kTimelineMargin = StreamingDecoder::kSampleRate;
  // The detector's decision on each frame, with the hysteresis its authors
  // recommend: speech from a probability of 0.5, until it falls under 0.35.
  static constexpr float kSpeechOnset = 0.5F;
  static constexpr float kSpeechOffset = 0.35F;
  // Speech counts once a stretch of it lasts kMinSpeechFrames frames
  // (128 ms, shorter than a word said on its own); a stretch goes on over pauses of fewer
  // than kSpeechGapFrames frames (the detector's authors' minimum silence,
  // 100 ms, in whole 32 ms frames). On the shared real recordings with no
  // speech (music, an instrument, a bird, a whale) the detector's shortest
  // stretches last one frame and its longest 288 ms; in the shared
  // LibriSpeech recording every stretch lasts over a second. The authors' own minimum
  // speech, 250 ms, would keep every first partial back by a median 100 ms
  // (build/bench/utterance_timing on the LibriVox clips and a third of the
  // Allison prompts); 128 ms keeps it back by none (median 0, at most
  // 60 ms, on the other 169 prompts, whose finals stay word for word).
  static constexpr int kMinSpeechFrames = 4;
  static constexpr int kSpeechGapFrames = 4;
  // How near a word the detector must have heard speech for the word to be
  // shown: the decoder's word boundaries and the detector's 32 ms frames
  // both blur the edges of speech by tens of milliseconds.
  static constexpr int64_t kWordReach = 3 * StreamingDecoder::kSampleRate / 20;
  // How long after the end of the speech the detector heard an utterance
  // ends, when the decoder's own detector (which waits 0.5 s) has not ended
  // it yet. Measured in audio time (build/bench/utterance_timing), chosen on
  // the LibriVox clips and checked on half of the Allison prompts held out
  // (asterisk-core-sounds-en-g722, 276 prompts, 1775 words): the final
  // comes a median 470 ms after its last word without this rule, 350 ms
  // with 0.3 s, 260 ms with 0.2 s; word error rate 32.2, 31.7 and 32.1 %
  // (within the set's noise: the pauses inside sentences it splits at cost
  // no words).
  static constexpr int64_t kSpeechEndSilence = StreamingDecoder::kSampleRate / 5;

  using Emit = std::function<void(const UtteranceResult&)>;

  // `decoder` and `detector` must outlive the policy.
  UtterancePolicy(StreamingDecoder& decoder, SpeechDetector& detector, Emit emit);

  // Starts the decoder's stream and opens the first utterance.
  void start();
  // Decodes the next samples; emits the results they decide.
  void feed(std::span<const int16_t> samples);
  // End of input: closes the utterance in progress with its final result.
  void finish();

  // Samples fed so far.
  int64_t processedSamples() const { return processed_; }
  // The earliest decoder sample a later result may still start at.
  int64_t earliestNeededSample() const;

 private:
  void process(std::span<const int16_t> samples);
  // Runs the detector over the whole frames that `samples` completes.
  void detect(std::span<const int16_t> samples);
  // Whether the detector heard speech anywhere in [from, to) (decoder
  // samples); only frames already judged count.
  bool heardSpeech(int64_t from, int64_t to) const;
  void openUtterance();
  void beginSpeech();
  void endUtterance();
  // Ends the decoder's utterance with its final result; one that was not
  // speech is forgotten by the decoder, one whose every word was heard is
  // the decoder's to learn its speaker from.
  void closeUtterance();
  void emitPartialIfDue();
  // Returns whether the utterance was speech: it showed words.
  // `*allHeard`: every word of the decoder's best path was heard.
  bool emitFinal(bool* allHeard);
  // The words of the decoder's best path that the detector heard, and the
  // frames they span.
  struct HeardWords {
    std::string text;
    bool any = false;  // any segment, filler or word, heard or not
    int firstFrame = 0;
    int lastFrame = 0;      // of the whole best path
    bool anyWord = false;   // a word was heard
    int lastWordFrame = 0;  // of the last word heard
    bool allHeard = false;  // words were heard, and no word was not
  };
  HeardWords heardWords();
  // Where the utterance's results start when its first segment starts at
  // `firstFrame`.
  int64_t resultStart(int firstFrame) const;
  // `lastFrame` < 0: no segmentation; the result ends where the last one did.
  void emit(std::string text, int firstFrame, int lastFrame, bool isFinal);
  bool isQuiet(std::span<const int16_t> samples) const;

  StreamingDecoder& decoder_;
  SpeechDetector& detector_;
  Emit emit_;

  int64_t processed_ = 0;    // decoder samples fed so far
  int64_t openedAt_ = 0;     // where the decoder's current utterance began
  bool speaking_ = false;    // inside speech: results are being made
  int64_t speechBegan_ = 0;  // where the detector reported it
  int64_t lastPartialAt_ = 0;
  double energySum_ = 0;
  int64_t energySamples_ = 0;
  std::string lastText_;          // of the last result shown
  bool emitted_ = false;          // the utterance has shown a result
  std::optional<int64_t> start_;  // decoder sample where the results start
  int64_t shift_ = 0;
  int64_t lastEnd_ = 0;

  // The speech detector's view: the samples of its next frame, its
  // judgement of each frame from firstDetectorFrame_ on, the stretch of
  // speech it is in or last was in (frame numbers), and where the speech
  // it last heard ended (decoder samples).
  enum class Judgement : uint8_t { quiet, speech, heard };  // heard: speech in a stretch that counts
  struct Stretch {
    int64_t first = 0;
    int64_t last = 0;  // its last speech frame
    bool counts = false;
  };
  std::array<int16_t, SpeechDetector::kFrameSamples> detectorFrame_{};
  std::size_t detectorFill_ = 0;
  std::deque<Judgement> heard_;
  int64_t firstDetectorFrame_ = 0;
  bool detectorInSpeech_ = false;
  std::optional<Stretch> stretch_;
  std::optional<int64_t> heardSpeechEnd_;
};

}  // namespace veskar

#endif  // VESKAR_ENGINE_UTTERANCE_POLICY_H_
