// veskar-transcribe as a process, over the helper with the scripted engine.
// With "echo" that engine makes one utterance per source whose words count
// the inputs it heard (word1 ... wordN), final at the end of input: a
// transcript that shows whether every chunk arrived.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <signal.h>
#include <string.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <numbers>
#include <thread>
#include <vector>

#include "child_process.h"
#include "support/process_runner.h"
#include "support/temp_folder.h"

namespace veskar::tools {
namespace {

using TempDir = veskar::testing::TempFolder;

using veskar::testing::ProcessOptions;
using veskar::testing::ProcessResult;
using veskar::testing::runProcess;
using namespace std::chrono_literals;


// `seconds` of a quiet tone in every channel.
std::string writeTone(const TempDir& dir, const std::string& name, int rate, int channels, double seconds) {
  // Writes a 16-bit PCM WAV through libsndfile and throws std::runtime_error if the file cannot be
  // opened; the caller gets the path back, so a test can build its file and its command line in
  // one step.
  const std::string path = dir.file(name);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) throw std::runtime_error(sf_strerror(nullptr));
  // Frames are the rounded product of rate and length, so 2.35 s at 16000 Hz gives 37600 frames
  // and 1.95 s at 44100 Hz gives 85995.
  const auto frames = static_cast<std::size_t>(std::lround(rate * seconds));
  std::vector<float> samples(frames * static_cast<std::size_t>(channels));
  for (std::size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      // The buffer is interleaved, frame by frame; each channel gets the same 440 Hz sine at a
      // tenth of full scale, so both sources of a stereo file carry the same audio.
      samples[f * channels + c] = 0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * f / rate));
    }
  }
  // sf_writef_float counts frames, not samples, and libsndfile scales the floats in [-1, 1] to
  // 16-bit integers because of the PCM_16 format.
  sf_writef_float(file, samples.data(), static_cast<sf_count_t>(frames));
  sf_close(file);
  return path;
}

// The transcript that the echo engine produces for `count` inputs: words(3) is "word1 word2
// word3", and words(0) is empty.
std::string words(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += (i > 1 ? " word" : "word") + std::to_string(i);
  return text;
}

// Runs the tool against the scripted helper binary, with the caller's arguments after the --helper
// pair and empty standard input; VESKAR_ENGINE_SCRIPT picks the engine's script, such as "echo" or
// "unavailable".
ProcessResult transcribe(const std::string& script, std::vector<std::string> args) {
  std::vector<std::string> argv{VESKAR_TRANSCRIBE_BINARY, "--helper", VESKAR_SCRIPTED_HELPER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.environment["VESKAR_ENGINE_SCRIPT"] = script;
  return runProcess(argv, "", options);
}

// At 16 kHz, 100 ms is 1600 samples, so 37600 samples make 24 inputs; the single line starting at
// 00:00.00 shows that the last, short chunk was sent too.
TEST(TranscribeProcess, AMonoFileBecomesOneFinalLinePerUtterance) {
  TempDir dir;
  // 2.35 s: 23 chunks of 100 ms and one of 50 ms.
  const std::string path = writeTone(dir, "tone.wav", 16000, 1, 2.35);
  // --stats adds the audio length, the utterance count and the dropped-audio line to standard
  // error, where the checks below look for them.
  const ProcessResult result = transcribe("echo", {"--stats", path});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.outLines(), (std::vector<std::string>{"[00:00.00] You: " + words(24)}));
  EXPECT_NE(result.err.find("audio:        2.4 s (1 source)"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("utterances:   1"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("dropped audio: none"), std::string::npos) << result.err;
}

// The first run has no --stats, so standard error must be exactly the two summary lines. The
// written files are listed in the order the -o options gave them, and the length is shown as
// minutes and seconds.
TEST(TranscribeProcess, TheSummaryLeadsWithTheTranscriptAndTheFilesAndKeepsTheFiguresForStats) {
  TempDir dir;
  const std::string path = writeTone(dir, "stereo.wav", 16000, 2, 1.0);
  const ProcessResult result =
      transcribe("echo", {"--stereo-sources", "-o", dir.file("t.txt"), "-o", dir.file("t.srt"), path});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "transcript:   2 utterances (You 1, Meeting 1) from 0:01 of audio\n"
                        "written:      " + dir.file("t.txt") + ", " + dir.file("t.srt") + "\n");
  // A second run of the same file with --stats; only the labels of the timing figures are checked,
  // because their values vary from run to run.
  const ProcessResult stats = transcribe("echo", {"--stereo-sources", "--stats", path});
  EXPECT_EQ(stats.exitStatus, 0) << stats.err;
  for (const char* figure : {"transcript:   2 utterances", "audio:        1.0 s (2 sources)", "real-time factor: ",
                             "helper CPU:   ", "dropped audio: none"}) {
    EXPECT_NE(stats.err.find(figure), std::string::npos) << figure << "\n" << stats.err;
  }
}

// 1.0 s in 250 ms chunks is four inputs, hence words(4). Source 1 is labelled Meeting instead of
// You. --speed 50 only shortens the run.
TEST(TranscribeProcess, ChunkSizeAndSourceAreTheCallers) {
  TempDir dir;
  const std::string path = writeTone(dir, "tone.wav", 16000, 1, 1.0);
  const ProcessResult result = transcribe("echo", {"--speed", "50", "--chunk-ms", "250", "--source", "1", path});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.outLines(), (std::vector<std::string>{"[00:00.00] Meeting: " + words(4)}));
}

