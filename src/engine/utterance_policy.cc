#include "engine/utterance_policy.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace veskar {
namespace {

constexpr auto kDetectorFrame = static_cast<int64_t>(SpeechDetector::kFrameSamples);

double energy(std::span<const int16_t> samples) {
  double sum = 0;
  for (const int16_t sample : samples) sum += static_cast<double>(sample) * sample;
  return sum;
}

}  // namespace

UtterancePolicy::UtterancePolicy(StreamingDecoder& decoder, SpeechDetector& detector, Emit emit)
    : decoder_(decoder), detector_(detector), emit_(std::move(emit)) {}

void UtterancePolicy::start() {
  decoder_.startStream();
  openUtterance();
}

void UtterancePolicy::feed(std::span<const int16_t> samples) {
  std::size_t offset = 0;
  while (offset < samples.size()) {
    const int64_t spoken = processed_ - speechBegan_;
    const std::size_t remaining = samples.size() - offset;
    if (speaking_ && spoken >= kLongUtterance) {
      // Past the limit: a frame at a time, cutting before the first quiet
      // one (or at once when none has come).
      const auto n = static_cast<std::size_t>(std::min<int64_t>(StreamingDecoder::kSamplesPerFrame,
                                                                static_cast<int64_t>(remaining)));
      const std::span<const int16_t> frame = samples.subspan(offset, n);
      if (spoken >= kLongUtterance + kQuietFrameSearch || isQuiet(frame)) endUtterance();
      process(frame);
      offset += n;
    } else {
      std::size_t n = std::min<std::size_t>(remaining, kVoiceCheckSamples);
      // Stop at the limit so that the search for a quiet frame starts there.
      if (speaking_) n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), kLongUtterance - spoken));
      process(samples.subspan(offset, n));
      offset += n;
    }
  }
}

void UtterancePolicy::finish() { closeUtterance(); }

void UtterancePolicy::closeUtterance() {
  decoder_.endUtterance();
  if (!speaking_) return;
  bool allHeard = false;
  if (!emitFinal(&allHeard)) {
    decoder_.forgetUtterance();
  } else if (allHeard) {
    decoder_.acceptUtterance();
  }
}

int64_t UtterancePolicy::earliestNeededSample() const {
  return speaking_ ? speechBegan_ - kTimelineMargin : processed_ - kTimelineMargin;
}

bool UtterancePolicy::isQuiet(std::span<const int16_t> samples) const {
  if (energySamples_ == 0) return false;
  const double meanEnergy = energySum_ / static_cast<double>(energySamples_);
  return energy(samples) / static_cast<double>(samples.size()) < kQuietEnergyRatio * meanEnergy;
}

void UtterancePolicy::detect(std::span<const int16_t> samples) {
  while (!samples.empty()) {
    const std::size_t n = std::min(samples.size(), detectorFrame_.size() - detectorFill_);
    std::copy_n(samples.begin(), n, detectorFrame_.begin() + static_cast<std::ptrdiff_t>(detectorFill_));
    detectorFill_ += n;
    samples = samples.subspan(n);
    if (detectorFill_ < detectorFrame_.size()) break;
    detectorFill_ = 0;
    const float probability = detector_.speechProbability(detectorFrame_);
    detectorInSpeech_ = probability >= (detectorInSpeech_ ? kSpeechOffset : kSpeechOnset);
    const int64_t frame = firstDetectorFrame_ + static_cast<int64_t>(heard_.size());
    if (!detectorInSpeech_) {
      heard_.push_back(Judgement::quiet);
      continue;
    }
    if (!stretch_ || frame - stretch_->last > kSpeechGapFrames) stretch_ = Stretch{frame, frame, false};
    stretch_->last = frame;
    if (!stretch_->counts && frame - stretch_->first + 1 >= kMinSpeechFrames) {
      // Long enough now: its speech so far is heard too.
      stretch_->counts = true;
      for (int64_t earlier = std::max(stretch_->first, firstDetectorFrame_); earlier < frame; ++earlier) {
        Judgement& judgement = heard_[static_cast<std::size_t>(earlier - firstDetectorFrame_)];
        if (judgement == Judgement::speech) judgement = Judgement::heard;
      }
    }
    heard_.push_back(stretch_->counts ? Judgement::heard : Judgement::speech);
    if (stretch_->counts) heardSpeechEnd_ = (frame + 1) * kDetectorFrame;
  }
  // Words are judged back to the start of the earliest result still to come.
  const int64_t keepFrom = earliestNeededSample() - kWordReach;
  while (!heard_.empty() && (firstDetectorFrame_ + 1) * kDetectorFrame <= keepFrom) {
    heard_.pop_front();
    ++firstDetectorFrame_;
  }
}

bool UtterancePolicy::heardSpeech(int64_t from, int64_t to) const {
  const int64_t first = std::max(firstDetectorFrame_, std::max<int64_t>(from, 0) / kDetectorFrame);
  const int64_t last = std::min(firstDetectorFrame_ + static_cast<int64_t>(heard_.size()), (to + kDetectorFrame - 1) / kDetectorFrame);
  for (int64_t frame = first; frame < last; ++frame) {
    if (heard_[static_cast<std::size_t>(frame - firstDetectorFrame_)] == Judgement::heard) return true;
  }
  return false;
}

