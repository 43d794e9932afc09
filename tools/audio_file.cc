/*
 * Decodes one audio file with libsndfile into 16-bit samples at kHelperSampleRate, as a single
 * mono mix of all channels or as the two channels of a stereo file kept apart. open first checks
 * the file itself with fileProblem, then opens libsndfile, sets float normalisation and clipping,
 * and creates a soxr resampler only when the rates differ. The Impl that owns those handles also
 * holds the reusable buffers. read takes converted frames from per-channel queues and calls
 * decodeMore until enough are queued or the input runs out. decodeMore reads up to kReadFrames
 * frames, mixes them, resamples them, converts them and appends them; readyOffset marks what read
 * already handed out, and decodeMore trims that from the front later.
 */
#include "audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace veskar::tools {

namespace {

// The frames asked of sf_readf_float per decodeMore call; the resampler's output room is sized
// from it too.
constexpr std::size_t kReadFrames = 4096;

// Containers people meet that libsndfile does not read, told by their first
// bytes; nullptr when the start names none of them.
const char* unsupportedContainer(const unsigned char* head, std::size_t size) {
  // A magic string matches only when the bytes read reach past its end, so a file shorter than the
  // header matches nothing rather than being read beyond `size`.
  const auto starts = [&](std::size_t at, std::string_view magic) {
    return size >= at + magic.size() && std::memcmp(head + at, magic.data(), magic.size()) == 0;
  };
  if (starts(4, "ftyp")) return "an MP4 file (M4A, AAC, MOV, 3GP)";
  if (starts(0, "\x1A\x45\xDF\xA3")) return "a Matroska or WebM file";
  if (starts(0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11")) return "a Windows Media file (WMA, WMV)";
  if (starts(0, "#!AMR")) return "an AMR recording";
  // Only a RIFF whose form type is AVI is refused; a RIFF with WAVE there passes on to libsndfile.
  if (starts(0, "RIFF") && starts(8, "AVI ")) return "an AVI video";
  // ADTS: a 12-bit sync word and layer 0, unlike the MPEG audio (MP3) frames.
  if (size >= 2 && head[0] == 0xFF && (head[1] & 0xF6) == 0xF0) return "a raw AAC stream";
  return nullptr;
}

// Why `path` cannot be opened as audio, in plain words, when the reason is
// the file itself: missing, a folder, unreadable, empty, or a container
// libsndfile does not read. nullopt when none of these holds.
std::optional<std::string> fileProblem(const std::string& path) {
  // stat follows symbolic links, so the checks below judge the target.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // ENOTDIR comes when a folder on the way is really a file.
    if (errno == ENOENT || errno == ENOTDIR) return path + ": no such file";
    if (errno == EACCES) return path + ": permission denied (a folder on the way cannot be entered)";
    return path + ": " + std::strerror(errno);
  }
  if (S_ISDIR(info.st_mode)) return path + " is a folder, not an audio file";
  // The header is read only after this check, so only regular files are opened here.
  if (!S_ISREG(info.st_mode)) return path + " is not a regular file (a device or a pipe); name an audio file";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES) return path + ": permission denied: you may not read this file";
    return path + ": " + std::strerror(errno);
  }
  // 16 bytes reach the furthest magic checked: 8 bytes at offset 0, or 4 bytes at offset 8.
  unsigned char head[16];
  // got is -1 on a read error; the call below then passes size 0, so no container matches and
  // libsndfile decides.
  const ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  if (info.st_size == 0 || got == 0) return path + " is empty (0 bytes): there is no audio in it";
  if (const char* container = unsupportedContainer(head, got > 0 ? static_cast<std::size_t>(got) : 0)) {
    return path + " is " + container + ", which this tool cannot read; convert it to WAV or FLAC first, e.g.\n  ffmpeg -i '" +
           path + "' -ac 1 -ar 16000 converted.wav";
  }
  // nullopt only means none of the problems above was seen; sf_open still decides whether the
  // content is readable.
  return std::nullopt;
}

}  // namespace

int16_t toInt16(float sample) {
  if (!(sample == sample)) return 0;  // NaN
  // Scales by 32768 and rounds in the current rounding mode: 0.5 gives 16384, -1.0 gives -32768,
  // and 1.0 gives 32768, which the next line clamps to 32767.
  const float scaled = std::nearbyint(sample * 32768.0f);
  // Clamping before the cast keeps out-of-range values and infinities within int16_t, since
  // converting an out-of-range float to an integer is undefined.
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);
}

