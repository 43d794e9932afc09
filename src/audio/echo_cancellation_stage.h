// The microphone's front-end stage that removes the meeting audio's echo:
// the microphone hears the loudspeakers. It owns the alignment of the
// reference (the meeting, source 1) with the microphone (source 0), the
// no-echo gate and the adaptive canceller.
//
// - Alignment: a GCC-PHAT delay estimate every half second over the last
//   3 s (found from the first half second when the echo is clear), +-1 s;
//   a line through the recent estimates (DelayTrack) gives the
//   delay at every frame and its slope the clock drift, which the reference
//   read follows by interpolation.
// - Gate: frames pass through untouched until two successive confident
//   estimates agree, or one estimate is clearly confident (echo present),
//   and again after eight successive unconfident ones while the meeting
//   speaks (echo gone). A silent meeting is no evidence either way.
// - Before the meeting is heard: a microphone frame waits until the meeting
//   audio of its moment, less earlyEchoFrames (echo may come that much
//   before its meeting audio), has arrived, so that a host sending the
//   microphone's chunk first cannot pass the echo of the meeting's first
//   words before the meeting is known to speak. Never more than holdFrames:
//   past that the meeting counts as absent and nothing waits until it
//   catches up.
// - The first echo: an estimate needs a second of reference beyond its
//   block, so the meeting's first words would reach the recogniser before
//   the gate could open. From the moment the meeting is first heard until
//   the first decision (the gate opens, or four successive unconfident
//   estimates of microphone audio heard since: no echo), the microphone is
//   held, at most firstEchoHoldFrames (3.6 s); when the gate opens, the
//   canceller adapts on what is held and then cancels it. Past the bound,
//   or once decided, this never happens again in the stream.
// - Holding: while cancelling, a frame waits for the reference it needs,
//   but the stage never holds more than holdFrames (1.25 s) of the
//   microphone: past that, source 1 counts as absent (late, stalled,
//   failed, never started) and the microphone passes through unprocessed,
//   without waiting, until the reference catches up.
// - Quiet reference: while cancelling, a block whose reference has been
//   silent over the echo's whole tail has no echo to remove; it passes as
//   it came and the canceller, its filter kept, is not run on it.
// Every frame that enters leaves once, in order; drain() emits the rest.
// The canceller's own latency is taken out: leaving the canceller, the
// frames inside it are flushed, and entering it, the frames it returns that
// already left are dropped, so each frame's audio keeps its place.
//
// Driven from one thread at a time (the source analyzer's lock).
#ifndef VESKAR_AUDIO_ECHO_CANCELLATION_STAGE_H_
#define VESKAR_AUDIO_ECHO_CANCELLATION_STAGE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_stage.h"
#include "audio/delay_estimator.h"
#include "audio/delay_track.h"
#include "audio/echo_canceller.h"
#include "audio/sample_history.h"

namespace veskar {

class EchoCancellationStage final : public AudioStage {
 public:
  struct Settings {
    DelayEstimator::Settings estimator;
    DelayTrack::Settings track;
    // The most microphone audio held waiting for its reference (1.25 s):
    // an echo 1 s ahead of its reference, a host's 100 ms chunks, the
    // canceller's block and the reference's lead and interpolation reach.
    int64_t holdFrames = 20000;
    // Successive confident estimates on one delay line that open the gate.
    int estimatesToOpen = 2;
    // An estimate this many times the echo threshold opens the gate alone:
    // without echo the confidence stays below the threshold, with a clear
    // echo filling the block it is 5 to 10 times it.
    double clearEchoFactor = 3;
    // Successive unconfident estimates, with the meeting speaking, that close it.
    int estimatesToClose = 8;
    // The most microphone audio held while the first decision is pending
    // (3.6 s): an echo 1 s late starts 1 s after the meeting is heard, the
    // first block it fills ends up to 1.5 s after that, and its estimate
    // waits for the lags searched (1.1 s) of reference beyond the block. On
    // the synthetic meeting the decision came 1.7 s (echo) and 3.3 s
    // (headphones) after the meeting was first heard, when 1 s was searched.
    int64_t firstEchoHoldFrames = 57600;
    // Successive unconfident estimates of held microphone blocks that
    // decide there is no echo (2 s of microphone audio).
    int estimatesToSettle = 4;
    // A 10 ms block of the reference at or above this mean square (int16
    // units: -50 dBFS) is the meeting heard.
    double meetingHeardMeanSquare = 104.0 * 104.0;
    // The canceller sees the reference this far ahead of its echo, so that
    // an alignment error of a few milliseconds stays inside its causal
    // filter and its own delay search settles at once (20 ms). Per
    // sentence of a synthetic meeting (-12 dB, 150 ms), 10 ms reached 28
    // to 31 dB in the first 30 s against 33 dB later; 20, 30 and 40 ms
    // all reached 32 dB from the second sentence on (-6 dB, 300 ms: 31 to
    // 37 dB against 38 to 39 dB). 0, 4 and 10 ms had given 28, 30 and
    // 31 dB once converged.
    double referenceLeadFrames = 320;
    // Until the meeting is heard, microphone frames this far before the
    // end of the meeting audio pass (250 ms): an echo that comes before
    // its meeting audio, as a host's offset between the streams allows,
    // is mostly closer than that, and more would only delay the user's
    // words.
    int64_t earlyEchoFrames = 4000;
    // Microphone audio run through the canceller, output discarded, when
    // the gate opens: the filter starts adapted (2 s).
    int64_t warmUpFrames = 32000;
    // While cancelling, a microphone block whose reference, over the
    // canceller's filter span, stays below this mean square in every 10 ms
    // (int16 units: -60 dBFS) passes untouched and costs the canceller
    // nothing: there is no echo it could remove. The synthetic meeting's
    // reference is quiet like that 42 % of the time, between turns and
    // while the user talks alone.
    double quietReferenceMeanSquare = 32.0 * 32.0;
    // How long before the echo's alignment the reference must have been
    // quiet (300 ms): the canceller's filter spans 128 ms, but a room's
    // echo rings on past it, and that tail, which the canceller's
    // suppression dims, would otherwise pass (on synthetic speech with a
    // 150 ms room, 128 ms cost 10 dB of echo reduction; 300 ms none).
    int64_t quietReferenceFrames = 4800;
  };

