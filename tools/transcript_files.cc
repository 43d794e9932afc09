/*
 * Keeps the final utterances of a run in start order and writes them to each output path as plain
 * text, SubRip, WebVTT or JSON, chosen by the path's extension. add() replaces an utterance that
 * arrives again with the same id and source, and writeAll() renders every format from the whole
 * list each time, so a later write always holds the full transcript so far. Each file is written
 * to a temporary file beside its target, flushed to disk, then renamed over it. A reader therefore
 * sees either the old contents or the new ones, never a partial file. Symbolic links are followed
 * first, so the rename replaces the file a link points at and not the link itself.
 */
#include "transcript_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace veskar::tools {

namespace {

// Each invalid input byte becomes one of these, so the output is always valid UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t validSequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  // ASCII is a sequence of one byte.
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Narrowing the second byte's range rejects overlong encodings after 0xE0 and 0xF0, and code
  // points above U+10FFFF after 0xF4.
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Continuation bytes, the overlong leads 0xC0 and 0xC1, and leads above 0xF4 never start a
    // sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, so each of its bytes is replaced one at
  // a time.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// `text` with invalid UTF-8 replaced and every run of line breaks (and the
// other control characters but tab) turned into one space.
std::string plainLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool lastWasBreak = false;
  while (!text.empty()) {
    const std::size_t length = validSequence(text);
    // Only the first byte is dropped, so a valid sequence right after a stray byte is kept. For
    // example, "a\r\nb" becomes "a b", while a lone 0xFF between two letters becomes a single
    // U+FFFD.
    if (length == 0) {
      out += kReplacement;
      text.remove_prefix(1);
      lastWasBreak = false;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[0]);
    if (length == 1 && (c < 0x20 || c == 0x7F) && c != '\t') {
      if (!lastWasBreak) out += ' ';
      lastWasBreak = true;
    } else {
      out.append(text.substr(0, length));
      lastWasBreak = false;
    }
    text.remove_prefix(length);
  }
  return out;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // Searching resumes after the inserted text, so a replacement that contains `from`, such as "&"
  // to "&amp;", is not scanned again.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// Hours are not wrapped. For example, 3725430 ms gives "01:02:05,430" with ',' as the separator,
// and a negative time shows as zero.
std::string clockTime(int64_t ms, char separator) {
  if (ms < 0) ms = 0;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld%c%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60), separator,
                static_cast<long long>(ms % 1000));
  return buffer;
}

std::string jsonString(std::string_view text) {
  // jsonString keeps control characters so they can be escaped, which is why it does not use
  // plainLine.
  const std::string clean = [&] {
    // Keep line breaks as escapes here; only invalid UTF-8 is replaced.
    std::string out;
    while (!text.empty()) {
      const std::size_t length = validSequence(text);
      if (length == 0) {
        out += kReplacement;
        text.remove_prefix(1);
      } else {
        out.append(text.substr(0, length));
        text.remove_prefix(length);
      }
    }
    return out;
  }();
  std::string out = "\"";
  for (const char c : clean) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// An end before the start gives a cue of zero length rather than a negative one.
int64_t cueEnd(const FinalUtterance& utterance) { return std::max(utterance.endMs, utterance.startMs); }

std::string twoDigits(int64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%02lld", static_cast<long long>(value));
  return buffer;
}

std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  // Counts the bytes that are not continuation bytes. On valid UTF-8 this equals the number of
  // code points, which is used as the width in columns.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 0 : 1;
  return count;
}

}  // namespace

// Minutes get two digits and hours appear only when nonzero. For example, 65000 ms gives
// "01:05.00" and 3725430 ms gives "1:02:05.43"; hundredths are truncated, not rounded.
std::string formatTimestamp(int64_t ms) {
  if (ms < 0) ms = 0;
  const int64_t centis = ms / 10;
  const int64_t seconds = centis / 100;
  const int64_t minutes = seconds / 60;
  const int64_t hours = minutes / 60;
  std::string text = hours > 0 ? std::to_string(hours) + ":" + twoDigits(minutes % 60) : twoDigits(minutes);
  return text + ":" + twoDigits(seconds % 60) + "." + twoDigits(centis % 100);
}

