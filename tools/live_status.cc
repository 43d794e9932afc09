/*
 * Computes the pieces of the live status line and fits the line to a width. A LevelMeter per
 * source gives a decaying RMS level, and a LagTracker gives how far decoding trails the audio
 * sent. levelBar draws each level as an ASCII bar. LiveFeed feeds the meters as audio is taken and
 * the tracker as chunks are sent and decoded. statusLine only reads a LiveStatus snapshot, trying
 * layouts from fullest to barest.
 */
#include "live_status.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "transcript_view.h"

namespace veskar::tools {

namespace {

// The empty end of the bar; a level at or below it reads "silent".
constexpr double kMeterFloorDb = -60;
// How fast the meter falls after a loud chunk: as meters commonly do, about
// 20 dB a second.
constexpr double kFallDbPerSecond = 20;

}  // namespace

// RMS relative to full scale (32768), in decibels, floored at LevelMeter::kFloorDb. A full-scale
// square wave gives 0 dB; a tenth of full scale gives -20 dB.
double rmsDb(std::span<const int16_t> samples) {
  if (samples.empty()) return LevelMeter::kFloorDb;
  double sum = 0;
  for (const int16_t s : samples) sum += static_cast<double>(s) * s;
  const double rms = std::sqrt(sum / static_cast<double>(samples.size())) / 32768.0;
  if (rms <= 0) return LevelMeter::kFloorDb;
  return std::max(LevelMeter::kFloorDb, 20 * std::log10(rms));
}

// Falls by kFallDbPerSecond for each second of audio in this batch, but rises at once. For
// example, at -10 dB, a 0.5 s batch at -40 dB leaves the level at -20 dB.
void LevelMeter::add(std::span<const int16_t> samples, int sampleRate) {
  const double seconds = static_cast<double>(samples.size()) / sampleRate;
  const double fallen = std::max(kFloorDb, levelDb_ - kFallDbPerSecond * seconds);
  levelDb_ = std::max(fallen, rmsDb(samples));
}

// The peak lag is updated only here, at each send.
void LagTracker::sent(std::size_t slot, int64_t totalMs) {
  sentMs_[slot] = totalMs;
  mostLagMs_ = std::max(mostLagMs_, lagMs());
}

// Keeps the furthest end seen, so an out-of-order upsert never moves the position back.
void LagTracker::decoded(std::size_t slot, int64_t endMs) {
  decodedMs_[slot] = std::max(decodedMs_[slot], endMs);
}

void LagTracker::caughtUp() {
  for (std::size_t slot = 0; slot < sentMs_.size(); ++slot) decodedMs_[slot] = std::max(decodedMs_[slot], sentMs_[slot]);
}

// The lag of the slot furthest behind; it is never below zero.
int64_t LagTracker::lagMs() const {
  int64_t lag = 0;
  for (std::size_t slot = 0; slot < sentMs_.size(); ++slot) lag = std::max(lag, sentMs_[slot] - decodedMs_[slot]);
  return lag;
}

// For example, -30 dB with 10 cells gives a fraction of 0.5: five "#" then five "-" between the
// brackets. A level at or below -60 dB gives an empty bar.
std::string levelBar(double db, int cells) {
  const double fraction = std::clamp((db - kMeterFloorDb) / -kMeterFloorDb, 0.0, 1.0);
  const auto filled = static_cast<std::size_t>(std::lround(fraction * cells));
  std::string bar(static_cast<std::size_t>(cells) + 2, '-');
  bar.front() = '[';
  bar.back() = ']';
  bar.replace(1, filled, filled, '#');
  return bar;
}

namespace {

struct StatusLayout {
  bool decibels;
  int cells;
  bool lag;
};

std::string layOut(const LiveStatus& status, const StatusLayout& layout) {
  std::string line = status.finishing ? "finishing " : "REC ";
  line += formatDuration(status.elapsedSeconds);
  for (const LiveStatus::Level& level : status.levels) {
    if (!level.absent.empty()) {
      line += "  " + level.label + ": " + level.absent;
      continue;
    }
    line += "  " + level.label + " " + levelBar(level.db, layout.cells);
    if (!layout.decibels) continue;
    char db[16];
    if (level.db <= kMeterFloorDb) {
      std::snprintf(db, sizeof db, "silent");
    } else {
      std::snprintf(db, sizeof db, "%d dB", static_cast<int>(std::lround(level.db)));
    }
    line += std::string(" ") + db;
  }
  if (status.lagSeconds && layout.lag) {
    char lag[32];
    std::snprintf(lag, sizeof lag, "  lag %.1f s", *status.lagSeconds);
    line += lag;
  }
  return line;
}

}  // namespace

// Returns the first layout that fits within `width`. If even the barest one is too long, it is cut
// to the width.
std::string statusLine(const LiveStatus& status, int width) {
  // The least useful parts go first: the figures in dB (the meter shows the
  // level), then the meters' resolution, then the lag (it matters only when
  // it grows); the time and each source's state stay.
  static constexpr StatusLayout kLayouts[] = {
      {true, 10, true}, {false, 10, true}, {false, 6, true}, {false, 6, false}, {false, 3, false}};
  std::string line;
  for (const StatusLayout& layout : kLayouts) {
    line = layOut(status, layout);
    if (static_cast<int>(line.size()) <= width) return line;  // ASCII only
  }
  return cutToColumns(line, width);
}

}  // namespace veskar::tools
