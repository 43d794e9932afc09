/*
 * Records the configured sources through PulseCapture and passes each slot's samples to a
 * ChunkAligner. It queues the aligned chunks on the helper's input as encoded audio lines. Each
 * pump takes what capture delivered, updates the meters and notes ended devices. It then may look
 * for devices again, fills absent slots with silence and checks for lost or stalled sources. Once
 * ready() has been called, it also sends every chunk the aligner can produce. The per-slot vectors
 * are all sized to inputs_. decoded and watch feed a LagTracker, which showStatus and summarize
 * read.
 */
#include "live_feed.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>

#include "transcript_files.h"
#include "wire_encoding.h"

namespace veskar::tools {

namespace {

using namespace std::chrono_literals;

// A recording that delivers nothing for this long has stopped (the server
// sends every fragment within a fraction of a second).
constexpr auto kStallAfter = 3s;
// The first audio may take longer: devices wake up.
constexpr auto kFirstAudioWithin = 5s;
// A source further behind the other than this is filled with silence: its
// device paused, or runs on a slower clock.
constexpr int kMostSkewMs = 1000;
// watch samples the helper's threads at most this often, because each sample reads a /proc file
// for every thread.
constexpr auto kIdleCheckEvery = 250ms;

std::vector<int> slotsOf(const Options& options) { return options.liveSources; }

}  // namespace

// Chunk length and the largest skew are given to the aligner in frames. For example, a rate of
// 16000 with chunkMs 200 gives chunks of 3200 frames and a skew limit of 16000 frames.
LiveFeed::LiveFeed(const Options& options)
    : options_(options),
      aligner_(options.liveSources.size(), static_cast<std::size_t>(kCaptureSampleRate * options.chunkMs / 1000),
               static_cast<std::size_t>(kCaptureSampleRate * kMostSkewMs / 1000)),
      levels_(options.liveSources.size()),
      lag_(options.liveSources.size()) {
  capture_ = std::make_unique<PulseCapture>("veskar-transcribe");
  inputs_ = chooseDevices(capture_->devices(), slotsOf(options), options.mic, options.meeting);
  // An empty --mic (for source 0) or --meeting name means that slot follows the server's default
  // device.
  for (const CaptureInput& input : inputs_) follows_.push_back((input.sourceId == 0 ? options.mic : options.meeting).empty());
  present_.assign(inputs_.size(), true);
  missingSince_.assign(inputs_.size(), Clock::time_point{});
  addedFrames_.assign(inputs_.size(), 0);
  missingFrames_.assign(inputs_.size(), 0);
  endedBecause_.assign(inputs_.size(), std::string());
  // Fragments of half a chunk: a chunk is complete soon after its last
  // sample was recorded.
  capture_->record(inputs_, std::max(10, options.chunkMs / 2));
  // The stall clocks start here, so kFirstAudioWithin counts from the start of recording.
  recordingSince_ = lastPump_ = Clock::now();
  lastDelivery_.assign(inputs_.size(), recordingSince_);
  delivered_.assign(inputs_.size(), false);
  // --seconds becomes a rounded frame count; for example, 2.5 s at 16000 gives 40000 frames.
  if (options.seconds) frameLimit_ = static_cast<int64_t>(std::llround(*options.seconds * kCaptureSampleRate));
}

// Until this is called, pump keeps adding audio to the aligner but sends nothing.
void LiveFeed::ready(Clock::time_point) { ready_ = true; }

// Every slot is cut to the first slot's length, capped by what --seconds still allows, so the
// sources stay in step. For example, with a limit of 40000, 38400 already sent and a 3200-frame
// chunk, only 1600 frames go out and the result is false. sentAt_ keeps one minute, so a final
// whose audio went out longer ago gets no delay figure.
bool LiveFeed::send(std::vector<std::vector<int16_t>>& chunk, HelperProcess& helper, Clock::time_point now) {
  std::size_t frames = chunk.empty() ? 0 : chunk[0].size();
  if (frameLimit_) frames = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(frames), *frameLimit_ - framesSent_));
  std::string lines;
  for (std::size_t slot = 0; slot < chunk.size(); ++slot) {
    chunk[slot].resize(frames);
    if (frames == 0) continue;
    appendAudioLine(lines, inputs_[slot].sourceId, chunk[slot]);
  }
  helper.queueInput(lines);
  framesSent_ += static_cast<int64_t>(frames);
  sentAt_.emplace_back(framesSent_, now);
  while (!sentAt_.empty() && now - sentAt_.front().second > 60s) sentAt_.pop_front();
  // Every slot is reported as sent up to the same total, because all slots advance together.
  for (std::size_t slot = 0; slot < chunk.size(); ++slot) lag_.sent(slot, framesSent_ * 1000 / kCaptureSampleRate);
  return !frameLimit_ || framesSent_ < *frameLimit_;
}

