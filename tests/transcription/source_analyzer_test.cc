/*
 * Tests `SourceAnalyzer` against a scripted speech engine, with every emitted event captured
 * through a pipe. Appended little-endian 16-bit PCM is checked, converted to the engine's proposed
 * format, and queued as inputs whose start times follow a running sample offset. Results the
 * engine delivers become `transcript.upsert` JSON lines with per-utterance revisions, and analysis
 * or results failures become a single fatal `stream.error`. The fixture shares one engine, pipe
 * and writer across the analyzers a test makes. Lines can be read only after every analyzer has
 * finished, because `finish` on the pipe waits for the writing side.
 */
#include "transcription/source_analyzer.h"

#include <gtest/gtest.h>

#include "audio/echo_cancellation_stage.h"
#include "support/captured_pipe.h"
#include "support/helper_error_matchers.h"
#include "support/scripted_engine.h"
#include "support/synthetic_audio.h"
#include "support/wire.h"

namespace veskar {
namespace {

using testing::CapturedPipe;
using testing::Gate;
using testing::RecordedInput;
using testing::ScriptedEngine;

class SourceAnalyzerTest : public ::testing::Test {
 protected:
  // The sink writes into the captured pipe's write end, and the single writer is shared by every
  // analyzer the test creates.
  SourceAnalyzerTest()
      : sink_(pipe_.writeFd(), OutputSink::OnClosed::discard), writer_(std::make_shared<EventWriter>(sink_)) {}

  // Every analyzer uses the en_US locale and the fixture's writer and scripted engine.
  std::shared_ptr<SourceAnalyzer> make(SourceId id = 0) {
    return SourceAnalyzer::make(id, Locale{"en_US"}, writer_, engine_);
  }
  // The inputs the engine recorded for the analyzer it created in that position, counting from 0
  // in creation order.
  std::vector<RecordedInput> inputs(std::size_t analyzer = 0) { return engine_.analyzers().at(analyzer)->inputs(); }
  // Every line written; only after every analyzer has finished.
  std::vector<std::string> lines() { return testing::splitLines(pipe_.finish()); }

