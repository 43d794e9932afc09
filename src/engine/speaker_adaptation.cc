#include "engine/speaker_adaptation.h"

#include <utility>

namespace veskar {

SpeakerAdaptation::SpeakerAdaptation(Estimate estimate) : estimate_(std::move(estimate)) {}

SpeakerAdaptation::~SpeakerAdaptation() {
  cancelled_->store(true);
  if (pending_ && pending_->result.valid()) pending_->result.wait();
}

void SpeakerAdaptation::add(std::shared_ptr<const Utterance> utterance, int64_t endSample) {
  if (!utterance || utterance->samples <= 0) return;
  windowSamples_ += utterance->samples;
  keptSamples_ += utterance->samples;
  window_.push_back(std::move(utterance));
  while (windowSamples_ > kWindow && window_.size() > 1) {
    windowSamples_ -= window_.front()->samples;
    window_.pop_front();
  }
  if (keptSamples_ < nextEstimateAt_) return;
  while (nextEstimateAt_ <= keptSamples_) nextEstimateAt_ += kEstimateEvery;
  // One estimate at a time. The one before is nearly always taken into use
  // long before (kEstimateEvery lies between them); when no utterance
  // boundary came in between, its result is dropped for the newer one.
  if (pending_) (void)collect();
  Utterances snapshot(window_.begin(), window_.end());
  ++started_;
  pending_ = Pending{std::async(std::launch::async,
                                [estimate = estimate_, snapshot = std::move(snapshot), cancelled = cancelled_] {
                                  try {
                                    return estimate(snapshot, *cancelled);
                                  } catch (...) {
                                    // A failed estimate changes nothing (see the header).
                                    return std::optional<std::string>();
                                  }
                                }),
                     endSample + kTakeEffectAfter};
}

std::optional<std::string> SpeakerAdaptation::collect() {
  std::optional<std::string> transform = pending_->result.get();
  pending_.reset();
  return transform;
}

std::optional<std::string> SpeakerAdaptation::due(int64_t now) {
  if (!pending_ || now < pending_->takeEffectAt) return std::nullopt;
  return collect();
}

}  // namespace veskar