TEST(TranscribeProcess, OtherRatesAreResampledToSixteenKilohertz) {
  TempDir dir;
  // 44.1 kHz for 1.95 s: 31200 samples at 16 kHz, 20 chunks.
  const std::string path = writeTone(dir, "tone44.wav", 44100, 1, 1.95);
  const ProcessResult result = transcribe("echo", {"--speed", "50", path});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.outLines(), (std::vector<std::string>{"[00:00.00] You: " + words(20)}));
}

// Each channel of the 48 kHz stereo file becomes a source of ten 100 ms chunks; the lines are
// sorted so the check does not depend on which source's final is printed first.
TEST(TranscribeProcess, StereoSourcesFeedBothSources) {
  TempDir dir;
  const std::string path = writeTone(dir, "stereo.wav", 48000, 2, 1.0);
  const ProcessResult result = transcribe("echo", {"--speed", "50", "--stereo-sources", path});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  std::vector<std::string> lines = result.outLines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"[00:00.00] Meeting: " + words(10), "[00:00.00] You: " + words(10)}));
  EXPECT_NE(result.err.find("(You 1, Meeting 1)"), std::string::npos) << result.err;
}

// The run fails with status 2 and prints no transcript. Searching again from just past the first
// hit shows the helper's message appears only once, while the error's code name is reported as
// well.
TEST(TranscribeProcess, AHelperThatCannotStartFailsTheRunWithItsMessageOnce) {
  TempDir dir;
  const std::string path = writeTone(dir, "tone.wav", 16000, 1, 0.5);
  const ProcessResult result = transcribe("unavailable", {path});
  EXPECT_EQ(result.exitStatus, 2) << result.err;
  EXPECT_EQ(result.out, "");
  const std::string message = "SpeechTranscriber is unavailable";
  const std::size_t first = result.err.find(message);
  ASSERT_NE(first, std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(message, first + 1), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("native_unavailable"), std::string::npos) << result.err;
}

