#include "audio/echo_cancellation_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "support/synthetic_audio.h"

namespace veskar {
namespace {

using testing::echoOf;
using testing::meanSquare;
using testing::mix;
using testing::roomResponse;
using testing::speechLike;
using testing::toPcm;

// Negates the microphone, and returns it `latency` frames late as a real
// canceller does: an output frame equal to its input passed the canceller
// by, one equal to its negation went through it (and the stage took the
// latency out).
class NegatingCanceller final : public EchoCanceller {
 public:
  static constexpr std::size_t latency = 37;

  void process(std::span<const int16_t>, std::span<const int16_t> microphone, std::span<int16_t> output) override {
    line_.insert(line_.end(), microphone.begin(), microphone.end());
    std::ranges::transform(line_.begin(), line_.begin() + blockFrames, output.begin(),
                           [](int16_t value) { return static_cast<int16_t>(-value); });
    line_.erase(line_.begin(), line_.begin() + blockFrames);
  }
  void reset() override { line_.assign(latency, 0); }
  std::size_t latencyFrames() const override { return latency; }

 private:
  std::vector<int16_t> line_ = std::vector<int16_t>(latency, 0);
};

// A NegatingCanceller that counts the blocks it runs on and its resets
// into counts the test keeps.
struct CancellerCounts {
  int64_t blocks = 0;
  int resets = 0;
};
class CountingCanceller final : public EchoCanceller {
 public:
  explicit CountingCanceller(CancellerCounts& counts) : counts_(counts) {}
  void process(std::span<const int16_t> reference, std::span<const int16_t> microphone,
               std::span<int16_t> output) override {
    ++counts_.blocks;
    inner_.process(reference, microphone, output);
  }
  void reset() override {
    ++counts_.resets;
    inner_.reset();
  }
  std::size_t latencyFrames() const override { return inner_.latencyFrames(); }

