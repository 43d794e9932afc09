// What the audio says about speech, on synthetic voices, music and clicks.
#include "engine/voice_evidence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/synthetic_voice.h"

namespace veskar {
namespace {

using testing::Sound;

constexpr std::size_t kSecond = 16000;

VoiceEvidence heard(const std::vector<int16_t>& audio, std::size_t chunk = 320) {
  VoiceEvidence evidence;
  for (std::size_t at = 0; at < audio.size(); at += chunk) {
    evidence.feed(std::span(audio).subspan(at, std::min(chunk, audio.size() - at)));
  }
  return evidence;
}

std::string describe(const VoiceEvidence::Summary& s) {
  return "loud " + std::to_string(s.loudFrames) + ", voiced " + std::to_string(s.voicedLoudFrames) + ", pairs " +
         std::to_string(s.voicedPairs) + ", steady " + std::to_string(s.steadyPairs);
}

TEST(VoiceEvidence, TellsAVoiceFromMusicTypingAndSilence) {
  struct Case {
    const char* name;
    Sound sound;
    double offset;  // a constant added to every sample
    bool speech;
  };
  const Case cases[] = {
      {"a voice whose pitch glides", Sound::voice, 0, true},
      {"the same voice on a microphone with a DC offset", Sound::voice, 3000, true},
      {"a melody of steady notes", Sound::melody, 0, false},
      {"a chord", Sound::chord, 0, false},
      {"typing", Sound::typing, 0, false},
      {"silence", Sound::silence, 0, false},
      {"a DC offset alone", Sound::silence, 3000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> audio = testing::render(c.sound, 0, 3 * kSecond);
    for (int16_t& sample : audio) sample = static_cast<int16_t>(sample + c.offset);
    VoiceEvidence evidence = heard(audio);
    EXPECT_EQ(evidence.frames(), 300);
    const VoiceEvidence::Summary summary = evidence.summarise(0);
    SCOPED_TRACE(describe(summary));
    EXPECT_EQ(summary.speechLike(), c.speech);
  }
}

TEST(VoiceEvidence, JudgesASpeechLikeStartBeforeThePitchCanBeJudged) {
  // 0.15 s of a melody: voiced, but too few voiced pairs yet to tell it
  // from a voice; a hesitant judgement would hold a reply back.
  VoiceEvidence early = heard(testing::render(Sound::melody, 0, kSecond * 15 / 100));
  const VoiceEvidence::Summary summary = early.summarise(0);
  SCOPED_TRACE(describe(summary));
  EXPECT_LT(summary.voicedPairs, VoiceEvidence::kPairsToJudge);
  EXPECT_TRUE(summary.speechLike());
}

TEST(VoiceEvidence, SummarisesOnlyTheFramesAskedFor) {
  // Two seconds of music, then two of a voice.
  VoiceEvidence evidence = heard(testing::render(Sound::melody, 0, 2 * kSecond), 1000);
  EXPECT_FALSE(evidence.summarise(0).speechLike()) << describe(evidence.summarise(0));
  evidence.feed(testing::render(Sound::voice, 2 * kSecond, 2 * kSecond));
  EXPECT_TRUE(evidence.summarise(210).speechLike()) << describe(evidence.summarise(210));
  EXPECT_EQ(evidence.summarise(390).frames, 10);

  // Forgotten frames are not summarised; asking from before them gives
  // what is left.
  evidence.forgetBefore(200);
  EXPECT_EQ(evidence.frames(), 400);
  EXPECT_EQ(evidence.summarise(0).frames, 200);
  EXPECT_TRUE(evidence.summarise(0).speechLike()) << describe(evidence.summarise(0));
  EXPECT_EQ(evidence.summarise(500).frames, 0);
  EXPECT_FALSE(evidence.summarise(500).speechLike());
}

TEST(VoiceEvidence, FramesForgottenBeforeTheyWereAskedForChangeNothingAfterThem) {
  // Frames are analysed when first asked for; forgetting frames never
  // asked for skips them, and the frames after them are judged on the
  // same audio as when everything was analysed.
  std::vector<int16_t> audio = testing::render(Sound::melody, 0, 2 * kSecond);
  const std::vector<int16_t> voice = testing::render(Sound::voice, 2 * kSecond, 2 * kSecond);
  audio.insert(audio.end(), voice.begin(), voice.end());
  for (const int64_t forgotten : {1, 150, 200, 203, 400}) {
    SCOPED_TRACE("forgotten before frame " + std::to_string(forgotten));
    VoiceEvidence everything = heard(audio);
    everything.summarise(0);
    VoiceEvidence lazy = heard(audio);
    lazy.forgetBefore(forgotten);
    const VoiceEvidence::Summary a = everything.summarise(forgotten);
    const VoiceEvidence::Summary b = lazy.summarise(0);
    EXPECT_EQ(describe(a), describe(b));
    EXPECT_EQ(a.frames, b.frames);
  }
}

}  // namespace
}  // namespace veskar