  ScriptedEngine engine_;
  CapturedPipe pipe_;
  OutputSink sink_;
  std::shared_ptr<EventWriter> writer_;
};

TEST_F(SourceAnalyzerTest, SpeakerFollowsTheSourceId) {
  // Only id 0 is the user; every other id, including 7 and a negative one, is the meeting.
  const std::pair<SourceId, const char*> cases[] = {{0, "user"}, {1, "meeting"}, {7, "meeting"}, {-3, "meeting"}};
  for (const auto& [id, speaker] : cases) {
    auto analyzer = make(id);
    EXPECT_EQ(analyzer->speaker(), speaker);
    analyzer->finish();
  }
  // Whatever format was proposed, each engine analyzer is prepared with 16 kHz mono int16.
  for (const auto& analyzer : engine_.analyzers()) {
    EXPECT_EQ(analyzer->preparedFormat(), AudioFormat::make(SampleType::int16, 16000.0, 1, false));
  }
}

// A missing format and an unconvertible one (zero channels) both fail as audioFormat helper
// errors; a throwing prepare passes the engine's own exception through.
TEST_F(SourceAnalyzerTest, CreationFailures) {
  {
    SCOPED_TRACE("no proposed format");
    ScriptedEngine engine;
    engine.script().proposedFormat = std::nullopt;
    EXPECT_HELPER_ERROR(SourceAnalyzer::make(0, Locale{"en_US"}, writer_, engine), audioFormat);
  }
  {
    SCOPED_TRACE("no converter for the proposed format");
    ScriptedEngine engine;
    engine.script().proposedFormat = AudioFormat{SampleType::float32, 48000.0, 0, false};
    EXPECT_HELPER_ERROR(SourceAnalyzer::make(0, Locale{"en_US"}, writer_, engine), audioFormat);
  }
  {
    SCOPED_TRACE("prepare throws: the engine's error, no task, no event");
    ScriptedEngine engine;
    engine.script().prepareThrows = true;
    try {
      SourceAnalyzer::make(0, Locale{"en_US"}, writer_, engine);
      ADD_FAILURE();
    } catch (const SpeechEngineError& e) {
      EXPECT_STREQ(e.what(), "scripted prepare failure");
    }
    // The analyzer was created in the engine before prepare threw, but it received no input.
    EXPECT_TRUE(engine.analyzers().at(0)->inputs().empty());
  }
  // None of the failed creations wrote an event to the shared pipe.
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(SourceAnalyzerTest, ChunkChecksAndTheTimeline) {
  auto analyzer = make();
  // Empty and odd byte counts are rejected, and the offset stays at 0, so a bad chunk leaves no
  // trace on the timeline.
  EXPECT_HELPER_ERROR(analyzer->append(""), invalidPCM);
  EXPECT_HELPER_ERROR(analyzer->append("\x01"), invalidPCM);
  EXPECT_HELPER_ERROR(analyzer->append("\x01\x02\x03"), invalidPCM);
  EXPECT_EQ(analyzer->sampleOffset(), 0);
  analyzer->append(std::string("\x34\x12\xff\xff", 4));  // 0x1234 and -1
  analyzer->append(testing::tone(320));
  analyzer->append(std::string("\x00\x80", 2));  // one frame: -32768
  // The offset counts frames, not bytes: 2 + 320 + 1 = 323.
  EXPECT_EQ(analyzer->sampleOffset(), 323);
  analyzer->finish();
  const auto recorded = inputs();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].start, MediaTime::make(0, 16000)) << "the first input starts at 0";
  EXPECT_EQ(recorded[0].int16Samples, (std::vector<int16_t>{0x1234, -1}));
  EXPECT_EQ(recorded[1].start, MediaTime::make(2, 16000));
  EXPECT_EQ(recorded[1].frames, 320u);
  // Capacity is the converted frame count, at a ratio of 1.0 here, plus 16 spare frames.
  EXPECT_EQ(recorded[1].capacity, 336u) << "ceil(1.0 * 320) + 16";
  EXPECT_EQ(recorded[2].start, MediaTime::make(322, 16000));
  EXPECT_EQ(recorded[2].int16Samples, std::vector<int16_t>{-32768});
  EXPECT_EQ(lines(), std::vector<std::string>{}) << "the analyzer itself sends nothing";
}

TEST_F(SourceAnalyzerTest, AConverterThatHoldsFramesBackKeepsStartTimesAbutting) {
  // 16 kHz mono to 48 kHz stereo float gives three output frames per input frame, and the
  // converter may hold some back.
  engine_.script().proposedFormat = AudioFormat::make(SampleType::float32, 48000.0, 2, false);
  auto analyzer = make();
  analyzer->append(std::string(2, '\0'));  // one frame: may give nothing yet
  for (int i = 0; i < 20; ++i) analyzer->append(testing::tone(320));
  analyzer->finish();
  const auto recorded = inputs();
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded[0].start, MediaTime::make(0, 48000));
  int64_t next = 0;
  // Each start must equal the frames delivered before it, so frames a converter holds back shift
  // no later start.
  for (const auto& input : recorded) {
    EXPECT_EQ(input.start, MediaTime::make(next, 48000));
    EXPECT_GT(input.frames, 0u) << "empty conversions are not queued";
    EXPECT_LE(input.capacity, 3u * 320u + 16u);
    next += input.frames;
  }
  EXPECT_EQ(next, analyzer->sampleOffset());
  // There are 20 × 320 + 1 = 6401 input frames, tripled at most.
  EXPECT_LE(next, 3 * (20 * 320 + 1));
}