std::vector<Cue> layOutCues(std::string_view text, std::string_view prefix, int64_t startMs, int64_t endMs) {
  std::vector<std::string> words;
  // Splits on single spaces, and the empty words between repeated spaces are skipped.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t space = text.find(' ', at);
    const std::size_t end = space == std::string_view::npos ? text.size() : space;
    if (end > at) words.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  // Lines first, each cue's first line starting with the prefix.
  std::vector<Cue> cues;
  std::string line;
  std::size_t lineLength = 0;
  const auto startLine = [&] {
    // A new cue starts when the last one has kCueLines lines. Only a cue's first line carries the
    // prefix, and the prefix counts toward that line's width.
    if (cues.empty() || cues.back().lines.size() == kCueLines) {
      cues.emplace_back();
      line = std::string(prefix);
      lineLength = codePoints(prefix);
    } else {
      line.clear();
      lineLength = 0;
    }
  };
  const auto endLine = [&] { cues.back().lines.push_back(line); };
  startLine();
  bool lineHasWord = false;
  for (const std::string& word : words) {
    const std::size_t length = codePoints(word);
    // A line breaks only once it holds a word, so a word wider than kCueLineColumns still gets a
    // line of its own.
    if (lineHasWord && lineLength + 1 + length > kCueLineColumns) {
      endLine();
      startLine();
      lineHasWord = false;
    }
    if (lineHasWord) {
      line += ' ';
      ++lineLength;
    }
    line += word;
    lineLength += length;
    lineHasWord = true;
  }
  // Empty text still yields one cue, holding just the prefix.
  endLine();
  // Time in proportion to the characters spoken in each cue.
  std::vector<std::size_t> weights;
  std::size_t total = 0;
  for (const Cue& cue : cues) {
    std::size_t weight = 0;
    for (const std::string& l : cue.lines) weight += codePoints(l);
    // The prefix is not spoken, so it takes no time. Each weight is at least 1, which keeps
    // `total` above zero.
    weight = weight > codePoints(prefix) ? weight - codePoints(prefix) : 1;
    weights.push_back(weight);
    total += weight;
  }
  const int64_t span = std::max<int64_t>(endMs - startMs, 0);
  std::size_t before = 0;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    cues[i].startMs = startMs + static_cast<int64_t>(static_cast<double>(span) * before / total + 0.5);
    before += weights[i];
    // Cue boundaries are rounded from cumulative weights, and the last cue ends exactly at the end
    // of the span. For example, a 3000 ms span with weights 20 and 10 gives cues of 0–2000 and
    // 2000–3000.
    cues[i].endMs = i + 1 == cues.size() ? startMs + span
                                         : startMs + static_cast<int64_t>(static_cast<double>(span) * before / total + 0.5);
  }
  return cues;
}


std::optional<TranscriptFormat> formatOfPath(std::string_view path) {
  std::string extension = std::filesystem::path(path).extension().string();
  // The extension is matched case-insensitively, so "A.SRT" counts as SubRip; an unknown extension
  // gives nullopt.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".txt") return TranscriptFormat::text;
  if (extension == ".srt") return TranscriptFormat::srt;
  if (extension == ".vtt") return TranscriptFormat::vtt;
  if (extension == ".json") return TranscriptFormat::json;
  return std::nullopt;
}

// Source 0 is "You" and every other source is "Meeting".
std::string speakerName(int64_t sourceId) { return sourceId == 0 ? "You" : "Meeting"; }

std::string srtTime(int64_t ms) { return clockTime(ms, ','); }
std::string vttTime(int64_t ms) { return clockTime(ms, '.'); }

std::string srtCueText(std::string_view text) {
  std::string out = plainLine(text);
  // "-->" is replaced before '>', so the timing separator becomes one arrow instead of "--›".
  // Angle brackets are swapped out so players do not read them as tags.
  replaceAll(out, "-->", "\xE2\x86\x92");  // →
  replaceAll(out, "<", "\xE2\x80\xB9");    // ‹
  replaceAll(out, ">", "\xE2\x80\xBA");    // ›
  return out;
}

std::string vttCueText(std::string_view text) {
  std::string out = plainLine(text);
  // '&' goes first so the ampersands added for '<' and '>' are not escaped a second time.
  replaceAll(out, "&", "&amp;");
  replaceAll(out, "<", "&lt;");
  replaceAll(out, ">", "&gt;");
  return out;
}

