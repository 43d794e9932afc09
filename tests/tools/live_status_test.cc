// The live status line: levels, meters, lag.
#include "live_status.h"

#include <gtest/gtest.h>

#include <cmath>

namespace veskar::tools {
namespace {

// rmsDb is the RMS of the samples relative to 32768, in dB. Empty input and all-zero input give
// kFloorDb instead of minus infinity. For example, alternating ±16384 has an RMS of 16384, which
// is 20·log10(0.5) ≈ -6.02 dB, and -32768 is exactly 0 dB.
TEST(LiveStatus, LevelsAreRmsInDecibelsBelowFullScale) {
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    double db;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, LevelMeter::kFloorDb},
      {"silence", std::vector<int16_t>(160, 0), LevelMeter::kFloorDb},
      {"full scale", {-32768, -32768, -32768, -32768}, 0.0},
      {"half scale", {16384, -16384, 16384, -16384}, 20 * std::log10(0.5)},
      {"one in a hundred", {328, -328}, 20 * std::log10(328.0 / 32768)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(rmsDb(c.samples), c.db, 0.01);
  }
}

// A louder chunk sets the level at once, and a quieter one lets it decay at 20 dB per second of
// audio. 8000 quiet samples are 0.5 s at 16 kHz, so -6.02 drops by 10 to -16.02. Twenty more half
// seconds would fall 200 dB, and the level is clamped exactly to kFloorDb.
TEST(LiveStatus, TheMeterRisesAtOnceAndFallsTwentyDecibelsASecond) {
  LevelMeter meter;
  EXPECT_EQ(meter.levelDb(), LevelMeter::kFloorDb);
  const std::vector<int16_t> loud(800, 16384);  // 50 ms at 16 kHz, -6 dB
  meter.add(loud, 16000);
  EXPECT_NEAR(meter.levelDb(), -6.02, 0.01);
  const std::vector<int16_t> quiet(8000, 0);  // half a second
  meter.add(quiet, 16000);
  EXPECT_NEAR(meter.levelDb(), -16.02, 0.01);
  for (int i = 0; i < 20; ++i) meter.add(quiet, 16000);
  EXPECT_EQ(meter.levelDb(), LevelMeter::kFloorDb);
}

// A bar covers -60 to 0 dB, so each of 10 cells is 6 dB. -54 dB fills 1 cell and -30 dB fills 5.
// -3 dB, at 9.5 cells, shows as full, and anything at or below -60 dB shows empty.
TEST(LiveStatus, MetersSpanSixtyDecibels) {
  const std::vector<std::pair<double, std::string>> cases = {
      {LevelMeter::kFloorDb, "[----------]"}, {-60, "[----------]"}, {-54, "[#---------]"},
      {-30, "[#####-----]"},                    {-3, "[##########]"},  {0, "[##########]"},
  };
  for (const auto& [db, bar] : cases) {
    SCOPED_TRACE(db);
    EXPECT_EQ(levelBar(db, 10), bar);
  }
}

// 83.4 s shows as "1:23", and a source at the floor reads "silent" instead of a dB value. With no
// lag set the line has no lag part. Lag 0.26 s prints with one decimal as 0.3 s, and finishing
// replaces "REC" with "finishing".
TEST(LiveStatus, TheLineShowsTimeLevelsAndLag) {
  LiveStatus status;
  status.elapsedSeconds = 83.4;
  status.levels = {{"You", -23.4, ""}, {"Meeting", LevelMeter::kFloorDb, ""}};
  EXPECT_EQ(statusLine(status, 200), "REC 1:23  You [######----] -23 dB  Meeting [----------] silent");
  status.lagSeconds = 0.26;
  status.finishing = true;
  EXPECT_EQ(statusLine(status, 200), "finishing 1:23  You [######----] -23 dB  Meeting [----------] silent  lag 0.3 s");
}

// 3723 s shows as "1:02:03". As the width shrinks, the parts go in this order: first the dB
// numbers (63), then the meters narrow to 6 cells (kStatusWidth), then the lag goes (45), then the
// meters narrow to 3 cells (40). Every line must fit its width.
TEST(LiveStatus, TheLineFitsItsWidthDroppingTheLeastUsefulPartsFirst) {
  LiveStatus status;
  status.elapsedSeconds = 3723;
  status.levels = {{"You", -23.4, ""}, {"Meeting", -54, ""}};
  status.lagSeconds = 0.26;
  const struct {
    int width;
    std::string line;
  } cases[] = {
      {80, "REC 1:02:03  You [######----] -23 dB  Meeting [#---------] -54 dB  lag 0.3 s"},
      {63, "REC 1:02:03  You [######----]  Meeting [#---------]  lag 0.3 s"},
      {kStatusWidth, "REC 1:02:03  You [####--]  Meeting [#-----]  lag 0.3 s"},
      {45, "REC 1:02:03  You [####--]  Meeting [#-----]"},
      {40, "REC 1:02:03  You [##-]  Meeting [---]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(statusLine(status, c.width), c.line);
    EXPECT_LE(statusLine(status, c.width).size(), static_cast<std::size_t>(c.width));
  }
  // Without a width, statusLine uses kStatusWidth, as the six-cell meters below show.
  EXPECT_LE(statusLine(status).size(), static_cast<std::size_t>(kStatusWidth)) << "the default width";
  // A source without a device says so in place of its meter.
  status.levels[0].absent = "no microphone";
  EXPECT_EQ(statusLine(status), "REC 1:02:03  You: no microphone  Meeting [#-----]  lag 0.3 s");
}

// LagTracker(2) tracks two sources. Lag is the largest gap between milliseconds sent and
// milliseconds decoded: 2000−1800 = 200 and 2000−900 = 1100, so the lag is 1100. A decoded
// position older than one already seen is ignored. caughtUp zeroes the lag, so a further 100 ms
// sent reads as 100. mostLagMs keeps the peak of 2000.
TEST(LiveStatus, LagIsAudioSentBeyondWhatTheHelperShowedItDecoded) {
  LagTracker lag(2);
  EXPECT_EQ(lag.lagMs(), 0);
  lag.sent(0, 2000);
  lag.sent(1, 2000);
  EXPECT_EQ(lag.lagMs(), 2000);
  lag.decoded(0, 1800);
  lag.decoded(1, 900);
  EXPECT_EQ(lag.lagMs(), 1100) << "the source furthest behind";
  lag.decoded(1, 500);
  EXPECT_EQ(lag.lagMs(), 1100) << "an older upsert moves nothing back";
  lag.caughtUp();
  EXPECT_EQ(lag.lagMs(), 0);
  lag.sent(0, 2100);
  lag.sent(1, 2100);
  EXPECT_EQ(lag.lagMs(), 100);
  EXPECT_EQ(lag.mostLagMs(), 2000);
}

}  // namespace
}  // namespace veskar::tools
