/*
 * Validates and describes audio formats, and holds PCM samples in buffers sized from a format. A
 * PcmBuffer keeps int16 or float32 samples in one contiguous vector chosen by sample type, with
 * plane p starting p times frameCapacity_ samples in. The channel-data accessors return a plane's
 * start, or null for the wrong sample type or a plane out of range. joinPcm makes a buffer of both
 * inputs' combined length and copies the first buffer's frames, then the second's after them. Bad
 * formats, size overflow and allocation failure come back as nullopt or null rather than as
 * exceptions.
 */
#include "audio/audio_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace veskar {

std::optional<AudioFormat> AudioFormat::make(SampleType type, double sampleRate, uint32_t channels,
                                             bool interleaved) {
  // Rates and channel counts beyond these are no audio anybody records.
  if (!std::isfinite(sampleRate) || sampleRate < 1.0 || sampleRate > 1'000'000.0) return std::nullopt;
  // PcmBuffer::make repeats this channel check for any format it is given.
  if (channels == 0 || channels > 64) return std::nullopt;
  return AudioFormat{type, sampleRate, channels, interleaved};
}

std::string describe(const AudioFormat& format) {
  char rate[32];
  // "%g" keeps rates short. 16000 prints as "16000" and 44100.5 as "44100.5", giving, for example,
  // "int16 16000 Hz, 1 channel, interleaved".
  std::snprintf(rate, sizeof rate, "%g", format.sampleRate);
  std::string text = format.sampleType == SampleType::int16 ? "int16" : "float32";
  text += ' ';
  text += rate;
  text += " Hz, ";
  text += std::to_string(format.channelCount);
  text += format.channelCount == 1 ? " channel" : " channels";
  text += format.interleaved ? ", interleaved" : ", non-interleaved";
  return text;
}

PcmBuffer::PcmBuffer(const AudioFormat& format, uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  // The product is taken in size_t, so frameCapacity times up to 64 channels does not wrap in 32
  // bits. Only the vector for the format's sample type is sized; the other stays empty.
  const std::size_t samples = static_cast<std::size_t>(frameCapacity) * format.channelCount;
  if (format.sampleType == SampleType::int16) {
    int16Samples_.resize(samples);
  } else {
    floatSamples_.resize(samples);
  }
}

// bad_alloc or length_error from the vector's resize turns into null instead of escaping.
std::shared_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
  if (format.channelCount == 0 || format.channelCount > 64) return nullptr;
  try {
    return std::shared_ptr<PcmBuffer>(new PcmBuffer(format, frameCapacity));
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
}

int16_t* PcmBuffer::int16ChannelData(uint32_t plane) {
  // The mutable overloads forward to the const ones, so the type and plane checks live in one
  // place.
  return const_cast<int16_t*>(std::as_const(*this).int16ChannelData(plane));
}

float* PcmBuffer::floatChannelData(uint32_t plane) {
  return const_cast<float*>(std::as_const(*this).floatChannelData(plane));
}

const int16_t* PcmBuffer::int16ChannelData(uint32_t plane) const {
  if (format_.sampleType != SampleType::int16 || plane >= planeCount()) return nullptr;
  // The offset is based on capacity, not on the valid frame length.
  return int16Samples_.data() + static_cast<std::size_t>(plane) * frameCapacity_;
}

const float* PcmBuffer::floatChannelData(uint32_t plane) const {
  if (format_.sampleType != SampleType::float32 || plane >= planeCount()) return nullptr;
  return floatSamples_.data() + static_cast<std::size_t>(plane) * frameCapacity_;
}

namespace {

template <typename Sample>
Sample* planeData(PcmBuffer& buffer, uint32_t plane) {
  if constexpr (std::is_same_v<Sample, int16_t>) {
    return buffer.int16ChannelData(plane);
  } else {
    return buffer.floatChannelData(plane);
  }
}

template <typename Sample>
const Sample* planeData(const PcmBuffer& buffer, uint32_t plane) {
  if constexpr (std::is_same_v<Sample, int16_t>) {
    return buffer.int16ChannelData(plane);
  } else {
    return buffer.floatChannelData(plane);
  }
}

// Copies `from`'s valid frames into `to` from frame `at` on.
template <typename Sample>
void copyFrames(const PcmBuffer& from, PcmBuffer& to, uint32_t at) {
  // An interleaved frame takes channelCount consecutive samples of a plane; a planar frame takes
  // one sample per plane.
  const std::size_t perFrame = from.format().interleaved ? from.format().channelCount : 1;
  for (uint32_t plane = 0; plane < from.planeCount(); ++plane) {
    // Only frameLength frames are copied. The destination must hold at plus frameLength frames,
    // which joinPcm ensures by sizing for the sum.
    std::copy_n(planeData<Sample>(from, plane), from.frameLength() * perFrame, planeData<Sample>(to, plane) + at * perFrame);
  }
}

}  // namespace

std::shared_ptr<PcmBuffer> joinPcm(const PcmBuffer& first, const PcmBuffer& second) {
  if (!(first.format() == second.format())) return nullptr;
  // The sum is taken in 64 bits: two buffers of 3,000,000,000 frames would wrap in uint32_t. A
  // total over UINT32_MAX is refused.
  const uint64_t frames = uint64_t{first.frameLength()} + second.frameLength();
  if (frames > std::numeric_limits<uint32_t>::max()) return nullptr;
  auto joined = PcmBuffer::make(first.format(), static_cast<uint32_t>(frames));
  if (!joined) return nullptr;
  // The joined buffer is full, so its valid length equals its capacity.
  joined->setFrameLength(static_cast<uint32_t>(frames));
  // The copier is picked at run time for the shared sample type. The second buffer's frames start
  // at frame first.frameLength().
  const bool int16 = first.format().sampleType == SampleType::int16;
  (int16 ? copyFrames<int16_t> : copyFrames<float>)(first, *joined, 0);
  (int16 ? copyFrames<int16_t> : copyFrames<float>)(second, *joined, first.frameLength());
  return joined;
}

}  // namespace veskar
