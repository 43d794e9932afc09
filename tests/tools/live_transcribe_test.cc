// veskar-transcribe --live against a real PulseAudio server started by the
// test (see pulse_server.h) and the real helper on read speech: LibriVox
// clips played into the speakers (the meeting) and into the microphone.
// Skipped where the server cannot start or the speech model is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "pulse_server.h"
#include "support/temp_folder.h"
#include "support/word_error_rate.h"
#include "transcript_files.h"

namespace veskar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::srtTime;

// These are fixed install paths of the speech model and the read-speech clips with their
// transcription index. The fixture skips every test when either is missing.
const fs::path kClips = "/usr/share/pocketsphinx/test/data/librivox";
const fs::path kModel = "/usr/share/pocketsphinx/model/en-us";

// The model's mdef file and the transcription index are both required.
bool speechInstalled() { return fs::exists(kModel / "en-us" / "mdef") && fs::exists(kClips / "transcription"); }

// A clip id such as "0870" selects one WAV under kClips.
fs::path clipPath(const std::string& id) { return kClips / ("sense_and_sensibility_01_austen_64kb-" + id + ".wav"); }

// Splits on any whitespace, so runs of spaces and newlines never make empty words.
std::vector<std::string> splitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Each index line holds the words followed by a parenthesized tag ending in "-id)". The text
// before the last '(' is split, and the sentence markers <s> and </s> are dropped. An id that is
// not found gives an empty list.
std::vector<std::string> referenceWords(const std::string& id) {
  std::ifstream in(kClips / "transcription");
  for (std::string line; std::getline(in, line);) {
    if (line.find("-" + id + ")") == std::string::npos) continue;
    std::vector<std::string> words;
    for (const std::string& word : splitWords(line.substr(0, line.rfind('(')))) {
      if (word != "<s>" && word != "</s>") words.push_back(word);
    }
    return words;
  }
  return {};
}

// Reads the whole file as bytes, and a file that cannot be opened reads as an empty string.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads every frame as 16-bit samples and reports the clip's rate through sampleRate. It throws
// when the clip cannot be opened.
std::vector<short> readClip(const std::string& id, int* sampleRate) {
  SF_INFO info{};
  SNDFILE* in = sf_open(clipPath(id).c_str(), SFM_READ, &info);
  if (in == nullptr) throw std::runtime_error("cannot read clip " + id);
  std::vector<short> clip(static_cast<std::size_t>(info.frames));
  sf_readf_short(in, clip.data(), info.frames);
  sf_close(in);
  *sampleRate = info.samplerate;
  return clip;
}

// Clips read one after another with a short pause between them, silence
// before and after, as a 16 kHz mono WAV; the length from the first word of
// the first clip to the last of the last goes to `speechMs`.
std::string paddedClips(const TempFolder& folder, const std::vector<std::string>& ids, double leadSeconds,
                        double tailSeconds, int64_t* speechMs = nullptr) {
  // The 16000 default survives only when ids is empty; otherwise each clip's rate overwrites it.
  int sampleRate = 16000;
  std::vector<short> samples;
  // The first clip is preceded by leadSeconds of silence and each later one by a 0.4 s pause, all
  // zero samples appended before the clip.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::vector<short> clip = readClip(ids[i], &sampleRate);
    const double pause = i == 0 ? leadSeconds : 0.4;
    samples.resize(samples.size() + static_cast<std::size_t>(pause * sampleRate), 0);
    samples.insert(samples.end(), clip.begin(), clip.end());
  }
  // The end of speech is taken before the tail is added, so the tail never counts toward speechMs.
  const std::size_t speechEnd = samples.size();
  const auto lead = static_cast<std::size_t>(leadSeconds * sampleRate);
  // Speech runs from the end of the lead to the end of the last clip, pauses included. For
  // example, a 1.0 s lead at 16 kHz is 16000 samples; with a 3 s clip, speechEnd is 64000, and
  // (64000 − 16000) × 1000 / 16000 = 3000 ms.
  if (speechMs != nullptr) *speechMs = static_cast<int64_t>((speechEnd - lead) * 1000 / static_cast<std::size_t>(sampleRate));
  samples.resize(samples.size() + static_cast<std::size_t>(tailSeconds * sampleRate), 0);
  // The file name comes from the ids alone, such as "clip-0870-0920". Two calls with the same ids
  // in the same folder write the same file.
  std::string name = "clip";
  for (const std::string& id : ids) name += "-" + id;
  const std::string path = folder.file(name + ".wav");
  // The output is one channel of 16-bit PCM WAV at the clips' rate.
  SF_INFO out{};
  out.samplerate = sampleRate;
  out.channels = 1;
  out.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &out);
  if (file == nullptr) throw std::runtime_error("cannot write " + path);
  sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  return path;
}

