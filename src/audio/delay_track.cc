/*
 * Holds a straight line through recent agreeing delay estimates. add() checks each estimate
 * against delayAt(), drops points older than spanFrames and calls refit() to recompute origin_,
 * intercept_ and slope_. An estimate off the line waits in outlier_ until an agreeing one replaces
 * the line.
 */
#include "audio/delay_track.h"

#include <algorithm>
#include <cmath>

namespace veskar {

DelayTrack::Update DelayTrack::add(double frame, double delayFrames, Evidence evidence) {
  if (points_.empty()) {
    points_.push_back({frame, delayFrames});
    outlier_.reset();
    refit();
    return Update::started;
  }
  // points_ is non-empty here, so delayAt always has a value; with tolerance 32, a line at 1000
  // follows an estimate of 1030 but not one of 1040.
  if (std::abs(delayFrames - *delayAt(frame)) <= settings_.toleranceFrames) {
    points_.push_back({frame, delayFrames});
    outlier_.reset();
    while (points_.front().frame < frame - settings_.spanFrames) points_.pop_front();
    refit();
    return Update::followed;
  }
  // Checked against the pending outlier, not the line.
  if (outlier_ && std::abs(delayFrames - outlier_->point.delay) <= settings_.toleranceFrames) {
    const bool trusted = evidence == Evidence::clear || outlier_->evidence == Evidence::clear ||
                         frame - outlier_->point.frame >= settings_.independentFrames;
    if (!trusted) return Update::rejected;
    points_.assign({outlier_->point, {frame, delayFrames}});
    outlier_.reset();
    slope_ = 0;
    refit();
    return Update::jumped;
  }
  outlier_ = Outlier{{frame, delayFrames}, evidence};
  return Update::rejected;
}

std::optional<double> DelayTrack::delayAt(double frame) const {
  if (points_.empty()) return std::nullopt;
  // intercept_ is the delay at origin_, the points' mean frame.
  return intercept_ + slope_ * (frame - origin_);
}

void DelayTrack::reset() {
  points_.clear();
  outlier_.reset();
  slope_ = 0;
}

void DelayTrack::refit() {
  // Least squares about the mean frame, which keeps the sums small.
  double meanFrame = 0;
  double meanDelay = 0;
  for (const Point& point : points_) {
    meanFrame += point.frame;
    meanDelay += point.delay;
  }
  const auto count = static_cast<double>(points_.size());
  meanFrame /= count;
  meanDelay /= count;
  origin_ = meanFrame;
  intercept_ = meanDelay;
  slope_ = 0;
  // The slope stays 0 until the points span minimumSlopeSpanFrames, so a fresh two-point line is
  // flat.
  if (points_.back().frame - points_.front().frame < settings_.minimumSlopeSpanFrames) return;
  double covariance = 0;
  double variance = 0;
  for (const Point& point : points_) {
    covariance += (point.frame - meanFrame) * (point.delay - meanDelay);
    variance += (point.frame - meanFrame) * (point.frame - meanFrame);
  }
  // Variance is zero only when every point shares one frame.
  if (variance > 0) slope_ = std::clamp(covariance / variance, -settings_.maximumDrift, settings_.maximumDrift);
}

}  // namespace veskar
