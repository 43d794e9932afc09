// The utterance rules over a scripted decoder and a scripted speech
// detector: no model needed.
#include "engine/utterance_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/synthetic_voice.h"

namespace veskar {
namespace {

using testing::Sound;

// ms converts milliseconds to decoder samples at kRate, so ms(1500) is 1.5 s of decoder input.
constexpr int64_t kRate = StreamingDecoder::kSampleRate;
constexpr int64_t kFrame = StreamingDecoder::kSamplesPerFrame;

int64_t ms(int64_t milliseconds) { return milliseconds * kRate / 1000; }

// What the scripted decoder believes from a position on (decoder samples
// fed so far): the words of the utterance's best path, and where its
// segments lie.
struct Belief {
  // The belief applies once fed passes this position within the current utterance.
  int64_t from;
  std::string text;
  std::vector<DecodedSegment> segments;
};

using Spans = std::vector<std::pair<int64_t, int64_t>>;

struct DecoderScript {
  // Spans [begin, end) of decoder samples in which the decoder's own
  // detector hears speech.
  Spans speech;
  // Listed in increasing `from`: belief() keeps the last match, so the order decides which belief
  // is current.
  std::vector<Belief> beliefs;
  // Spans in which the speech detector hears speech; when absent, the same
  // as `speech`.
  std::optional<Spans> heard;
};

// A SpeechDetector that hears speech in a frame whose middle lies in one of
// its spans.
class ScriptedDetector final : public SpeechDetector {
 public:
  // Ignores the samples: it counts frames judged, so frame k's middle is k·kFrameSamples +
  // kFrameSamples/2.
  explicit ScriptedDetector(Spans heard) : heard_(std::move(heard)) {}
  float speechProbability(std::span<const int16_t, kFrameSamples>) override {
    // The middle is taken before judged_ advances, so the first frame's middle is half a frame in.
    const int64_t middle = judged_ + static_cast<int64_t>(kFrameSamples) / 2;
    judged_ += static_cast<int64_t>(kFrameSamples);
    const bool speech = std::any_of(heard_.begin(), heard_.end(),
                                    [&](const auto& span) { return middle >= span.first && middle < span.second; });
    // 0.9 and 0.05 lie well apart, so the policy has a clear answer on each side.
    return speech ? 0.9F : 0.05F;
  }

 private:
  Spans heard_;
  int64_t judged_ = 0;
};

// A StreamingDecoder that follows a script and records how it was driven.
class ScriptedDecoder final : public StreamingDecoder {
 public:
  explicit ScriptedDecoder(DecoderScript script) : script_(std::move(script)) {}

  void startStream() override { calls.push_back("startStream"); }
  // utteranceStart_ is recorded so belief() ignores beliefs from before this utterance opened.
  void startUtterance() override {
    calls.push_back("startUtterance@" + std::to_string(fed));
    open = true;
    utteranceStart_ = fed;
  }
  // Feeding outside an open utterance fails the test. largestBlock records how finely the policy
  // splits the audio it passes on.
  void process(std::span<const int16_t> samples) override {
    EXPECT_TRUE(open) << "audio outside an utterance";
    fed += static_cast<int64_t>(samples.size());
    largestBlock = std::max<int64_t>(largestBlock, static_cast<int64_t>(samples.size()));
  }
  // Speech is reported for fed in (first, second]: with a span of 1000 to 3000 ms, from just past
  // 1000 ms through exactly 3000 ms.
  bool inSpeech() override {
    return std::any_of(script_.speech.begin(), script_.speech.end(),
                       [&](const auto& span) { return fed > span.first && fed <= span.second; });
  }
  std::string hypothesisText() override { return belief() ? belief()->text : ""; }
  std::vector<DecodedSegment> segments() override { return belief() ? belief()->segments : std::vector<DecodedSegment>{}; }
  void endUtterance() override {
    calls.push_back("endUtterance@" + std::to_string(fed));
    open = false;
  }
  // Forgetting must follow endUtterance; the call is logged with fed so tests can tell whether it
  // happened.
  void forgetUtterance() override {
    EXPECT_FALSE(open) << "forgetting an utterance still open";
    calls.push_back("forgetUtterance@" + std::to_string(fed));
  }

