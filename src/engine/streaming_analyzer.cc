/*
 * Runs one streaming analysis from preparation to the end of its results. prepareToAnalyze loads a
 * decoder and a detector into the analyzer. start() takes them, feeds each input buffer through an
 * UtterancePolicy, maps each utterance result from decoder samples onto the source's timeline and
 * yields it to every transcriber's channel. The phase, guarded by mutex_ and signalled on
 * phaseChanged_, keeps the order prepare, start, finalise. Finalisation waits until start() has
 * ended or preparation has failed, then finishes every channel.
 */
#include "engine/streaming_analyzer.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "engine/decoder_timeline.h"
#include "engine/readable_text.h"
#include "engine/utterance_policy.h"

namespace veskar {

AudioFormat streamingDecoderFormat() {
  return *AudioFormat::make(SampleType::int16, StreamingDecoder::kSampleRate, 1, false);
}

StreamingAnalyzer::StreamingAnalyzer(std::string engineName, DecoderLoader loadDecoder, DetectorLoader loadDetector,
                                     std::vector<std::shared_ptr<StreamingTranscriber>> transcribers)
    : engineName_(std::move(engineName)),
      loadDecoder_(std::move(loadDecoder)),
      loadDetector_(std::move(loadDetector)),
      transcribers_(std::move(transcribers)) {}

void StreamingAnalyzer::prepareToAnalyze(const AudioFormat& format) {
  {
    std::lock_guard lock(mutex_);
    // A second preparation before start() is allowed, and it replaces the decoder and detector
    // already loaded.
    if (phase_ == Phase::running || phase_ == Phase::over) {
      throw SpeechEngineError(engineName_ + " cannot prepare an analysis that has begun");
    }
  }
  try {
    if (format != streamingDecoderFormat()) {
      throw SpeechEngineError(engineName_ + " decodes " + describe(streamingDecoderFormat()) + " audio, not " +
                              describe(format));
    }
    // Loaded without the lock: it takes a while, and nothing else may
    // happen to a created analyzer meanwhile.
    std::unique_ptr<SpeechDetector> detector = loadDetector_();
    std::unique_ptr<StreamingDecoder> decoder = loadDecoder_();
    std::lock_guard lock(mutex_);
    decoder_ = std::move(decoder);
    detector_ = std::move(detector);
    phase_ = Phase::prepared;
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      // A failure after an earlier successful preparation leaves the phase prepared, so the
      // decoder loaded then can still be started.
      if (phase_ == Phase::created) phase_ = Phase::prepareFailed;
    }
    // Wakes a finaliser that may be waiting for prepareFailed.
    phaseChanged_.notify_all();
    throw;
  }
  phaseChanged_.notify_all();
}

void StreamingAnalyzer::start(std::shared_ptr<InputSequence> inputSequence) {
  // Ends the analysis when start() returns or throws, after the decoder is
  // freed: finalisation waits for it.
  struct MarkOver {
    StreamingAnalyzer& analyzer;
    ~MarkOver() {
      {
        std::lock_guard lock(analyzer.mutex_);
        analyzer.phase_ = Phase::over;
      }
      analyzer.phaseChanged_.notify_all();
    }
  };
  std::unique_ptr<StreamingDecoder> prepared;
  std::unique_ptr<SpeechDetector> detector;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::running || phase_ == Phase::over) {
      throw SpeechEngineError(engineName_ + " analysis was started twice");
    }
    if (phase_ != Phase::prepared) {
      // An unprepared start still moves to over, so that a waiting finaliser wakes and finishes
      // the channels.
      phase_ = Phase::over;
      phaseChanged_.notify_all();
      throw SpeechEngineError(engineName_ + " analysis was started without a loaded speech model");
    }
    phase_ = Phase::running;
    prepared = std::move(decoder_);
    detector = std::move(detector_);
  }
  MarkOver markOver{*this};
  // This local is declared after markOver, so when run() throws, the decoder is destroyed before
  // MarkOver marks the analysis over.
  std::unique_ptr<StreamingDecoder> decoder = std::move(prepared);
  // Throwing here skips finishResults; the finaliser finishes the channels once MarkOver has set
  // over.
  if (!inputSequence) throw SpeechEngineError(engineName_ + " analysis was started without input");
  run(*decoder, *detector, *inputSequence);
  decoder.reset();
  detector.reset();
  // The channels are finished here, before over is set, and finalisation finishes them again.
  finishResults();
}

void StreamingAnalyzer::run(StreamingDecoder& decoder, SpeechDetector& detector, InputSequence& inputs) {
  DecoderTimeline timeline;
  UtterancePolicy policy(decoder, detector, [&](const UtteranceResult& utterance) {
    const int64_t timelineStart = timeline.timelinePosition(utterance.startSample);
    // The end is kept at or after the start, so the duration is never negative. For example, a
    // start mapped to 500 and an end mapped to 480 give a duration of 0.
    const int64_t timelineEnd = std::max(timelineStart, timeline.timelineEnd(utterance.endSample));
    TranscriptionResult result;
    result.text = readableText(utterance.text, utterance.isFinal ? Finality::final : Finality::partial);
    result.range.start = MediaTime::make(timelineStart, DecoderTimeline::kTimescale);
    result.range.duration = MediaTime::make(timelineEnd - timelineStart, DecoderTimeline::kTimescale);
    result.isFinal = utterance.isFinal;
    deliver(result);
  });
  policy.start();
  while (std::optional<AnalyzerInput> input = inputs.next()) {
    // Any throw from this loop ends the analysis through MarkOver, with no final result for the
    // open utterance.
    if (!input->buffer) throw SpeechEngineError(engineName_ + " was given an input without audio");
    const PcmBuffer& buffer = *input->buffer;
    const int16_t* samples = buffer.int16ChannelData(0);
    if (samples == nullptr || buffer.format().sampleRate != StreamingDecoder::kSampleRate ||
        buffer.format().channelCount != 1) {
      throw SpeechEngineError(engineName_ + " was given audio in another format than 16 kHz mono int16: " +
                              describe(buffer.format()));
    }
    const uint32_t count = buffer.frameLength();
    // Empty buffers are skipped, so the timeline never gets a zero-length piece.
    if (count == 0) continue;
    // The buffer's mapping is appended before feeding because results emitted during feed() map
    // their samples through the timeline. Afterwards, mappings before the earliest sample a later
    // result may start at are dropped.
    timeline.append(input->bufferStartTime, count);
    policy.feed(std::span<const int16_t>(samples, count));
    timeline.forgetBefore(policy.earliestNeededSample());
  }
  // The final result of the open utterance is emitted here and mapped through the same timeline.
  policy.finish();
}

void StreamingAnalyzer::deliver(const TranscriptionResult& result) {
  // Each result goes to every transcriber in construction order, on the analysis thread.
  for (const auto& transcriber : transcribers_) transcriber->channel().yield(result);
}

void StreamingAnalyzer::finalizeAndFinishThroughEndOfInput() {
  {
    std::unique_lock lock(mutex_);
    // Waits for start() to end, or for a failed preparation that means it
    // never will run.
    phaseChanged_.wait(lock, [&] { return phase_ == Phase::over || phase_ == Phase::prepareFailed; });
  }
  finishResults();
}

void StreamingAnalyzer::finishResults() {
  for (const auto& transcriber : transcribers_) transcriber->channel().finish();
}

}  // namespace veskar
