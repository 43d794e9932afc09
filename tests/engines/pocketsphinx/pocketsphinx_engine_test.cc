// The PocketSphinx engine over the real libraries and the en-us model,
// decoding the LibriVox clips of pocketsphinx-testdata. Each fixture skips
// its tests when what it needs is not installed.
#include "engine/decoder_timeline.h"
#include "engines/pocketsphinx/hypothesis_text.h"
#include "engines/pocketsphinx/model_files.h"
#include "engines/pocketsphinx/pocketsphinx_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_session.h"
#include "support/speech_corpus.h"
#include "support/temp_folder.h"
#include "support/word_error_rate.h"
#include "transcription/input_stream.h"

namespace veskar {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::wordErrorRate;

using namespace testing;

// The library is loaded once, on first use, in a function-local static, so every test and thread
// shares one instance. A null result means it could not be loaded, which the library fixture turns
// into a skip.
std::shared_ptr<const PocketSphinxLibrary> sharedLibrary() {
  static const std::shared_ptr<const PocketSphinxLibrary> library = PocketSphinxLibrary::load();
  return library;
}


// The model files, relative to the model folder.
const std::vector<std::string>& modelFiles() {
  // The nine paths are relative to a model folder: seven acoustic-model files under en-us/, plus
  // the language model and the pronunciation dictionary at the top. makeModelFolder builds test
  // folders from this list. The missing-file test makes one case for each entry.
  static const std::vector<std::string> files = {
      "en-us/mdef",      "en-us/means",   "en-us/variances", "en-us/transition_matrices", "en-us/feat.params",
      "en-us/noisedict", "en-us/sendump", "en-us.lm.bin",    "cmudict-en-us.dict"};
  return files;
}

// This text is not a valid model file. Damage cases write it in place of one or more model files,
// sometimes after a header line that gets the text past the first bytes.
const char kGarbage[] = "this is not a speech model file\n";

// The first `count` bytes of an installed model file.
std::string installedPrefix(const std::string& file, std::size_t count) {
  // The path is resolved against the installed model folder, not a test folder, so the prefix
  // always comes from the real file.
  std::ifstream in(fs::path(PocketSphinxEngine::defaultModelDirectory()) / file, std::ios::binary);
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  // gcount gives the bytes actually read. If the file is shorter than count, only what it holds is
  // returned, and if it cannot be opened the result is empty.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// A model folder of links to the installed model, with the files in
// `replaced` holding the text given instead and `missing` files left out.
void makeModelFolder(const fs::path& folder, const std::map<std::string, std::string>& replaced,
                     const std::vector<std::string>& missing = {}) {
  // Files not replaced are symlinks to the installed model, so each test folder costs nothing to
  // build and still loads like the real one.
  const fs::path installed = PocketSphinxEngine::defaultModelDirectory();
  // en-us is created even when every file is listed as missing. That is why the empty-folder case
  // does not call this function at all.
  fs::create_directories(folder / "en-us");
  for (const std::string& file : modelFiles()) {
    // A file listed in `missing` is skipped before `replaced` is consulted, so leaving it out wins
    // over replacing it.
    if (std::find(missing.begin(), missing.end(), file) != missing.end()) continue;
    if (auto replacement = replaced.find(file); replacement != replaced.end()) {
      // The temporary stream writes the text and closes at the end of this statement, so the file
      // is complete before any engine reads it.
      std::ofstream(folder / file) << replacement->second;
    } else {
      fs::create_symlink(installed / file, folder / file);
    }
  }
}

// Redirects standard output and standard error to a file while alive.
class CapturedStandardStreams {
 public:
  // Buffered C output is flushed first, so anything written before the capture still reaches the
  // real streams and not the file.
  explicit CapturedStandardStreams(const fs::path& file) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Both stdout and stderr are pointed at this one descriptor. It is closed once they hold their
    // own copies, and the originals are saved for the destructor.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    savedOut_ = ::dup(STDOUT_FILENO);
    savedError_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Flushing before the descriptors are restored puts any buffered output into the capture file
  // rather than the terminal.
  ~CapturedStandardStreams() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut_, STDOUT_FILENO);
    ::dup2(savedError_, STDERR_FILENO);
    ::close(savedOut_);
    ::close(savedError_);
  }
  // Copying is deleted because two copies would restore and close the same saved descriptors
  // twice.
  CapturedStandardStreams(const CapturedStandardStreams&) = delete;
  CapturedStandardStreams& operator=(const CapturedStandardStreams&) = delete;

 private:
  int savedOut_;
  int savedError_;
};

