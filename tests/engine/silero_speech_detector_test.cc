// The speech detector over its real network: what it hears in read speech
// and in sounds that are not speech, and how a bad model file fails.
#include "engine/silero_speech_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "engine/speech_engine.h"
#include "support/speech_corpus.h"
#include "support/synthetic_voice.h"
#include "support/temp_folder.h"

namespace veskar {
namespace {

namespace fs = std::filesystem;
// Both frame-by-frame tests step through audio in this fixed length and drop a trailing partial
// frame.
constexpr std::size_t kFrame = SpeechDetector::kFrameSamples;

// The share of `audio`'s whole frames that a fresh detector hears as
// speech (probability 0.5 or more).
double speechShare(const std::vector<int16_t>& audio) {
  // A new detector per call, so state carried from frame to frame never passes from one case to
  // the next.
  const std::unique_ptr<SpeechDetector> detector = SileroSpeechDetector::load(VESKAR_SPEECH_DETECTOR_MODEL);
  std::size_t frames = 0;
  std::size_t speech = 0;
  // Only whole frames count: 2.5 frames of audio gives two judgements.
  for (std::size_t at = 0; at + kFrame <= audio.size(); at += kFrame) {
    const float p = detector->speechProbability(std::span<const int16_t, kFrame>(audio.data() + at, kFrame));
    EXPECT_TRUE(p >= 0.0F && p <= 1.0F) << p;
    ++frames;
    if (p >= 0.5F) ++speech;
  }
  // Audio shorter than one frame yields 0, so there is no division by zero.
  return frames == 0 ? 0.0 : static_cast<double>(speech) / static_cast<double>(frames);
}

std::vector<int16_t> scaled(std::vector<int16_t> audio, double factor) {
  // The product is a double, clamped to the int16 range before the cast; with 0.0316 a sample of
  // 10000 becomes 316.
  for (int16_t& sample : audio) sample = static_cast<int16_t>(std::clamp(sample * factor, -32768.0, 32767.0));
  return audio;
}

TEST(SileroSpeechDetector, HearsReadSpeechAtAnyLevelAndNotSoundsThatAreNotSpeech) {
  if (testing::clips().empty()) GTEST_SKIP() << "the LibriVox clips of pocketsphinx-testdata are not installed";
  // With the quiet ends trimmed, the 0.6 floor applies to the clip's speech rather than to its
  // silence.
  const std::vector<int16_t> speech = testing::withoutQuietEnds(testing::clip("0870")).samples;
  struct Case {
    const char* name;
    std::vector<int16_t> audio;
    double atLeast;
    double atMost;
  };
  // Five seconds at 16000 samples a second: 80000 samples.
  const std::size_t seconds5 = 5 * 16000;
  // 0.0316 is about −30 dB, since 20·log10(0.0316) ≈ −30. Digital silence must give exactly 0, and
  // each non-speech sound may pass for speech in at most 5% of its frames.
  const Case cases[] = {
      {"read speech", speech, 0.6, 1.0},
      {"read speech 30 dB quieter", scaled(speech, 0.0316), 0.6, 1.0},
      {"digital silence", std::vector<int16_t>(seconds5, 0), 0.0, 0.0},
      {"steady notes", testing::render(testing::Sound::melody, 0, seconds5, 8000), 0.0, 0.05},
      {"a chord", testing::render(testing::Sound::chord, 0, seconds5, 8000), 0.0, 0.05},
      {"typing", testing::render(testing::Sound::typing, 0, seconds5, 8000), 0.0, 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double share = speechShare(c.audio);
    EXPECT_GE(share, c.atLeast);
    EXPECT_LE(share, c.atMost);
  }
}

TEST(SileroSpeechDetector, CarriesWhatItHeardFromFrameToFrame) {
  if (testing::clips().empty()) GTEST_SKIP() << "the LibriVox clips of pocketsphinx-testdata are not installed";
  // Speech judged frame after frame by one detector, and each frame by a
  // fresh one: a network that forgot its state and the samples before each
  // frame would hear far less.
  const std::vector<int16_t> speech = testing::withoutQuietEnds(testing::clip("0870")).samples;
  // One detector keeps its state across every frame of the clip. The mean probability it gives
  // must beat that of detectors loaded fresh for each frame by more than 0.2.
  auto carried = SileroSpeechDetector::load(VESKAR_SPEECH_DETECTOR_MODEL);
  double carriedSum = 0;
  double freshSum = 0;
  int frames = 0;
  for (std::size_t at = 0; at + kFrame <= speech.size(); at += kFrame, ++frames) {
    const std::span<const int16_t, kFrame> frame(speech.data() + at, kFrame);
    carriedSum += carried->speechProbability(frame);
    // A fresh load for each frame judges every frame with no earlier state, which isolates what
    // the carried state adds.
    freshSum += SileroSpeechDetector::load(VESKAR_SPEECH_DETECTOR_MODEL)->speechProbability(frame);
  }
  ASSERT_GT(frames, 0);
  EXPECT_GT(carriedSum / frames, freshSum / frames + 0.2) << carriedSum / frames << " against " << freshSum / frames;
}

TEST(SileroSpeechDetector, ABadModelFileFailsNamingTheFile) {
  const testing::TempFolder folder;
  const fs::path empty = folder.path() / "empty.onnx";
  // A zero-byte file.
  std::ofstream(empty).flush();
  const fs::path text = folder.path() / "text.onnx";
  std::ofstream(text) << "this is not a network\n";
  const fs::path truncated = folder.path() / "truncated.onnx";
  {
    // The first half of the real model's bytes. The size assertion ensures the model was actually
    // read, so the halved file is not empty.
    std::ifstream in(VESKAR_SPEECH_DETECTOR_MODEL, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(bytes.size(), 1000u);
    std::ofstream(truncated, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
  }
  struct Case {
    const char* name;
    fs::path file;
    std::string says;
  };
  // Every case must throw SpeechEngineError naming the path. An absent path or a folder says "is
  // missing"; unreadable content says "is damaged".
  const Case cases[] = {
      {"missing", folder.path() / "absent.onnx", "is missing"},
      {"a folder", folder.path(), "is missing"},
      {"empty", empty, "is damaged"},
      {"text", text, "is damaged"},
      {"cut in half", truncated, "is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // If load returns, ADD_FAILURE records it and the loop goes on to the next case. An exception
    // of any other type escapes and fails the test.
    try {
      (void)SileroSpeechDetector::load(c.file);
      ADD_FAILURE() << "loaded";
    } catch (const SpeechEngineError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("The speech detector's model " + c.file.string()), std::string::npos) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace veskar