// Each case runs the tool with the fake helper below and compares the arguments the helper
// reports. The vocabulary files are never created, so these runs check only how the path is passed
// on.
TEST(TranscribeProcess, TheVocabularyFileIsPassedToTheHelperByItsAbsolutePath) {
  TempDir dir;
  const std::string path = writeTone(dir, "tone.wav", 16000, 1, 0.5);
  // A helper that says on standard error how it was started, then serves
  // the stream with no transcript.
  const std::string helper = dir.file("helper");
  // The fake helper prints its arguments to standard error and announces readiness. It then reads
  // lines until one contains "finish", answers that the stream is finished and exits 0, so the run
  // succeeds with an empty transcript.
  std::ofstream(helper) << "#!/bin/sh\n"
                           "echo \"started with: $*\" >&2\n"
                           "echo '{\"type\":\"stream.ready\",\"locale\":\"en_US\"}'\n"
                           "while IFS= read -r line; do\n"
                           "  case \"$line\" in *'\"finish\"'*) echo '{\"type\":\"stream.finished\"}'; exit 0;; esac\n"
                           "done\n";
  // owner_all sets read, write and execute for the owner only, which is what lets the tool start
  // the script.
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  // The relative name is given in the --vocabulary=value form; the expected argument is that name
  // joined to the test's current directory.
  const std::string relative = "names of the team.txt";
  const struct {
    std::vector<std::string> args;
    std::string startedWith;
  } cases[] = {
      {{}, "--locale en_US --sources 0\n"},
      {{"--vocabulary", dir.file("names.txt")}, "--locale en_US --sources 0 --vocabulary " + dir.file("names.txt") + "\n"},
      {{"--vocabulary=" + relative},
       "--locale en_US --sources 0 --vocabulary " + (std::filesystem::current_path() / relative).string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.startedWith);
    std::vector<std::string> argv{VESKAR_TRANSCRIBE_BINARY, "--helper", helper};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(path);
    const ProcessResult result = runProcess(argv, "");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.err.find("started with: " + c.startedWith), std::string::npos) << result.err;
  }
  // An empty value for --vocabulary is rejected with its own message; this run needs no helper,
  // and only the message is checked.
  EXPECT_NE(runProcess({VESKAR_TRANSCRIBE_BINARY, "--vocabulary", "", path}, "").err.find("--vocabulary needs a file"),
            std::string::npos);
}

// A helper path that does not exist ends the run with status 2, and the message names the path
// that was tried.
TEST(TranscribeProcess, AMissingHelperFailsTheRun) {
  TempDir dir;
  const std::string path = writeTone(dir, "tone.wav", 16000, 1, 0.5);
  const ProcessResult result =
      runProcess({VESKAR_TRANSCRIBE_BINARY, "--helper", dir.file("no-such-helper"), path}, "");
  EXPECT_EQ(result.exitStatus, 2) << result.err;
  EXPECT_NE(result.err.find("no-such-helper"), std::string::npos) << result.err;
}

