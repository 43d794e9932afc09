// Speaker adaptation over the real engine: Sphinxtrain's tools run as
// children, the transforms they make, and a decoder that takes one into use
// after half a minute of read speech.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "basics/child_process.h"
#include "engine/silero_speech_detector.h"
#include "engine/utterance_policy.h"
#include "engines/pocketsphinx/decoder.h"
#include "engines/pocketsphinx/mllr_estimation.h"
#include "engines/pocketsphinx/model_files.h"
#include "engines/pocketsphinx/pocketsphinx_engine.h"
#include "support/speech_corpus.h"
#include "support/temp_folder.h"
#include "veskar_config.h"

namespace veskar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;

// Runs the script through /bin/sh -c inside the folder, writes its output to out.log, and returns
// the exit status.
int runShell(const std::string& script, const TempFolder& folder, std::chrono::milliseconds limit,
             const std::atomic<bool>& cancelled) {
  return runChild(ChildRun{{"/bin/sh", "-c", script}, folder.path(), folder.path() / "out.log", limit}, cancelled);
}

TEST(ChildProcess, ReturnsTheExitStatusWithTheOutputInItsFile) {
  TempFolder folder;
  const std::atomic<bool> no{false};
  // A nonzero exit comes back as the value, not as an exception. out.log holds the echoed line and
  // then the working directory.
  EXPECT_EQ(runShell("echo to-file; pwd; exit 3", folder, 10s, no), 3);
  std::ifstream out(folder.path() / "out.log");
  std::string first, second;
  std::getline(out, first);
  std::getline(out, second);
  EXPECT_EQ(first, "to-file");
  EXPECT_EQ(fs::path(second), fs::canonical(folder.path())) << "runs in its folder";
}

TEST(ChildProcess, FailuresAreErrorsAndNothingIsLeftRunning) {
  TempFolder folder;
  const std::atomic<bool> no{false};
  const std::atomic<bool> yes{true};
  const auto began = std::chrono::steady_clock::now();
  // A time limit passed, a cancel flag already set and a death by signal each throw
  // ChildProcessError.
  EXPECT_THROW(runShell("sleep 30", folder, 200ms, no), ChildProcessError) << "past its time limit";
  EXPECT_THROW(runShell("sleep 30", folder, 30s, yes), ChildProcessError) << "cancelled";
  EXPECT_THROW(runShell("kill -KILL $$", folder, 10s, no), ChildProcessError) << "killed by a signal";
  // All three together must finish well under the 30 s sleep, so the children are stopped rather
  // than waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // A program that cannot be started also throws.
  EXPECT_THROW(runChild(ChildRun{{"/nonexistent/program"}, folder.path(), folder.path() / "out.log", 10s}, no),
               ChildProcessError);
}

