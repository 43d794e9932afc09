// The helper as a process: command line, stdin lines, stdout lines, stderr
// and exit status, over the scripted engine (and the real binary where no
// speech model is needed).
#include <gtest/gtest.h>

#include "support/scripted_helper.h"
#include "support/wire.h"

namespace veskar {
namespace {

using testing::audioLine;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::runProcess;
using testing::tone;

// The script string sets the scripted engine's behaviour, with settings joined by semicolons as in
// "echo;analysisFailsAfter=2".
ProcessResult runScripted(const std::string& script, const std::vector<std::string>& args, const std::string& input) {
  return testing::runScriptedHelper(script, args, input);
}

// Only source 0 is used; its transcripts carry the speaker "user".
const std::vector<std::string> kArgs{"--locale", "en_US", "--sources", "0"};

// The message is pasted in unescaped, so it must contain no quote or backslash.
std::string fatalLine(const std::string& message) {
  return R"({"type":"stream.error","code":"native_unavailable","message":")" + message + R"(","fatal":true})";
}

// Stdout holds any status lines sent before the failure, then exactly one fatal native_unavailable
// event. Stderr carries the same message, and the exit status is 1. A missing engine is checked
// before the command line, as "--bogus" still yields the engine message. The asset-status case
// names the resolved locale, so "en-us" shows as en_US.
TEST(HelperProcess, StartUpFailuresAreOneFatalEventTheSameTextOnStderrAndStatus1) {
  const struct {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    std::vector<std::string> stdoutLines;
    std::string message;
  } cases[] = {
      {"no speech engine, bad command line too", "noengine", {"--bogus"}, {}, "SpeechAnalyzer requires macOS 26 or later"},
      {"bad command line", "", {"--locale", "en_US"}, {}, "Invalid helper arguments"},
      {"sources all out of range", "", {"--locale", "en_US", "--sources", "2,3"}, {}, "Invalid helper arguments"},
      {"echo cancellation neither on nor off", "",
       {"--locale", "en_US", "--sources", "0,1", "--echo-cancellation", "yes"}, {}, "Invalid helper arguments"},
      {"transcription unavailable", "unavailable", kArgs, {}, "SpeechTranscriber is unavailable on this Mac"},
      {"no equivalent locale", "locale=", {"--locale", "xx_YY", "--sources", "0"}, {},
       "On-device transcription does not support locale xx_YY"},
      {"asset status unsupported names the resolved locale", "locale=en_US;status=unsupported",
       {"--locale", "en-us", "--sources", "0"}, {}, "On-device transcription does not support locale en_US"},
      {"no installation request", "locale=en_US;status=supported;installation=none",
       {"--locale", "en", "--sources", "0"},
       {R"({"type":"stream.status","locale":"en_US","code":"model_downloading","message":"Installing the on-device speech model"})"},
       "The speech model could not be installed"},
      {"download fails", "status=downloading;installation=downloadThrows", kArgs,
       {R"({"type":"stream.status","locale":"en_US","code":"model_downloading","message":"Installing the on-device speech model"})"},
       "scripted download failure"},
      {"no proposed format", "format=none", kArgs, {}, "The 16 kHz PCM format is unavailable"},
      {"prepare fails", "prepare", kArgs, {}, "scripted prepare failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A finish line is supplied so that the helper would end even if start-up went through.
    const ProcessResult result =
        runScripted(c.script, c.args, "{\"type\":\"finish\"}\n");
    std::vector<std::string> expected = c.stdoutLines;
    expected.push_back(fatalLine(c.message));
    EXPECT_EQ(result.outLines(), expected);
    // The last line must be terminated by a newline.
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_EQ(result.err, c.message + "\n");
    EXPECT_EQ(result.exitStatus, 1);
  }
}

// This skips when the machine has no speech engine, recognised by the engine's exact stderr
// message.
TEST(HelperProcess, RealBinaryRejectsABadCommandLineTheSameWay) {
  const ProcessResult result = runProcess({VESKAR_HELPER_BINARY, "--locale=en_US", "--sources", "0"}, "");
  if (result.err == "SpeechAnalyzer requires macOS 26 or later\n") GTEST_SKIP() << "no speech engine here";
  EXPECT_EQ(result.outLines(), std::vector<std::string>{fatalLine("Invalid helper arguments")});
  EXPECT_EQ(result.err, "Invalid helper arguments\n");
  EXPECT_EQ(result.exitStatus, 1);
}

// Start-ups that succeed: "EN_us" resolves to en_US, and a refused or throwing reservation is not
// reported. The second finish line yields no second stream.finished.
TEST(HelperProcess, ReadyThenFinishedAndStatus0) {
  const struct {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {"installed model", "locale=en_US", {"--locale", "EN_us", "--sources", "1,0"},
       {R"({"type":"stream.ready","locale":"en_US"})", R"({"type":"stream.finished"})"}},
      {"model installed first", "status=supported", kArgs,
       {R"({"type":"stream.status","locale":"en_US","code":"model_downloading","message":"Installing the on-device speech model"})",
        R"({"type":"stream.ready","locale":"en_US"})", R"({"type":"stream.finished"})"}},
      {"reservation refused", "reserve=false", kArgs,
       {R"({"type":"stream.ready","locale":"en_US"})", R"({"type":"stream.finished"})"}},
      {"reservation throws", "reserve=throws", kArgs,
       {R"({"type":"stream.ready","locale":"en_US"})", R"({"type":"stream.finished"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = runScripted(c.script, c.args, "{\"type\":\"finish\"}\n{\"type\":\"finish\"}\n");
    EXPECT_EQ(result.outLines(), c.lines);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
  }
}

// The input ends after one audio line with no finish. Stream.finished is never sent, yet the
// status is 0 and stderr is empty.
TEST(HelperProcess, EndOfInputWithoutFinishExitsAtOnceWithStatus0) {
  const ProcessResult result = runScripted("echo", kArgs, audioLine(0, tone(320)));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  const auto lines = result.outLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], R"({"type":"stream.ready","locale":"en_US"})");
  for (const auto& line : lines) EXPECT_EQ(line.find("stream.finished"), std::string::npos);
}

// With the echo engine, each 320-sample tone adds a word. At 16 kHz, 320 frames are 20 ms, so the
// end times are 20 and 40. The utterance id "native-0-0" is source 0 starting at 0 ms, and its
// revisions count 1, 2, 3. The finish line with extra fields still ends the stream, so the last
// audio line is never read.
TEST(HelperProcess, TranscriptsErrorsAndTheEndInWireForm) {
  const std::string input = std::string("\n") +                                   // empty line
                            "{\"type\":\"audio\",\"source_id\":0,\"pcm_base64\":\"AAA\"}\n" +  // bad Base64
                            "{\"type\":\"audio\",\"source_id\":1,\"pcm_base64\":\"AAAA\"}\n" +  // no such source
                            "{\"type\":\"audio\",\"source_id\":0,\"pcm_base64\":\"AA==\"}\n" +  // odd: 1 byte
                            audioLine(0, tone(320)) +                                       //
                            "{\"type\":\"Finish\"}\n" +                                      // wrong case
                            audioLine(0, tone(320)) +                                       //
                            "{\"type\":\"finish\",\"source_id\":7,\"pcm_base64\":\"!\"}\n" + //
                            audioLine(0, tone(320));                                        // never read
  const ProcessResult result = runScripted("echo", kArgs, input);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  const auto lines = result.outLines();
  auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  EXPECT_EQ(lines.front(), R"({"type":"stream.ready","locale":"en_US"})");
  EXPECT_EQ(lines.back(), R"({"type":"stream.finished"})");
  EXPECT_EQ(count(R"({"type":"stream.error","code":"invalid_input","message":"Invalid helper protocol event","fatal":false})"), 3);
  EXPECT_EQ(count(R"({"type":"stream.error","code":"invalid_input","message":"Invalid PCM audio","fatal":false})"), 1);
  EXPECT_EQ(count(R"({"type":"transcript.upsert","source_id":0,"speaker":"user","utterance_id":"native-0-0","revision":1,"text":"word1","is_final":false,"start_ms":0,"end_ms":20})"), 1);
  EXPECT_EQ(count(R"({"type":"transcript.upsert","source_id":0,"speaker":"user","utterance_id":"native-0-0","revision":2,"text":"word1 word2","is_final":false,"start_ms":0,"end_ms":40})"), 1);
  // The final revision comes before the end of the stream.
  EXPECT_EQ(lines[lines.size() - 2], R"({"type":"transcript.upsert","source_id":0,"speaker":"user","utterance_id":"native-0-0","revision":3,"text":"word1 word2","is_final":true,"start_ms":0,"end_ms":40})");
  // The total is 1 ready line, 5 error lines (one for each bad line before the finish), 3 upserts
  // and 1 finished line.
  EXPECT_EQ(lines.size(), 1u + 5u + 3u + 1u);
}

// Keeps the output lines containing `part`, in output order.
std::vector<std::string> linesWith(const ProcessResult& result, const std::string& part) {
  std::vector<std::string> lines;
  for (const std::string& line : result.outLines()) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST(HelperProcess, EchoCancellationOffOrWithNothingToCancelChangesNoLine) {
  // A tone on the microphone, a silent meeting: nothing to cancel. Off,
  // every line is the same; on, the microphone waits for the meeting audio
  // of its moment (so its inputs are cut differently), but every frame
  // reaches the engine untouched, in order, on the same timeline.
  std::string input;
  // Each round sends 1600 tone samples (100 ms) on the microphone and 3200 zero bytes, which are
  // 1600 silent samples, on the meeting.
  for (int i = 0; i < 60; ++i) input += audioLine(0, tone(1600)) + audioLine(1, std::string(3200, '\0'));
  input += "{\"type\":\"finish\"}\n";
  const std::vector<std::string> both{"--locale", "en_US", "--sources", "0,1"};
  // These are baselines without the flag, one for each engine script used below.
  const ProcessResult without = runScripted("echo", both, input);
  const ProcessResult digestWithout = runScripted("digest", both, input);
  ASSERT_EQ(without.exitStatus, 0);
  ASSERT_GT(linesWith(without, R"("source_id":0,)").size(), 10u);
  ASSERT_GT(linesWith(without, R"("source_id":1,)").size(), 10u);
  const struct {
    const char* name;
    std::vector<std::string> extra;
  } cases[] = {
      {"off", {"--echo-cancellation", "off"}},
      {"on", {"--echo-cancellation", "on"}},
      {"on, given first", {"--echo-cancellation", "on"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = both;
    // This case puts the flag before the others, to show its position does not matter.
    if (std::string(c.name) == "on, given first") {
      args.insert(args.begin(), c.extra.begin(), c.extra.end());
    } else {
      args.insert(args.end(), c.extra.begin(), c.extra.end());
    }
    const bool on = c.extra.back() == "on";
    // Cancellation changes how the microphone's inputs are cut, so "on" is compared with the
    // digest engine. That engine reports the frames it received, not each input.
    const ProcessResult result = runScripted(on ? "digest" : "echo", args, input);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    // The two sources' lines interleave as their threads run; each source's
    // own lines are the same, byte for byte and in order.
    for (const char* source : {R"("source_id":0,)", R"("source_id":1,)", R"("type":"stream.)"}) {
      SCOPED_TRACE(source);
      EXPECT_EQ(linesWith(result, source), linesWith(on ? digestWithout : without, source));
    }
  }
  // The digest engine sends one line for source 0, and 60 rounds × 1600 frames = 96000 frames must
  // all arrive.
  ASSERT_EQ(linesWith(digestWithout, R"("source_id":0,)").size(), 1u);
  EXPECT_NE(linesWith(digestWithout, R"("source_id":0,)")[0].find("\"frames 96000 digest "), std::string::npos)
      << linesWith(digestWithout, R"("source_id":0,)")[0];
}

// A failure in one source's analysis or results yields one fatal error carrying that source_id.
// The exit status stays 0, and the stream still ends with finished.
TEST(HelperProcess, EngineFailuresAreFatalEventsForTheirSourceAndTheStreamGoesOn) {
  std::string input;
  for (int i = 0; i < 4; ++i) input += audioLine(0, tone(320)) + audioLine(1, tone(320));
  input += "{\"type\":\"finish\"}\n";
  const struct {
    const char* name;
    std::string script;
    std::string errorLine0;
    std::string errorLine1;
  } cases[] = {
      {"analysis fails", "echo;analysisFailsAfter=2",
       R"({"type":"stream.error","source_id":0,"code":"analysis_failed","message":"scripted analysis failure","fatal":true})",
       R"({"type":"stream.error","source_id":1,"code":"analysis_failed","message":"scripted analysis failure","fatal":true})"},
      {"results fail", "echo;resultsFailAfter=1",
       R"({"type":"stream.error","source_id":0,"code":"results_failed","message":"scripted results failure","fatal":true})",
       R"({"type":"stream.error","source_id":1,"code":"results_failed","message":"scripted results failure","fatal":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = runScripted(c.script, {"--locale", "en_US", "--sources", "0,1"}, input);
    EXPECT_EQ(result.exitStatus, 0);
    const auto lines = result.outLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.errorLine0), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.errorLine1), 1);
    // Audio sent after a source's engine has failed must still be accepted, with no invalid_input.
    for (const auto& line : lines) EXPECT_EQ(line.find("invalid_input"), std::string::npos) << "audio still accepted";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"type":"stream.finished"})");
  }
}

}  // namespace
}  // namespace veskar
