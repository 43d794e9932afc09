/*
 * Tests that drive a Coordinator against a ScriptedEngine and read back the lines it writes
 * through an OutputSink into a captured pipe. Each test first scripts the engine's answers:
 * availability, locale resolution, asset status, installation, reservation, analyzer preparation
 * and results. It then calls start with a locale and a list of source ids and feeds InputEvents to
 * consume. Finally it compares the output lines and the engine's recorded calls, analyzers and
 * inputs. Tests that need a fresh engine for each case build their own engine, pipe, sink and
 * coordinator, and destroy the sink and coordinator in an inner scope before the pipe is read.
 */
#include "coordination/coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/captured_pipe.h"
#include "support/helper_error_matchers.h"
#include "support/scripted_engine.h"
#include "support/wire.h"

namespace veskar {
namespace {

using testing::CapturedPipe;
using testing::EngineScript;
using testing::ScriptedEngine;

// Expected output lines, compared as whole strings, so field order and spelling in the
// coordinator's JSON must match exactly.
constexpr const char* kReady = R"({"type":"stream.ready","locale":"en_US"})";
constexpr const char* kFinished = R"({"type":"stream.finished"})";
constexpr const char* kStatus =
    R"({"type":"stream.status","locale":"en_US","code":"model_downloading","message":"Installing the on-device speech model"})";

class CoordinatorTest : public ::testing::Test {
 protected:
  // pipe_ is declared before sink_, so the pipe already exists when the sink takes its write end.
  CoordinatorTest() : sink_(pipe_.writeFd(), OutputSink::OnClosed::discard) {}

  Coordinator& coordinator() {
    // Built on first use, so a test can script engine_ before the coordinator sees it.
    if (!coordinator_) coordinator_ = std::make_unique<Coordinator>(engine_, sink_);
    return *coordinator_;
  }
  std::vector<std::string> lines() {
    // The coordinator is destroyed before the pipe is finished, so anything written during its
    // teardown is captured too.
    coordinator_.reset();
    return testing::splitLines(pipe_.finish());
  }
  // The two middle fields stay unset; only the type, source and Base64 payload matter for audio.
  static InputEvent audio(std::optional<SourceId> source, std::optional<std::string> base64) {
    return InputEvent{"audio", source, std::nullopt, std::nullopt, std::move(base64)};
  }
  // Every other field is filled, including a payload that is not Base64; the tests expect finish
  // to succeed anyway, so these fields go unchecked for a finish.
  static InputEvent finish() { return InputEvent{"finish", 7, 1, 2, "!!"}; }

  ScriptedEngine engine_;
  CapturedPipe pipe_;
  OutputSink sink_;
  std::unique_ptr<Coordinator> coordinator_;
};

// The requested "en-us" is resolved through equivalentLocale, and every later step must use the
// resolved "en_US".
TEST_F(CoordinatorTest, InstalledModelSendsReadyOnlyAndResolvesTheLocale) {
  engine_.script().equivalentLocale = [](const Locale&) { return Locale{"en_US"}; };
  EXPECT_EQ(coordinator().start(Locale{"en-us"}, {0, 1}).identifier, "en_US");
  EXPECT_EQ(engine_.analyzers().size(), 2u);
  EXPECT_FALSE(coordinator().consume(finish()));
  EXPECT_EQ(lines(), (std::vector<std::string>{kReady, kFinished}));
  const auto calls = engine_.calls();
  // The first three calls must come in this order: availability, then locale resolution, then the
  // transcriber.
  EXPECT_EQ(calls[0], "isAvailable");
  EXPECT_EQ(calls[1], "supportedLocale en-us");
  EXPECT_EQ(calls[2], "makeTranscriber en_US");
  for (const auto& locale : engine_.transcriberLocales()) EXPECT_EQ(locale, "en_US") << "never the requested one";
  EXPECT_NE(std::find(calls.begin(), calls.end(), "reserve en_US"), calls.end());
  // An installed model must not trigger an installation request.
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "assetInstallationRequest"), calls.end());
}