TEST(ChildProcess, TheChildGetsNoneOfTheCallersBlockedSignals) {
  // The helper blocks its termination signals in every thread; a child
  // that inherited the mask could not be stopped by them.
  TempFolder folder;
  const std::atomic<bool> no{false};
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  // If the shell inherited this mask, the TERM it sends itself would be held, the script would
  // exit 0 after its sleep, and nothing would be thrown.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  EXPECT_THROW(runShell("kill -TERM $$; sleep 5", folder, 10s, no), ChildProcessError);
  // Restores this thread's mask so later tests run unchanged.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// A transform as mllr_solve writes it: one class, `streams` streams of
// `dimension`, the matrix `diagonal` times the identity.
std::string transformText(int streams, int dimension, const std::string& diagonal, const std::string& other = "0.01") {
  // The text is a class count of 1 and the stream count, then for each stream its dimension and
  // dimension + 2 rows of dimension numbers. The last two rows have no diagonal entry: dimension
  // 13 gives 15 rows of 13.
  std::string text = "1\n" + std::to_string(streams) + "\n";
  for (int s = 0; s < streams; ++s) {
    text += std::to_string(dimension) + "\n";
    for (int row = 0; row < dimension + 2; ++row) {
      for (int column = 0; column < dimension; ++column) text += (row == column ? diagonal : other) + " ";
      text += "\n";
    }
  }
  return text;
}

TEST(MllrTransform, OnlyAFiniteTransformNearTheIdentityIsUsed) {
  // Diagonals of 1.05 and 0.9 pass, while 12.0 and 0.01 fail, as does nan or inf anywhere.
  // Truncated text, a trailing extra number, a class count of 2 and empty text also fail.
  const struct {
    std::string text;
    bool usable;
  } cases[] = {
      {transformText(3, 13, "1.05"), true},
      {transformText(1, 39, "0.9"), true},
      {transformText(3, 13, "nan"), false},
      {transformText(3, 13, "1.0", "inf"), false},
      {transformText(3, 13, "12.0"), false},
      {transformText(3, 13, "0.01"), false},
      {transformText(3, 13, "1.0").substr(0, 200), false},
      {transformText(3, 13, "1.0") + "7\n", false},
      {"2\n" + transformText(3, 13, "1.0").substr(2), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(isUsableTransform(c.text), c.usable);
  }
}

class AdaptationOnSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = PocketSphinxLibrary::load();
    if (!library_) GTEST_SKIP() << "the PocketSphinx libraries are not installed";
    if (findMissingModelFile(PocketSphinxEngine::defaultModelDirectory())) GTEST_SKIP() << "no en-us model";
    if (testing::clips().empty()) GTEST_SKIP() << "the LibriVox clips are not installed";
    // This comes from the model's acoustic files, the adaptation model and the Sphinxtrain
    // directory, and any missing part skips the test.
    model_ = AdaptationModel{modelPaths(PocketSphinxEngine::defaultModelDirectory()).acousticModel,
                             VESKAR_ADAPTATION_MODEL, std::string(config::kSphinxtrainDirectory)};
    if (!model_.isComplete()) GTEST_SKIP() << "Sphinxtrain (package sphinxtrain) is not installed";
  }

  std::shared_ptr<const PocketSphinxLibrary> library_;
  AdaptationModel model_;
};

TEST_F(AdaptationOnSpeech, ADecoderTakesATransformIntoUseAfterHalfAMinuteOfSpeech) {
  auto decoder = PocketSphinxDecoder::load(library_, PocketSphinxEngine::defaultModelDirectory(), {}, std::nullopt,
                                           nullptr, model_);
  auto detector = SileroSpeechDetector::load(VESKAR_SPEECH_DETECTOR_MODEL);
  int finals = 0;
  // isFinal adds 1 for each final result and 0 otherwise.
  UtterancePolicy policy(*decoder, *detector, [&](const UtteranceResult& result) { finals += result.isFinal; });
  policy.start();
  // Two rounds of the clips (about 50 s of speech), then a last one: the
  // first estimate comes after 30 s, and is taken into use at the first
  // boundary 10 s after.
  testing::Plan plan;
  for (int round = 0; round < 3; ++round) {
    for (const auto& [id, clip] : testing::clips()) {
      plan.silence(0.8);
      plan.speech(clip);
    }
  }
  plan.silence(1.0);
  for (const AnalyzerInput& input : plan.inputs()) {
    // Each buffer's first channel is fed as 16-bit samples, in plan order.
    policy.feed(std::span<const int16_t>(input.buffer->int16ChannelData(0), input.buffer->frameLength()));
  }
  // finish lets the last utterance end, so its final result and any pending transform are counted.
  policy.finish();
  EXPECT_GE(finals, 12);
  EXPECT_GE(decoder->transformsApplied(), 1);
}

TEST_F(AdaptationOnSpeech, NoWordsGiveNoEstimateAndMissingToolsAnError) {
  auto utterance = std::make_shared<RecordedUtterance>();
  utterance->samples = 16000;
  // This is one second of samples and 100 frames of constant features, with no words.
  utterance->features.assign(100 * RecordedUtterance::kCepstra, 0.5F);
  const std::atomic<bool> no{false};
  // Without words nothing is estimated, and no error is raised.
  EXPECT_FALSE(estimateMllr(model_, {utterance}, no)) << "no words";
  utterance->words = {{"HH AH L OW"}};
  AdaptationModel broken = model_;
  // With words but no tools, the estimate fails with ChildProcessError instead of returning
  // nothing.
  broken.tools = "/nonexistent";
  EXPECT_FALSE(broken.isComplete());
  EXPECT_THROW(estimateMllr(broken, {utterance}, no), ChildProcessError);
}

}  // namespace
}  // namespace veskar