  std::vector<std::string> calls;
  int64_t fed = 0;
  int64_t largestBlock = 0;
  bool open = false;

 private:
  // The latest belief of the current utterance.
  const Belief* belief() const {
    // The strict > gives a belief dated exactly at the utterance's start to the utterance before.
    const Belief* latest = nullptr;
    for (const Belief& b : script_.beliefs) {
      if (b.from > utteranceStart_ && b.from <= fed) latest = &b;
    }
    return latest;
  }

  DecoderScript script_;
  int64_t utteranceStart_ = 0;
};

// Converts to decoder frames with the end inclusive: 1000 to 1300 ms covers frames ms(1000)/kFrame
// through ms(1300)/kFrame − 1. Not a filler.
DecodedSegment word(int64_t fromMs, int64_t toMs, std::string spelling = "w") {
  return {static_cast<int>(ms(fromMs) / kFrame), static_cast<int>(ms(toMs) / kFrame) - 1, false, std::move(spelling)};
}
DecodedSegment filler(int64_t fromMs, int64_t toMs) {
  auto segment = word(fromMs, toMs);
  segment.isFiller = true;
  return segment;
}

struct PolicyRun {
  std::vector<UtteranceResult> results;
  // This timing lets tests check how soon the policy shows what the decoder has.
  std::vector<int64_t> emittedAt;  // decoder samples fed when each result came
  std::vector<std::string> calls;
  int64_t largestBlock = 0;
};

// Feeds `total` samples of `sound` (by default a voice at an even level) at
// about `level` in chunks of `chunk` samples, then finishes; `quietAt`
// (samples) makes the audio silent from there on for one frame.
PolicyRun runPolicy(const DecoderScript& script, int64_t total, int64_t chunk = ms(100), int16_t level = 1000,
                    std::optional<int64_t> quietAt = std::nullopt, Sound sound = Sound::vowel) {
  ScriptedDecoder decoder(script);
  // Without separate heard spans, the detector hears speech where the decoder does.
  ScriptedDetector detector(script.heard.value_or(script.speech));
  PolicyRun run;
  // The callback reads decoder.fed at the moment of emission, which fills emittedAt.
  UtterancePolicy policy(decoder, detector, [&](const UtteranceResult& r) {
    run.results.push_back(r);
    run.emittedAt.push_back(decoder.fed);
  });
  policy.start();
  // The last chunk may be short: 5000 ms in 300 ms chunks ends with one of 200 ms.
  for (int64_t at = 0; at < total; at += chunk) {
    std::vector<int16_t> samples = testing::render(sound, at, static_cast<std::size_t>(std::min(chunk, total - at)), level);
    // Zeroes at most one decoder frame starting at quietAt. It is cut at the chunk's end, so
    // quietAt should sit a frame before a chunk boundary.
    if (quietAt && *quietAt >= at && *quietAt < at + chunk) {
      const auto from = static_cast<std::size_t>(*quietAt - at);
      std::fill(samples.begin() + static_cast<std::ptrdiff_t>(from),
                samples.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(samples.size(), from + kFrame)), 0);
    }
    policy.feed(samples);
  }
  // finish must be called to close an utterance still open when the input ends.
  policy.finish();
  run.calls = decoder.calls;
  run.largestBlock = decoder.largestBlock;
  return run;
}

// Each result appears as "[start-end final "text"]" for the failure trace.
std::string describe(const std::vector<UtteranceResult>& results) {
  std::string text;
  for (const auto& r : results) {
    text += "[" + std::to_string(r.startSample) + "-" + std::to_string(r.endSample) + (r.isFinal ? " final " : " ") +
            "\"" + r.text + "\"] ";
  }
  return text;
}

// Beliefs change at 1300, 1500, 1700, 2100 and 2900 ms. The text is unchanged at 1700, so no
// result is emitted then; the 2900 belief only supplies the final, making four results.
TEST(UtterancePolicy, RevisesEveryFifthOfASecondWhenTheWordsChangeThenFinalises) {
  DecoderScript script;
  script.speech = {{ms(1000), ms(3000)}};
  script.beliefs = {
      {ms(1300), "hello", {filler(900, 1000), word(1000, 1300)}},
      {ms(1500), "hello world", {filler(900, 1000), word(1000, 1300), word(1300, 1500)}},
      {ms(1700), "hello world", {filler(900, 1000), word(1000, 1300), word(1300, 1700)}},
      {ms(2100), "hello world again", {filler(900, 1000), word(1000, 1300), word(1300, 1700), word(1700, 2100)}},
      {ms(2900),
       "hello world again",
       {filler(900, 1000), word(1000, 1300), word(1300, 1700), word(1700, 2700), filler(2700, 2900)}}};
  const PolicyRun run = runPolicy(script, ms(5000));
  SCOPED_TRACE(describe(run.results));
  ASSERT_EQ(run.results.size(), 4u);
  const char* const texts[] = {"hello", "hello world", "hello world again", "hello world again"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(run.results[i].text, texts[i]);
    EXPECT_EQ(run.results[i].isFinal, i == 3);
    // 900 ms is the start of the first segment, the filler, even though the decoder hears speech
    // only from 1000 ms.
    EXPECT_EQ(run.results[i].startSample, ms(900)) << "one start for the whole utterance";
    if (i > 0) {
      EXPECT_LE(run.results[i - 1].endSample, run.results[i].endSample);
    }
  }
  EXPECT_EQ(run.emittedAt[0], ms(1300)) << "the first word shows as soon as the decoder has it";
  EXPECT_EQ(run.emittedAt[1], ms(1500));
  EXPECT_EQ(run.emittedAt[2], ms(2100));
  // The last belief's trailing filler runs to 2900 ms, but the final ends at the last word, 2700
  // ms.
  EXPECT_EQ(run.results[3].endSample, ms(2700)) << "the final ends with its last word, not the silence after it";
  // The 100 ms chunks must reach the decoder in blocks no larger than one voice check.
  EXPECT_LE(run.largestBlock, UtterancePolicy::kVoiceCheckSamples) << "the detector is looked at every 20 ms";
}

TEST(UtterancePolicy, TheFirstFrameIsNeverDatedBeforeTheUtteranceOpened) {
  // The second utterance opens where the first ended (3.0 s); the decoder
  // dates its first segment half a second earlier, as if its pre-speech
  // buffer had been full.
  DecoderScript script;
  // The second span starts at 3100 ms, but its filler is dated from 2500 ms, before the utterance
  // that opened at 3000 ms; startSample must be clamped there.
  script.speech = {{ms(1000), ms(3000)}, {ms(3100), ms(4000)}};
  script.beliefs = {{ms(2000), "one", {word(1000, 2000)}},
                    {ms(3500), "two", {filler(2500, 3200), word(3200, 3500)}}};
  const PolicyRun run = runPolicy(script, ms(5000));
  SCOPED_TRACE(describe(run.results));
  ASSERT_FALSE(run.results.empty());
  const auto second = std::find_if(run.results.begin(), run.results.end(), [](const auto& r) { return r.text == "two"; });
  ASSERT_NE(second, run.results.end());
  EXPECT_GE(second->startSample, ms(3000));
}

struct Expected {
  std::string text;
  bool isFinal;
};

struct PolicyCase {
  const char* name;
  std::pair<int64_t, int64_t> speech;
  std::vector<Belief> beliefs;
  std::vector<Expected> expected;
  bool forgotten = false;  // the decoder is told the utterance was not speech
};

// Compares texts and finality in order, then whether forgetUtterance was called at all.
void expectResults(const PolicyCase& c, const PolicyRun& run) {
  SCOPED_TRACE(describe(run.results));
  ASSERT_EQ(run.results.size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(run.results[i].text, c.expected[i].text);
    EXPECT_EQ(run.results[i].isFinal, c.expected[i].isFinal);
  }
  // rfind with position 0 is a prefix test on each logged call.
  const bool forgotten = std::any_of(run.calls.begin(), run.calls.end(),
                                     [](const std::string& call) { return call.rfind("forgetUtterance@", 0) == 0; });
  EXPECT_EQ(forgotten, c.forgotten) << "calls: " << ::testing::PrintToString(run.calls);
}

void runCases(const std::vector<PolicyCase>& cases) {
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderScript script;
    script.speech = {c.speech};
    script.beliefs = c.beliefs;
    // One second of input past the speech lets the utterance close before finish.
    const PolicyRun run = runPolicy(script, c.speech.second + ms(1000));
    expectResults(c, run);
  }
}