// For a model that is merely supported or already downloading, exactly one status line precedes
// ready.
TEST_F(CoordinatorTest, MissingModelIsAnnouncedOnceThenInstalled) {
  const AssetStatus statuses[] = {AssetStatus::supported, AssetStatus::downloading};
  for (const AssetStatus status : statuses) {
    ScriptedEngine engine;
    engine.script().status = status;
    CapturedPipe pipe;
    {
      OutputSink sink(pipe.writeFd(), OutputSink::OnClosed::discard);
      Coordinator coordinator(engine, sink);
      coordinator.start(Locale{"en_US"}, {0});
      EXPECT_FALSE(coordinator.consume(finish()));
    }
    EXPECT_EQ(testing::splitLines(pipe.finish()), (std::vector<std::string>{kStatus, kReady, kFinished}));
  }
}

TEST_F(CoordinatorTest, StartFailures) {
  {
    SCOPED_TRACE("unavailable");
    ScriptedEngine engine;
    engine.script().available = false;
    // No sink is given, since these failures must happen before anything is written.
    Coordinator coordinator(engine);
    EXPECT_HELPER_ERROR(coordinator.start(Locale{"en_US"}, {0}), transcriberUnavailable);
    // Start stops right after the availability check, with no locale or asset calls.
    EXPECT_EQ(engine.calls(), std::vector<std::string>{"isAvailable"});
  }
  {
    SCOPED_TRACE("no equivalent locale: the requested identifier");
    ScriptedEngine engine;
    engine.script().equivalentLocale = [](const Locale&) { return std::nullopt; };
    Coordinator coordinator(engine);
    try {
      coordinator.start(Locale{"xx_YY"}, {0});
      ADD_FAILURE();
    } catch (const HelperError& e) {
      EXPECT_EQ(e.errorCase(), HelperError::Case::unsupportedLocale);
      // With no equivalent locale, the error reports the identifier as requested.
      EXPECT_EQ(e.localeIdentifier(), "xx_YY");
    }
  }
  {
    SCOPED_TRACE("status unsupported: the resolved identifier, nothing sent");
    ScriptedEngine engine;
    engine.script().equivalentLocale = [](const Locale&) { return Locale{"en_US"}; };
    engine.script().status = AssetStatus::unsupported;
    CapturedPipe pipe;
    {
      OutputSink sink(pipe.writeFd(), OutputSink::OnClosed::discard);
      Coordinator coordinator(engine, sink);
      try {
        coordinator.start(Locale{"en"}, {0});
        ADD_FAILURE();
      } catch (const HelperError& e) {
        // Here the locale did resolve, so the message names "en_US", not the requested "en".
        EXPECT_EQ(std::string(e.what()), "On-device transcription does not support locale en_US");
      }
    }
    // An unsupported status writes nothing, not even the status line.
    EXPECT_EQ(pipe.finish(), "");
  }
}

