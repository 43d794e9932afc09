/*
 * Tests the bounded queue that carries analyzer inputs from a producer to a consumer. `yield`
 * reports what became of each input: enqueued, pushed out the oldest, joined the newest waiting
 * input, or was discarded after the end. `next` hands inputs out in order and returns an empty
 * optional once `finish` was called and the queue is drained. A full queue never blocks the
 * producer; it drops the oldest entry and counts the drop. A consumer blocked in `next` on another
 * thread is woken both by new input and by the end.
 */
#include "transcription/input_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace veskar {
namespace {

// An input with no buffer, only a start time in 16 kHz sample units; enough for the order and drop
// tests.
AnalyzerInput inputAt(int64_t start) { return AnalyzerInput{nullptr, MediaTime::make(start, 16000)}; }

// Collects start values until `next` gives an empty optional, which blocks until `finish` if
// nothing is waiting.
std::vector<int64_t> drain(AnalyzerInputStream& stream) {
  std::vector<int64_t> starts;
  while (auto input = stream.next()) starts.push_back(input->bufferStartTime.value);
  return starts;
}

TEST(AnalyzerInputStream, DeliversInOrderThenTheEnd) {
  AnalyzerInputStream stream;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(stream.yield(inputAt(i)), AnalyzerInputStream::YieldResult::enqueued);
  stream.finish();
  EXPECT_EQ(drain(stream), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(stream.next().has_value()) << "the end stays the end";
}

TEST(AnalyzerInputStream, AFullQueuePushesOutTheOldestWithoutBlocking) {
  // A capacity of 500: the 20 extra yields each push out one of the oldest, so starts 0 to 19 are
  // lost and 20 to 519 remain.
  AnalyzerInputStream stream(500);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(stream.yield(inputAt(i)), AnalyzerInputStream::YieldResult::enqueued);
  for (int i = 500; i < 520; ++i) EXPECT_EQ(stream.yield(inputAt(i)), AnalyzerInputStream::YieldResult::droppedOldest);
  EXPECT_EQ(stream.waitingCount(), 500u);
  EXPECT_EQ(stream.droppedCount(), 20u);
  stream.finish();
  const auto starts = drain(stream);
  ASSERT_EQ(starts.size(), 500u);
  EXPECT_EQ(starts.front(), 20);
  EXPECT_EQ(starts.back(), 519);
}

// A one-channel 16 kHz int16 buffer sized and filled exactly to the given samples, so joins can be
// checked sample by sample.
AnalyzerInput samplesAt(int64_t start, std::vector<int16_t> samples) {
  auto buffer = PcmBuffer::make(*AudioFormat::make(SampleType::int16, 16000.0, 1, false),
                                static_cast<uint32_t>(samples.size()));
  buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
  std::ranges::copy(samples, buffer->int16ChannelData(0));
  return AnalyzerInput{std::move(buffer), MediaTime::make(start, 16000)};
}

std::vector<int16_t> samplesOf(const AnalyzerInput& input) {
  const int16_t* data = input.buffer->int16ChannelData(0);
  return {data, data + input.buffer->frameLength()};
}

// Audio released late by a front end joins the newest waiting input when
// it continues it; otherwise it is an input of its own.
TEST(AnalyzerInputStream, LateAudioJoinsTheNewestWaitingInput) {
  using enum AnalyzerInputStream::Placement;
  using enum AnalyzerInputStream::YieldResult;
  struct Case {
    std::string name;
    bool consumerTookTheFirst;
    int64_t lateStart;
    AnalyzerInputStream::YieldResult result;
    std::vector<std::vector<int16_t>> delivered;
  };
  // The first input holds samples at 0, 1 and 2. A late start of 3 continues it, so the two merge
  // into {1,2,3,4,5}; a start of 7 leaves a gap and stays separate. When the consumer has already
  // taken the first input, nothing is waiting and the late audio is enqueued alone.
  const Case cases[] = {
      {"continues the newest", false, 3, joined, {{1, 2, 3, 4, 5}}},
      {"nothing waiting", true, 3, enqueued, {{4, 5}}},
      {"leaves a gap", false, 7, enqueued, {{1, 2, 3}, {4, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalyzerInputStream stream;
    stream.yield(samplesAt(0, {1, 2, 3}));
    if (c.consumerTookTheFirst) stream.next();
    EXPECT_EQ(stream.yield(samplesAt(c.lateStart, {4, 5}), joinNewestWaiting), c.result);
    stream.finish();
    std::vector<std::vector<int16_t>> delivered;
    while (auto input = stream.next()) delivered.push_back(samplesOf(*input));
    EXPECT_EQ(delivered, c.delivered);
  }
}

TEST(AnalyzerInputStream, JoinedAudioTakesNoPlaceInAFullQueue) {
  // Each joined yield adds samples to the newest entry without using a slot, so six yields fit a
  // capacity of 3 with no drops.
  AnalyzerInputStream stream(3);
  for (int64_t i = 0; i < 3; ++i) {
    stream.yield(samplesAt(2 * i, {1}));
    stream.yield(samplesAt(2 * i + 1, {2}), AnalyzerInputStream::Placement::joinNewestWaiting);
  }
  EXPECT_EQ(stream.waitingCount(), 3u);
  EXPECT_EQ(stream.droppedCount(), 0u);
}

TEST(AnalyzerInputStream, InputsAfterTheEndAreDiscarded) {
  AnalyzerInputStream stream;
  stream.yield(inputAt(1));
  stream.finish();
  EXPECT_EQ(stream.yield(inputAt(2)), AnalyzerInputStream::YieldResult::terminated);
  EXPECT_EQ(drain(stream), std::vector<int64_t>{1});
}

TEST(AnalyzerInputStream, AWaitingConsumerWakesForInputAndForTheEnd) {
  AnalyzerInputStream stream;
  std::vector<int64_t> received;
  // The consumer may be blocked in `next` before any yield; without the wake on `finish` the join
  // would hang.
  std::thread consumer([&] { received = drain(stream); });
  stream.yield(inputAt(7));
  stream.yield(inputAt(8));
  stream.finish();
  consumer.join();
  EXPECT_EQ(received, (std::vector<int64_t>{7, 8}));
}

}  // namespace
}  // namespace veskar