 private:
  CancellerCounts& counts_;
  NegatingCanceller inner_;
};

constexpr std::size_t chunk = 1600;  // 100 ms, as a live host sends

// The hold and gate rules are about which frames go through the canceller;
// the rule that lets a block with no meeting audio behind it pass has a
// test of its own, so here every block waits for and goes through it.
EchoCancellationStage::Settings cancellingEveryBlock() {
  EchoCancellationStage::Settings settings;
  settings.quietReferenceMeanSquare = 0;
  return settings;
}
constexpr int64_t hold = EchoCancellationStage::Settings{}.holdFrames;
constexpr int64_t firstEchoHold = EchoCancellationStage::Settings{}.firstEchoHoldFrames;
constexpr int64_t earlyEcho = EchoCancellationStage::Settings{}.earlyEchoFrames;

// A microphone that hears the meeting (or not) over the user's voice, with
// no sample at zero or at the negative limit so that negation shows.
struct Meeting {
  std::vector<int16_t> microphone;
  std::vector<int16_t> reference;
};

Meeting makeMeeting(std::size_t seconds, bool echo, double echoDelayFrames = 1600, double silentSeconds = 0) {
  const std::size_t frames = 16000 * seconds;
  auto reference = speechLike(frames, 21);
  std::fill_n(reference.begin(), static_cast<std::ptrdiff_t>(silentSeconds * 16000), 0.0f);
  auto microphone = speechLike(frames, 22, 1500);
  if (echo) microphone = mix(microphone, echoOf(reference, frames, echoDelayFrames, 0.5, roomResponse(2400, 23)));
  Meeting meeting{toPcm(microphone), toPcm(reference)};
  for (int16_t& sample : meeting.microphone) {
    if (sample == 0) sample = 1;
    if (sample == -32768) sample = -32767;
  }
  return meeting;
}

// What the reference does while the microphone streams: from `stopsAt`
// (seconds) it is withheld; at `resumesAt` everything withheld arrives at
// once and it streams again (never: it stays away).
struct ReferencePlan {
  std::string name;
  bool echo;
  double stopsAt;
  double resumesAt;
  std::size_t seconds;
  double echoDelayFrames = 1600;
  double meetingSilentFor = 0;  // seconds of silence before the meeting speaks
};

constexpr double never = 1e9;

struct StageRun {
  std::vector<int16_t> output;
  // The most microphone audio held, apart from while the first decision
  // was pending, and while it was.
  int64_t mostHeld = 0;
  int64_t mostHeldPending = 0;
  std::vector<int64_t> heldAfterChunk;
  EchoCancellationStage::Mode modeBeforeDrain;
  EchoCancellationStage::FirstEcho firstEchoBeforeDrain;
};

StageRun run(const ReferencePlan& plan, const Meeting& meeting) {
  EchoCancellationStage stage(std::make_unique<NegatingCanceller>(), cancellingEveryBlock());
  StageRun result;
  int64_t referenceSent = 0;
  auto sendReference = [&](int64_t upTo) {
    upTo = std::min<int64_t>(upTo, static_cast<int64_t>(meeting.reference.size()));
    if (upTo <= referenceSent) return;
    stage.processReference(referenceSent,
                           std::span(meeting.reference).subspan(static_cast<std::size_t>(referenceSent),
                                                                static_cast<std::size_t>(upTo - referenceSent)),
                           result.output);
    referenceSent = upTo;
  };
  for (std::size_t at = 0; at < meeting.microphone.size(); at += chunk) {
    stage.process(std::span(meeting.microphone).subspan(at, chunk), result.output);
    const double seconds = static_cast<double>(at + chunk) / 16000;
    const bool withheld = seconds > plan.stopsAt && seconds <= plan.resumesAt;
    if (!withheld) sendReference(static_cast<int64_t>(at + chunk));
    const int64_t held = static_cast<int64_t>(at + chunk) - static_cast<int64_t>(result.output.size());
    auto& most = stage.firstEcho() == EchoCancellationStage::FirstEcho::pending ? result.mostHeldPending : result.mostHeld;
    most = std::max(most, held);
    result.heldAfterChunk.push_back(held);
  }
  result.modeBeforeDrain = stage.mode();
  result.firstEchoBeforeDrain = stage.firstEcho();
  stage.drain(result.output);
  return result;
}

enum class Frame { passed, cancelled };

// Checks that every frame left once, in order, and says how.
std::vector<Frame> classify(const StageRun& run, const Meeting& meeting) {
  EXPECT_EQ(run.output.size(), meeting.microphone.size());
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < std::min(run.output.size(), meeting.microphone.size()); ++i) {
    if (run.output[i] == meeting.microphone[i]) {
      frames.push_back(Frame::passed);
    } else if (run.output[i] == -meeting.microphone[i]) {
      frames.push_back(Frame::cancelled);
    } else {
      ADD_FAILURE() << "frame " << i << " is neither the input nor its cancellation";
      break;
    }
  }
  return frames;
}

int64_t count(const std::vector<Frame>& frames, std::size_t first, std::size_t last, Frame what) {
  return std::count(frames.begin() + static_cast<std::ptrdiff_t>(std::min(first, frames.size())),
                    frames.begin() + static_cast<std::ptrdiff_t>(std::min(last, frames.size())), what);
}

TEST(EchoCancellationStage, HoldsAndPassesThroughByTheRules) {
  using enum EchoCancellationStage::Mode;
  struct Case {
    ReferencePlan plan;
    EchoCancellationStage::Mode modeBeforeDrain;
    // Frames from 6 s (after the gate opened) to the end, passed untouched.
    int64_t passedAfterSixSeconds;
  };
  const std::size_t end = 16000 * 14;
  const Case cases[] = {
      // Nothing to cancel: never held, never touched.
      {{"headphones", false, never, never, 14}, passing, static_cast<int64_t>(end - 16000 * 6)},
      {{"interleaved", true, never, never, 14}, cancelling, 0},
      // The echo comes 1 s before its reference: the microphone waits 1 s,
      // within the hold.
      {{"echo 1 s early", true, never, never, 14, -16000}, cancelling, -1},
      // Source 1 late by less than the hold: the microphone waits for it.
      {{"late 0.5 s", true, 6.0, 6.5, 14}, cancelling, 0},
      // Late by more than the hold: one hold's worth and what comes while the
      // reference is still missing pass; once it catches up, cancelling resumes.
      {{"late 2 s", true, 6.0, 8.0, 14}, cancelling, -1},
      // Stalled or failed: after one hold, everything passes without waiting.
      {{"stalled", true, 6.0, never, 14}, bypassing, -1},
      // Absent from the start: never held.
      {{"absent", true, 0.0, never, 14}, passing, static_cast<int64_t>(end - 16000 * 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan.name);
    const Meeting meeting = makeMeeting(c.plan.seconds, c.plan.echo, c.plan.echoDelayFrames, c.plan.meetingSilentFor);
    const StageRun result = run(c.plan, meeting);
    EXPECT_EQ(result.modeBeforeDrain, c.modeBeforeDrain);
    EXPECT_LE(result.mostHeld, hold);
    EXPECT_LE(result.mostHeldPending, firstEchoHold);
    const auto frames = classify(result, meeting);
    const auto passedLate = count(frames, 16000 * 6, end, Frame::passed);
    if (c.passedAfterSixSeconds >= 0) {
      EXPECT_EQ(passedLate, c.passedAfterSixSeconds);
    }
    if (c.plan.name == "headphones") {
      EXPECT_EQ(result.mostHeld, 0);
    }
    if (c.plan.name == "absent") {
      // Waited for once, at the start, for one hold; never again.
      EXPECT_EQ(result.mostHeldPending, 0);
      const auto afterTheHold = static_cast<std::ptrdiff_t>(hold / static_cast<int64_t>(chunk)) + 1;
      EXPECT_TRUE(std::all_of(result.heldAfterChunk.begin() + afterTheHold, result.heldAfterChunk.end(),
                              [](int64_t held) { return held == 0; }));
    }
    if (c.plan.name == "interleaved") {
      // The gate opened within 4 s and stayed open.
      const auto firstCancelled = std::ranges::find(frames, Frame::cancelled) - frames.begin();
      EXPECT_LT(firstCancelled, 16000 * 4);
      EXPECT_EQ(count(frames, static_cast<std::size_t>(firstCancelled), end, Frame::passed), 0);
      // Waiting for interleaved 100 ms chunks holds at most one chunk and one block.
      EXPECT_LE(result.mostHeld, static_cast<int64_t>(chunk + EchoCanceller::blockFrames));
    }
    if (c.plan.name == "echo 1 s early") {
      EXPECT_GT(result.mostHeld, 16000);
      // Only the last second, whose reference never comes, passes at finish.
      EXPECT_EQ(count(frames, 16000 * 6, end - 17000, Frame::passed), 0);
    }
    if (c.plan.name == "late 2 s") {
      EXPECT_GT(count(frames, 16000 * 6, 16000 * 8, Frame::passed), hold / 2);
      EXPECT_EQ(count(frames, 16000 * 9, end, Frame::passed), 0);
    }
    if (c.plan.name == "stalled") {
      EXPECT_EQ(count(frames, 16000 * 8, end, Frame::passed), static_cast<int64_t>(end - 16000 * 8));
    }
  }
}

// Until the first decision, the microphone waits from the moment the
// meeting is heard, so that the echo of the meeting's first words is
// cancelled once the gate opens instead of passing before it.
TEST(EchoCancellationStage, HoldsFromTheMeetingsFirstSoundUntilTheFirstDecision) {
  using enum EchoCancellationStage::Mode;
  struct Case {
    ReferencePlan plan;
    EchoCancellationStage::Mode modeBeforeDrain;
    // Whether the frames held while pending come out cancelled.
    Frame heldFrames;
    // The pending hold ran to its bound (the decision never came).
    bool heldToTheBound;
  };
  const Case cases[] = {
      {{"echo", true, never, never, 10}, cancelling, Frame::cancelled, false},
      {{"echo 1 s late", true, never, never, 10, 16000}, cancelling, Frame::cancelled, false},
      {{"echo 1 s early", true, never, never, 10, -16000}, cancelling, Frame::cancelled, false},
      {{"meeting silent for 3 s", true, never, never, 10, 1600, 3.0}, cancelling, Frame::cancelled, false},
      // No echo: four unconfident estimates decide, and the held frames pass.
      {{"headphones", false, never, never, 10}, passing, Frame::passed, false},
      // Heard, then gone before any estimate: the hold runs out and everything passes.
      {{"stalled at once", true, 0.5, never, 10}, passing, Frame::passed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan.name);
    const Meeting meeting = makeMeeting(c.plan.seconds, c.plan.echo, c.plan.echoDelayFrames, c.plan.meetingSilentFor);
    const StageRun result = run(c.plan, meeting);
    EXPECT_EQ(result.modeBeforeDrain, c.modeBeforeDrain);
    EXPECT_EQ(result.firstEchoBeforeDrain, EchoCancellationStage::FirstEcho::decided);
    // Before the meeting's first sound only the early-echo margin waits;
    // from the chunk it comes in, the whole chunk does.
    const auto heardChunk = static_cast<std::size_t>(c.plan.meetingSilentFor * 16000) / chunk;
    const auto heardFrame =
        static_cast<std::size_t>(std::max<int64_t>(0, static_cast<int64_t>(heardChunk * chunk) - earlyEcho));
    for (std::size_t i = 0; i < heardChunk; ++i) {
      EXPECT_EQ(result.heldAfterChunk[i], std::min<int64_t>(earlyEcho, static_cast<int64_t>((i + 1) * chunk)))
          << "chunk " << i;
    }
    EXPECT_EQ(result.heldAfterChunk[heardChunk], static_cast<int64_t>((heardChunk + 1) * chunk - heardFrame));
    EXPECT_LE(result.mostHeldPending, firstEchoHold);
    if (c.heldToTheBound) {
      EXPECT_GT(result.mostHeldPending, firstEchoHold - static_cast<int64_t>(chunk));
    } else {
      EXPECT_LT(result.mostHeldPending, firstEchoHold);
    }
    const auto frames = classify(result, meeting);
    const Frame other = c.heldFrames == Frame::passed ? Frame::cancelled : Frame::passed;
    EXPECT_EQ(count(frames, 0, heardFrame, Frame::passed), static_cast<int64_t>(heardFrame));
    // From the first held frame on: the way the held frames left, up to the
    // end but for the last second and a bit, whose reference an early echo
    // never gets.
    EXPECT_EQ(count(frames, heardFrame, frames.size() - 17000, other), 0);
  }
}

// The meeting speaks from its first frame and the host sends each
// microphone chunk before the meeting's of the same moment: the echo of the
// meeting's first words must still wait for the first decision, not pass
// before the meeting is heard.
TEST(EchoCancellationStage, TheMeetingsFirstEchoWaitsWhicheverSourceIsSentFirst) {
  struct Case {
    std::string name;
    std::size_t chunkFrames;
    bool microphoneFirst;
    double echoDelayFrames;
  };
  const Case cases[] = {
      {"500 ms, microphone first", 8000, true, 2400},
      {"500 ms, microphone first, echo 200 ms early", 8000, true, -3200},
      {"100 ms, microphone first", 1600, true, 2400},
      {"500 ms, meeting first", 8000, false, 2400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Meeting meeting = makeMeeting(10, true, c.echoDelayFrames);
    EchoCancellationStage stage(std::make_unique<NegatingCanceller>(), cancellingEveryBlock());
    StageRun result;
    for (std::size_t at = 0; at < meeting.microphone.size(); at += c.chunkFrames) {
      auto sendMicrophone = [&] { stage.process(std::span(meeting.microphone).subspan(at, c.chunkFrames), result.output); };
      auto sendMeeting = [&] {
        stage.processReference(static_cast<int64_t>(at), std::span(meeting.reference).subspan(at, c.chunkFrames),
                               result.output);
      };
      if (c.microphoneFirst) {
        sendMicrophone();
        sendMeeting();
      } else {
        sendMeeting();
        sendMicrophone();
      }
    }
    EXPECT_EQ(stage.mode(), EchoCancellationStage::Mode::cancelling);
    stage.drain(result.output);
    const auto frames = classify(result, meeting);
    // Every frame went through the canceller but the last second and a bit,
    // whose reference an early echo never gets.
    EXPECT_EQ(count(frames, 0, frames.size() - 17000, Frame::passed), 0);
  }
}

// While the user talks over a silent meeting, chance correlations with the
// meeting's next words throw up weak estimates at the ends of the lags, in
// bursts from overlapping windows. They must not move the delay found on
// the meeting's speech, nor restart the canceller.
TEST(EchoCancellationStage, FalseEstimatesWhileTheMeetingIsSilentLeaveTheDelayAndTheCancellerAlone) {
  const DelayEstimator::Settings lags;
  // At the very edge of the lags searched, and just inside the +-1 s trusted.
  const double edges[] = {-static_cast<double>(lags.maxLagFrames) + 50,
                          -static_cast<double>(lags.maxLagFrames - lags.edgeFrames) + 50};
  for (const double edge : edges) {
    for (uint32_t seed = 0; seed < 2; ++seed) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", chance correlation at " << edge);
      // The meeting speaks for 8 s and is silent for 6 s while the user talks
      // loudly; its echo is 150 ms late. In the last second of the silence
      // something on the microphone correlates weakly with the meeting's next
      // words at the edge of the lags (as the user's voice against the
      // meeting's resumption does by chance).
      const std::size_t frames = 16000 * 22;
      auto reference = speechLike(frames, 60 + seed);
      auto user = speechLike(frames, 70 + seed, 6000);
      for (std::size_t i = 0; i < frames; ++i) {
        const bool meetingSpeaks = i < 16000 * 8 || i >= 16000 * 14;
        (meetingSpeaks ? user : reference)[i] = 0.0f;
      }
      auto microphone = mix(user, echoOf(reference, frames, 2400, 0.5, roomResponse(2400, 80 + seed)));
      auto chance = echoOf(reference, frames, edge, 0.2, {1.0f});
      for (std::size_t i = 0; i < frames; ++i) {
        if (i < 16000 * 13 || i >= 16000 * 14) chance[i] = 0.0f;
      }
      microphone = mix(microphone, chance);
      const Meeting meeting{toPcm(microphone), toPcm(reference)};
      CancellerCounts counts;
      EchoCancellationStage stage(std::make_unique<CountingCanceller>(counts), {});
      std::vector<int16_t> output;
      int resetsWhenFound = -1;
      for (std::size_t at = 0; at < frames; at += chunk) {
        stage.process(std::span(meeting.microphone).subspan(at, chunk), output);
        stage.processReference(static_cast<int64_t>(at), std::span(meeting.reference).subspan(at, chunk), output);
        if (at == 16000 * 7) {
          ASSERT_EQ(stage.mode(), EchoCancellationStage::Mode::cancelling);
          resetsWhenFound = counts.resets;
        }
        if (at >= 16000 * 7) {
          ASSERT_EQ(stage.mode(), EchoCancellationStage::Mode::cancelling) << at;
          ASSERT_TRUE(stage.delayFrames().has_value());
          EXPECT_NEAR(*stage.delayFrames(), 2400, 16) << at;
        }
      }
      EXPECT_EQ(counts.resets, resetsWhenFound) << "the canceller was restarted";
    }
  }
}

// While cancelling, a block whose reference has been silent for the
// echo's whole tail has nothing to remove: it passes as it came and the
// canceller is not run on it (the synthetic meeting's reference is silent
// like that 42 % of the time). The blocks around it keep their places, and
// the block that has meeting audio behind it again is cancelled.
TEST(EchoCancellationStage, ABlockWithASilentReferenceBehindItPassesWithoutTheCanceller) {
  const EchoCancellationStage::Settings settings;
  constexpr std::size_t second = 16000;
  constexpr std::size_t frames = 20 * second;
  // The meeting speaks in 4 s turns, each followed by 2 s of silence; the
  // echo is 100 ms late, the user speaks throughout.
  struct Case {
    std::string name;
    float silence;  // the reference's level between turns
    bool passesBetweenTurns;
  };
  const Case cases[] = {{"digital silence", 0.0f, true},
                        {"quiet hiss, -66 dBFS", 16.0f, true},
                        {"a noisy line, -50 dBFS", 100.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Noise for the meeting's turns: speech-like audio has silent
    // syllables of its own, which pass too.
    auto reference = testing::noiseFloor(frames, 95, 3000);
    const auto hiss = testing::noiseFloor(frames, 96, c.silence);
    for (std::size_t i = 0; i < frames; ++i) {
      if (i % (6 * second) >= 4 * second) reference[i] = hiss[i];
    }
    const auto microphone = mix(speechLike(frames, 97, 1500), echoOf(reference, frames, 1600, 0.5, {1.0f}));
    Meeting meeting{toPcm(microphone), toPcm(reference)};
    for (int16_t& sample : meeting.microphone) {
      if (sample == 0) sample = 1;
      if (sample == -32768) sample = -32767;
    }
    CancellerCounts counts;
    int64_t blocksBefore = 0;
    EchoCancellationStage stage(std::make_unique<CountingCanceller>(counts), settings);
    StageRun result;
    for (std::size_t at = 0; at < frames; at += chunk) {
      if (at == 6 * second) blocksBefore = counts.blocks;
      stage.process(std::span(meeting.microphone).subspan(at, chunk), result.output);
      stage.processReference(static_cast<int64_t>(at), std::span(meeting.reference).subspan(at, chunk), result.output);
    }
    ASSERT_EQ(stage.mode(), EchoCancellationStage::Mode::cancelling);
    stage.drain(result.output);
    const auto classified = classify(result, meeting);
    // The turns from the second on and their echo, 100 ms late: cancelled,
    // from the block before the echo begins to the end of its tail.
    const std::size_t delay = 1600;
    for (std::size_t turn = 6 * second; turn + 4 * second <= frames; turn += 6 * second) {
      EXPECT_EQ(count(classified, turn + delay - EchoCanceller::blockFrames,
                      turn + 4 * second + delay + static_cast<std::size_t>(settings.quietReferenceFrames),
                      Frame::passed),
                0)
          << "turn at " << turn;
    }
    // Between the turns, once the echo's tail has passed: untouched, or
    // cancelled if the line is not quiet enough.
    int64_t between = 0;  // from 6 s on
    for (std::size_t pause = 4 * second; pause + 2 * second <= frames; pause += 6 * second) {
      const std::size_t first = pause + delay + static_cast<std::size_t>(settings.quietReferenceFrames) +
                                2 * EchoCanceller::blockFrames;
      const std::size_t end = pause + 2 * second + delay - 2 * EchoCanceller::blockFrames -
                              static_cast<std::size_t>(settings.referenceLeadFrames);
      if (pause > 6 * second) between += static_cast<int64_t>(end - first);
      EXPECT_EQ(count(classified, first, end, c.passesBetweenTurns ? Frame::cancelled : Frame::passed), 0)
          << "pause at " << pause;
    }
    // What passed was not run through the canceller (from 6 s on, the gate
    // long open; a block of its own audio carries the canceller's last
    // frames out before each pause).
    const auto ran = counts.blocks - blocksBefore;
    const auto blocksFromSix = static_cast<int64_t>((frames - 6 * second) / EchoCanceller::blockFrames);
    if (c.passesBetweenTurns) {
      EXPECT_LE(ran, blocksFromSix - between / static_cast<int64_t>(EchoCanceller::blockFrames) + 4);
    } else {
      EXPECT_GE(ran, blocksFromSix - 4);
    }
  }
}

TEST(EchoCancellationStage, FinishEmitsEveryHeldFrame) {
  struct Case {
    std::string name;
    std::size_t microphoneFrames;
    // The reference stays this many chunks behind the microphone; at the
    // end it catches up, or not.
    std::size_t chunksBehind;
    bool referenceCatchesUp;
    // The last frames that finish passes untouched, and that it cancels.
    int64_t tailPassed;
    int64_t tailCancelled;
  };
  const Case cases[] = {
      // Finish while waiting for a reference that never comes: everything held passes.
      {"reference withheld", 16000 * 8 + 800, 5, false, 4800, 0},
      // The reference arrives before finish: a partial last block is cancelled too.
      {"partial last block", 16000 * 8 + 1234, 5, true, 0, 4800},
      {"whole blocks", 16000 * 8, 5, true, 0, 4800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meeting meeting = makeMeeting(9, true);
    meeting.microphone.resize(c.microphoneFrames);
    EchoCancellationStage stage(std::make_unique<NegatingCanceller>(), cancellingEveryBlock());
    StageRun result;
    std::size_t referenceSent = 0;
    for (std::size_t at = 0; at < meeting.microphone.size(); at += chunk) {
      const std::size_t size = std::min(chunk, meeting.microphone.size() - at);
      stage.process(std::span(meeting.microphone).subspan(at, size), result.output);
      if (at >= c.chunksBehind * chunk) {
        stage.processReference(static_cast<int64_t>(referenceSent), std::span(meeting.reference).subspan(referenceSent, chunk),
                               result.output);
        referenceSent += chunk;
      }
    }
    if (c.referenceCatchesUp) {
      stage.processReference(static_cast<int64_t>(referenceSent), std::span(meeting.reference).subspan(referenceSent),
                             result.output);
    }
    ASSERT_EQ(stage.mode(), EchoCancellationStage::Mode::cancelling);
    // Held: waiting for the reference, or for a whole block.
    if (!c.referenceCatchesUp || c.microphoneFrames % EchoCanceller::blockFrames != 0) {
      EXPECT_LT(result.output.size(), meeting.microphone.size());
    }
    stage.drain(result.output);
    const auto frames = classify(result, meeting);
    const auto tail = meeting.microphone.size() - 4800;
    EXPECT_EQ(count(frames, tail, frames.size(), Frame::passed), c.tailPassed);
    EXPECT_EQ(count(frames, tail, frames.size(), Frame::cancelled), c.tailCancelled);
  }
}

TEST(WebRtcEchoCanceller, WithoutAReferenceTheMicrophoneComesOutLatencyFramesLater) {
  const auto microphone = toPcm(speechLike(16000 * 4, 41));
  const std::vector<int16_t> silence(EchoCanceller::blockFrames, 0);
  auto canceller = makeWebRtcEchoCanceller();
  std::vector<int16_t> output(microphone.size());
  for (std::size_t at = 0; at < microphone.size(); at += EchoCanceller::blockFrames) {
    canceller->process(silence, std::span(microphone).subspan(at, EchoCanceller::blockFrames),
                       std::span(output).subspan(at, EchoCanceller::blockFrames));
  }
  const std::size_t latency = canceller->latencyFrames();
  double difference = 0;
  for (std::size_t i = 16000; i + latency < microphone.size(); ++i) {
    const double d = static_cast<double>(output[i + latency]) - microphone[i];
    difference += d * d;
  }
  difference /= static_cast<double>(microphone.size() - latency - 16000);
  // Only its high-pass filter changes the signal.
  EXPECT_LT(10 * std::log10(difference / meanSquare(microphone, 16000, microphone.size())), -15.0);
}

// The first `frames` samples of the microphone through `stage` a chunk at a
// time, each followed by the meeting's chunk of the same moment; all it
// passed, once drained.
std::vector<int16_t> runInChunks(EchoCancellationStage& stage, const std::vector<int16_t>& microphone,
                                 const std::vector<int16_t>& reference, std::size_t frames) {
  std::vector<int16_t> output;
  for (std::size_t at = 0; at < frames; at += chunk) {
    stage.process(std::span(microphone).subspan(at, chunk), output);
    stage.processReference(static_cast<int64_t>(at), std::span(reference).subspan(at, chunk), output);
  }
  stage.drain(output);
  return output;
}

// The real canceller behind the stage, on a loudspeaker echo with a room
// response, an offset between the streams and clock drift.
TEST(EchoCancellationStage, RemovesASyntheticEcho) {
  struct Case {
    std::string name;
    double delayMs;
    double drift;
  };
  for (const Case& c : {Case{"150 ms", 150, 0}, Case{"-300 ms", -300, 0}, Case{"40 ms, 100 ppm", 40, 1e-4}}) {
    SCOPED_TRACE(c.name);
    const std::size_t frames = 16000 * 20;
    const auto reference = speechLike(frames + 16000, 31);
    const auto echo = toPcm(echoOf(reference, frames, c.delayMs * 16, 0.5, roomResponse(2400, 32), c.drift));
    const auto referencePcm = toPcm(reference);
    EchoCancellationStage stage(makeWebRtcEchoCanceller(), {});
    const std::vector<int16_t> output = runInChunks(stage, echo, referencePcm, frames);
    ASSERT_EQ(output.size(), frames);
    EXPECT_EQ(stage.mode(), EchoCancellationStage::Mode::cancelling);
    ASSERT_TRUE(stage.delayFrames().has_value());
    EXPECT_NEAR(*stage.delayFrames(), c.delayMs * 16 - c.drift * static_cast<double>(frames), 16);
    // Echo return loss enhancement from 10 s on, short of the last frames
    // whose reference (after a negative delay) never came.
    const std::size_t last = frames - 8000;
    auto erle = [&](std::size_t first, std::size_t end) {
      return 10 * std::log10(meanSquare(echo, first, end) / std::max(1.0, meanSquare(output, first, end)));
    };
    std::printf("[ ERLE     ] %s: %.1f dB from 10 s, %.1f dB over the first 2 s of echo\n", c.name.c_str(),
                erle(frames / 2, last), erle(8000, 40000));
    EXPECT_GE(erle(frames / 2, last), 25.0);
    // The first words too: they waited for the gate, and the canceller
    // adapted on them before cancelling them.
    EXPECT_GE(erle(8000, 40000), 12.0);
  }
}

// The canceller reaches its full echo reduction from the meeting's first
// sentences, not only after it has listened for half a minute: per
// sentence over the first 30 s, within 3 dB of its steady state (with the
// reference 10 ms ahead of its echo, sentences 2 to 4 were 3 to 8 dB short).
TEST(EchoCancellationStage, CancelsTheFirstSentencesAsWellAsLaterOnes) {
  struct Case {
    std::string name;
    double delayMs;
    double gain;
  };
  constexpr std::size_t second = 16000;
  constexpr std::size_t sentence = 4 * second;  // 3 s of speech, 1 s of pause
  constexpr std::size_t frames = 60 * second;
  for (const Case& c : {Case{"-12 dB, 150 ms", 150, 0.25}, Case{"-6 dB, 300 ms", 300, 0.5}}) {
    SCOPED_TRACE(c.name);
    auto reference = speechLike(frames + second, 90);
    for (std::size_t i = 0; i < reference.size(); ++i) {
      if (i % sentence >= 3 * second) reference[i] = 0.0f;
    }
    const auto noise = testing::noiseFloor(frames, 91, 20);
    const auto echo = toPcm(mix(echoOf(reference, frames, c.delayMs * 16, c.gain, roomResponse(2400, 92)), noise));
    const auto referencePcm = toPcm(reference);
    EchoCancellationStage stage(makeWebRtcEchoCanceller(), {});
    const std::vector<int16_t> output = runInChunks(stage, echo, referencePcm, frames);
    ASSERT_EQ(output.size(), frames);
    // Each sentence's echo: from its start to the end of its echo's tail.
    const auto shift = static_cast<std::size_t>(c.delayMs * 16);
    auto erle = [&](std::size_t index) {
      const std::size_t first = index * sentence + shift;
      const std::size_t end = first + 3 * second + 2400;
      return 10 * std::log10(meanSquare(echo, first, end) / std::max(1.0, meanSquare(output, first, end)));
    };
    std::vector<double> steady;
    for (std::size_t index = 10; index < frames / sentence - 1; ++index) steady.push_back(erle(index));
    std::ranges::sort(steady);
    const double steadyState = steady[steady.size() / 2];
    std::printf("[ ERLE     ] %s: steady state %.1f dB; first sentences", c.name.c_str(), steadyState);
    for (std::size_t index = 0; index < 30 * second / sentence; ++index) std::printf(" %.1f", erle(index));
    std::printf("\n");
    // The first sentence is where the echo is found: held while the first
    // decision is pending, it is cancelled by a filter that adapted on
    // itself alone (measured 21 and 33 dB).
    EXPECT_GE(erle(0), 18.0);
    for (std::size_t index = 1; index < 30 * second / sentence; ++index) {
      EXPECT_GE(erle(index), steadyState - 3) << "sentence " << index;
    }
  }
}

}  // namespace
}  // namespace veskar