// The cases check what a final keeps: the last text shown, even when the decoder's later guess is
// empty; an utterance with no words emits nothing and is forgotten.
TEST(UtterancePolicy, WhatAFinalCarries) {
  runCases({
      {"speech without words gives no result", {ms(1000), ms(3000)}, {{ms(1500), "", {filler(1000, 1500)}}}, {}, true},
      {"words shown and then dropped by the decoder end with the words shown",
       {ms(1000), ms(3000)},
       {{ms(1300), "oh no", {word(1000, 1150), word(1150, 1300)}}, {ms(2500), "", {filler(1000, 2500)}}},
       {{"oh no", false}, {"oh no", true}}},
      {"the last words shown stand even when the decoder's guess changed since",
       {ms(1000), ms(3000)},
       {{ms(1300), "oh no", {word(1000, 1150), word(1150, 1300)}},
        {ms(1700), "oh no not", {word(1000, 1150), word(1150, 1300), word(1300, 1700)}},
        {ms(2500), "", {filler(1000, 2500)}}},
       {{"oh no", false}, {"oh no not", false}, {"oh no not", true}}},
      {"the last words are the final's",
       {ms(1000), ms(3000)},
       {{ms(1300), "oh no", {word(1000, 1150), word(1150, 1300)}},
        {ms(2500), "oh no it's", {word(1000, 1150), word(1150, 1300), word(1300, 2500)}}},
       {{"oh no", false}, {"oh no it's", false}, {"oh no it's", true}}},
      {"a short reply shows at once, then final",
       {ms(1000), ms(1600)},
       {{ms(1300), "yes", {filler(1000, 1100), word(1100, 1400)}}},
       {{"yes", false}, {"yes", true}}},
      {"each word of a short utterance shows as it comes",
       {ms(1000), ms(2500)},
       {{ms(1300), "oh", {word(1000, 1300)}}, {ms(2400), "oh no", {word(1000, 1300), word(1300, 2400)}}},
       {{"oh", false}, {"oh no", false}, {"oh no", true}}},
  });
}