// ---- Fixtures

class PocketSphinxLibraryTest : public ::testing::Test {
 protected:
  // Library-level tests need only the loaded library, not the model or the clips.
  void SetUp() override {
    if (!sharedLibrary()) GTEST_SKIP() << "the PocketSphinx libraries are not installed";
  }
  // Every transcriber in these tests uses the served locale and the time-indexed progressive
  // preset.
  std::shared_ptr<SpeechTranscriber> newTranscriber(PocketSphinxEngine& engine) {
    return engine.makeTranscriber(PocketSphinxEngine::servedLocale(),
                                  TranscriptionPreset::timeIndexedProgressiveTranscription);
  }
};

class PocketSphinxModelTest : public PocketSphinxLibraryTest {
 protected:
  // GTEST_SKIP in the base SetUp only returns from that call. IsSkipped is checked so this level
  // does not go on to probe the model.
  void SetUp() override {
    PocketSphinxLibraryTest::SetUp();
    if (IsSkipped()) return;
    // findMissingModelFile returns a description when a file is absent and nothing when the folder
    // is complete.
    if (findMissingModelFile(PocketSphinxEngine::defaultModelDirectory())) {
      GTEST_SKIP() << "the en-us speech model is not installed";
    }
  }
};

class PocketSphinxSpeechTest : public PocketSphinxModelTest {
 protected:
  void SetUp() override {
    PocketSphinxModelTest::SetUp();
    if (IsSkipped()) return;
    // Speech tests also need the corpus. An empty clip list means it is not installed.
    if (clips().empty()) GTEST_SKIP() << "the LibriVox clips of pocketsphinx-testdata are not installed";
  }
  // This member is built when the fixture is constructed, before SetUp runs, so it exists even in
  // tests that then skip.
  PocketSphinxEngine engine_{sharedLibrary(), PocketSphinxEngine::defaultModelDirectory(), VESKAR_SPEECH_DETECTOR_MODEL};
};

// This transcriber does not come from any PocketSphinx engine. The tests use it to check that the
// engine refuses modules it did not make.
class ForeignTranscriber final : public SpeechTranscriber {
 public:
  ResultSequence& results() override { return channel_; }

 private:
  ResultChannel channel_;
};

// ---- The engine's surface

TEST_F(PocketSphinxLibraryTest, OffersItsFormatAndNoInstaller) {
  PocketSphinxEngine engine(sharedLibrary(), PocketSphinxEngine::defaultModelDirectory(), VESKAR_SPEECH_DETECTOR_MODEL);
  EXPECT_TRUE(engine.isAvailable());
  const Modules modules = {newTranscriber(engine)};
  // The engine's only format is 16 kHz mono int16, non-interleaved.
  EXPECT_EQ(engine.bestAvailableAudioFormat(modules), AudioFormat::make(SampleType::int16, 16000.0, 1, false));
  EXPECT_FALSE(engine.assetInstallationRequest(modules).has_value());
  EXPECT_TRUE(engine.reserve(PocketSphinxEngine::servedLocale()));
  // The results sequence is the transcriber's own channel.
  EXPECT_NE(dynamic_cast<ResultChannel*>(&modules.front()->results()), nullptr);
}

// An analyzer is refused for an unserved locale, for any foreign module (alone or mixed with its
// own), and for an empty module list.
TEST_F(PocketSphinxLibraryTest, RefusesWhatItCannotServe) {
  PocketSphinxEngine engine(sharedLibrary(), PocketSphinxEngine::defaultModelDirectory(), VESKAR_SPEECH_DETECTOR_MODEL);
  EXPECT_THROW(engine.makeTranscriber(Locale{"fr_FR"}, TranscriptionPreset::timeIndexedProgressiveTranscription),
               SpeechEngineError);
  // The lowercase, hyphenated locale is accepted as well as servedLocale.
  EXPECT_NE(engine.makeTranscriber(Locale{"en-us"}, TranscriptionPreset::timeIndexedProgressiveTranscription), nullptr);

  const std::shared_ptr<SpeechTranscriber> foreign = std::make_shared<ForeignTranscriber>();
  EXPECT_THROW(engine.makeAnalyzer({foreign}, {}), SpeechEngineError);
  EXPECT_THROW(engine.makeAnalyzer({newTranscriber(engine), foreign}, {}), SpeechEngineError);
  EXPECT_EQ(engine.assetStatus({foreign}), AssetStatus::unsupported);
  EXPECT_THROW(engine.makeAnalyzer({}, {}), SpeechEngineError);

  // A transcriber serves one analyzer; one refused stays free.
  const auto transcriber = newTranscriber(engine);
  // This call fails because of the foreign module. It must not bind `transcriber`, as the next
  // line shows by succeeding with it.
  EXPECT_THROW(engine.makeAnalyzer({transcriber, foreign}, {}), SpeechEngineError);
  EXPECT_NE(engine.makeAnalyzer({transcriber}, {}), nullptr);
  // Once the transcriber has an analyzer, a second analyzer over it is refused.
  EXPECT_THROW(engine.makeAnalyzer({transcriber}, {}), SpeechEngineError);
  const auto other = newTranscriber(engine);
  // The same transcriber listed twice in one call is refused too.
  EXPECT_THROW(engine.makeAnalyzer({other, other}, {}), SpeechEngineError);

  // An engine built with no library reports itself unavailable. It refuses analyzers even over a
  // transcriber it made itself.
  PocketSphinxEngine withoutLibrary(nullptr);
  EXPECT_FALSE(withoutLibrary.isAvailable());
  EXPECT_THROW(withoutLibrary.makeAnalyzer({newTranscriber(withoutLibrary)}, {}), SpeechEngineError);
}