// addedFrames_ counts real and filled samples alike; fillMissing compares the slots by it.
void LiveFeed::add(std::size_t slot, std::span<const int16_t> samples) {
  aligner_.add(slot, samples);
  addedFrames_[slot] += static_cast<int64_t>(samples.size());
}

std::string LiveFeed::waitingText(std::size_t slot) const {
  if (!follows_[slot]) return "waiting for '" + inputs_[slot].device + "'";
  return inputs_[slot].sourceId == 0 ? "no microphone" : "no output";
}

// Only slots that follow a default, or whose named device is missing, are considered. For each,
// the device chosen for that source now is compared with what it records. A following microphone
// slot refuses a monitor. A slot already present on the wanted device is left alone, while a
// missing slot is restarted even onto the same device. A failed restart marks the slot missing,
// keeping the first time and reason, and queues a notice.
void LiveFeed::followDevices(Clock::time_point now) {
  DeviceList devices;
  try {
    devices = capture_->devices();
  } catch (const CaptureError&) {
    return;  // a lost connection shows in the next take()
  }
  for (std::size_t slot = 0; slot < inputs_.size(); ++slot) {
    if (present_[slot] && !follows_[slot]) continue;  // a named device that is there: nothing to do
    const int sourceId = inputs_[slot].sourceId;
    std::optional<CaptureInput> wanted;
    try {
      wanted = chooseDevices(devices, {sourceId}, options_.mic, options_.meeting).front();
    } catch (const CaptureError&) {
      continue;  // no such device (yet): the slot waits
    }
    if (follows_[slot] && sourceId == 0) {
      // With no microphone left, servers make a monitor the default input:
      // it would record the meeting as the user.
      const auto source = std::find_if(devices.sources.begin(), devices.sources.end(),
                                       [&](const AudioDevice& d) { return d.name == wanted->device; });
      if (source != devices.sources.end() && !source->monitor.empty()) continue;
    }
    if (present_[slot] && wanted->device == inputs_[slot].device) continue;
    const std::string speaker = speakerName(sourceId);
    try {
      capture_->restart(slot, *wanted);
    } catch (const CaptureError& error) {
      if (present_[slot]) {
        present_[slot] = false;
        missingSince_[slot] = now;
        endedBecause_[slot] = error.what();
      }
      notices_.push_back(speaker + ": " + error.what() + "; " + waitingText(slot));
      continue;
    }
    // A slot that was present is moving to a new default; one that was missing is coming back.
    const bool moved = present_[slot];
    inputs_[slot] = *wanted;
    present_[slot] = true;
    endedBecause_[slot].clear();
    lastDelivery_[slot] = now;
    // delivered_ false gives the restarted device the longer first-audio allowance before it
    // counts as stalled.
    delivered_[slot] = false;
    notices_.push_back(speaker + ": " + (moved ? "the default changed; now recording " : "recording again: ") +
                       inputs_[slot].role + " " + inputs_[slot].device +
                       (inputs_[slot].description.empty() ? "" : " (" + inputs_[slot].description + ")"));
  }
}

// Missing slots are padded with zeros up to the most frames any present slot has added, so the
// aligner can keep cutting chunks. When every slot is missing, the reference stays -1 and silence
// grows with the time since the last pump; for example, 250 ms at 16000 adds 4000 frames.
void LiveFeed::fillMissing(Clock::time_point now) {
  int64_t reference = -1;
  for (std::size_t slot = 0; slot < inputs_.size(); ++slot) {
    if (present_[slot]) reference = std::max(reference, addedFrames_[slot]);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - lastPump_).count();
  for (std::size_t slot = 0; slot < inputs_.size(); ++slot) {
    if (present_[slot]) continue;
    // Up to the source that records, or, with none, as the time passes.
    const int64_t target = reference >= 0 ? reference : addedFrames_[slot] + elapsed * kCaptureSampleRate / 1000000;
    if (target <= addedFrames_[slot]) continue;
    const std::vector<int16_t> silence(static_cast<std::size_t>(target - addedFrames_[slot]), 0);
    missingFrames_[slot] += static_cast<int64_t>(silence.size());
    add(slot, silence);
  }
  lastPump_ = now;
}

