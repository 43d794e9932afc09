/*
 * Paces the chunks sent to the helper and holds them back when any live source is too far ahead of
 * its confirmed decoding position. verdict() checks the window first and the pacing schedule
 * second, and readyAt() says when to look again. sent() advances the count and the schedule, while
 * confirmed() and helperIdle() only ever raise a source's confirmed position.
 */
#include "send_gate.h"

#include <algorithm>

namespace veskar::tools {

SendGate::SendGate(const SendGateSettings& settings, Clock::time_point start)
    : settings_(settings), due_(start) {
  // At least one source, even when the settings ask for zero or fewer.
  sources_.resize(static_cast<std::size_t>(std::max(settings_.sources, 1)));
  for (Source& source : sources_) source.lastUpsert = start;
}

Clock::duration SendGate::interval() const {
  // Unpaced: with a zero step, due_ never gets ahead of now, so only the window can hold a chunk
  // back.
  if (settings_.speed <= 0) return Clock::duration::zero();
  // Example: chunkMs 100 at speed 2 gives 0.05 s between chunks.
  const double seconds = settings_.chunkMs / 1000.0 / settings_.speed;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool SendGate::mayRunAhead(const Source& source, Clock::time_point now) const {
  if (!source.live) return true;
  // Counts the chunk about to go. Example: sent 60, confirmed 10 gives 51, past a window of 50, so
  // it may go only after 1500 ms without upserts and while 51 <= 400.
  const int64_t aheadAfter = sent_ + 1 - source.confirmed;
  if (aheadAfter <= settings_.windowChunks) return true;
  return now - source.lastUpsert >= settings_.quietAfter && aheadAfter <= settings_.quietCapChunks;
}

SendGate::Verdict SendGate::verdict(Clock::time_point now) const {
  for (const Source& source : sources_) {
    if (!mayRunAhead(source, now)) return Verdict::waitDecoding;
  }
  return now >= due_ ? Verdict::send : Verdict::notYet;
}

Clock::time_point SendGate::readyAt(Clock::time_point now) const {
  Clock::time_point at = due_;
  for (const Source& source : sources_) {
    if (!mayRunAhead(source, now)) {
      const Clock::time_point quietFrom = source.lastUpsert + settings_.quietAfter;
      // While the quiet time is still ahead, that is the wait. Once it has passed and the source
      // is still held (only the cap can hold it then), the answer is now, so the caller looks
      // again at once.
      at = std::max(at, quietFrom > now ? quietFrom : now);
    }
  }
  return at;
}

void SendGate::sent(Clock::time_point now) {
  ++sent_;
  // After a hold the schedule starts again from now, allowing a catch-up of
  // at most two chunks, so that no burst follows a wait.
  const Clock::duration step = interval();
  // Example: step 100 ms, due_ 10 s, a send at 13 s: due_ becomes max(10, 12.8) + 0.1 = 12.9 s.
  // The next send then goes at once and sets due_ to 13.0, the one after that too, and then due_
  // is 13.1.
  due_ = std::max(due_, now - 2 * step) + step;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i].live) peakAhead_ = std::max(peakAhead_, aheadChunks(static_cast<int>(i)));
  }
}

void SendGate::confirmed(int source, int64_t endMs, Clock::time_point now) {
  if (source < 0 || static_cast<std::size_t>(source) >= sources_.size()) return;
  Source& s = sources_[static_cast<std::size_t>(source)];
  s.lastUpsert = now;
  // A chunk is known taken only when the decoded position is past its end.
  const int64_t chunks = std::min<int64_t>(std::max<int64_t>(endMs, 0) / settings_.chunkMs, sent_);
  // max so that an older upsert arriving late never lowers the position.
  s.confirmed = std::max(s.confirmed, chunks);
}

void SendGate::helperIdle(int64_t sentChunks) {
  // Capped at sent_, so a count larger than what was sent cannot confirm more than went out.
  for (Source& source : sources_) source.confirmed = std::max(source.confirmed, std::min(sentChunks, sent_));
}

void SendGate::retire(int source) {
  if (source < 0 || static_cast<std::size_t>(source) >= sources_.size()) return;
  // A retired source always passes mayRunAhead() and is no longer counted in the peak.
  sources_[static_cast<std::size_t>(source)].live = false;
}

int64_t SendGate::confirmedChunks(int source) const {
  if (source < 0 || static_cast<std::size_t>(source) >= sources_.size()) return 0;
  return sources_[static_cast<std::size_t>(source)].confirmed;
}

int64_t SendGate::aheadChunks(int source) const {
  if (source < 0 || static_cast<std::size_t>(source) >= sources_.size()) return 0;
  return sent_ - sources_[static_cast<std::size_t>(source)].confirmed;
}

}  // namespace veskar::tools