// Each case rejected at prepare time must name the offending property in its error text. For
// example, the stereo case must mention "2 channels".
TEST_F(PocketSphinxLibraryTest, PrepareRejectsEveryFormatButItsOwn) {
  PocketSphinxEngine engine(sharedLibrary(), PocketSphinxEngine::defaultModelDirectory(), VESKAR_SPEECH_DETECTOR_MODEL);
  struct FormatCase {
    const char* name;
    AudioFormat format;
    const char* named;  // in the description
  };
  const FormatCase cases[] = {
      {"float samples", *AudioFormat::make(SampleType::float32, 16000, 1, false), "float32"},
      {"44.1 kHz", *AudioFormat::make(SampleType::int16, 44100, 1, false), "44100"},
      {"8 kHz", *AudioFormat::make(SampleType::int16, 8000, 1, false), "8000"},
      {"stereo", *AudioFormat::make(SampleType::int16, 16000, 2, false), "2 channels"},
      {"interleaved", *AudioFormat::make(SampleType::int16, 16000, 1, true), ", interleaved"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh transcriber is made for each case, since a transcriber serves only one analyzer.
    auto analyzer = engine.makeAnalyzer({newTranscriber(engine)}, {});
    try {
      analyzer->prepareToAnalyze(c.format);
      ADD_FAILURE() << "the format was taken";
    } catch (const SpeechEngineError& error) {
      EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
    }
  }
}

// ---- The model's files

TEST_F(PocketSphinxModelTest, TheInstalledModelIsInstalled) {
  PocketSphinxEngine engine(sharedLibrary(), PocketSphinxEngine::defaultModelDirectory(), VESKAR_SPEECH_DETECTOR_MODEL);
  auto transcriber = newTranscriber(engine);
  EXPECT_EQ(engine.assetStatus({transcriber}), AssetStatus::installed);
  // An empty module list also reports the model as installed.
  EXPECT_EQ(engine.assetStatus({}), AssetStatus::installed);
  auto analyzer = engine.makeAnalyzer({transcriber}, {});
  // Preparing loads the model, so this checks that the installed files really load.
  EXPECT_NO_THROW(analyzer->prepareToAnalyze(*engine.bestAvailableAudioFormat({transcriber})));
}

// A folder missing any single file, or everything, counts as supported but not installed. Both the
// file check and prepare must name the missing path.
TEST_F(PocketSphinxModelTest, AnIncompleteModelIsSupportedButNotInstalled) {
  struct MissingCase {
    const char* name;
    std::vector<std::string> missing;
    std::string named;  // in the description
  };
  // When the folder is empty, the reported path is the acoustic-model folder itself, not one of
  // its files.
  std::vector<MissingCase> cases = {{"an empty folder", modelFiles(), "en-us"}};
  // The c_str pointer stays valid because it points into the function-static list, which lives for
  // the whole run.
  for (const std::string& file : modelFiles()) cases.push_back({file.c_str(), {file}, file});
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    // The empty folder has nothing at all, not even the acoustic model folder.
    if (c.missing.size() != modelFiles().size()) makeModelFolder(folder.path(), {}, c.missing);
    PocketSphinxEngine engine(sharedLibrary(), folder.path().string(), VESKAR_SPEECH_DETECTOR_MODEL);
    auto transcriber = newTranscriber(engine);
    EXPECT_EQ(engine.assetStatus({transcriber}), AssetStatus::supported);
    const std::optional<std::string> missing = findMissingModelFile(folder.path().string());
    ASSERT_TRUE(missing.has_value());
    // The description must hold the full path. For instance, the mdef case expects
    // <folder>/en-us/mdef to appear.
    EXPECT_NE(missing->find((folder.path() / c.named).string()), std::string::npos) << *missing;

    auto analyzer = engine.makeAnalyzer({transcriber}, {});
    try {
      analyzer->prepareToAnalyze(*engine.bestAvailableAudioFormat({transcriber}));
      ADD_FAILURE() << "an incomplete model was loaded";
    } catch (const SpeechEngineError& error) {
      // prepare's error must carry the same text the file check produced.
      EXPECT_NE(std::string(error.what()).find(*missing), std::string::npos) << error.what();
    }
  }
}