// One clip with silence before and after it; its length in milliseconds
// goes to `speechMs`.
std::string paddedClip(const TempFolder& folder, const std::string& id, double leadSeconds, double tailSeconds,
                       int64_t* speechMs = nullptr) {
  return paddedClips(folder, {id}, leadSeconds, tailSeconds, speechMs);
}

// One entry of the .json transcript. source stays -1 when the field cannot be read.
struct Final {
  int64_t source = -1;
  std::string speaker, id, text;
  int64_t startMs = 0, endMs = 0;
};

// The .json transcript; fails the test when it is not the expected array.
std::vector<Final> readJson(const fs::path& path) {
  std::vector<Final> finals;
  simdjson::dom::parser parser;
  simdjson::dom::array array;
  const std::string text = readAll(path);
  EXPECT_EQ(parser.parse(text).get(array), simdjson::SUCCESS) << text;
  for (simdjson::dom::element entry : array) {
    Final final;
    std::string_view speaker, id, words;
    EXPECT_EQ(entry["source"].get(final.source), simdjson::SUCCESS);
    EXPECT_EQ(entry["speaker"].get(speaker), simdjson::SUCCESS);
    EXPECT_EQ(entry["id"].get(id), simdjson::SUCCESS);
    EXPECT_EQ(entry["start_ms"].get(final.startMs), simdjson::SUCCESS);
    EXPECT_EQ(entry["end_ms"].get(final.endMs), simdjson::SUCCESS);
    EXPECT_EQ(entry["text"].get(words), simdjson::SUCCESS);
    final.speaker = speaker;
    final.id = id;
    final.text = words;
    finals.push_back(final);
  }
  return finals;
}

// Collects the words of one source's finals, in file order, for word error rate comparisons.
std::vector<std::string> wordsOf(const std::vector<Final>& finals, int64_t source) {
  std::vector<std::string> words;
  for (const Final& final : finals) {
    if (final.source != source) continue;
    for (std::string& word : splitWords(final.text)) words.push_back(std::move(word));
  }
  return words;
}