TEST_F(SourceAnalyzerTest, AFullQueueDropsTheOldestAndLeavesAGapOnTheTimeline) {
  auto gate = std::make_shared<Gate>();
  // With the gate closed the engine takes nothing, so all 510 chunks pile up in the 500-entry
  // queue.
  engine_.script().holdAnalysis = gate;
  auto analyzer = make();
  for (int i = 0; i < 510; ++i) analyzer->append(testing::tone(160));
  gate->open();
  analyzer->finish();
  const auto recorded = inputs();
  ASSERT_EQ(recorded.size(), 500u);
  // 510 − 500 = 10 dropped, so the first kept start is 10 × 160 = 1600; the dropped span stays a
  // gap because later starts keep their offsets.
  EXPECT_EQ(recorded.front().start, MediaTime::make(10 * 160, 16000)) << "the ten oldest were dropped";
  EXPECT_EQ(recorded.back().start, MediaTime::make(509 * 160, 16000));
  EXPECT_EQ(lines(), std::vector<std::string>{}) << "dropping is silent";
}

// With echo cancellation, a microphone chunk leaves the front end in two
// parts (the second when the meeting audio it waited for arrives); a host
// sending faster than the engine decodes still fills the queue by chunks.
TEST_F(SourceAnalyzerTest, CancellingEchoDropsNothingWhileTheHostSendsAtMostTheQueuesChunks) {
  // 300 chunks of 8000 frames, 2,400,000 frames in all, stay under the queue's 500 entries only
  // while each chunk takes at most one entry.
  constexpr std::size_t chunks = 300;
  constexpr std::size_t chunkFrames = 8000;  // 500 ms
  constexpr std::size_t frames = chunks * chunkFrames;
  const auto meeting = testing::speechLike(frames, 51);
  const auto microphone = testing::toPcm(testing::mix(
      testing::speechLike(frames, 52, 1500), testing::echoOf(meeting, frames, 2400, 0.5, testing::roomResponse(2400, 53))));
  const auto reference = testing::toPcm(meeting);

  auto gate = std::make_shared<Gate>();
  engine_.script().holdAnalysis = gate;  // the engine takes nothing until every chunk is in
  std::vector<std::unique_ptr<AudioStage>> stages;
  auto stage = std::make_unique<EchoCancellationStage>(makeWebRtcEchoCanceller(), EchoCancellationStage::Settings{});
  const EchoCancellationStage& echo = *stage;
  stages.push_back(std::move(stage));
  auto analyzer = SourceAnalyzer::make(0, Locale{"en_US"}, writer_, engine_, std::move(stages));
  // Each microphone chunk is appended before its reference, so the echo stage can release only
  // part of it until the reference arrives.
  for (std::size_t at = 0; at < frames; at += chunkFrames) {
    // The microphone's chunk first, as a host that reads it first sends it.
    const auto first = static_cast<std::ptrdiff_t>(at);
    const auto end = static_cast<std::ptrdiff_t>(at + chunkFrames);
    analyzer->append(testing::pcmBytes({microphone.begin() + first, microphone.begin() + end}));
    analyzer->appendReference(AcceptedAudio{first, {reference.begin() + first, reference.begin() + end}});
  }
  // The stage must actually be cancelling, or the split into two parts that this test is about
  // would not occur.
  EXPECT_EQ(echo.mode(), EchoCancellationStage::Mode::cancelling);
  gate->open();
  analyzer->finish();
  const auto recorded = inputs();
  // At most one entry per chunk plus one; split parts queued apart could reach 600 entries and
  // force drops.
  EXPECT_LE(recorded.size(), chunks + 1);
  int64_t next = 0;
  for (const auto& input : recorded) {
    ASSERT_EQ(input.start, MediaTime::make(next, 16000)) << "no gap on the timeline";
    next += input.frames;
  }
  // Continuous starts totalling every frame show that nothing was dropped from the timeline.
  EXPECT_EQ(next, static_cast<int64_t>(frames)) << "every frame decoded";
}