// Owns the libsndfile and soxr handles and the buffers that decodeMore reuses between calls.
struct AudioFile::Impl {
  std::string path;
  SNDFILE* file = nullptr;
  SF_INFO info{};
  soxr_t resampler = nullptr;  // null when the file is at 16 kHz already
  // Set once sf_readf_float returns 0 frames without an error; after that only the resampler is
  // drained.
  bool fileEnded = false;
  // Set when no more samples can come: at end of file without a resampler, or once a flush call
  // yields nothing.
  bool flushed = false;
  std::vector<float> fileFrames;   // interleaved, as read
  std::vector<float> mixed;        // interleaved, outputChannels wide
  std::vector<float> resampled;    // interleaved, outputChannels wide
  std::vector<std::vector<int16_t>> ready;  // converted, per output channel
  // Counts the samples per channel already handed out by read; it is the same for every channel,
  // because each decode appends equal counts to all of them.
  std::size_t readyOffset = 0;              // taken from the front of ready

  // Also runs when open throws after setting a handle, because the Impl is held by a unique_ptr
  // until then.
  ~Impl() {
    if (resampler != nullptr) soxr_delete(resampler);
    if (file != nullptr) sf_close(file);
  }
};

AudioFile::AudioFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioFile::~AudioFile() = default;

std::unique_ptr<AudioFile> AudioFile::open(const std::string& path, ChannelLayout layout) {
  // Impl is created before any check so that a throw after sf_open still closes the file through
  // ~Impl.
  auto impl = std::make_unique<Impl>();
  if (const std::optional<std::string> problem = fileProblem(path)) throw AudioFileError(*problem);
  impl->path = path;
  impl->file = sf_open(path.c_str(), SFM_READ, &impl->info);
  if (impl->file == nullptr) {
    throw AudioFileError(path + " is not an audio file this tool can read (WAV, FLAC, OGG, MP3, AIFF, ...); "
                         "if it holds sound, convert it first, e.g.\n  ffmpeg -i '" + path +
                         "' -ac 1 -ar 16000 converted.wav");
  }
  const SF_INFO& info = impl->info;
  // A header with no channels or no rate leaves nothing to decode or resample.
  if (info.channels < 1 || info.samplerate < 1) throw AudioFileError(path + ": no audio in the file");
  // Only the split layout asks for a channel count; the mono mix averages any number of channels.
  if (layout == ChannelLayout::splitStereo && info.channels != 2) {
    throw AudioFileError(path + ": --stereo-sources needs a two-channel file; this one has " +
                         std::to_string(info.channels));
  }
  // Reading a 16-bit file as float gives s/32768 exactly; clipping float
  // files stays in [-1, 1] instead of wrapping.
  sf_command(impl->file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  sf_command(impl->file, SFC_SET_CLIPPING, nullptr, SF_TRUE);

  // Mixing happens before resampling, so the resampler is created for the output width, not the
  // file's channel count.
  const int outputChannels = layout == ChannelLayout::splitStereo ? 2 : 1;
  if (info.samplerate != kHelperSampleRate) {
    soxr_error_t error = nullptr;
    // Interleaved 32-bit float in and out, matching the layout of `mixed` and `resampled`.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    impl->resampler = soxr_create(info.samplerate, kHelperSampleRate, static_cast<unsigned>(outputChannels), &error,
                                  &io, &quality, nullptr);
    if (impl->resampler == nullptr || error != nullptr) {
      throw AudioFileError(path + ": cannot resample from " + std::to_string(info.samplerate) +
                           " Hz: " + (error != nullptr ? error : "soxr failed"));
    }
  }
  // One queue per output channel; read measures what is available by ready[0] alone.
  impl->ready.resize(static_cast<std::size_t>(outputChannels));

  std::unique_ptr<AudioFile> audio(new AudioFile(std::move(impl)));
  audio->fileRate_ = info.samplerate;
  audio->fileChannels_ = info.channels;
  audio->outputChannels_ = outputChannels;
  SF_FORMAT_INFO format{};
  // The type mask keeps the major container format; when the lookup fails formatName_ is left
  // unset.
  format.format = info.format & SF_FORMAT_TYPEMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &format, sizeof format) == 0 && format.name != nullptr) {
    audio->formatName_ = format.name;
  }
  return audio;
}

// Uses the frame count in the header: 480000 frames at 48000 Hz gives 10 s. A negative count or
// the largest sf_count_t means the length is unknown, which gives -1.
double AudioFile::durationSeconds() const {
  const sf_count_t frames = impl_->info.frames;
  if (frames < 0 || frames == std::numeric_limits<sf_count_t>::max()) return -1;
  return static_cast<double>(frames) / fileRate_;
}

