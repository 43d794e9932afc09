// When a source's decoder learns its speaker: which of its utterances an
// estimate is made from, when one is made, and when its result is taken
// into use. The estimate itself is the engine's (a transform of its
// acoustic model, as text) and runs on a thread of its own.
//
// Everything is decided in audio time, so that the same input gives the
// same transcript however fast it comes:
//   - utterances the host was shown as final, all heard as speech, are kept
//     in a window of kWindow of audio (the oldest dropped first);
//   - the first estimate starts once kFirstEstimate of such audio has been
//     kept since the stream began, then one every kEstimateEvery more;
//   - an estimate is taken into use at the first utterance boundary at
//     least kTakeEffectAfter of audio after the end of the last utterance it
//     was made from; when it is not ready by then, the decoder waits for it
//     (a few seconds at most: the estimate's own tools have time limits).
// An estimate that fails, times out or is unusable leaves the transform in
// use (or none) as it was, and is reported nowhere: the transcript is then
// what it would have been without it.
//
// One object per decoder, used on the decoder's thread; the estimate runs
// on a thread it owns.
#ifndef VESKAR_ENGINE_SPEAKER_ADAPTATION_H_
#define VESKAR_ENGINE_SPEAKER_ADAPTATION_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/streaming_decoder.h"

namespace veskar {

class SpeakerAdaptation {
 public:
  static constexpr int64_t kFirstEstimate = 30 * StreamingDecoder::kSampleRate;
  static constexpr int64_t kEstimateEvery = 60 * StreamingDecoder::kSampleRate;
  static constexpr int64_t kWindow = 180 * StreamingDecoder::kSampleRate;
  static constexpr int64_t kTakeEffectAfter = 10 * StreamingDecoder::kSampleRate;

  // What the engine keeps of one final utterance (its features and words);
  // `samples` is how much audio it stands for.
  struct Utterance {
    virtual ~Utterance() = default;
    int64_t samples = 0;
  };
  using Utterances = std::vector<std::shared_ptr<const Utterance>>;
  // Estimates a transform from the utterances, oldest first; nullopt when
  // none can be made. Runs on the estimate's thread; may throw (no
  // transform); should give up soon once `cancelled` is true.
  using Estimate = std::function<std::optional<std::string>(const Utterances&, const std::atomic<bool>& cancelled)>;

  explicit SpeakerAdaptation(Estimate estimate);
  // Cancels a running estimate and waits for its thread.
  ~SpeakerAdaptation();
  SpeakerAdaptation(const SpeakerAdaptation&) = delete;
  SpeakerAdaptation& operator=(const SpeakerAdaptation&) = delete;

  // Keeps a final utterance that ended at `endSample` (decoder samples from
  // the start of the stream); may start an estimate.
  void add(std::shared_ptr<const Utterance> utterance, int64_t endSample);
  // At an utterance boundary at `now`: the transform to take into use, when
  // an estimate is due by now and gave one (waiting for it if needed).
  std::optional<std::string> due(int64_t now);

  // How many estimates have been started; for tests and benchmarks.
  int estimatesStarted() const { return started_; }

 private:
  struct Pending {
    std::future<std::optional<std::string>> result;
    int64_t takeEffectAt = 0;
  };

  std::optional<std::string> collect();

  const Estimate estimate_;
  std::deque<std::shared_ptr<const Utterance>> window_;
  int64_t windowSamples_ = 0;
  int64_t keptSamples_ = 0;  // every utterance ever kept
  int64_t nextEstimateAt_ = kFirstEstimate;
  int started_ = 0;
  std::optional<Pending> pending_;
  // Read by the estimate's thread.
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace veskar

#endif  // VESKAR_ENGINE_SPEAKER_ADAPTATION_H_