// Each installation failure surfaces from start with its own message, after the status line has
// been written and before any analyzer is made.
TEST_F(CoordinatorTest, InstallationFailuresComeAfterTheStatusEvent) {
  const struct {
    EngineScript::Installation installation;
    const char* message;
  } cases[] = {
      {EngineScript::Installation::noRequest, "The speech model could not be installed"},
      {EngineScript::Installation::requestThrows, "scripted installation request failure"},
      {EngineScript::Installation::downloadThrows, "scripted download failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ScriptedEngine engine;
    engine.script().status = AssetStatus::supported;
    engine.script().installation = c.installation;
    CapturedPipe pipe;
    {
      OutputSink sink(pipe.writeFd(), OutputSink::OnClosed::discard);
      Coordinator coordinator(engine, sink);
      try {
        coordinator.start(Locale{"en_US"}, {0});
        ADD_FAILURE() << "started";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
    EXPECT_EQ(testing::splitLines(pipe.finish()), std::vector<std::string>{kStatus});
    EXPECT_TRUE(engine.analyzers().empty());
  }
}

TEST_F(CoordinatorTest, ReservationFailuresAreIgnored) {
  // A reservation that returns false or throws must neither fail start nor change the output.
  for (const auto reservation : {EngineScript::Reservation::returnsFalse, EngineScript::Reservation::throws}) {
    ScriptedEngine engine;
    engine.script().reservation = reservation;
    CapturedPipe pipe;
    {
      OutputSink sink(pipe.writeFd(), OutputSink::OnClosed::discard);
      Coordinator coordinator(engine, sink);
      EXPECT_NO_THROW(coordinator.start(Locale{"en_US"}, {0}));
      EXPECT_FALSE(coordinator.consume(finish()));
    }
    EXPECT_EQ(testing::splitLines(pipe.finish()), (std::vector<std::string>{kReady, kFinished}));
  }
}

TEST_F(CoordinatorTest, AnAnalyzerThatCannotBeMadeFailsStartWithoutReady) {
  engine_.script().prepareThrows = true;
  try {
    coordinator().start(Locale{"en_US"}, {0, 1});
    ADD_FAILURE();
  } catch (const SpeechEngineError& e) {
    EXPECT_STREQ(e.what(), "scripted prepare failure");
  }
  // Both analyzers exist even though preparation fails, so they are created before any
  // preparation's failure is seen.
  EXPECT_EQ(engine_.analyzers().size(), 2u) << "both sources are made at once";
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(CoordinatorTest, BothSourcesLoadTheirModelAtOnceAndReadyFollowsBoth) {
  // Each preparation waits until the other has begun: made one after the
  // other, the first would give up waiting.
  std::mutex mutex;
  std::condition_variable preparingChanged;
  int preparing = 0;
  int sawTheOther = 0;
  engine_.script().whilePreparing = [&] {
    std::unique_lock lock(mutex);
    ++preparing;
    preparingChanged.notify_all();
    // wait_for with a predicate returns the predicate's value, false on timeout.
    if (preparingChanged.wait_for(lock, std::chrono::seconds(10), [&] { return preparing == 2; })) ++sawTheOther;
  };
  coordinator().start(Locale{"en_US"}, {0, 1});
  EXPECT_EQ(sawTheOther, 2);
  EXPECT_EQ(engine_.analyzers().size(), 2u);
  EXPECT_FALSE(coordinator().consume(finish()));
  EXPECT_EQ(lines(), (std::vector<std::string>{kReady, kFinished}));
}

TEST_F(CoordinatorTest, OneSourceThatCannotBeMadeFailsStartWhileTheOtherIsMade) {
  std::atomic<int> calls = 0;
  engine_.script().whilePreparing = [&] {
    // fetch_add returns the previous value, so exactly one preparation, whichever runs first,
    // throws.
    if (calls.fetch_add(1) == 0) throw SpeechEngineError("the model is gone");
  };
  try {
    coordinator().start(Locale{"en_US"}, {0, 1});
    ADD_FAILURE();
  } catch (const SpeechEngineError& e) {
    EXPECT_STREQ(e.what(), "the model is gone");
  }
  EXPECT_EQ(calls.load(), 2);
  const auto analyzers = engine_.analyzers();
  ASSERT_EQ(analyzers.size(), 2u);
  // Of the two analyzers, the one that prepared must be finalized and the failed one must not.
  EXPECT_EQ(std::ranges::count_if(analyzers, [](const auto& a) { return a->finalized(); }), 1)
      << "the source that was made is finished, not left running";
  EXPECT_EQ(lines(), std::vector<std::string>{}) << "no ready";
}

// With no sources, ready and finished are still written and no analyzer is made.
TEST_F(CoordinatorTest, EmptySourcesStillReadyAndFinishAtOnce) {
  coordinator().start(Locale{"en_US"}, {});
  EXPECT_FALSE(coordinator().consume(finish()));
  EXPECT_TRUE(engine_.analyzers().empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{kReady, kFinished}));
}

TEST_F(CoordinatorTest, RejectedEventsChangeNothingAndTheNextOneIsTaken) {
  coordinator().start(Locale{"en_US"}, {0});
  // Cases below are each rejected; the coordinator must stay usable after every one.
  const std::string chunk = testing::encodeBase64(testing::tone(320));
  const struct {
    const char* name;
    InputEvent event;
  } cases[] = {
      {"unknown type", InputEvent{"flush", 0, {}, {}, chunk}},
      {"type in other case", InputEvent{"Audio", 0, {}, {}, chunk}},
      {"FINISH", InputEvent{"FINISH", {}, {}, {}, {}}},
      {"no source_id", audio(std::nullopt, chunk)},
      {"no pcm_base64", audio(0, std::nullopt)},
      {"line break in Base64", audio(0, "AAAA\nAAAA")},
      {"not Base64", audio(0, "####")},
      {"unknown source", audio(1, chunk)},
      {"negative source", audio(-1, chunk)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_HELPER_ERROR(coordinator().consume(c.event), invalidEvent);
  }
  // An empty payload is valid Base64 but carries no samples, so it fails as invalid PCM rather
  // than as an invalid event.
  EXPECT_HELPER_ERROR(coordinator().consume(audio(0, "")), invalidPCM);
  EXPECT_TRUE(coordinator().consume(audio(0, chunk)));
  EXPECT_FALSE(coordinator().consume(finish()));
  const auto inputs = engine_.analyzers().at(0)->inputs();
  ASSERT_EQ(inputs.size(), 1u) << "only the good chunk reached the engine";
  // The good chunk starts at time 0, so no rejected event advanced the source's clock.
  EXPECT_EQ(inputs[0].start, MediaTime::make(0, 16000));
}

TEST_F(CoordinatorTest, FinishDrainsEverySourceOneAfterTheOtherBeforeFinished) {
  // Each source yields a result per input and a final at the end.
  engine_.script().resultsForInput = [](const AnalyzerInput& input, int index) {
    return std::vector<TranscriptionResult>{
        {"partial " + std::to_string(index),
         MediaTimeRange{input.bufferStartTime, MediaTime::make(input.buffer->frameLength(), 16000)}, false}};
  };
  // The final's text counts the source's inputs, so "final 3" proves all three chunks reached that
  // source.
  engine_.script().resultsAtEnd = [](const std::vector<testing::RecordedInput>& inputs) {
    const auto count = inputs.size();
    return std::vector<TranscriptionResult>{
        {"final " + std::to_string(count), MediaTimeRange{MediaTime::make(0, 16000), MediaTime::make(1, 1)}, true}};
  };
  coordinator().start(Locale{"en_US"}, {0, 1});
  const std::string chunk = testing::encodeBase64(testing::tone(1600));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(coordinator().consume(audio(0, chunk)));
    EXPECT_TRUE(coordinator().consume(audio(1, chunk)));
  }
  EXPECT_FALSE(coordinator().consume(finish()));
  const auto out = lines();
  // 1 ready, plus 2 sources × (3 partials + 1 final), plus 1 finished gives 10 lines.
  ASSERT_EQ(out.size(), 1u + 2 * 4 + 1);
  EXPECT_EQ(out.front(), kReady);
  EXPECT_EQ(out.back(), kFinished);
  // Both finals come before "stream.finished"; one source is drained before
  // the other's finish begins, so its final precedes the other's.
  std::vector<std::size_t> finals;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].find("\"is_final\":true") != std::string::npos) finals.push_back(i);
  }
  ASSERT_EQ(finals.size(), 2u);
  // Source 0's final comes first, which shows the sources are finished in order rather than
  // interleaved.
  EXPECT_NE(out[finals[0]].find("\"source_id\":0,"), std::string::npos) << out[finals[0]];
  EXPECT_NE(out[finals[1]].find("\"source_id\":1,"), std::string::npos) << out[finals[1]];
  EXPECT_NE(out[finals[1]].find("\"text\":\"final 3\""), std::string::npos);
  // Every analyzer must be finalized once finish returns.
  for (const auto& analyzer : engine_.analyzers()) EXPECT_TRUE(analyzer->finalized());
}

}  // namespace
}  // namespace veskar