// Moves more converted samples into `ready`; false once nothing more comes.
bool AudioFile::decodeMore() {
  Impl& m = *impl_;
  // Once flushed, every further call returns false without touching libsndfile or soxr.
  if (m.flushed) return false;
  const auto width = static_cast<std::size_t>(m.info.channels);
  const auto outWidth = static_cast<std::size_t>(outputChannels_);

  std::size_t frames = 0;
  if (!m.fileEnded) {
    // The buffer is sized each time for a full block of file-width frames; sf_readf_float may fill
    // less.
    m.fileFrames.resize(kReadFrames * width);
    const sf_count_t got = sf_readf_float(m.file, m.fileFrames.data(), static_cast<sf_count_t>(kReadFrames));
    const auto damaged = [&] {
      return AudioFileError(m.path + " could not be read to its end; it may be damaged or cut short (" +
                            sf_strerror(m.file) + ")");
    };
    // A negative count, or 0 with an error set, ends decoding with an exception; 0 with no error
    // is the normal end.
    if (got < 0) throw damaged();
    if (got == 0) {
      if (sf_error(m.file) != SF_ERR_NO_ERROR) throw damaged();
      m.fileEnded = true;
    }
    frames = static_cast<std::size_t>(got);
  }

  // The split layout copies the first two channels. The mono layout averages all of them, so a
  // frame (0.4, -0.2) becomes 0.1 and stays within [-1, 1].
  m.mixed.resize(frames * outWidth);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = &m.fileFrames[f * width];
    if (outWidth == 2) {
      m.mixed[2 * f] = frame[0];
      m.mixed[2 * f + 1] = frame[1];
    } else {
      float sum = 0;
      for (std::size_t c = 0; c < width; ++c) sum += frame[c];
      m.mixed[f] = sum / static_cast<float>(width);
    }
  }

  // Drop what was taken before growing.
  if (m.readyOffset > 0) {
    // Erasing the taken prefix here, once per decode rather than on every read, keeps the queues
    // from growing without bound.
    for (auto& channel : m.ready) {
      channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(m.readyOffset));
    }
    m.readyOffset = 0;
  }
  // Deinterleaves `count` frames into the per-channel queues, converting each sample with toInt16.
  auto append = [&](const float* samples, std::size_t count) {
    for (std::size_t c = 0; c < outWidth; ++c) {
      std::vector<int16_t>& channel = m.ready[c];
      for (std::size_t f = 0; f < count; ++f) channel.push_back(toInt16(samples[f * outWidth + c]));
    }
  };

  // Without a resampler the mixed frames go out as they are. The call that meets the end of the
  // file has 0 frames, sets flushed and returns false.
  if (m.resampler == nullptr) {
    append(m.mixed.data(), frames);
    if (m.fileEnded) m.flushed = true;
    return frames > 0;
  }

  // Room for the ratio plus what the filter still holds at the end.
  const double ratio = static_cast<double>(kHelperSampleRate) / fileRate_;
  // Output room for one block at the rate ratio, plus 4096 frames for the filter's tail: an 8000
  // Hz file gets ceil(4096 * 2) + 4096 = 12288 frames, and a 48000 Hz file gets 1366 + 4096 =
  // 5462.
  const std::size_t capacity = static_cast<std::size_t>(std::ceil(kReadFrames * ratio)) + 4096;
  m.resampled.resize(capacity * outWidth);
  std::size_t made = 0;
  // Each call after the end flushes once; the tail may take several calls, and flushed is set only
  // when a flush yields 0 frames.
  if (m.fileEnded) {
    // A null input tells soxr that the input is over: it flushes its filter.
    const soxr_error_t error = soxr_process(m.resampler, nullptr, 0, nullptr, m.resampled.data(), capacity, &made);
    if (error != nullptr) throw AudioFileError(std::string("resampling failed: ") + error);
    append(m.resampled.data(), made);
    if (made == 0) m.flushed = true;
    return made > 0;
  }
  std::size_t offset = 0;
  // soxr may take only part of the block when the output room fills, so the loop feeds the rest
  // from `offset` until all of it is used.
  while (offset < frames) {
    std::size_t used = 0;
    const soxr_error_t error = soxr_process(m.resampler, m.mixed.data() + offset * outWidth, frames - offset, &used,
                                            m.resampled.data(), capacity, &made);
    if (error != nullptr) throw AudioFileError(std::string("resampling failed: ") + error);
    append(m.resampled.data(), made);
    offset += used;
    if (used == 0 && made == 0) break;  // no progress: give up on this block rather than spin
  }
  // Returns true even when this block produced no output yet, so read keeps calling until the end
  // of the file and the flush.
  return true;
}

// Decodes until `frames` samples per channel are queued or nothing more comes, then copies at most
// that many into `channels`, resized to the output width. The count returned is less than `frames`
// only at the end of the input, and 0 after it.
std::size_t AudioFile::read(std::size_t frames, std::vector<std::vector<int16_t>>& channels) {
  Impl& m = *impl_;
  while (m.ready[0].size() - m.readyOffset < frames) {
    if (!decodeMore()) break;
  }
  const std::size_t n = std::min(frames, m.ready[0].size() - m.readyOffset);
  channels.resize(static_cast<std::size_t>(outputChannels_));
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const auto begin = m.ready[c].begin() + static_cast<std::ptrdiff_t>(m.readyOffset);
    channels[c].assign(begin, begin + static_cast<std::ptrdiff_t>(n));
  }
  // Advancing the offset instead of erasing keeps each read cheap; decodeMore trims the taken
  // prefix before it appends.
  m.readyOffset += n;
  return n;
}

}  // namespace veskar::tools