// Counts newline characters. The .txt file and standard output are expected to hold one line per
// final.
std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The transcribe tool always runs with the built helper and --live; the test's own arguments
// follow.
std::vector<std::string> transcribeLive(std::vector<std::string> args) {
  std::vector<std::string> argv{VESKAR_TRANSCRIBE_BINARY, "--helper", VESKAR_HELPER_BINARY, "--live"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Each test gets its own temporary folder and its own sound server, with the test devices "mic",
// "mic_feed" and "speakers" the tests play into and manage.
class LiveTranscription : public ::testing::Test {
 protected:
  // The test is skipped when the model is missing. When the server does not start, it is skipped
  // too, unless VESKAR_REQUIRE_SOUND_SERVER is "1"; then it fails with the server's reason.
  void SetUp() override {
    if (!speechInstalled()) GTEST_SKIP() << "the PocketSphinx en-us model or the LibriVox clips are not installed";
    server_ = std::make_unique<PulseServer>();
    if (!server_->running()) {
      const char* required = std::getenv("VESKAR_REQUIRE_SOUND_SERVER");
      if (required != nullptr && std::string(required) == "1") FAIL() << server_->why();
      GTEST_SKIP() << server_->why();
    }
  }

  // The child gets the server's client environment, so it connects to this test's server.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) {
    return std::make_unique<ChildProcess>(transcribeLive(args), server_->clientEnvironment());
  }

  TempFolder folder_;
  std::unique_ptr<PulseServer> server_;
};

// The meeting clip plays into "speakers" and the microphone clip into "mic_feed" at the same time.
// Playing starts only after the tool prints "recording ", so no speech is played before capture
// begins. --seconds 12 ends the run, and --stats prints the audio summary checked below.
TEST_F(LiveTranscription, BothSpeakersAreTranscribedIntoEveryFormat) {
  int64_t meetingMs = 0, micMs = 0;
  const std::string meeting = paddedClip(folder_, "0870", 1.0, 0.5, &meetingMs);
  const std::string mic = paddedClip(folder_, "0890", 1.0, 0.5, &micMs);
  const fs::path out = folder_.path();
  auto tool = start({"--seconds", "12", "--stats", "--output", (out / "x.txt").string(), "--output", (out / "x.srt").string(),
                     "--output", (out / "x.json").string(), "--output", (out / "x.vtt").string()});
  ASSERT_TRUE(tool->waitForError("recording ", 30s)) << tool->err();
  auto playMeeting = server_->play("speakers", meeting);
  auto playMic = server_->play("mic_feed", mic);
  EXPECT_EQ(tool->finish(120s), 0) << tool->err();
  EXPECT_EQ(playMeeting->finish(30s), 0) << playMeeting->err();
  EXPECT_EQ(playMic->finish(30s), 0) << playMic->err();
  EXPECT_NE(tool->err().find("echo cancellation on"), std::string::npos) << tool->err();
  EXPECT_NE(tool->err().find("audio:        12.0 s (2 sources)\n"), std::string::npos) << tool->err();

  const std::vector<Final> finals = readJson(out / "x.json");
  ASSERT_FALSE(finals.empty());
  // Source 0 is the microphone ("You") and source 1 is the meeting ("Meeting"). Each must come
  // within a word error rate of 0.6 of its clip's reference.
  for (const auto& [source, clip, speechMs] :
       {std::tuple<int64_t, std::string, int64_t>{0, "0890", micMs}, {1, "0870", meetingMs}}) {
    SCOPED_TRACE(source);
    const std::vector<std::string> words = wordsOf(finals, source);
    EXPECT_LT(wordErrorRate(referenceWords(clip), words), 0.6) << ::testing::PrintToString(words);
    // The cues cover the speech: it began after a second of silence, and
    // they last about as long as the clip.
    int64_t first = INT64_MAX, last = 0;
    for (const Final& final : finals) {
      if (final.source != source) continue;
      EXPECT_EQ(final.speaker, source == 0 ? "You" : "Meeting");
      // A final's id is "native-<source>-<startMs>", so it is unique per source and start time.
      EXPECT_EQ(final.id, "native-" + std::to_string(source) + "-" + std::to_string(final.startMs));
      EXPECT_LE(final.startMs, final.endMs);
      first = std::min(first, final.startMs);
      last = std::max(last, final.endMs);
    }
    // Both clips have a 1.0 s lead, so the first cue may start no earlier than 500 ms, which
    // leaves slack for where the recognizer puts its boundary. No cue may end past the 12 s run.
    EXPECT_GE(first, 500);
    EXPECT_LE(last, 12000);
    // The span from first cue to last must match the clip's speech length within 1.5 s.
    EXPECT_NEAR(static_cast<double>(last - first), static_cast<double>(speechMs), 1500.0);
  }

  // The other formats hold the same utterances in the same order.
  std::vector<tools::FinalUtterance> utterances;
  // The .json finals must be in nondecreasing start order. They are rebuilt as FinalUtterance so
  // the .srt and .vtt files can be compared byte for byte with renderTranscript's output.
  for (std::size_t i = 0; i < finals.size(); ++i) {
    const Final& f = finals[i];
    if (i > 0) {
      EXPECT_LE(finals[i - 1].startMs, f.startMs) << "in time order";
    }
    utterances.push_back(tools::FinalUtterance{f.source, f.id, f.startMs, f.endMs, f.text});
  }
  EXPECT_EQ(readAll(out / "x.srt"), tools::renderTranscript(tools::TranscriptFormat::srt, utterances));
  EXPECT_EQ(readAll(out / "x.vtt"), tools::renderTranscript(tools::TranscriptFormat::vtt, utterances));
  std::string txt;
  txt = readAll(out / "x.txt");
  // The .txt file and standard output each hold one line per final. No "(not final)" partial line
  // remains on standard output once the run is over.
  EXPECT_EQ(lineCount(txt), finals.size()) << txt;
  EXPECT_EQ(lineCount(tool->out()), finals.size()) << tool->out();
  EXPECT_EQ(tool->out().find("(not final)"), std::string::npos) << tool->out();
}

// The microphone reads three clips one after another, from a 2 s lead. Ctrl-C comes once the
// meeting's final appears on standard output.
TEST_F(LiveTranscription, CtrlCMidUtteranceFinishesTheLastWordsAndTheFiles) {
  // The meeting says a short sentence; the microphone reads on for about
  // twenty seconds, still going when the meeting's final shows (however
  // late a loaded machine shows it), and Ctrl-C comes.
  const std::vector<std::string> read{"0870", "0920", "0890"};
  const std::string meeting = paddedClip(folder_, "0880", 1.0, 0.5);
  const std::string mic = paddedClips(folder_, read, 2.0, 0.5);
  const fs::path out = folder_.path();
  auto tool = start({"-o", (out / "x.json").string(), "-o", (out / "x.txt").string()});
  ASSERT_TRUE(tool->waitForError("recording ", 30s)) << tool->err();
  auto playMeeting = server_->play("speakers", meeting);
  auto playMic = server_->play("mic_feed", mic);
  // A meeting final printed as "] Meeting: " means its short sentence is done while the microphone
  // is still reading.
  ASSERT_TRUE(tool->waitFor([](const std::string& o, const std::string&) { return o.find("] Meeting: ") != std::string::npos; },
                            30s))
      << tool->err();
  tool->signalGroup(SIGINT);  // as a terminal does: the tool's whole group
  // The tool must exit 0 after SIGINT, say "stopping", and not report anything "incomplete".
  EXPECT_EQ(tool->finish(60s), 0) << tool->err();
  EXPECT_NE(tool->err().find("stopping"), std::string::npos) << tool->err();
  EXPECT_EQ(tool->err().find("incomplete"), std::string::npos) << tool->err();
  EXPECT_EQ(tool->out().find("(not final)"), std::string::npos) << tool->out();

  const std::vector<Final> finals = readJson(out / "x.json");
  const std::vector<std::string> spoken = wordsOf(finals, 0);
  std::vector<std::string> reference;
  for (const std::string& id : read) {
    for (std::string& word : referenceWords(id)) reference.push_back(std::move(word));
  }
  // The microphone's words up to Ctrl-C came out final: some, and not the
  // last sentence, which was still to come.
  EXPECT_GE(spoken.size(), 2u) << tool->out();
  // Some microphone words must be final, but fewer than the first two clips hold, which shows the
  // run was cut short mid-reading.
  EXPECT_LT(spoken.size(), reference.size() - referenceWords(read.back()).size()) << tool->out();
  EXPECT_EQ(lineCount(readAll(out / "x.txt")), finals.size());
  EXPECT_EQ(lineCount(tool->out()), finals.size()) << tool->out();
  EXPECT_FALSE(wordsOf(finals, 1).empty()) << "the meeting's sentence is kept";
}

// Unlike Ctrl-C, these signals must end the run with status 128 plus the signal number: 143 for
// SIGTERM and 129 for SIGHUP. The words spoken up to the signal must still reach the files.
TEST_F(LiveTranscription, TermOrHangupMidUtteranceFinishesTheLastWordsAndTheFiles) {
  const struct {
    int signal;
    int status;
  } cases[] = {{SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The microphone is well into a long sentence when the meeting's short
    // one ends and the signal comes.
    const std::string meeting = paddedClip(folder_, "0880", 4.0, 0.5);
    // The meeting has a 4.0 s lead and the microphone 1.0 s, so the microphone is well into its
    // clip when the meeting's final appears.
    const std::string mic = paddedClip(folder_, "0870", 1.0, 0.5);
    // Each case writes its transcripts into a subfolder named after the expected status, so the
    // two runs never read each other's files.
    const fs::path out = folder_.path() / std::to_string(c.status);
    fs::create_directory(out);
    auto tool = start({"-o", (out / "x.json").string(), "-o", (out / "x.txt").string()});
    ASSERT_TRUE(tool->waitForError("recording ", 30s)) << tool->err();
    auto playMeeting = server_->play("speakers", meeting);
    auto playMic = server_->play("mic_feed", mic);
    ASSERT_TRUE(tool->waitFor(
        [](const std::string& o, const std::string&) { return o.find("] Meeting: ") != std::string::npos; }, 30s))
        << tool->err();
    ::kill(tool->pid(), c.signal);  // to the tool alone, as a closing terminal or a service manager sends it
    EXPECT_EQ(tool->finish(60s), c.status) << tool->err();
    EXPECT_EQ(tool->out().find("(not final)"), std::string::npos) << tool->out();
    const std::vector<Final> finals = readJson(out / "x.json");
    EXPECT_GE(wordsOf(finals, 0).size(), 2u) << "the microphone's words up to the signal are kept: " << tool->out() << tool->err();
    EXPECT_FALSE(wordsOf(finals, 1).empty()) << "the meeting's sentence is kept";
    EXPECT_EQ(lineCount(readAll(out / "x.txt")), finals.size());
    // The players' statuses are not checked. Waiting for them keeps one case's playback from
    // reaching the next case's run.
    playMeeting->finish(30s);
    playMic->finish(30s);
  }
}

// A new 48 kHz stereo null sink with a mono remap source named "headset" is created and made the
// default input. The tool must switch to it, and speech played into "headset_feed" must then be
// transcribed as the microphone.
TEST_F(LiveTranscription, TheMicrophoneFollowsTheDefaultInputToANewHeadset) {
  const std::string mic = paddedClip(folder_, "0890", 0.5, 0.5);
  const fs::path out = folder_.path();
  auto tool = start({"--seconds", "14", "-o", (out / "x.json").string()});
  ASSERT_TRUE(tool->waitForError("recording ", 30s)) << tool->err();
  std::string said;
  ASSERT_EQ(server_->run({"pactl", "load-module", "module-null-sink", "sink_name=headset_feed", "rate=48000",
                          "channels=2", "sink_properties=device.description=Headset-feed"},
                         &said),
            0)
      << said;
  ASSERT_EQ(server_->run({"pactl", "load-module", "module-remap-source", "source_name=headset",
                          "master=headset_feed.monitor", "channels=1", "channel_map=mono",
                          "source_properties=device.description=Headset"},
                         &said),
            0)
      << said;
  // Changing the default source is what the tool must notice. The log line with the new source's
  // name and description is awaited before anything is played.
  ASSERT_EQ(server_->run({"pactl", "set-default-source", "headset"}, &said), 0) << said;
  ASSERT_TRUE(tool->waitForError("You: the default changed; now recording microphone headset (Headset)", 30s))
      << tool->err();
  auto playMic = server_->play("headset_feed", mic);
  EXPECT_EQ(tool->finish(60s), 0) << tool->err();
  EXPECT_EQ(playMic->finish(30s), 0) << playMic->err();
  const std::vector<Final> finals = readJson(out / "x.json");
  const std::vector<std::string> words = wordsOf(finals, 0);
  EXPECT_LT(wordErrorRate(referenceWords("0890"), words), 0.6) << ::testing::PrintToString(words);
  // The new default input counts as the microphone, source 0, so the meeting gets no words.
  EXPECT_TRUE(wordsOf(finals, 1).empty()) << "the headset is no meeting";
}

// With --mic naming "mic" and only source 0 recorded, unloading the remap-source module removes
// that microphone. The tool waits for it, and reloading the module under the same name and monitor
// must make it record again.
TEST_F(LiveTranscription, ANamedMicrophoneThatComesBackIsRecordedAgain) {
  const std::string mic = paddedClip(folder_, "0890", 0.5, 0.5);
  const fs::path out = folder_.path();
  auto tool = start({"--mic", "mic", "--sources", "0", "--seconds", "14", "-o", (out / "x.json").string()});
  ASSERT_TRUE(tool->waitForError("recording ", 30s)) << tool->err();
  std::string said;
  ASSERT_EQ(server_->run({"pactl", "unload-module", "module-remap-source"}, &said), 0) << said;
  ASSERT_TRUE(tool->waitForError("waiting up to 30 s for it to come back", 30s)) << tool->err();
  ASSERT_EQ(server_->run({"pactl", "load-module", "module-remap-source", "source_name=mic", "master=mic_feed.monitor",
                          "channels=1", "channel_map=mono", "source_properties=device.description=Microphone"},
                         &said),
            0)
      << said;
  ASSERT_TRUE(tool->waitForError("You: recording again: microphone mic", 30s)) << tool->err();
  auto playMic = server_->play("mic_feed", mic);
  EXPECT_EQ(tool->finish(60s), 0) << tool->err();
  EXPECT_EQ(playMic->finish(30s), 0) << playMic->err();
  const std::vector<std::string> words = wordsOf(readJson(out / "x.json"), 0);
  EXPECT_LT(wordErrorRate(referenceWords("0890"), words), 0.6) << ::testing::PrintToString(words);
}

// With no --mic, losing the microphone leaves only a monitor as the default input, which the tool
// must not take as the user's microphone. The meeting records until --seconds 10. The summary
// reports the microphone's time without a device, filled with silence.
TEST_F(LiveTranscription, AMicrophoneThatGoesAwayLeavesTheMeetingRecordingToTheEnd) {
  const std::string meeting = paddedClip(folder_, "0880", 0.5, 0.5);
  const fs::path out = folder_.path();
  auto tool = start({"--seconds", "10", "-o", (out / "x.json").string()});
  ASSERT_TRUE(tool->waitForError("recording ", 30s)) << tool->err();
  std::string said;
  // The server makes a monitor the default input then: no microphone for us.
  ASSERT_EQ(server_->run({"pactl", "unload-module", "module-remap-source"}, &said), 0) << said;
  ASSERT_TRUE(tool->waitForError("You: the microphone 'mic' went away", 30s)) << tool->err();
  EXPECT_NE(tool->err().find("waiting for a default microphone"), std::string::npos) << tool->err();
  auto playMeeting = server_->play("speakers", meeting);
  EXPECT_EQ(tool->finish(60s), 0) << tool->err();
  EXPECT_EQ(playMeeting->finish(30s), 0) << playMeeting->err();
  EXPECT_NE(tool->err().find("transcript:   "), std::string::npos) << tool->err();
  EXPECT_NE(tool->err().find("You: "), std::string::npos) << tool->err();
  EXPECT_NE(tool->err().find(" without a device (silence in its place)"), std::string::npos) << tool->err();
  const std::vector<Final> finals = readJson(out / "x.json");
  const std::vector<std::string> words = wordsOf(finals, 1);
  EXPECT_LT(wordErrorRate(referenceWords("0880"), words), 0.6) << ::testing::PrintToString(words);
  EXPECT_TRUE(wordsOf(finals, 0).empty()) << "nothing recorded the meeting as the user";
  // No cue may end past the 10 s limit.
  for (const Final& final : finals) EXPECT_LE(final.endMs, 10000) << final.text;
}

// A new sink made the default output must move the meeting capture to its monitor. Speech is
// played only into the new sink, so words from source 1 prove the switch happened.
TEST_F(LiveTranscription, TheMeetingFollowsTheDefaultOutputToNewHeadphones) {
  const std::string meeting = paddedClip(folder_, "0870", 0.5, 0.5);
  const fs::path out = folder_.path();
  auto tool = start({"--seconds", "14", "-o", (out / "x.json").string()});
  ASSERT_TRUE(tool->waitForError("recording ", 30s)) << tool->err();
  std::string said;
  ASSERT_EQ(server_->run({"pactl", "load-module", "module-null-sink", "sink_name=headphones", "rate=48000",
                          "channels=2", "sink_properties=device.description=Headphones"},
                         &said),
            0)
      << said;
  ASSERT_EQ(server_->run({"pactl", "set-default-sink", "headphones"}, &said), 0) << said;
  ASSERT_TRUE(tool->waitForError("Meeting: the default changed; now recording meeting audio headphones.monitor", 30s))
      << tool->err();
  // Played into the old output, it would not be heard: only the new default counts.
  auto playMeeting = server_->play("headphones", meeting);
  EXPECT_EQ(tool->finish(60s), 0) << tool->err();
  EXPECT_EQ(playMeeting->finish(30s), 0) << playMeeting->err();
  const std::vector<Final> finals = readJson(out / "x.json");
  const std::vector<std::string> words = wordsOf(finals, 1);
  EXPECT_LT(wordErrorRate(referenceWords("0870"), words), 0.6) << ::testing::PrintToString(words);
  for (const Final& final : finals) EXPECT_LE(final.endMs, 14000) << final.text;
}

// A named microphone that does not return within its 30 s grace ends the run with status 2. The
// meeting, played during the grace period, still has its words in the .json file. The 90 s timeout
// covers the grace and the wind-down.
TEST_F(LiveTranscription, ANamedMicrophoneThatStaysAwayEndsTheRunAfterItsGraceKeepingTheMeeting) {
  const std::string meeting = paddedClip(folder_, "0880", 0.5, 0.5);
  const fs::path out = folder_.path();
  auto tool = start({"--mic", "mic", "-o", (out / "x.json").string()});
  ASSERT_TRUE(tool->waitForError("recording ", 30s)) << tool->err();
  std::string said;
  ASSERT_EQ(server_->run({"pactl", "unload-module", "module-remap-source"}, &said), 0) << said;
  ASSERT_TRUE(tool->waitForError("waiting up to 30 s for it to come back (the other source records on)", 30s))
      << tool->err();
  auto playMeeting = server_->play("speakers", meeting);
  EXPECT_EQ(tool->finish(90s), 2) << tool->err();
  EXPECT_EQ(playMeeting->finish(30s), 0) << playMeeting->err();
  EXPECT_NE(tool->err().find("the microphone 'mic' went away"), std::string::npos) << tool->err();
  EXPECT_NE(tool->err().find("and did not come back within 30 s"), std::string::npos) << tool->err();
  EXPECT_FALSE(wordsOf(readJson(out / "x.json"), 1).empty()) << "the meeting's sentence is kept";
}

// Suspending the microphone stops its audio. Status 2 and the "delivered no audio" message are
// expected. The .json output is still written, as an empty array followed by a newline.
TEST_F(LiveTranscription, AMicrophoneThatStopsDeliveringEndsTheRun) {
  const fs::path out = folder_.path();
  auto tool = start({"-o", (out / "x.json").string()});
  ASSERT_TRUE(tool->waitForError("recording ", 30s)) << tool->err();
  std::string said;
  ASSERT_EQ(server_->run({"pactl", "suspend-source", "mic", "1"}, &said), 0) << said;
  EXPECT_EQ(tool->finish(60s), 2) << tool->err();
  // 3 s once it has delivered, 5 s when the suspension came before its first audio.
  EXPECT_NE(tool->err().find("the microphone 'mic' delivered no audio for "), std::string::npos) << tool->err();
  EXPECT_EQ(readAll(out / "x.json"), "[]\n");
}

TEST_F(LiveTranscription, EchoCancellationIsAskedForWhenBothSourcesAreLive) {
  // A helper that says on standard error how it was started, then serves
  // the stream with no transcript.
  const std::string helper = folder_.file("helper");
  std::ofstream(helper) << "#!/bin/sh\n"
                           "echo \"started with: $*\" >&2\n"
                           "echo '{\"type\":\"stream.ready\",\"locale\":\"en_US\"}'\n"
                           "while IFS= read -r line; do\n"
                           "  case \"$line\" in *'\"finish\"'*) echo '{\"type\":\"stream.finished\"}'; exit 0;; esac\n"
                           "done\n";
  // owner_all makes the script executable for the test user.
  fs::permissions(helper, fs::perms::owner_all);
  struct Case {
    std::vector<std::string> args;
    std::string startedWith;
  };
  // "--echo-cancellation on" or "off" is passed only when both sources record. A single source
  // passes no echo-cancellation argument, and --locale goes through unchanged.
  const std::vector<Case> cases = {
      {{}, "--locale en_US --sources 0,1 --echo-cancellation on\n"},
      {{"--no-echo-cancellation"}, "--locale en_US --sources 0,1 --echo-cancellation off\n"},
      {{"--sources", "1"}, "--locale en_US --sources 1\n"},
      {{"--sources", "0", "--locale", "en"}, "--locale en --sources 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startedWith);
    std::vector<std::string> argv{VESKAR_TRANSCRIBE_BINARY, "--helper", helper, "--live", "--seconds", "0.5", "--stats"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess tool(argv, server_->clientEnvironment());
    EXPECT_EQ(tool.finish(30s), 0) << tool.err();
    EXPECT_NE(tool.err().find("helper: started with: " + c.startedWith), std::string::npos) << tool.err();
    EXPECT_NE(tool.err().find("audio:        0.5 s"), std::string::npos) << tool.err();
  }
}

// A name that matches no device, or an output given to --mic, ends the run with status 2, a
// message naming the device, and a hint about --list-devices. The listing marks default devices
// with "* " and puts each description on its own indented line.
TEST_F(LiveTranscription, UnknownDevicesAreNamedAndTheKnownOnesListed) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--mic", "headset"}, "no microphone named 'headset'"},
      {{"--meeting", "hdmi"}, "no output or input named 'hdmi'"},
      {{"--mic", "speakers"}, "'speakers' is an output, not a microphone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto tool = start(c.args);
    EXPECT_EQ(tool->finish(30s), 2) << tool->err();
    EXPECT_NE(tool->err().find(c.message), std::string::npos) << tool->err();
    EXPECT_NE(tool->err().find("--list-devices"), std::string::npos) << tool->err();
  }
  ChildProcess list({VESKAR_TRANSCRIBE_BINARY, "--list-devices"}, server_->clientEnvironment());
  EXPECT_EQ(list.finish(30s), 0) << list.err();
  for (const char* line : {"  * mic\n        Microphone\n", "  * speakers\n        Speakers\n", "    mic_feed\n",
                           "    speakers.monitor\n"}) {
    EXPECT_NE(list.out().find(line), std::string::npos) << line << "\n" << list.out();
  }
}

// PULSE_SERVER points at a socket path in an empty folder, so connecting is refused. Both a live
// run and --list-devices must exit 2 with that message and print nothing on standard output.
TEST(LiveTranscriptionWithoutServer, NoSoundServerIsAClearErrorAndNoFile) {
  TempFolder folder;
  const std::string server = "unix:" + folder.file("nothing-here");
  // The children get exactly these two variables, with HOME pointing at the temporary folder.
  const std::map<std::string, std::string> environment{{"PULSE_SERVER", server}, {"HOME", folder.path().string()}};
  for (const std::vector<std::string>& args :
       {transcribeLive({"-o", folder.file("x.txt")}), std::vector<std::string>{VESKAR_TRANSCRIBE_BINARY, "--list-devices"}}) {
    SCOPED_TRACE(args.back());
    ChildProcess tool(args, environment);
    EXPECT_EQ(tool.finish(30s), 2);
    EXPECT_NE(tool.err().find("cannot connect to the sound server at " + server + ": Connection refused"),
              std::string::npos)
        << tool.err();
    EXPECT_EQ(tool.out(), "");
  }
  // A run that never connected must not create its output file.
  EXPECT_FALSE(fs::exists(folder.file("x.txt"))) << "nothing transcribed, no file";
}

}  // namespace
}  // namespace veskar::testing