std::string renderTranscript(TranscriptFormat format, const std::vector<FinalUtterance>& utterances) {
  std::string out;
  switch (format) {
    case TranscriptFormat::text:
      for (const FinalUtterance& u : utterances) {
        out += "[" + formatTimestamp(u.startMs) + "] " + speakerName(u.sourceId) + ": " + plainLine(u.text) + "\n";
      }
      break;
    case TranscriptFormat::srt: {
      int number = 0;
      for (const FinalUtterance& u : utterances) {
        for (const Cue& cue : layOutCues(srtCueText(u.text), speakerName(u.sourceId) + ": ", u.startMs, cueEnd(u))) {
          out += std::to_string(++number) + "\n" + srtTime(cue.startMs) + " --> " + srtTime(cue.endMs) + "\n";
          for (const std::string& line : cue.lines) out += line + "\n";
          out += "\n";
        }
      }
      break;
    }
    case TranscriptFormat::vtt: {
      out = "WEBVTT\n\n";
      int number = 0;
      for (const FinalUtterance& u : utterances) {
        // Laid out on the plain text: the references that escape it take no room on the screen.
        for (const Cue& cue : layOutCues(plainLine(u.text), "", u.startMs, cueEnd(u))) {
          // Each cue opens with a voice tag naming the speaker, followed by its escaped lines.
          out += std::to_string(++number) + "\n" + vttTime(cue.startMs) + " --> " + vttTime(cue.endMs) + "\n<v " +
                 speakerName(u.sourceId) + ">";
          for (std::size_t i = 0; i < cue.lines.size(); ++i) out += (i > 0 ? "\n" : "") + vttCueText(cue.lines[i]);
          out += "\n\n";
        }
      }
      break;
    }
    case TranscriptFormat::json: {
      // The JSON output keeps the raw end_ms and the text with its line breaks, unlike the
      // subtitle formats.
      if (utterances.empty()) return "[]\n";
      out = "[\n";
      for (std::size_t i = 0; i < utterances.size(); ++i) {
        const FinalUtterance& u = utterances[i];
        out += "  {\"source\": " + std::to_string(u.sourceId) + ", \"speaker\": " + jsonString(speakerName(u.sourceId)) +
               ", \"id\": " + jsonString(u.id) + ", \"start_ms\": " + std::to_string(u.startMs) +
               ", \"end_ms\": " + std::to_string(u.endMs) + ", \"text\": " + jsonString(u.text) + "}" +
               (i + 1 < utterances.size() ? ",\n" : "\n");
      }
      out += "]\n";
      break;
    }
  }
  return out;
}

std::string writeTarget(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path current(path);
  // As many links as the kernel follows (MAXSYMLINKS) before it gives up.
  for (int depth = 0; depth < 40; ++depth) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(current, error))) return current.string();
    const fs::path next = fs::read_symlink(current, error);
    if (error) throw TranscriptFileError("cannot write " + path + ": " + error.message());
    // A relative link target is resolved against the folder that holds the link.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  throw TranscriptFileError("cannot write " + path + ": too many levels of symbolic links");
}

std::optional<std::string> firstExistingTranscript(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    struct stat info {};
    // stat follows links, and only a regular file with content counts, so an empty file left by an
    // earlier run does not block the overwrite check.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) return path;
  }
  return std::nullopt;
}

void writeFileAtomically(const std::string& path, std::string_view contents) {
  namespace fs = std::filesystem;
  // A rename over a link would replace the link; its target is what the
  // person named.
  const fs::path target(writeTarget(path));
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The temporary file sits in the target's own folder so the rename stays on one filesystem,
  // which keeps it atomic.
  std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const auto fail = [&](const char* what) -> void {
    throw TranscriptFileError("cannot write " + path + ": " + what + ": " + std::strerror(errno));
  };
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) fail("cannot create a file beside it");
  // mkstemp makes the file private; a transcript gets the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  std::string_view rest = contents;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    // A write interrupted by a signal before sending anything is retried.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      errno = error;
      fail("write");
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // fsync runs before the rename so the name never points at contents that are not yet on disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    fail("write");
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    fail("rename");
  }
}

TranscriptFiles::TranscriptFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {}

void TranscriptFiles::add(FinalUtterance utterance) {
  const auto same = std::find_if(utterances_.begin(), utterances_.end(),
                                 [&](const FinalUtterance& u) { return u.id == utterance.id && u.sourceId == utterance.sourceId; });
  // An utterance with a known id and source replaces the earlier one and is then placed by its
  // possibly new start.
  if (same != utterances_.end()) utterances_.erase(same);
  const auto before = [](const FinalUtterance& a, const FinalUtterance& b) {
    return a.startMs != b.startMs ? a.startMs < b.startMs : a.sourceId < b.sourceId;
  };
  // upper_bound puts an utterance after those with the same start and source, so ties keep their
  // order of arrival.
  utterances_.insert(std::upper_bound(utterances_.begin(), utterances_.end(), utterance, before), std::move(utterance));
  changed_ = true;
}

void TranscriptFiles::writeAll() {
  std::optional<TranscriptFileError> first;
  for (const std::string& path : paths_) {
    try {
      // Relies on every path having one of the four extensions formatOfPath knows.
      writeFileAtomically(path, renderTranscript(*formatOfPath(path), utterances_));
    } catch (const TranscriptFileError& error) {
      // Every path is tried even after one fails; the first error is rethrown, and changed_ is
      // cleared only when all of the files were written.
      if (!first) first = error;
    }
  }
  if (first) throw *first;
  changed_ = false;
}

}  // namespace veskar::tools