// Every damaged folder still has all nine files, so only loading can reveal the damage. Each
// failure must carry the common prefix with the folder path, and sometimes the damaged file's
// path.
TEST_F(PocketSphinxModelTest, ADamagedModelFailsToLoadWithTheReason) {
  std::map<std::string, std::string> everyFile;
  // This case replaces every file with garbage, and the expected description still names
  // en-us/mdef.
  for (const std::string& file : modelFiles()) everyFile[file] = kGarbage;
  struct DamageCase {
    const char* name;
    std::map<std::string, std::string> replaced;
    std::string named;  // the file the description names, if any
  };
  const DamageCase cases[] = {
      // Files the library would answer by ending the process; the engine
      // finds them damaged first.
      {"mdef", {{"en-us/mdef", kGarbage}}, "en-us/mdef"},
      {"means", {{"en-us/means", kGarbage}}, "en-us/means"},
      {"variances", {{"en-us/variances", kGarbage}}, "en-us/variances"},
      {"transition_matrices", {{"en-us/transition_matrices", kGarbage}}, "en-us/transition_matrices"},
      {"sendump", {{"en-us/sendump", kGarbage}}, "en-us/sendump"},
      {"every file", everyFile, "en-us/mdef"},
      // Damage past the first bytes, which the library answers by ending
      // the process: its fatal error arrives as an exception instead.
      {"a text mdef of garbage", {{"en-us/mdef", std::string("0.3\n") + kGarbage}}, ""},
      {"truncated transition matrices",
       {{"en-us/transition_matrices", installedPrefix("en-us/transition_matrices", 100)}},
       ""},
      // Damage the library reports.
      {"means with a broken header", {{"en-us/means", std::string("s3\n") + kGarbage}}, ""},
      // The library refuses these itself.
      {"feat.params", {{"en-us/feat.params", kGarbage}}, ""},
      {"language model", {{"en-us.lm.bin", kGarbage}}, ""},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    makeModelFolder(folder.path(), c.replaced);
    PocketSphinxEngine engine(sharedLibrary(), folder.path().string(), VESKAR_SPEECH_DETECTOR_MODEL);
    auto transcriber = newTranscriber(engine);
    // Every file is there: the damage shows only on loading.
    EXPECT_EQ(engine.assetStatus({transcriber}), AssetStatus::installed);
    auto analyzer = engine.makeAnalyzer({transcriber}, {});
    try {
      analyzer->prepareToAnalyze(*engine.bestAvailableAudioFormat({transcriber}));
      ADD_FAILURE() << "a damaged model was loaded";
    } catch (const SpeechEngineError& error) {
      const std::string what = error.what();
      // Every load failure starts with the same prefix naming the model folder, followed by the
      // reason.
      EXPECT_NE(what.find("could not load the speech model from " + folder.path().string() + ": "), std::string::npos)
          << what;
      // An empty `named` means the library's own message is not tied to a path, so only the prefix
      // is checked.
      if (!c.named.empty()) {
        EXPECT_NE(what.find((folder.path() / c.named).string()), std::string::npos) << what;
      }
    }
  }
}