TEST_F(SourceAnalyzerTest, FinishWithoutAudioEndsBothTasks) {
  // With no audio appended, finish still finalizes the engine's analyzer and writes nothing.
  auto analyzer = make();
  analyzer->finish();
  EXPECT_TRUE(engine_.analyzers().at(0)->finalized());
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(SourceAnalyzerTest, AFailedAnalysisIsOneFatalEventAndAudioIsStillAccepted) {
  // Analysis fails once it has taken one input; the later appends must still succeed, and the
  // failure is reported once, fatal, under source 1.
  engine_.script().analysisFailsAfterInputs = 1;
  auto analyzer = make(1);
  analyzer->append(testing::tone(320));
  for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(analyzer->append(testing::tone(320)));
  analyzer->finish();
  EXPECT_EQ(lines(), std::vector<std::string>{
                         R"({"type":"stream.error","source_id":1,"code":"analysis_failed","message":"scripted analysis failure","fatal":true})"});
}

TEST_F(SourceAnalyzerTest, AFailedResultsSequenceIsOneFatalEventAfterTheResultsBeforeIt) {
  // One result per input, named r plus its index, starting at the input's start with a duration of
  // 1/100 s (10 ms); the sequence fails after the first, so r0 is written before the error.
  engine_.script().resultsFailAfterResults = 1;
  engine_.script().resultsForInput = [](const AnalyzerInput& input, int index) {
    return std::vector<TranscriptionResult>{{"r" + std::to_string(index),
                                             MediaTimeRange{input.bufferStartTime, MediaTime::make(1, 100)}, true}};
  };
  auto analyzer = make(0);
  for (int i = 0; i < 3; ++i) analyzer->append(testing::tone(320));
  analyzer->finish();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"({"type":"transcript.upsert","source_id":0,"speaker":"user","utterance_id":"native-0-0","revision":1,"text":"r0","is_final":true,"start_ms":0,"end_ms":10})",
                         R"({"type":"stream.error","source_id":0,"code":"results_failed","message":"scripted results failure","fatal":true})"}));
}

TEST_F(SourceAnalyzerTest, AFailedFinalisationIsNotReportedAndFinishStillWaits) {
  // Finalisation throws, yet the results scripted for the end are still written and no error event
  // follows.
  engine_.script().finalizeThrows = true;
  engine_.script().resultsAtEnd = [](const std::vector<RecordedInput>&) {
    return std::vector<TranscriptionResult>{{"last words", MediaTimeRange{MediaTime::make(0, 1), MediaTime::make(1, 1)}, true}};
  };
  auto analyzer = make(0);
  analyzer->append(testing::tone(320));
  analyzer->finish();
  // `lines()` returns only after `finish` has waited for the end results, so exactly one line is
  // here.
  const auto out = lines();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("\"text\":\"last words\""), std::string::npos);
}

