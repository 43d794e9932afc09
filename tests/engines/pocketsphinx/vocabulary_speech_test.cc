// The vocabulary file as the host sees it: the real helper on sentences a
// flite voice speaks, with names no dictionary has, and its start failing
// on a bad file.
#include <gtest/gtest.h>

#include <flite/flite.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "engines/pocketsphinx/model_files.h"
#include "engines/pocketsphinx/pocketsphinx_engine.h"
#include "support/output_lines.h"
#include "support/process_runner.h"
#include "support/speech_corpus.h"
#include "support/temp_folder.h"
#include "support/wire.h"

extern "C" cst_voice* register_cmu_us_slt(const char* voxdir);

namespace veskar {
namespace {

bool speechInstalled() {
  return PocketSphinxLibrary::load() != nullptr &&
         !findMissingModelFile(PocketSphinxEngine::defaultModelDirectory()).has_value() && !testing::clips().empty();
}

// `text` as flite's "slt" voice says it, 16 kHz.
std::vector<int16_t> spoken(const std::string& text) {
  static std::once_flag once;
  static cst_voice* voice = nullptr;
  std::call_once(once, [] {
    flite_init();
    voice = register_cmu_us_slt(nullptr);
  });
  cst_wave* wave = flite_text_to_wave(text.c_str(), voice);
  EXPECT_EQ(wave->sample_rate, 16000);
  EXPECT_EQ(wave->num_channels, 1);
  std::vector<int16_t> samples(wave->samples, wave->samples + wave->num_samples);
  delete_wave(wave);
  return samples;
}

struct HelperRun {
  std::vector<std::string> finals[2];  // the final texts of each source
};

// The real helper over both sources, in `chunkMs` lines.
HelperRun transcribe(const std::vector<int16_t>& user, const std::vector<int16_t>& meeting,
               const std::vector<std::string>& extraArguments, std::size_t chunkMs) {
  std::vector<std::string> argv{VESKAR_HELPER_BINARY, "--locale", "en_US", "--sources", "0,1"};
  argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
  testing::ProcessOptions options;
  options.timeout = std::chrono::minutes(3);
  const testing::ProcessResult result = testing::runProcess(
      argv,
      testing::interleavedSession({{0, testing::pcmBytes(user)}, {1, testing::pcmBytes(meeting)}}, chunkMs * 32),
      options);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  HelperRun run;
  for (const std::string& line : result.outLines()) {
    const std::optional<OutputEvent> upsert = testing::parseOutputLine(line);
    if (!upsert || upsert->type != "transcript.upsert" || !upsert->is_final.value_or(false)) continue;
    const int64_t source = upsert->source_id.value_or(-1);
    if (source == 0 || source == 1) run.finals[source].push_back(upsert->text.value_or(""));
  }
  return run;
}

std::string all(const std::vector<std::string>& texts) {
  std::string text;
  for (const std::string& part : texts) text += part + "\n";
  return text;
}

bool hasWord(const std::string& text, const std::string& word) {
  std::istringstream words(text);
  for (std::string w; words >> w;) {
    while (!w.empty() && (w.back() == '.' || w.back() == ',')) w.pop_back();
    if (w == word) return true;
  }
  return false;
}

TEST(VocabularyOnSpeech, NamesOfTheFileAreRecognisedAsItSpellsThemAndNothingElseChanges) {
  if (!speechInstalled()) GTEST_SKIP() << "PocketSphinx, its en-us model or the LibriVox clips are not installed";
  const testing::TempFolder folder;
  const std::string file = folder.file("names.txt");
  // Made-up names: one spelled by flite, one given with its phones, one of
  // a phrase; and a word the dictionary has, which keeps its spelling.
  std::ofstream(file) << "# the team\nAnjali\nKelvara\tK EH L V AA R AH\nDunmore Zorvex\nStation\n";
  const std::vector<std::string> sentences = {
      "Yesterday I met Anjali at the station.",
      "Please send the report to Kelvara before Friday.",
      "The new release of Zorvex is ready.",
      "We will talk about the budget tomorrow morning.",
  };
  std::vector<int16_t> user(16000, 0);
  for (const std::string& sentence : sentences) {
    const std::vector<int16_t> speech = spoken(sentence);
    user.insert(user.end(), speech.begin(), speech.end());
    user.resize(user.size() + 16000, 0);
  }
  // The meeting reads a LibriVox passage: its transcript must not change.
  std::vector<int16_t> meeting(16000, 0);
  const std::vector<int16_t>& clip = testing::clip("0870").samples;
  meeting.insert(meeting.end(), clip.begin(), clip.end());
  meeting.resize(meeting.size() + 16000, 0);

  // Sent unpaced: at most 500 chunks may wait, so no shorter than 100 ms.
  for (const std::size_t chunkMs : {100u, 500u}) {
    SCOPED_TRACE(std::to_string(chunkMs) + " ms chunks");
    const HelperRun without = transcribe(user, meeting, {}, chunkMs);
    const HelperRun with = transcribe(user, meeting, {"--vocabulary", file}, chunkMs);
    const std::string heard = all(with.finals[0]);
    ASSERT_EQ(with.finals[0].size(), sentences.size()) << heard;
    EXPECT_TRUE(hasWord(with.finals[0][0], "Anjali")) << heard;
    EXPECT_TRUE(hasWord(with.finals[0][1], "Kelvara")) << heard;
    EXPECT_TRUE(hasWord(with.finals[0][2], "Zorvex")) << heard;
    EXPECT_TRUE(hasWord(with.finals[0][0], "station")) << "the dictionary's own spelling: " << heard;
    // No name where none was said, and the sentences' other words as
    // without the file.
    for (const char* name : {"Anjali", "Kelvara", "Dunmore", "Zorvex"}) {
      EXPECT_FALSE(hasWord(with.finals[0][3], name)) << heard;
      EXPECT_FALSE(hasWord(all(with.finals[1]), name)) << all(with.finals[1]);
    }
    EXPECT_EQ(with.finals[0][3], without.finals[0].back());
    EXPECT_EQ(with.finals[1], without.finals[1]) << "the meeting's transcript does not change";
  }
}

// Many names, and read speech around them: adding this many words to the
// language model itself crashed the helper on this clip (see
// vocabulary_words.h); as pronunciations of the stand-in they change
// nothing there.
TEST(VocabularyOnSpeech, ManyNamesLeaveReadSpeechAsItWas) {
  if (!speechInstalled()) GTEST_SKIP() << "PocketSphinx, its en-us model or the LibriVox clips are not installed";
  const testing::TempFolder folder;
  const std::string file = folder.file("names.txt");
  std::ofstream(file) << "Anjali\nTamsin\nOriel\nZephyrine\nKaveh\nIlsabet\nDagny\nThandiwe\nYusra\nElowen\n"
                         "Tobiah\nRadka\nHalvard\nJessamy\nOttoline\nKelvara\nDunmore\nPellinore\nOkonkwo\n"
                         "Quarrington\nLindqvist\nOkafor\nOyelaran\nWendrick\nTavrin\nKeshwar\nGalvino\n"
                         "Murrowen\nSelvaggi\nDrummelow\nZorvex\nNimbloq\nQuantixa\nVeltrion\nBrevaxa\n";
  std::vector<int16_t> user(16000, 0);
  std::vector<int16_t> meeting(16000, 0);
  for (const char* id : {"0870", "0880"}) {
    const std::vector<int16_t>& clip = testing::clip(id).samples;
    user.insert(user.end(), clip.begin(), clip.end());
    user.resize(user.size() + 16000, 0);
  }
  for (const char* id : {"0890", "0920"}) {
    const std::vector<int16_t>& clip = testing::clip(id).samples;
    meeting.insert(meeting.end(), clip.begin(), clip.end());
    meeting.resize(meeting.size() + 16000, 0);
  }
  const HelperRun without = transcribe(user, meeting, {}, 100);
  const HelperRun with = transcribe(user, meeting, {"--vocabulary", file}, 100);
  ASSERT_FALSE(with.finals[0].empty());
  ASSERT_FALSE(with.finals[1].empty());
  EXPECT_EQ(with.finals[0], without.finals[0]);
  EXPECT_EQ(with.finals[1], without.finals[1]);
}

TEST(VocabularyOnSpeech, ABadFileFailsTheStartNamingItsLine) {
  if (!speechInstalled()) GTEST_SKIP() << "PocketSphinx or its en-us model is not installed";
  const testing::TempFolder folder;
  const struct {
    std::string contents;  // none: the file is missing
    std::string says;
  } cases[] = {
      {"", " is missing"},
      {"Anjali\n\nKelvara\tK EH L V AA R QX\n", ", line 3: \"QX\" is not a phone of the speech model"},
      {"Anjali\nZo\xEB\n", ", line 2: the text is not UTF-8"},
      {"Anjali\nZoë\n", ", line 2: no pronunciation for \"Zoë\""},
      {"Anjali Kumar\tAA N JH AH L IY\n", ", line 1: a pronunciation is for one word"},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const std::string file = folder.file("names" + std::to_string(++number) + ".txt");
    if (!c.contents.empty()) std::ofstream(file) << c.contents;
    const testing::ProcessResult result = testing::runProcess(
        {VESKAR_HELPER_BINARY, "--locale", "en_US", "--sources", "0,1", "--vocabulary", file}, "");
    EXPECT_EQ(result.exitStatus, 1);
    const std::string message = testing::fatalStartMessage(result.outLines());
    EXPECT_EQ(message.rfind("The vocabulary file " + file + c.says, 0), 0u) << message;
    EXPECT_EQ(result.err, message + "\n");
  }
}

}  // namespace
}  // namespace veskar