// The fourth constructor argument is a settings string. Valid settings that repeat the decoder's
// own must load, and unknown or valueless ones must fail with the stated text.
TEST_F(PocketSphinxModelTest, BenchmarkSettingsReplaceTheDecodersOwnOrFailToLoadSayingWhy) {
  struct Case {
    const char* settings;
    std::string error;  // part of the description; empty: loads
  };
  const Case cases[] = {
      // The library refuses a setting named twice: these load only when
      // they replace the decoder's own.
      {"-maxhmmpf 4000 -fwdflat no", ""},
      {"-wbeam 1e-25 -maxwpf 10", ""},
      {"-nosuchsetting 1", "PocketSphinx rejected its settings: Unknown argument name '-nosuchsetting'"},
      {"-maxwpf", "PocketSphinx settings: -maxwpf has no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    PocketSphinxEngine engine(sharedLibrary(), PocketSphinxEngine::defaultModelDirectory(), VESKAR_SPEECH_DETECTOR_MODEL,
                              c.settings);
    auto transcriber = newTranscriber(engine);
    auto analyzer = engine.makeAnalyzer({transcriber}, {});
    try {
      analyzer->prepareToAnalyze(*engine.bestAvailableAudioFormat({transcriber}));
      // Reaching this line means prepare succeeded, which is allowed only for cases that expect no
      // error.
      EXPECT_EQ(c.error, "") << "loaded";
    } catch (const SpeechEngineError& error) {
      EXPECT_NE(c.error, "") << error.what();
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
    }
    // Finalize runs on its own thread because it waits for the analysis to end. It must return for
    // both loaded and failed analyzers once start has seen the finished stream.
    std::thread finalizer([&] { analyzer->finalizeAndFinishThroughEndOfInput(); });
    auto stream = std::make_shared<AnalyzerInputStream>();
    stream->finish();
    try {
      analyzer->start(stream);
    } catch (const SpeechEngineError& error) {
      // start may throw only after a prepare that was expected to fail.
      EXPECT_NE(c.error, "") << "a loaded analyzer failed: " << error.what();
    }
    finalizer.join();
  }
}

// ---- The analysis protocol

TEST_F(PocketSphinxModelTest, AFailedPrepareStillEndsTheResults) {
  // The new temporary folder is empty, so prepare must fail.
  TempFolder folder;
  PocketSphinxEngine engine(sharedLibrary(), folder.path().string(), VESKAR_SPEECH_DETECTOR_MODEL);
  auto transcriber = newTranscriber(engine);
  auto analyzer = engine.makeAnalyzer({transcriber}, {});
  EXPECT_THROW(analyzer->prepareToAnalyze(*engine.bestAvailableAudioFormat({transcriber})), SpeechEngineError);
  auto stream = std::make_shared<AnalyzerInputStream>();
  stream->finish();
  // Whether or not the pipeline still starts the analysis.
  std::thread finalizer([&] { analyzer->finalizeAndFinishThroughEndOfInput(); });
  EXPECT_EQ(transcriber->results().next(), std::nullopt);
  finalizer.join();
  // Starting after a failed prepare throws rather than decoding.
  EXPECT_THROW(analyzer->start(stream), SpeechEngineError);
}

// A float32 buffer stamped at one second follows the otherwise valid inputs of an empty plan.
// start must fail naming float32, finalize must not fail, and no result may be emitted.
TEST_F(PocketSphinxModelTest, FailingAnalysisThrowsAndStillEndsTheResults) {
  PocketSphinxEngine engine(sharedLibrary(), PocketSphinxEngine::defaultModelDirectory(), VESKAR_SPEECH_DETECTOR_MODEL);
  // A buffer the analysis cannot take: float samples.
  std::shared_ptr<PcmBuffer> floats = PcmBuffer::make(*AudioFormat::make(SampleType::float32, 16000, 1, false), 320);
  // 320 frames is 20 ms at 16 kHz.
  floats->setFrameLength(320);
  std::vector<AnalyzerInput> inputs = paddedClips({}).inputs();
  inputs.push_back(AnalyzerInput{floats, MediaTime::make(16000, 16000)});
  const Outcome outcome = analyse(engine, PocketSphinxEngine::servedLocale(), inputs);
  EXPECT_NE(outcome.startError.find("float32"), std::string::npos) << outcome.startError;
  EXPECT_EQ(outcome.finalizeError, "");
  EXPECT_TRUE(outcome.results.empty());
}