  enum class Mode {
    passing,     // no echo found: frames pass untouched
    cancelling,  // echo found: frames wait for their reference and are cancelled
    bypassing,   // echo found but the reference is missing: frames pass untouched
  };

  enum class FirstEcho {
    unheard,  // the meeting has not been heard: frames pass
    pending,  // heard, not decided: frames are held
    decided,  // the gate opened once, no echo was found, or the hold ran out
  };

  EchoCancellationStage(std::unique_ptr<EchoCanceller> canceller, const Settings& settings);

  void process(std::span<const int16_t> input, std::vector<int16_t>& output) override;
  void processReference(int64_t referenceOffset, std::span<const int16_t> samples,
                        std::vector<int16_t>& output) override;
  void drain(std::vector<int16_t>& output) override;

  Mode mode() const { return mode_; }
  FirstEcho firstEcho() const { return firstEcho_; }
  // The delay line's value at the next frame to leave and its drift, once
  // there is one.
  std::optional<double> delayFrames() const { return track_.delayAt(static_cast<double>(emitted_)); }
  double drift() const { return track_.drift(); }

 private:
  void estimate(std::vector<int16_t>& output);
  // `first` is the microphone block's first frame, `centre` the window's centre.
  void applyEstimate(const std::optional<DelayEstimate>& estimate, int64_t first, double centre,
                     std::vector<int16_t>& output);
  void hearMeeting(std::span<const int16_t> samples);
  void openGate(std::vector<int16_t>& output);
  void closeGate(std::vector<int16_t>& output);
  // Runs the served microphone blocks ending at `end`, from about `first`,
  // through the canceller and discards what it returns.
  void adaptThrough(int64_t first, int64_t end);
  void emitReady(std::vector<int16_t>& output);
  // The reference position the canceller reads for microphone frame `frame`.
  double referencePosition(int64_t frame) const;
  bool referenceServes(int64_t frame, int64_t count) const;
  // The reference the canceller would be given for the block at microphone
  // frame `frame`, and its filter span before it, is quiet.
  bool referenceQuiet(int64_t frame) const;
  void cancelBlock(int64_t first, std::span<const int16_t> microphone, std::span<int16_t> output);
  // Feeds one block, its first `real` frames held input and the rest
  // silence, and emits every held frame that comes out.
  void feed(std::span<const int16_t> microphone, int64_t real, std::vector<int16_t>& output);
  // Emits the frames still inside the canceller.
  void flushCanceller(std::vector<int16_t>& output);
  void passHeld(std::vector<int16_t>& output);
  // Emits the first `count` held frames untouched.
  void passHeldFrames(std::size_t count, std::vector<int16_t>& output);
  // While the meeting is unheard: emits the frames whose meeting audio has
  // arrived.
  void passWhileUnheard(std::vector<int16_t>& output);
  void forgetOld();

  const Settings settings_;
  const std::unique_ptr<EchoCanceller> canceller_;
  DelayEstimator estimator_;
  DelayTrack track_;
  SampleHistory microphone_;
  SampleHistory reference_;
  Mode mode_ = Mode::passing;
  FirstEcho firstEcho_ = FirstEcho::unheard;
  int64_t heardFrom_ = 0;  // first microphone frame held while pending
  // Unheard, the meeting audio fell a whole hold behind: nothing waits for
  // it until it catches up.
  bool unheardReferenceBehind_ = false;
  int settling_ = 0;       // successive unconfident estimates of held blocks
  int64_t received_ = 0;       // microphone frames in
  int64_t emitted_ = 0;        // microphone frames out
  // Frames not yet given to the canceller: from fed_ while cancelling, from
  // emitted_ otherwise. While cancelling, frames emitted_ .. fed_ - 1 are
  // inside the canceller.
  std::vector<int16_t> held_;
  int64_t fed_ = 0;
  int64_t fedWithPadding_ = 0;  // fed_ and any silence fed after it
  int64_t nextEstimate_ = 0;   // first frame of the next microphone block to estimate
  int agreeing_ = 0;
  int unconfident_ = 0;
  std::vector<float> microphoneBlock_;
  std::vector<float> referenceSpan_;
  std::vector<int16_t> referenceBlock_;
  std::vector<int16_t> cancelledBlock_;
};

}  // namespace veskar

#endif  // VESKAR_AUDIO_ECHO_CANCELLATION_STAGE_H_