// The decoder hears speech from 1000 to 4000 ms in every case; only the detector's spans change,
// and words outside them must not appear.
TEST(UtterancePolicy, WordsTheSpeechDetectorDidNotHearAreNeverShown) {
  // Dense words over 3 s: the decoder would show them all.
  const std::vector<Belief> dense = {
      {ms(1400), "la la", {word(1000, 1200, "la"), word(1200, 1400, "la")}},
      {ms(2400), "la la we meet", {word(1000, 1200, "la"), word(1200, 1400, "la"), word(1400, 2000, "we"),
                                   word(2000, 2400, "meet")}},
      {ms(3600), "la la we meet at", {word(1000, 1200, "la"), word(1200, 1400, "la"), word(1400, 2000, "we"),
                                      word(2000, 2400, "meet"), word(2400, 3600, "at")}}};
  struct Case {
    const char* name;
    Spans heard;
    std::vector<Expected> expected;
    int64_t startsAt = 0;
  };
  const Case cases[] = {
      {"heard throughout", {{ms(1000), ms(4000)}},
       {{"la la", false}, {"la la we meet", false}, {"la la we meet at", false}, {"la la we meet at", true}},
       ms(1000)},
      {"heard nowhere: music", {}, {}},
      {"a blip heard far from any word", {{ms(3800), ms(3900)}}, {}},
      {"heard from the third word on: the words before are not shown, and the utterance starts there",
       {{ms(1600), ms(4000)}},
       {{"we meet", false}, {"we meet at", false}, {"we meet at", true}},
       ms(1400)},
      {"heard from within reach of a word's end", {{ms(1500), ms(4000)}},
       {{"la", false}, {"la we meet", false}, {"la we meet at", false}, {"la we meet at", true}},
       ms(1200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderScript script;
    script.speech = {{ms(1000), ms(4000)}};
    script.beliefs = dense;
    script.heard = c.heard;
    const PolicyRun run = runPolicy(script, ms(5000));
    // A case that expects no results also expects the utterance to be forgotten.
    expectResults({c.name, {}, {}, c.expected, c.expected.empty()}, run);
    // startSample must move with the first word shown: 1400 ms when "we" comes first, 1200 ms when
    // the second "la" does.
    for (const UtteranceResult& r : run.results) EXPECT_EQ(r.startSample, c.startsAt);
  }
}

TEST(UtterancePolicy, SpeechCountsOnlyInStretchesOfFourFramesOrMore) {
  // The detector's frames are 32 ms: frame k is heard when 32 k + 16 ms
  // lies in a span.
  struct Case {
    const char* name;
    Spans heard;
    bool shown;
  };
  // Frames k = 37, 38, 39 have middles at 1200, 1232 and 1264 ms, three frames; adding 40 (1296)
  // makes four. In the third case, frames 37–38 and 42–43 leave a gap of 39–41, three frames, and
  // join into 37–43. In the last, 43–44 leave a gap of four frames (39–42), which does not join.
  const Case cases[] = {
      {"a stretch of 3 frames (96 ms)", {{ms(1200), ms(1296)}}, false},
      {"a stretch of 4 frames (128 ms)", {{ms(1200), ms(1328)}}, true},
      {"two of 2 frames with a pause of 3 frames: one of 7", {{ms(1200), ms(1264)}, {ms(1360), ms(1424)}}, true},
      {"two of 2 frames with a pause of 4 frames", {{ms(1200), ms(1264)}, {ms(1392), ms(1456)}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderScript script;
    script.speech = {{ms(1000), ms(2000)}};
    script.heard = c.heard;
    script.beliefs = {{ms(1400), "hm", {word(1200, 1400, "hm")}}};
    const PolicyRun run = runPolicy(script, ms(3000));
    SCOPED_TRACE(describe(run.results));
    if (!c.shown) {
      EXPECT_TRUE(run.results.empty());
      continue;
    }
    ASSERT_EQ(run.results.size(), 2u);
    EXPECT_EQ(run.results[0].text, "hm");
    EXPECT_TRUE(run.results[1].isFinal);
    EXPECT_EQ(run.results[1].text, "hm");
  }
}

TEST(UtterancePolicy, TheFirstPartialShowsAsSoonAsAWordIsHeard) {
  struct Case {
    const char* name;
    Spans heard;
    int64_t wordAt;     // when the decoder has its first word
    int64_t shownAt;    // when it shows
  };
  const Case cases[] = {
      {"a word while speech is heard shows in the same 20 ms", {{ms(1000), ms(3000)}}, ms(1240), ms(1240)},
      // Frames 37 to 40 (1184 to 1312 ms) make the stretch long enough to
      // count.
      {"a word waits until the speech heard has lasted 4 frames", {{ms(1200), ms(3000)}}, ms(1140), ms(1312)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderScript script;
    script.speech = {{ms(1000), ms(3000)}};
    script.heard = c.heard;
    script.beliefs = {{c.wordAt, "we", {word(1000, c.wordAt - 40, "we")}}};
    // 500 ms chunks show that the first partial does not wait for a chunk boundary.
    const PolicyRun run = runPolicy(script, ms(4000), ms(500));
    SCOPED_TRACE(describe(run.results));
    ASSERT_EQ(run.results.size(), 2u);
    EXPECT_FALSE(run.results[0].isFinal);
    // Shown no later than one voice check (kVoiceCheckSamples) after the expected time, and never
    // before the decoder had the word.
    EXPECT_LE(run.emittedAt[0], c.shownAt + static_cast<int64_t>(UtterancePolicy::kVoiceCheckSamples));
    EXPECT_GE(run.emittedAt[0], c.wordAt);
  }
}

TEST(UtterancePolicy, TheEndOfHeardSpeechEndsTheUtteranceBeforeTheDecoderDoes) {
  struct Case {
    const char* name;
    Spans heard;
    int64_t endsFrom;  // where the utterance ends, within 40 ms of the detector's frames
    int64_t endsBy;
  };
  const int64_t hold = UtterancePolicy::kSpeechEndSilence;
  // The window allows −40/+60 ms for detector frame edges. In the first two cases the utterance
  // ends about kSpeechEndSilence after the last heard speech, the 120 ms gap in the second being
  // too short. In the last two the decoder's span ends at 4000 ms, and the end must come within 20
  // ms of it.
  const Case cases[] = {
      {"heard speech over", {{ms(1000), ms(2000)}}, ms(2000) + hold - ms(40), ms(2000) + hold + ms(60)},
      {"a pause shorter than the hold does not end it", {{ms(1000), ms(2000)}, {ms(2120), ms(3000)}},
       ms(3000) + hold - ms(40), ms(3000) + hold + ms(60)},
      {"the decoder's own end comes first", {{ms(1000), ms(4500)}}, ms(4000), ms(4020)},
      {"nothing heard: the decoder's end", {}, ms(4000), ms(4020)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderScript script;
    script.speech = {{ms(1000), ms(4000)}};
    script.heard = c.heard;
    script.beliefs = {{ms(1500), "we met", {word(1000, 1200, "we"), word(1200, 1500, "met")}}};
    const PolicyRun run = runPolicy(script, ms(5000));
    const auto ended = std::find_if(run.calls.begin(), run.calls.end(),
                                    [](const std::string& call) { return call.rfind("endUtterance@", 0) == 0; });
    ASSERT_NE(ended, run.calls.end());
    // The number after the prefix is the fed count when the decoder ended the utterance.
    const int64_t at = std::stoll(ended->substr(std::string("endUtterance@").size()));
    EXPECT_GE(at, c.endsFrom) << "calls: " << ::testing::PrintToString(run.calls);
    EXPECT_LE(at, c.endsBy) << "calls: " << ::testing::PrintToString(run.calls);
  }
}

TEST(UtterancePolicy, EndOfInputFinalisesTheUtteranceInProgress) {
  DecoderScript script;
  // Speech runs to 60 s but the input stops at 2 s, so only finish can end the utterance.
  script.speech = {{ms(1000), ms(60000)}};
  script.beliefs = {{ms(1500), "still talking", {word(1000, 1500)}}};
  const PolicyRun run = runPolicy(script, ms(2000));
  ASSERT_FALSE(run.results.empty());
  EXPECT_TRUE(run.results.back().isFinal);
  EXPECT_EQ(run.results.back().text, "still talking");
  EXPECT_EQ(run.calls.back(), "endUtterance@" + std::to_string(ms(2000)));
}

TEST(UtterancePolicy, UnbrokenSpeechIsCutAfterTwentySeconds) {
  struct Case {
    const char* name;
    std::optional<int64_t> quietAt;
    int64_t cutAt;
  };
  // Speech is heard from 0.5 s on (it begins when the detector says so).
  const int64_t began = ms(500) + UtterancePolicy::kVoiceCheckSamples - ms(500) % UtterancePolicy::kVoiceCheckSamples;
  // A quiet frame at 21 s, after the limit, cuts there. Without a quiet frame, the cut comes at
  // began plus kLongUtterance plus kQuietFrameSearch. A quiet frame at 15 s, before the limit, is
  // ignored.
  const Case cases[] = {
      {"before the first quiet frame", ms(21000), ms(21000)},
      {"two seconds later when no quiet frame comes", std::nullopt, began + UtterancePolicy::kLongUtterance +
                                                                        UtterancePolicy::kQuietFrameSearch},
      {"a quiet frame before the limit does not count", ms(15000),
       began + UtterancePolicy::kLongUtterance + UtterancePolicy::kQuietFrameSearch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderScript script;
    script.speech = {{ms(500), ms(40000)}};
    script.beliefs = {{ms(1000), "many words here", {word(500, 700), word(700, 850), word(850, 1000)}}};
    const PolicyRun run = runPolicy(script, ms(30000), ms(100), 1000, c.quietAt);
    const std::string expected = "endUtterance@" + std::to_string(c.cutAt);
    EXPECT_NE(std::find(run.calls.begin(), run.calls.end(), expected), run.calls.end())
        << "calls: " << ::testing::PrintToString(run.calls);
    ASSERT_GE(run.results.size(), 2u);
    const auto firstFinal = std::find_if(run.results.begin(), run.results.end(), [](const auto& r) { return r.isFinal; });
    ASSERT_NE(firstFinal, run.results.end());
    // The first final covers nothing beyond the cut.
    EXPECT_LE(firstFinal->endSample, c.cutAt);
  }
}

}  // namespace
}  // namespace veskar