TEST_F(PocketSphinxModelTest, NothingReachesStandardOutputOrError) {
  TempFolder folder;
  // Models that make the library log errors, and a fatal one.
  makeModelFolder(folder.path() / "fatal", {{"en-us/mdef", std::string("0.3\n") + kGarbage}});
  makeModelFolder(folder.path() / "unloadable", {{"en-us.lm.bin", kGarbage}});
  const fs::path captured = folder.path() / "captured";
  std::vector<std::string> errors;
  {
    // The capture lasts only for this block. Its destructor restores both streams before the file
    // is read below.
    CapturedStandardStreams capture(captured);
    for (const char* model : {"fatal", "unloadable"}) {
      PocketSphinxEngine engine(sharedLibrary(), (folder.path() / model).string(), VESKAR_SPEECH_DETECTOR_MODEL);
      auto transcriber = newTranscriber(engine);
      auto analyzer = engine.makeAnalyzer({transcriber}, {});
      try {
        analyzer->prepareToAnalyze(*engine.bestAvailableAudioFormat({transcriber}));
      } catch (const SpeechEngineError& error) {
        errors.push_back(error.what());
      }
    }
    // A whole session over a clip of noise-like audio and silence.
    Plan plan;
    plan.silence(0.5);
    Clip noise;
    noise.samples.resize(samples(1.5));
    // A fixed seed and a linear congruential step make the noise identical on every run.
    uint32_t state = 12345;
    for (int16_t& sample : noise.samples) {
      state = state * 1103515245u + 12345u;
      // The top 16 bits of the state give 0 to 65535. Taking them modulo 8000 and subtracting 4000
      // keeps each sample between -4000 and 3999.
      sample = static_cast<int16_t>(static_cast<int32_t>(state >> 16) % 8000 - 4000);
    }
    plan.speech(noise);
    plan.silence(1.0);
    PocketSphinxEngine engine(sharedLibrary(), PocketSphinxEngine::defaultModelDirectory(), VESKAR_SPEECH_DETECTOR_MODEL);
    const Outcome outcome = analyse(engine, PocketSphinxEngine::servedLocale(), plan.inputs());
    if (!outcome.startError.empty()) errors.push_back(outcome.startError);
  }
  std::ifstream file(captured);
  const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "") << "the engine wrote to a standard stream";
  // Exactly two errors must be recorded, one per damaged model. A third would mean the noise
  // session failed.
  EXPECT_EQ(errors.size(), 2u) << "the two damaged models, and no failure of the session";
}

// Finalize is called on another thread before start. It must not return until every input is
// consumed and the results are finished, and the results must match a plain transcription.
TEST_F(PocketSphinxSpeechTest, FinalizeCalledBeforeTheAnalysisStartsWaitsForIt) {
  const std::vector<AnalyzerInput> inputs = paddedClips({"0880"}).inputs();
  const std::vector<TranscriptionResult> expected = transcribe(engine_, PocketSphinxEngine::servedLocale(), inputs);
  ASSERT_FALSE(expected.empty());

  auto transcriber = newTranscriber(engine_);
  auto analyzer = engine_.makeAnalyzer({transcriber}, {});
  analyzer->prepareToAnalyze(*engine_.bestAvailableAudioFormat({transcriber}));
  // All inputs are yielded and the stream finished on this thread before any analysis reads it.
  auto stream = std::make_shared<AnalyzerInputStream>(inputs.size() + 1);
  for (const AnalyzerInput& input : inputs) stream->yield(input);
  stream->finish();

  // The latch makes the finalizer thread reach its finalize call before the analysis thread is
  // even created.
  std::latch finalizing(1);
  bool finishedWhenFinalizeReturned = false;
  std::size_t inputsLeftWhenFinalizeReturned = 0;
  std::thread finalizer([&] {
    finalizing.count_down();
    analyzer->finalizeAndFinishThroughEndOfInput();
    // These two values are read right after finalize returns. If finalize returned early, they
    // would show an unfinished channel or inputs still waiting.
    finishedWhenFinalizeReturned = dynamic_cast<ResultChannel&>(transcriber->results()).isFinished();
    inputsLeftWhenFinalizeReturned = stream->waitingCount();
  });
  finalizing.wait();
  std::string startError;
  std::thread analysis([&] {
    try {
      analyzer->start(stream);
    } catch (const std::exception& error) {
      startError = error.what();
    }
  });
  std::vector<TranscriptionResult> results;
  while (std::optional<TranscriptionResult> result = transcriber->results().next()) results.push_back(*result);
  finalizer.join();
  analysis.join();
  EXPECT_EQ(startError, "");
  EXPECT_TRUE(finishedWhenFinalizeReturned);
  EXPECT_EQ(inputsLeftWhenFinalizeReturned, 0u);
  EXPECT_EQ(keysOf(results), keysOf(expected)) << "finalize returned before the analysis was over";
}

// ---- Speech