// With analysisFailsAfter=3 added to the echo script, the run fails with status 2, and the error
// gives both the failure's code and the source it happened on.
TEST(TranscribeProcess, ASourceThatFailsIsReportedAndFailsTheRun) {
  TempDir dir;
  const std::string path = writeTone(dir, "tone.wav", 16000, 1, 1.0);
  const ProcessResult result = transcribe("echo;analysisFailsAfter=3", {"--speed", "50", path});
  EXPECT_EQ(result.exitStatus, 2) << result.err;
  EXPECT_NE(result.err.find("analysis_failed"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("on source 0"), std::string::npos) << result.err;
}

// The fake helper announces readiness and reads three lines with head. Then kill -9 $$ kills the
// shell itself, so the tool sees its helper end without a finish and reports the signal number.
TEST(TranscribeProcess, AHelperThatDiesMidStreamFailsTheRun) {
  TempDir dir;
  const std::string path = writeTone(dir, "tone.wav", 16000, 1, 3.0);
  // A "helper" that gets ready, reads a little input and dies by a signal.
  const std::string fake = dir.file("dying-helper");
  FILE* script = std::fopen(fake.c_str(), "w");
  ASSERT_NE(script, nullptr);
  std::fputs("#!/bin/sh\necho '{\"type\":\"stream.ready\",\"locale\":\"en_US\"}'\nhead -n 3 >/dev/null\nkill -9 $$\n",
             script);
  std::fclose(script);
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const ProcessResult result = runProcess({VESKAR_TRANSCRIBE_BINARY, "--helper", fake, "--speed", "50", path}, "");
  EXPECT_EQ(result.exitStatus, 2) << result.err;
  EXPECT_NE(result.err.find("ended before finishing"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("signal 9"), std::string::npos) << result.err;
}

// A helper (a shell script, which dies of SIGINT) that announces on
// standard error when it has read three lines, and answers "finish" with a
// last final, or, when `answers` is false, never.
std::string scriptHelper(const TempDir& dir, bool answers) {
  // The two variants get different file names, so both can live in one folder. Each reads every
  // line, counts it, and after the third writes the note that the tests wait for. Only the
  // answering variant replies to "finish": one final upsert for source 0, "last words" from 0 to
  // 500 ms, then stream.finished.
  const std::string path = dir.file(answers ? "helper" : "stubborn-helper");
  std::ofstream(path) << "#!/bin/sh\n"
                         "echo '{\"type\":\"stream.ready\",\"locale\":\"en_US\"}'\n"
                         "n=0\n"
                         "while IFS= read -r line; do\n"
                         "  case \"$line\" in *'\"finish\"'*)\n"
                      << (answers ? "    echo '{\"type\":\"transcript.upsert\",\"source_id\":0,\"speaker\":\"user\","
                                    "\"utterance_id\":\"native-0-0\",\"revision\":1,\"text\":\"last words\","
                                    "\"is_final\":true,\"start_ms\":0,\"end_ms\":500}'\n"
                                    "    echo '{\"type\":\"stream.finished\"}'\n"
                                    "    exit 0;;\n"
                                  : "    ;;\n")
                      << "  esac\n"
                         "  n=$((n + 1))\n"
                         "  if [ $n -eq 3 ]; then echo 'three chunks in' >&2; fi\n"
                         "done\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// A missing file yields an empty string, since nothing is copied from a stream that failed to
// open; the polling loop in the terminal test depends on that.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// 30 s of audio at --realtime keeps the run going long enough to interrupt. The helper's standard
// error reaches the tool's with a "helper: " prefix. Because the script helper would die of
// SIGINT, its "last words" answer shows the signal did not reach it.
TEST(TranscribeProcess, CtrlCReachesOnlyTheToolWhichFinishesTheHelpersStream) {
  TempDir dir;
  const std::string path = writeTone(dir, "tone.wav", 16000, 1, 30.0);
  veskar::testing::ChildProcess tool(
      {VESKAR_TRANSCRIBE_BINARY, "--helper", scriptHelper(dir, true), "--realtime", "-o", dir.file("x.txt"), path}, {});
  ASSERT_TRUE(tool.waitForError("helper: three chunks in", 30s)) << tool.err();
  tool.signalGroup(SIGINT);  // as a terminal's Ctrl-C: the whole foreground group
  // 130 is 128 plus SIGINT's number 2; the final is both printed and written to the file.
  EXPECT_EQ(tool.finish(30s), 130) << tool.err();
  EXPECT_EQ(tool.out(), "[00:00.00] You: last words\n");
  EXPECT_EQ(readFile(dir.file("x.txt")), "[00:00.00] You: last words\n");
  EXPECT_NE(tool.err().find("interrupted: the audio after that point was not sent"), std::string::npos) << tool.err();
}

// The stubborn helper never answers "finish", so only the second SIGINT, sent after the tool's
// prompt, ends the run. The JSON file is still written as an empty array.
TEST(TranscribeProcess, ASecondCtrlCStopsAtOnceAndStillWritesTheFiles) {
  TempDir dir;
  const std::string path = writeTone(dir, "tone.wav", 16000, 1, 30.0);
  veskar::testing::ChildProcess tool(
      {VESKAR_TRANSCRIBE_BINARY, "--helper", scriptHelper(dir, false), "--realtime", "-o", dir.file("x.json"), path},
      {});
  ASSERT_TRUE(tool.waitForError("helper: three chunks in", 30s)) << tool.err();
  tool.signalGroup(SIGINT);
  ASSERT_TRUE(tool.waitForError("Ctrl-C again to stop at once", 30s)) << tool.err();
  tool.signalGroup(SIGINT);
  EXPECT_EQ(tool.finish(30s), 130) << tool.err();
  EXPECT_EQ(readFile(dir.file("x.json")), "[]\n");
}

// Exit statuses follow 128 plus the signal's number: 143 for SIGTERM (15) and 129 for SIGHUP (1).
// The signal goes to the tool's pid alone, not its group.
TEST(TranscribeProcess, TheFirstTermOrHangupFinishesTheStreamAndExitsWithTheSignalsStatus) {
  const struct {
    int signal;
    int status;
  } cases[] = {{SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    // sigabbrev_np is a GNU extension that gives the signal's name without the SIG prefix, to
    // label each case's failures.
    SCOPED_TRACE(::sigabbrev_np(c.signal));
    TempDir dir;
    const std::string path = writeTone(dir, "tone.wav", 16000, 1, 30.0);
    veskar::testing::ChildProcess tool(
        {VESKAR_TRANSCRIBE_BINARY, "--helper", scriptHelper(dir, true), "--realtime", "-o", dir.file("x.txt"), path},
        {});
    ASSERT_TRUE(tool.waitForError("helper: three chunks in", 30s)) << tool.err();
    ::kill(tool.pid(), c.signal);
    EXPECT_EQ(tool.finish(30s), c.status) << tool.err();
    EXPECT_EQ(tool.out(), "[00:00.00] You: last words\n");
    EXPECT_EQ(readFile(dir.file("x.txt")), "[00:00.00] You: last words\n");
  }
}

// After SIGTERM the tool stops waiting for a helper that never finishes. The 15 s limit is well
// under the 30 s the file would take.
TEST(TranscribeProcess, AfterTermAHelperThatDoesNotFinishIsGivenUpOnInSeconds) {
  TempDir dir;
  const std::string path = writeTone(dir, "tone.wav", 16000, 1, 30.0);
  veskar::testing::ChildProcess tool(
      {VESKAR_TRANSCRIBE_BINARY, "--helper", scriptHelper(dir, false), "--realtime", "-o", dir.file("x.json"), path},
      {});
  ASSERT_TRUE(tool.waitForError("helper: three chunks in", 30s)) << tool.err();
  ::kill(tool.pid(), SIGTERM);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(tool.finish(30s), 143) << tool.err();
  // The grace is a few seconds; a run that waited for the whole file (30 s) failed.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 15s);
  EXPECT_EQ(readFile(dir.file("x.json")), "[]\n");
}

TEST(TranscribeProcess, ClosingItsTerminalStillFinishesTheLastWordsIntoTheFiles) {
  TempDir dir;
  const std::string path = writeTone(dir, "tone.wav", 16000, 1, 30.0);
  const std::string transcript = dir.file("x.txt");
  // The tool on a terminal of script(1)'s; when script dies, the terminal
  // hangs up: the tool's writes to it fail and SIGHUP comes.
  const std::string command = std::string("'") + VESKAR_TRANSCRIBE_BINARY + "' --helper '" + scriptHelper(dir, true) +
                              "' --realtime -o '" + transcript + "' '" + path + "'";
  veskar::testing::ChildProcess terminal({"script", "-qec", command, dir.file("typescript")}, {{"TERM", "xterm"}});
  // The helper's note is looked for in script's standard output, because everything the tool
  // writes to the terminal, standard error included, comes back through it.
  ASSERT_TRUE(terminal.waitFor(
      [](const std::string& out, const std::string&) { return out.find("three chunks in") != std::string::npos; }, 30s))
      << terminal.out();
  // SIGKILL to script's group kills script, and with it the terminal, leaving the tool to notice
  // the hangup by itself.
  terminal.signalGroup(SIGKILL);
  terminal.finish(30s);
  // The tool is no child of ours: its file is what shows that it finished.
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  // Polls every 50 ms, for at most 20 s, until the transcript file has content.
  while (readFile(transcript).empty() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(readFile(transcript), "[00:00.00] You: last words\n");
}

// Both modes are tried: a file at --speed 50, and --live for one second. Each names a new file and
// the kept transcript.
TEST(TranscribeProcess, AnExistingTranscriptIsNeverReplacedUnasked) {
  TempDir dir;
  const std::string path = writeTone(dir, "tone.wav", 16000, 1, 0.5);
  const std::string kept = dir.file("meeting.txt");
  std::ofstream(kept) << "[00:00:00] You: an hour of meeting\n";
  std::ofstream(dir.file("empty.srt"));
  for (const std::vector<std::string>& mode : {std::vector<std::string>{"--speed", "50", path},
                                               std::vector<std::string>{"--live", "--seconds", "1"}}) {
    // The trace label is the mode's first argument, "--speed" or "--live".
    SCOPED_TRACE(mode[0]);
    std::vector<std::string> args{"-o", dir.file("new.vtt"), "-o", kept};
    args.insert(args.end(), mode.begin(), mode.end());
    const ProcessResult refused = transcribe("echo", args);
    // The refusal comes before any output is opened: status 1, a message naming the file and
    // --overwrite, the old text intact, and new.vtt never created.
    EXPECT_EQ(refused.exitStatus, 1) << refused.err;
    EXPECT_NE(refused.err.find(kept + " already holds a transcript"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--overwrite"), std::string::npos) << refused.err;
    EXPECT_EQ(readFile(kept), "[00:00:00] You: an hour of meeting\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.vtt"))) << "nothing is written by a refused run";
  }
  // An empty file holds nothing to lose; --overwrite replaces a transcript.
  const ProcessResult replaced =
      transcribe("echo", {"--speed", "50", "-o", dir.file("empty.srt"), "-o", kept, "--overwrite", path});
  EXPECT_EQ(replaced.exitStatus, 0) << replaced.err;
  // 0.5 s is five chunks, so the replaced file holds words(5).
  EXPECT_EQ(readFile(kept), "[00:00.00] You: " + words(5) + "\n");
  EXPECT_NE(readFile(dir.file("empty.srt")).find("You: word1"), std::string::npos);
}

// link2.txt points to link.txt, which points by a relative path to notes/today.txt, which does not
// exist yet. The tool follows both links, keeps them as links, and creates the target they lead
// to.
TEST(TranscribeProcess, AnOutputThroughASymbolicLinkWritesItsTarget) {
  TempDir dir;
  const std::string path = writeTone(dir, "tone.wav", 16000, 1, 0.5);
  std::filesystem::create_directory(dir.file("notes"));
  std::filesystem::create_symlink("notes/today.txt", dir.file("link.txt"));  // dangling, relative
  std::filesystem::create_symlink(dir.file("link.txt"), dir.file("link2.txt"));
  const ProcessResult result = transcribe("echo", {"--speed", "50", "-o", dir.file("link2.txt"), path});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link2.txt")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.txt")));
  EXPECT_EQ(readFile(dir.file("notes/today.txt")), "[00:00.00] You: " + words(5) + "\n");
}

// The tool on a terminal of its own (script(1) gives it one), as a person runs it.
std::string onATerminal(const TempDir& dir, const std::string& file, const std::map<std::string, std::string>& environment) {
  // The caller's environment is copied and VESKAR_ENGINE_SCRIPT is set to echo over it. The
  // returned text is all that the tool showed on its terminal, as captured by script.
  const std::string command = std::string("'") + VESKAR_TRANSCRIBE_BINARY + "' --helper '" + VESKAR_SCRIPTED_HELPER_BINARY +
                              "' --realtime '" + file + "'";
  std::map<std::string, std::string> all = environment;
  all["VESKAR_ENGINE_SCRIPT"] = "echo";
  veskar::testing::ChildProcess tool({"script", "-qec", command, dir.file("typescript")}, all);
  EXPECT_EQ(tool.finish(30s), 0) << tool.err();
  return tool.out();
}

// Three terminals: xterm with NO_COLOR empty still gets the dim sequence for partial results. A
// dumb terminal gets no escape byte at all. NO_COLOR=1 loses the dimming. The last two still show
// the final line.
TEST(TranscribeProcess, ADumbTerminalGetsNoEscapeSequencesAndNoColorNoColors) {
  TempDir dir;
  const std::string path = writeTone(dir, "tone.wav", 16000, 1, 1.0);
  const std::string usual = onATerminal(dir, path, {{"TERM", "xterm"}, {"NO_COLOR", ""}});
  EXPECT_NE(usual.find("\x1b[2m"), std::string::npos) << "partials are dimmed on a usual terminal:\n" << usual;
  const std::string dumb = onATerminal(dir, path, {{"TERM", "dumb"}});
  EXPECT_EQ(dumb.find('\x1b'), std::string::npos) << dumb;
  EXPECT_NE(dumb.find("[00:00.00] You: " + words(10)), std::string::npos) << dumb;
  const std::string noColor = onATerminal(dir, path, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(noColor.find("\x1b[2m"), std::string::npos) << noColor;
  EXPECT_NE(noColor.find("[00:00.00] You: " + words(10)), std::string::npos) << noColor;
}

// -o and --output both add an output. In the SRT, each source is one cue spanning the whole
// second, You first, each cue's text broken over two lines. A folder that does not exist makes the
// run fail with status 1 and a "cannot write" message.
TEST(TranscribeProcess, TranscriptFilesOfAFile) {
  TempDir dir;
  const std::string path = writeTone(dir, "stereo.wav", 16000, 2, 1.0);
  const ProcessResult result = transcribe(
      "echo", {"--speed", "50", "--stereo-sources", "-o", dir.file("t.srt"), "--output", dir.file("t.json"), path});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(readFile(dir.file("t.srt")),
            "1\n00:00:00,000 --> 00:00:01,000\nYou: word1 word2 word3 word4 word5 word6\nword7 word8 word9 word10\n\n"
            "2\n00:00:00,000 --> 00:00:01,000\nMeeting: word1 word2 word3 word4 word5\nword6 word7 word8 word9 word10\n\n");
  EXPECT_NE(readFile(dir.file("t.json")).find("\"speaker\": \"Meeting\""), std::string::npos);
  const ProcessResult unwritable =
      transcribe("echo", {"--speed", "50", "-o", dir.file("no-such-folder/t.txt"), path});
  EXPECT_EQ(unwritable.exitStatus, 1);
  EXPECT_NE(unwritable.err.find("cannot write " + dir.file("no-such-folder/t.txt")), std::string::npos)
      << unwritable.err;
}

TEST(TranscribeProcess, FilesThatCannotBeReadAreSaidInPlainWords) {
  TempDir dir;
  // The folder is made readable and searchable by everyone, so the unprivileged user in the root
  // case can reach the locked file and get "permission denied", not an error about the folder.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
  // Writes the given bytes in binary mode under `name` and returns the full path.
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.file(name), std::ios::binary) << bytes;
    return dir.file(name);
  };
  std::filesystem::create_directory(dir.file("folder.wav"));
  const std::string locked = writeTone(dir, "locked.wav", 16000, 1, 0.2);
  // With no permissions at all, the owner cannot read the file, but root still can; that is why
  // the case is marked to run as another user.
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  const struct {
    std::string path;
    std::string says;
    bool asAnotherUser;
  } cases[] = {
      {dir.file("missing.wav"), dir.file("missing.wav") + ": no such file", false},
      {dir.file("folder.wav"), dir.file("folder.wav") + " is a folder, not an audio file", false},
      {write("empty.wav", ""), dir.file("empty.wav") + " is empty (0 bytes)", false},
      {write("notes.wav", "this is not a sound file, only some text\n"),
       dir.file("notes.wav") + " is not an audio file this tool can read", false},
      {write("talk.m4a", std::string("\0\0\0\x20" "ftypM4A \0\0\0\0", 16) + std::string(64, '\0')),
       dir.file("talk.m4a") + " is an MP4 file (M4A, AAC, MOV, 3GP), which this tool cannot read; convert it", false},
      {write("call.webm", "\x1A\x45\xDF\xA3" + std::string(64, '\0')),
       dir.file("call.webm") + " is a Matroska or WebM file, which this tool cannot read; convert it", false},
      {locked, locked + ": permission denied", true},
  };
  // Each bad input must give status 1 and its plain message on standard error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> argv{VESKAR_TRANSCRIBE_BINARY, c.path};
    // When the test runs as root, setpriv runs the tool as user and group 65534 with no
    // supplementary groups, so the permission check applies.
    if (c.asAnotherUser && ::geteuid() == 0) {
      // Root reads everything: the file is tried as nobody.
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const ProcessResult result = runProcess(argv, "");
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    // None of libsndfile's own wording may reach the user.
    for (const char* jargon : {"Format not recognised", "System error", "sndfile"}) {
      EXPECT_EQ(result.err.find(jargon), std::string::npos) << result.err;
    }
  }
}

// No arguments, an unknown option, a missing file and --stereo-sources on a mono file each exit 1.
// --help exits 0 and prints usage on standard output.
TEST(TranscribeProcess, BadCommandLinesAndFilesExitOne) {
  TempDir dir;
  EXPECT_EQ(runProcess({VESKAR_TRANSCRIBE_BINARY}, "").exitStatus, 1);
  EXPECT_EQ(runProcess({VESKAR_TRANSCRIBE_BINARY, "--bogus", "x.wav"}, "").exitStatus, 1);
  const ProcessResult missing = runProcess({VESKAR_TRANSCRIBE_BINARY, dir.file("missing.wav")}, "");
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_NE(missing.err.find("missing.wav"), std::string::npos) << missing.err;
  const std::string mono = writeTone(dir, "mono.wav", 16000, 1, 0.2);
  EXPECT_EQ(runProcess({VESKAR_TRANSCRIBE_BINARY, "--stereo-sources", mono}, "").exitStatus, 1);
  const ProcessResult help = runProcess({VESKAR_TRANSCRIBE_BINARY, "--help"}, "");
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.out.find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace veskar::tools