void UtterancePolicy::process(std::span<const int16_t> samples) {
  decoder_.process(samples);
  detect(samples);
  processed_ += static_cast<int64_t>(samples.size());
  const bool inSpeech = decoder_.inSpeech();
  // The detector heard speech in this utterance, and it has been over for
  // long enough: the decoder's own end would only come later.
  const int64_t judged = (firstDetectorFrame_ + static_cast<int64_t>(heard_.size())) * kDetectorFrame;
  const bool detectorEnded = heardSpeechEnd_ && *heardSpeechEnd_ > speechBegan_ && !detectorInSpeech_ &&
                             judged - *heardSpeechEnd_ >= kSpeechEndSilence;
  if (!speaking_ && inSpeech) {
    beginSpeech();
  } else if (speaking_ && (!inSpeech || detectorEnded)) {
    endUtterance();
    return;
  }
  if (speaking_) {
    energySum_ += energy(samples);
    energySamples_ += static_cast<int64_t>(samples.size());
    emitPartialIfDue();
  }
}

void UtterancePolicy::openUtterance() {
  decoder_.startUtterance();
  openedAt_ = processed_;
}

void UtterancePolicy::beginSpeech() {
  speaking_ = true;
  speechBegan_ = processed_;
  lastPartialAt_ = processed_;
  energySum_ = 0;
  energySamples_ = 0;
  lastText_.clear();
  emitted_ = false;
  start_.reset();
  shift_ = 0;
  lastEnd_ = 0;
}

// Ends the decoder's utterance; its result is final. Opens the next one:
// the decoder takes audio only inside an utterance, and its voice activity
// detector starts the next speech from there.
void UtterancePolicy::endUtterance() {
  closeUtterance();
  speaking_ = false;
  openUtterance();
}

void UtterancePolicy::emitPartialIfDue() {
  if (emitted_) {
    if (processed_ - lastPartialAt_ < kPartialInterval) return;
    lastPartialAt_ = processed_;
  } else if (!heardSpeechEnd_ || *heardSpeechEnd_ <= openedAt_ - kWordReach) {
    // Nothing of this utterance was heard as speech: no word of it can show
    // yet, and the decoder need not be asked.
    return;
  }
  HeardWords words = heardWords();
  if (words.text.empty() || words.text == lastText_) return;
  lastPartialAt_ = processed_;
  emit(std::move(words.text), words.firstFrame, words.lastFrame, false);
}

UtterancePolicy::HeardWords UtterancePolicy::heardWords() {
  HeardWords result;
  std::string hypothesis = decoder_.hypothesisText();
  if (hypothesis.empty()) return result;
  const std::vector<DecodedSegment> segments = decoder_.segments();
  bool allHeard = true;
  // The utterance's results start with the segments (fillers included)
  // right before its first word heard.
  int candidateFirst = -1;
  std::string heardText;
  for (const DecodedSegment& segment : segments) {
    if (!result.any) result.firstFrame = segment.startFrame;
    result.any = true;
    result.lastFrame = segment.endFrame;
    if (candidateFirst < 0) candidateFirst = segment.startFrame;
    if (segment.isFiller) continue;
    const int64_t from = segment.startFrame * StreamingDecoder::kSamplesPerFrame - kWordReach;
    const int64_t to = (segment.endFrame + 1) * StreamingDecoder::kSamplesPerFrame + kWordReach;
    if (!heardSpeech(from, to)) {
      allHeard = false;
      if (!result.anyWord) candidateFirst = -1;
      continue;
    }
    if (!result.anyWord) result.firstFrame = candidateFirst;
    result.anyWord = true;
    result.lastWordFrame = segment.endFrame;
    if (!heardText.empty()) heardText += ' ';
    heardText += segment.word;
  }
  if (!result.anyWord) return result;
  result.allHeard = allHeard;
  // Every word heard: the decoder's own text, as it spells it.
  result.text = allHeard ? std::move(hypothesis) : std::move(heardText);
  return result;
}

bool UtterancePolicy::emitFinal(bool* allHeard) {
  HeardWords words = heardWords();
  *allHeard = words.allHeard;
  const int first = words.any ? words.firstFrame : 0;
  const int last = words.anyWord ? words.lastWordFrame : words.lastFrame;
  if (emitted_) {
    // The host shows this utterance: it ends, and with words. When the
    // decoder's last guess dropped them, the words shown last stand, over
    // the range they were shown with.
    if (words.text.empty()) {
      emit(lastText_, first, -1, true);
    } else {
      emit(std::move(words.text), first, words.any ? last : -1, true);
    }
    return true;
  }
  // Never shown, and no word heard as speech: no utterance.
  if (words.text.empty()) return false;
  emit(std::move(words.text), first, last, true);
  return true;
}

int64_t UtterancePolicy::resultStart(int firstFrame) const {
  if (start_) return *start_;
  // The decoder dates the first frame as if its pre-speech buffer were
  // full; right after an utterance began it is not, and the frames come
  // out too early by what is missing.
  const int64_t start = firstFrame * StreamingDecoder::kSamplesPerFrame;
  return std::max(start, openedAt_);
}

void UtterancePolicy::emit(std::string text, int firstFrame, int lastFrame, bool isFinal) {
  if (!start_) {
    // Every result of the utterance starts here, so that it stays one
    // utterance to the host however the words before it are revised.
    start_ = resultStart(firstFrame);
    shift_ = *start_ - firstFrame * StreamingDecoder::kSamplesPerFrame;
    lastEnd_ = *start_;
  }
  int64_t end = lastFrame < 0 ? lastEnd_ : (lastFrame + 1) * StreamingDecoder::kSamplesPerFrame + shift_;
  end = std::clamp(end, *start_, std::max(*start_, processed_));
  lastEnd_ = end;

  UtteranceResult result;
  result.text = std::move(text);
  result.startSample = *start_;
  result.endSample = end;
  result.isFinal = isFinal;
  lastText_ = result.text;
  emitted_ = true;
  emit_(result);
}

}  // namespace veskar