// A capture error is held in `failure` until the audio already taken has been added and sent, so
// nothing recorded before the error is lost. The result is true once everything has been sent;
// after that, every call returns at once.
bool LiveFeed::pump(Clock::time_point now, HelperProcess& helper) {
  if (over_) return true;
  std::optional<CaptureError> failure;
  try {
    capture_->take(taken_, ended_);
  } catch (const CaptureError& error) {
    failure = error;
  }
  // A change the server reported is a reason to look at the devices again.
  bool lookAgain = capture_->takeDevicesChanged();
  for (std::size_t slot = 0; slot < taken_.size(); ++slot) {
    if (!taken_[slot].empty()) {
      // Levels as recorded, so that the meters move before the helper is ready.
      levels_[slot].add(taken_[slot], kCaptureSampleRate);
      add(slot, taken_[slot]);
      taken_[slot].clear();
      lastDelivery_[slot] = now;
      delivered_[slot] = true;
    }
    // Only the first end of a present slot counts; repeats while it is already missing are
    // ignored.
    if (slot < ended_.size() && !ended_[slot].empty() && present_[slot]) {
      present_[slot] = false;
      missingSince_[slot] = now;
      endedBecause_[slot] = ended_[slot];
      // A fresh meter, so that the slot starts from nothing when it records again.
      levels_[slot] = LevelMeter();
      const std::string waiting =
          follows_[slot] ? std::string("waiting for a default ") + (inputs_[slot].sourceId == 0 ? "microphone" : "output")
                         : "waiting up to " + std::to_string(kNamedDeviceGrace.count()) + " s for it to come back";
      notices_.push_back(speakerName(inputs_[slot].sourceId) + ": " + ended_[slot] + "; " + waiting +
                         (inputs_.size() > 1 ? " (the other source records on)" : ""));
      lookAgain = true;  // the server may have a new default already
    }
  }
  // Devices are not looked at after a failure or while stopping.
  if (!failure && !stopping_ && lookAgain) followDevices(now);
  // Runs even on failure or stop, so the last chunks still carry silence for absent slots.
  fillMissing(now);
  if (!failure && !stopping_) {
    for (std::size_t slot = 0; slot < inputs_.size(); ++slot) {
      if (!present_[slot]) {
        // A named device missing for kNamedDeviceGrace ends the run. A following slot waits
        // without limit.
        if (!follows_[slot] && now - missingSince_[slot] >= kNamedDeviceGrace) {
          failure = CaptureError(endedBecause_[slot] + ", and did not come back within " +
                                 std::to_string(kNamedDeviceGrace.count()) + " s");
          break;
        }
        continue;
      }
      const auto quiet = now - lastDelivery_[slot];
      // A present slot must deliver within kStallAfter of its last delivery. If it has delivered
      // nothing since the start or a restart, it gets kFirstAudioWithin instead.
      if (quiet < (delivered_[slot] ? kStallAfter : kFirstAudioWithin)) continue;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(quiet).count();
      failure = CaptureError("the " + inputs_[slot].role + " '" + inputs_[slot].device + "' delivered no audio for " +
                             std::to_string(seconds) + " s");
      break;
    }
  }
  if (!ready_) {
    if (!failure) return false;
    over_ = true;  // nothing was sent; the audio at hand goes nowhere
    throw *failure;
  }
  bool more = true;
  while (more && aligner_.next(chunk_)) more = send(chunk_, helper, now);
  // On failure, stop or the limit, the aligner's remainder goes out as a last chunk unless the
  // limit was already reached. over_ then makes later pumps return at once.
  if (failure || stopping_ || !more) {
    if (more && aligner_.rest(chunk_)) send(chunk_, helper, now);
    over_ = true;
    if (failure) throw *failure;
  }
  return over_;
}

