#include "transcription/input_stream.h"

#include <cmath>

namespace veskar {

AnalyzerInputStream::AnalyzerInputStream(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

namespace {

// True when `next` starts on the frame after `previous`'s last.
bool abuts(const AnalyzerInput& previous, const AnalyzerInput& next) {
  if (!previous.buffer || !next.buffer) return false;
  const MediaTime& start = previous.bufferStartTime;
  return start.timescale == next.bufferStartTime.timescale &&
         start.timescale == static_cast<int32_t>(std::lround(previous.buffer->format().sampleRate)) &&
         start.value + previous.buffer->frameLength() == next.bufferStartTime.value;
}

}  // namespace

AnalyzerInputStream::YieldResult AnalyzerInputStream::yield(AnalyzerInput input, Placement placement) {
  YieldResult result = YieldResult::enqueued;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return YieldResult::terminated;
    if (placement == Placement::joinNewestWaiting && !waiting_.empty() && abuts(waiting_.back(), input)) {
      // Joined under the lock, so the consumer never takes it half-joined;
      // the copy is about one chunk. Should it fail, the input is queued
      // on its own instead: nothing is lost.
      if (auto joined = joinPcm(*waiting_.back().buffer, *input.buffer)) {
        waiting_.back().buffer = std::move(joined);
        return YieldResult::joined;
      }
    }
    if (waiting_.size() >= capacity_) {
      waiting_.pop_front();
      ++dropped_;
      result = YieldResult::droppedOldest;
    }
    waiting_.push_back(std::move(input));
  }
  inputAvailableOrFinished_.notify_one();
  return result;
}

void AnalyzerInputStream::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  inputAvailableOrFinished_.notify_all();
}

std::optional<AnalyzerInput> AnalyzerInputStream::next() {
  std::unique_lock lock(mutex_);
  inputAvailableOrFinished_.wait(lock, [&] { return !waiting_.empty() || finished_; });
  if (waiting_.empty()) return std::nullopt;
  AnalyzerInput input = std::move(waiting_.front());
  waiting_.pop_front();
  return input;
}

std::size_t AnalyzerInputStream::waitingCount() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

uint64_t AnalyzerInputStream::droppedCount() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace veskar