TEST_F(PocketSphinxSpeechTest, TranscribesReadSpeechIntoRevisedThenFinalUtterances) {
  // Five clips with padding must give results that fall inside the clips. Final results are
  // compared against the reference words.
  const Plan plan = paddedClips({"0870", "0880", "0890", "0920", "0930"});
  const std::vector<TranscriptionResult> results = transcribe(engine_, PocketSphinxEngine::servedLocale(), plan.inputs());
  const std::vector<Utterance> utterances = expectUtterancesWithinClips(results, plan);
  // There must be more results than utterances, which shows that revisions were emitted before
  // each final result.
  EXPECT_GT(results.size(), utterances.size()) << "no non-final results";
  // About 0.30 on these clips with this model and these settings.
  const double wer = wordErrorRate(plan.referenceWords(), finalWords(utterances));
  // The measured word error rate is recorded as a test property. The bound below leaves room above
  // the usual value.
  RecordProperty("word_error_rate", std::to_string(wer));
  EXPECT_LT(wer, 0.45);
}

TEST_F(PocketSphinxSpeechTest, RangesFollowTheStartTimesOfTheInputs) {
  // The same audio with its inputs stamped differently decodes the same;
  // only the ranges move with the timeline.
  const std::vector<std::string> ids = {"0880", "0930"};
  const std::vector<TranscriptionResult> baseline = transcribe(engine_, PocketSphinxEngine::servedLocale(), paddedClips(ids).inputs());
  const std::vector<Utterance> baseUtterances = expectUtterancesWithinClips(baseline, paddedClips(ids));
  ASSERT_GE(baseUtterances.size(), 2u);
  // This is the decoder sample where the first padded clip ends, used to place the jump between
  // the clips.
  const int64_t firstClipEnd = paddedClips(ids).spans()[0].end;

  struct JumpCase {
    const char* name;
    int64_t at;  // decoder sample, on a whole input
    int64_t by;
    int32_t timescale;
  };
  // Both jump points are rounded down to a multiple of kInputSamples, so the jump lands on the
  // start of a whole input.
  const int64_t insideFirst = (paddedClips(ids).spans()[0].start + samples(1.5)) / kInputSamples * kInputSamples;
  const int64_t betweenClips = (firstClipEnd + samples(0.7)) / kInputSamples * kInputSamples;
  const JumpCase cases[] = {
      {"inputs dropped between the clips", betweenClips, samples(10.0), 16000},
      {"inputs dropped inside the first utterance, start times at 48 kHz", insideFirst, samples(3.0), 48000},
  };
  for (const JumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AnalyzerInput> inputs = paddedClips(ids).inputs(c.timescale);
    for (AnalyzerInput& input : inputs) {
      // The start time is converted from the case's timescale to decoder samples. For example,
      // with kRate at 16000, a value of 96000 at 48 kHz is decoder sample 32000.
      const int64_t decoderSample = input.bufferStartTime.value * kRate / c.timescale;
      // The jump of `by` decoder samples is converted back into the input's timescale before it is
      // added.
      if (decoderSample >= c.at) input.bufferStartTime.value += c.by * c.timescale / kRate;
    }
    const std::vector<TranscriptionResult> results = transcribe(engine_, PocketSphinxEngine::servedLocale(), inputs);
    ASSERT_EQ(results.size(), baseline.size());
    bool movedStart = false;
    bool movedEndOnly = false;
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(describe(baseline[i]));
      EXPECT_EQ(results[i].text, baseline[i].text);
      EXPECT_EQ(results[i].isFinal, baseline[i].isFinal);
      // Results come out at the decoder's rate whatever timescale the inputs used.
      EXPECT_EQ(results[i].range.start.timescale, kRate);
      // A start exactly at the jump moves with it. An end moves only when it lies strictly after
      // the jump, because an end on the boundary belongs to audio before it.
      const int64_t start = startOf(baseline[i]) + (startOf(baseline[i]) >= c.at ? c.by : 0);
      const int64_t end = endOf(baseline[i]) + (endOf(baseline[i]) > c.at ? c.by : 0);
      EXPECT_EQ(startOf(results[i]), start);
      EXPECT_EQ(endOf(results[i]), end);
      movedStart = movedStart || startOf(baseline[i]) >= c.at;
      movedEndOnly = movedEndOnly || (startOf(baseline[i]) < c.at && endOf(baseline[i]) > c.at);
    }
    // The inside-the-utterance case must produce a result that starts before the jump and ends
    // after it. Otherwise the jump would not be tested inside an utterance.
    if (c.at == insideFirst) {
      EXPECT_TRUE(movedEndOnly) << "no result spans the jump";
    }
    if (c.at == betweenClips) {
      EXPECT_TRUE(movedStart) << "no utterance after the jump";
    }
  }
}