// Every upsert moves the lag; only finals are timed. For example, endMs 2000 at 16000 gives frame
// 32000, and the first send whose total reaches it is the one that completed that audio. The time
// since that send is the final's delay.
void LiveFeed::decoded(int slot, int64_t endMs, bool isFinal, Clock::time_point now) {
  lag_.decoded(static_cast<std::size_t>(slot), endMs);
  if (!isFinal) return;
  const int64_t endFrame = endMs * kCaptureSampleRate / 1000;
  const auto sent = std::find_if(sentAt_.begin(), sentAt_.end(), [&](const auto& entry) { return entry.first >= endFrame; });
  if (sent != sentAt_.end()) finalDelays_.push_back(std::chrono::duration<double>(now - sent->second).count());
}

// The helper shows how far it decoded only through upserts, none of which
// come in silence. When its input pipe is empty and all its threads sleep,
// it has decoded everything sent: it waits for more.
void LiveFeed::watch(Clock::time_point now, HelperProcess& helper) {
  // Runs at most every kIdleCheckEvery. Idleness is judged only when nothing is queued here and
  // FIONREAD shows no unread bytes in the pipe; otherwise the helper still has input to read.
  if (!ready_ || now - lastIdleCheck_ < kIdleCheckEvery) return;
  lastIdleCheck_ = now;
  int unread = 0;
  if (helper.pendingInput() != 0 || helper.inputFd() < 0 || ::ioctl(helper.inputFd(), FIONREAD, &unread) != 0 ||
      unread != 0) {
    return;
  }
  const std::optional<ActivitySample> sample = sampleActivity(helper.pid());
  // A sleeping helper with empty input has decoded all it was sent, so the lag drops to zero.
  if (sample && sample->allThreadsSleeping) lag_.caughtUp();
}

Clock::time_point LiveFeed::nextWake(Clock::time_point now, const HelperProcess&) const {
  // Status redraws, idle and stall checks; audio wakes the loop through wakeFd().
  return now + 100ms;
}

// Notices are handed to the view once each, then dropped. Lag is shown only after ready, since
// nothing is sent before then.
void LiveFeed::showStatus(TranscriptView& view, Clock::time_point now) {
  LiveStatus status;
  status.elapsedSeconds = std::chrono::duration<double>(now - recordingSince_).count();
  for (const std::string& notice : notices_) view.notice(notice);
  notices_.clear();
  for (std::size_t slot = 0; slot < inputs_.size(); ++slot) {
    status.levels.push_back(LiveStatus::Level{speakerName(inputs_[slot].sourceId), levels_[slot].levelDb(),
                                              present_[slot] ? std::string() : waitingText(slot)});
  }
  if (ready_) status.lagSeconds = static_cast<double>(lag_.lagMs()) / 1000;
  status.finishing = stopping_ || over_;
  view.setStatus(statusLine(status));
}

double LiveFeed::sentSeconds() const { return static_cast<double>(framesSent_) / kCaptureSampleRate; }

// The median is the middle element of a sorted copy, the upper of the two middles for an even
// count; for example, 0.4, 0.9, 1.3 and 2.0 give 1.3. Silence put in for a missing device and
// silence the aligner reports having filled are listed separately.
void LiveFeed::summarize(Summary& summary) const {
  summary.live = true;
  summary.mostLagMs = lag_.mostLagMs();
  summary.queueCapacity = kHelperQueueCapacity;
  summary.queueMs = static_cast<int64_t>(kHelperQueueCapacity) * options_.chunkMs;
  if (!finalDelays_.empty()) {
    std::vector<double> delays = finalDelays_;
    std::sort(delays.begin(), delays.end());
    char text[160];
    std::snprintf(text, sizeof text, "finals:       %.2f s (median; at most %.2f s) after the end of their audio was sent",
                  delays[delays.size() / 2], delays.back());
    summary.statsNotes.push_back(text);
  }
  for (std::size_t slot = 0; slot < inputs_.size(); ++slot) {
    if (missingFrames_[slot] > 0) {
      char text[160];
      std::snprintf(text, sizeof text, "%s: %s without a device (silence in its place)",
                    speakerName(inputs_[slot].sourceId).c_str(),
                    formatDuration(static_cast<double>(missingFrames_[slot]) / kCaptureSampleRate).c_str());
      summary.notes.push_back(text);
    }
    const int64_t filled = aligner_.filledFrames(slot);
    if (filled > 0) {
      char text[160];
      std::snprintf(text, sizeof text, "%s: %.1f s of silence put in where the device delivered nothing",
                    speakerName(inputs_[slot].sourceId).c_str(), static_cast<double>(filled) / kCaptureSampleRate);
      summary.notes.push_back(text);
    }
  }
}

}  // namespace veskar::tools
