// The schedule of speaker adaptation over a scripted estimate: when an
// estimate starts, what it sees, and when its transform is taken into use.
#include "engine/speaker_adaptation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace veskar {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSecond = StreamingDecoder::kSampleRate;

struct Spoken final : SpeakerAdaptation::Utterance {
  explicit Spoken(int64_t seconds, int tag) : tag(tag) { samples = seconds * kSecond; }
  int tag;
};

// Records what each estimate saw; answers "transform <n>" or as told.
struct ScriptedEstimate {
  std::mutex mutex;
  std::vector<std::vector<int>> seen;  // the tags of each estimate's utterances
  std::chrono::milliseconds delay{0};
  bool fail = false;
  bool nothing = false;

  SpeakerAdaptation::Estimate function() {
    return [this](const SpeakerAdaptation::Utterances& utterances,
                  const std::atomic<bool>& cancelled) -> std::optional<std::string> {
      std::vector<int> tags;
      for (const auto& utterance : utterances) tags.push_back(static_cast<const Spoken&>(*utterance).tag);
      std::size_t number = 0;
      {
        std::lock_guard lock(mutex);
        seen.push_back(tags);
        number = seen.size();
      }
      const auto until = std::chrono::steady_clock::now() + delay;
      while (std::chrono::steady_clock::now() < until && !cancelled) std::this_thread::sleep_for(1ms);
      if (fail) throw std::runtime_error("the tool failed");
      if (nothing) return std::nullopt;
      return "transform " + std::to_string(number);
    };
  }
};

// Ten-second utterances, one every twelve seconds of audio, with a look for
// a due transform at each boundary: the transforms taken, by the position
// they were taken at.
std::vector<std::pair<int64_t, std::string>> runSession(SpeakerAdaptation& adaptation, int utterances) {
  std::vector<std::pair<int64_t, std::string>> taken;
  int64_t position = 0;
  for (int i = 0; i < utterances; ++i) {
    position += 12 * kSecond;
    if (auto transform = adaptation.due(position)) taken.emplace_back(position / kSecond, *transform);
    adaptation.add(std::make_shared<Spoken>(10, i), position);
  }
  return taken;
}

TEST(SpeakerAdaptation, EstimatesAfterThirtySecondsThenEveryMinuteAndTakesEachTenSecondsLater) {
  ScriptedEstimate estimate;
  SpeakerAdaptation adaptation(estimate.function());
  const auto taken = runSession(adaptation, 20);
  // 30 s of speech after the third utterance (ending at 36 s), 90 s after
  // the ninth (108 s), 150 s after the fifteenth (180 s); each is taken at
  // the first boundary 10 s or more after: 48, 120, 192.
  const std::vector<std::pair<int64_t, std::string>> expected = {
      {48, "transform 1"}, {120, "transform 2"}, {192, "transform 3"}};
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(adaptation.estimatesStarted(), 3);  // 200 s of speech: the fourth comes at 210 s
  std::lock_guard lock(estimate.mutex);
  ASSERT_GE(estimate.seen.size(), 3u);
  EXPECT_EQ(estimate.seen[0], (std::vector<int>{0, 1, 2}));
}

TEST(SpeakerAdaptation, TheWindowKeepsTheNewestThreeMinutes) {
  ScriptedEstimate estimate;
  SpeakerAdaptation adaptation(estimate.function());
  (void)runSession(adaptation, 40);
  std::lock_guard lock(estimate.mutex);
  ASSERT_GE(estimate.seen.size(), 5u);
  // The fifth estimate starts at 270 s of speech, after utterance 26: it
  // sees the 18 newest (180 s), 9..26.
  std::vector<int> newest;
  for (int tag = 9; tag <= 26; ++tag) newest.push_back(tag);
  EXPECT_EQ(estimate.seen[4], newest);
}

TEST(SpeakerAdaptation, ASlowEstimateIsWaitedForSoTheResultDoesNotDependOnSpeed) {
  ScriptedEstimate fast, slow;
  slow.delay = 300ms;
  SpeakerAdaptation quick(fast.function()), late(slow.function());
  EXPECT_EQ(runSession(quick, 12), runSession(late, 12));
  EXPECT_FALSE(runSession(quick, 0).size());
}

TEST(SpeakerAdaptation, AFailedOrEmptyEstimateChangesNothing) {
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "throws" : "no transform");
    ScriptedEstimate estimate;
    estimate.fail = fail;
    estimate.nothing = !fail;
    SpeakerAdaptation adaptation(estimate.function());
    EXPECT_TRUE(runSession(adaptation, 20).empty());
    EXPECT_EQ(adaptation.estimatesStarted(), 3);
  }
}

TEST(SpeakerAdaptation, NothingBeforeEnoughSpeechAndNothingBeforeItsTime) {
  ScriptedEstimate estimate;
  SpeakerAdaptation adaptation(estimate.function());
  adaptation.add(std::make_shared<Spoken>(29, 0), 29 * kSecond);
  EXPECT_EQ(adaptation.estimatesStarted(), 0);
  adaptation.add(std::make_shared<Spoken>(1, 1), 31 * kSecond);
  EXPECT_EQ(adaptation.estimatesStarted(), 1);
  EXPECT_FALSE(adaptation.due(40 * kSecond));
  EXPECT_EQ(adaptation.due(41 * kSecond), "transform 1");
  EXPECT_FALSE(adaptation.due(100 * kSecond)) << "taken once";
}

TEST(SpeakerAdaptation, GoingAwayCancelsARunningEstimate) {
  ScriptedEstimate estimate;
  estimate.delay = 60s;
  const auto began = std::chrono::steady_clock::now();
  {
    SpeakerAdaptation adaptation(estimate.function());
    adaptation.add(std::make_shared<Spoken>(30, 0), 30 * kSecond);
    ASSERT_EQ(adaptation.estimatesStarted(), 1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

}  // namespace
}  // namespace veskar