// Result reporting: each row is one result the engine delivers, in order, and
// the line it must produce (or none).
TEST_F(SourceAnalyzerTest, ResultsBecomeUpserts) {
  // Start and duration share one timescale; for example range(1968, 16000, 6400) is 123 ms plus
  // 400 ms, giving an end of 523.
  auto range = [](int64_t startValue, int32_t scale, int64_t durationValue) {
    return MediaTimeRange{MediaTime::make(startValue, scale), MediaTime::make(durationValue, scale)};
  };
  const struct {
    const char* name;
    TranscriptionResult result;
    std::string line;  // empty: nothing sent
  } rows[] = {
      {"first result", {"Hello", range(123, 1000, 377), false},
       R"({"type":"transcript.upsert","source_id":0,"speaker":"user","utterance_id":"native-0-123","revision":1,"text":"Hello","is_final":false,"start_ms":123,"end_ms":500})"},
      {"same start, final", {"Hello there", range(123, 1000, 400), true},
       R"({"type":"transcript.upsert","source_id":0,"speaker":"user","utterance_id":"native-0-123","revision":2,"text":"Hello there","is_final":true,"start_ms":123,"end_ms":523})"},
      {"same start after final", {"Hello there!", range(1968, 16000, 6400), true},
       R"({"type":"transcript.upsert","source_id":0,"speaker":"user","utterance_id":"native-0-123","revision":3,"text":"Hello there!","is_final":true,"start_ms":123,"end_ms":523})"},
      {"whitespace everywhere", {" \t a\n\n b\r\n  c \t", range(1, 2, 1), false},
       R"({"type":"transcript.upsert","source_id":0,"speaker":"user","utterance_id":"native-0-500","revision":1,"text":"a b c","is_final":false,"start_ms":500,"end_ms":1000})"},
      {"whitespace only: nothing, but a revision used", {" \n\t ", range(1, 2, 1), false}, ""},
      {"next one with that id", {"d", range(1, 2, 1), false},
       R"({"type":"transcript.upsert","source_id":0,"speaker":"user","utterance_id":"native-0-500","revision":3,"text":"d","is_final":false,"start_ms":500,"end_ms":1000})"},
      {"invalid start counts as 0", {"x", {MediaTime::invalid(), MediaTime::make(1, 1)}, false},
       R"({"type":"transcript.upsert","source_id":0,"speaker":"user","utterance_id":"native-0-0","revision":1,"text":"x","is_final":false,"start_ms":0,"end_ms":0})"},
      {"negative start clamps, end kept", {"y", range(-4, 1000, 504), false},
       R"({"type":"transcript.upsert","source_id":0,"speaker":"user","utterance_id":"native-0-0","revision":2,"text":"y","is_final":false,"start_ms":0,"end_ms":500})"},
      {"negative start and end", {"z", range(-4, 1000, 2), false},
       R"({"type":"transcript.upsert","source_id":0,"speaker":"user","utterance_id":"native-0-0","revision":3,"text":"z","is_final":false,"start_ms":0,"end_ms":-2})"},
      {"end before start", {"w", range(700, 1000, -100), true},
       R"({"type":"transcript.upsert","source_id":0,"speaker":"user","utterance_id":"native-0-700","revision":1,"text":"w","is_final":true,"start_ms":700,"end_ms":700})"},
      {"half milliseconds round away from zero", {"v", range(5, 2000, 2), false},
       R"({"type":"transcript.upsert","source_id":0,"speaker":"user","utterance_id":"native-0-3","revision":1,"text":"v","is_final":false,"start_ms":3,"end_ms":4})"},
      {"text with a solidus and non-ASCII", {"10/11 Grüße", range(3, 2, 1), false},
       R"({"type":"transcript.upsert","source_id":0,"speaker":"user","utterance_id":"native-0-1500","revision":1,"text":"10\/11 Grüße","is_final":false,"start_ms":1500,"end_ms":2000})"},
  };
  std::vector<TranscriptionResult> results;
  std::vector<std::string> expected;
  // Rows with an empty line still deliver their result but expect no output.
  for (const auto& row : rows) {
    results.push_back(row.result);
    if (!row.line.empty()) expected.push_back(row.line);
  }
  // All results arrive at finish with no audio appended, so each line comes only from the rows.
  engine_.script().resultsAtEnd = [results](const std::vector<RecordedInput>&) { return results; };
  auto analyzer = make(0);
  analyzer->finish();
  const auto out = lines();
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i], expected[i]);
  }
}

TEST_F(SourceAnalyzerTest, MeetingSourceIdsAndSpeakers) {
  engine_.script().resultsAtEnd = [](const std::vector<RecordedInput>&) {
    // A quarter second gives start 250 and end 500; source 1 is named meeting in both the id and
    // the speaker.
    return std::vector<TranscriptionResult>{{"hi", MediaTimeRange{MediaTime::make(1, 4), MediaTime::make(1, 4)}, true}};
  };
  auto analyzer = make(1);
  analyzer->finish();
  EXPECT_EQ(lines(), std::vector<std::string>{
                         R"({"type":"transcript.upsert","source_id":1,"speaker":"meeting","utterance_id":"native-1-250","revision":1,"text":"hi","is_final":true,"start_ms":250,"end_ms":500})"});
}

}  // namespace
}  // namespace veskar