// Six clips are joined after their quiet frames are removed, giving one long stretch of speech.
// The decoder must cut it into utterances of about twenty seconds that do not overlap and still
// transcribe reasonably.
TEST_F(PocketSphinxSpeechTest, UnbrokenSpeechIsCutIntoUtterancesOfAboutTwentySeconds) {
  // Clips back to back without their quiet 10 ms frames (under a
  // twentieth of their mean energy): about 25 s of speech without a pause
  // that the decoder or the speech detector would take for its end.
  Clip speech;
  for (const char* id : {"0890", "0930", "0880", "0870", "0920", "0890"}) {
    const Clip& part = clip(id);
    // 160 samples is one 10 ms frame at 16 kHz. A trailing part-frame is dropped because `frames`
    // rounds down.
    constexpr std::size_t kFrame = 160;
    const std::size_t frames = part.samples.size() / kFrame;
    auto energy = [&](std::size_t f) {
      double sum = 0;
      for (std::size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) sum += double(part.samples[i]) * part.samples[i];
      return sum;
    };
    double mean = 0;
    for (std::size_t f = 0; f < frames; ++f) mean += energy(f) / static_cast<double>(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      // Frames with energy below 5% of the clip's mean frame energy are left out.
      if (energy(f) < 0.05 * mean) continue;
      speech.samples.insert(speech.samples.end(), part.samples.begin() + static_cast<std::ptrdiff_t>(f * kFrame),
                            part.samples.begin() + static_cast<std::ptrdiff_t>((f + 1) * kFrame));
    }
    // The reference words are kept in full, even though quiet frames were removed.
    speech.words.insert(speech.words.end(), part.words.begin(), part.words.end());
  }
  Plan plan;
  plan.silence(0.5);
  plan.speech(speech);
  plan.silence(1.0);

  const std::vector<TranscriptionResult> results = transcribe(engine_, PocketSphinxEngine::servedLocale(), plan.inputs());
  for (const TranscriptionResult& result : results) expectWellFormed(result);
  const std::vector<Utterance> utterances = utterancesOf(results);
  ASSERT_GE(utterances.size(), 2u);
  // An utterance's length is taken from the range of its last result.
  auto duration = [](const Utterance& utterance) { return utterance.back().range.duration.value; };
  // The first one ran on until it was cut, not to a pause.
  EXPECT_GT(duration(utterances.front()), samples(19.0));
  for (std::size_t i = 0; i < utterances.size(); ++i) {
    SCOPED_TRACE(describe(utterances[i].back()));
    EXPECT_LE(duration(utterances[i]), samples(22.5));
    if (i > 0) {
      EXPECT_GE(startOf(utterances[i].back()), endOf(utterances[i - 1].back())) << "utterances overlap";
    }
  }
  // The words go on across the cut.
  EXPECT_LT(wordErrorRate(plan.referenceWords(), finalWords(utterances)), 0.5);
}

// Two analyzers decoding different clips at the same time must each give exactly what that clip
// gives when decoded alone.
TEST_F(PocketSphinxSpeechTest, AnalyzersOnTwoThreadsDecodeIndependently) {
  const std::vector<AnalyzerInput> first = paddedClips({"0880"}).inputs();
  const std::vector<AnalyzerInput> second = paddedClips({"0930"}).inputs();
  const std::vector<TranscriptionResult> firstAlone = transcribe(engine_, PocketSphinxEngine::servedLocale(), first);
  const std::vector<TranscriptionResult> secondAlone = transcribe(engine_, PocketSphinxEngine::servedLocale(), second);
  ASSERT_FALSE(firstAlone.empty());
  ASSERT_FALSE(secondAlone.empty());
  // The two clips must decode differently, or a mix-up between the threads would go unnoticed.
  ASSERT_NE(keysOf(firstAlone), keysOf(secondAlone));

  // Both load their model, then both decode at once.
  std::latch prepared(2);
  Outcome firstTogether;
  Outcome secondTogether;
  // The second analysis runs on another thread while this thread runs the first. Both share the
  // two-count latch.
  std::thread other([&] { secondTogether = analyse(engine_, PocketSphinxEngine::servedLocale(), second, &prepared); });
  firstTogether = analyse(engine_, PocketSphinxEngine::servedLocale(), first, &prepared);
  other.join();
  EXPECT_EQ(firstTogether.startError, "");
  EXPECT_EQ(secondTogether.startError, "");
  EXPECT_EQ(keysOf(firstTogether.results), keysOf(firstAlone));
  EXPECT_EQ(keysOf(secondTogether.results), keysOf(secondAlone));
}

}  // namespace
}  // namespace veskar
