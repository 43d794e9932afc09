/*
 * Shows the transcript as it arrives: finals as lines that stay, and on a terminal a block of live
 * lines (held finals, dimmed partials, then the status or progress line) erased and redrawn in
 * place with cursor-up and clear-to-end sequences. TranscriptView takes each upsert, ignores stale
 * revisions and anything after a final, and holds a final back while an earlier-starting partial
 * of another source is open. Text that stays goes through permanent(), which clears the live block
 * first and redraws it after, so the block stays at the bottom. StandardSink writes the standard
 * streams with write(2) and stops writing to a stream once it fails. The free helpers count UTF-8
 * code points to fit, cut and word-wrap lines, and summaryText builds the closing report.
 */
#include "transcript_view.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "transcript_files.h"

namespace veskar::tools {

namespace {

// Sent with the cursor at the top of the live block, this erases every live line at once.
constexpr std::string_view kClearToEnd = "\x1b[J";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
// The most lines the live block holds, held finals and partials together; the latest-starting ones
// are kept.
constexpr std::size_t kMostPartials = 4;

// Bytes of the form 10xxxxxx continue a UTF-8 sequence; every other byte starts a code point, so
// codePoints counts the bytes that are not continuations.
bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += isContinuationByte(static_cast<unsigned char>(c)) ? 0 : 1;
  return count;
}

// Code points of `text` that are escape sequences (ESC [ ... letter): they take no column.
std::size_t escapeColumns(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') continue;
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '[') {
      ++j;
      while (j < text.size() && !std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
    }
    // For "\x1b[2m" at i = 0, j stops at 'm' (3), so all 4 bytes count; a lone ESC at the very end
    // counts 1. The loop then resumes past j.
    count += std::min(j, text.size() - 1) - i + 1;
    i = j;
  }
  return count;
}

// The columns of a final's "[time] Speaker: ", where its wrapped lines go on.
std::size_t prefixColumns(const HelperEvent& upsert) {
  // Rendering the line with empty text measures the prefix exactly as finalLine lays it out.
  HelperEvent label = upsert;
  label.text.clear();
  return codePoints(finalLine(label));
}

std::string twoDigits(int64_t value) {
  char buffer[24];
  // At least two digits with a leading zero: 5 gives "05".
  std::snprintf(buffer, sizeof buffer, "%02lld", static_cast<long long>(value));
  return buffer;
}

}  // namespace

StandardSink::StandardSink() {
  // A terminal that takes no escape sequences is written to as a pipe is.
  const char* term = std::getenv("TERM");
  // With TERM=dumb both streams count as non-terminals, so no escape sequences are ever written to
  // them.
  const bool dumb = term != nullptr && std::string_view(term) == "dumb";
  outTty_ = !dumb && ::isatty(STDOUT_FILENO) == 1;
  errTty_ = !dumb && ::isatty(STDERR_FILENO) == 1;
  same_ = false;
  struct stat out{}, err{};
  // Two terminals are the same when their device numbers match; if either fstat fails, same_ stays
  // false.
  if (outTty_ && errTty_ && ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0) {
    same_ = out.st_rdev == err.st_rdev;
  }
}

void StandardSink::write(Stream stream, std::string_view bytes) {
  const int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  // A stream marked as failed drops later writes silently: standard output when broken or gone,
  // standard error only when gone.
  if (stream == Stream::out ? outBroken_ || outGone_ : errGone_) return;
  while (!bytes.empty()) {
    // write(2) may take fewer bytes than asked; the loop goes on with the rest.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      // A terminal fails its writes once it hung up, a moment before SIGHUP
      // may arrive; nobody reads it, but the run goes on to its files.
      if (isTerminal(stream)) {
        (stream == Stream::out ? outGone_ : errGone_) = true;
      } else if (stream == Stream::out) {
        // Only a non-terminal standard output is marked, and outputBroken() reports it; a failing
        // non-terminal standard error is not marked and is tried again on the next write.
        outBroken_ = true;
      }
      return;
    }
  }
}

int StandardSink::columns() const {
  winsize size{};
  // The width comes from standard output when it is a terminal, else from standard error; it is 80
  // when the ioctl fails or reports zero columns.
  const int fd = outTty_ ? STDOUT_FILENO : STDERR_FILENO;
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string formatDuration(double seconds) {
  // Rounds half up to whole seconds, with negatives as 0: 59.5 gives 60, "1:00"; 3725 gives
  // "1:02:05".
  const auto whole = static_cast<int64_t>(std::max(0.0, std::floor(seconds + 0.5)));
  const int64_t hours = whole / 3600;
  const int64_t minutes = whole / 60 % 60;
  if (hours > 0) return std::to_string(hours) + ":" + twoDigits(minutes) + ":" + twoDigits(whole % 60);
  return std::to_string(minutes) + ":" + twoDigits(whole % 60);
}

std::string finalLine(const HelperEvent& upsert) {
  // A source id names the speaker through speakerName; without one, the helper's speaker string is
  // used, or "?".
  const std::string speaker = upsert.sourceId ? speakerName(*upsert.sourceId)
                              : !upsert.speaker.empty() ? upsert.speaker
                                                        : std::string("?");
  std::string line = "[";
  line += formatTimestamp(upsert.startMs);
  line += "] ";
  line += speaker;
  line += ": ";
  line += upsert.text;
  return line;
}

std::string fitToColumns(std::string_view text, int columns) {
  // Below 2 columns there would be no room for the ellipsis and a code point.
  if (columns < 2) columns = 2;
  const std::size_t limit = static_cast<std::size_t>(columns);
  const std::size_t length = codePoints(text);
  if (length <= limit) return std::string(text);
  // Keep the last limit - 1 code points: the newest words matter most.
  std::size_t skip = length - (limit - 1);
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isContinuationByte(static_cast<unsigned char>(text[i]))) {
      if (skip == 0) break;
      --skip;
    }
    ++i;
  }
  return "\xE2\x80\xA6" + std::string(text.substr(i));
}

// The first `columns` code points of `text`, ending with "…" when cut.
std::string cutToColumns(std::string_view text, int columns) {
  if (columns < 2) columns = 2;
  const std::size_t limit = static_cast<std::size_t>(columns);
  if (codePoints(text) <= limit) return std::string(text);
  // Keeps limit - 1 code points and appends the ellipsis: "abcdefgh" in 5 columns gives "abcd…".
  std::size_t keep = limit - 1, i = 0;
  for (; i < text.size(); ++i) {
    if (!isContinuationByte(static_cast<unsigned char>(text[i]))) {
      if (keep == 0) break;
      --keep;
    }
  }
  return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
}

std::string wrapWords(std::string_view text, int columns, std::size_t indent) {
  // At least 8 columns, whatever the caller passes.
  const std::size_t width = static_cast<std::size_t>(std::max(columns, 8));
  // A hanging indent over half the width leaves too little room: a small one then.
  if (indent > width / 2) indent = 2;
  std::string out;
  while (!text.empty()) {
    // Each input line is wrapped on its own, so the line breaks already in the text are kept.
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    bool first = true;
    do {
      const std::size_t room = first ? width : width - indent;
      std::size_t cut = line.size();
      if (codePoints(line) > room) {
        // The last space within the room; a word longer than the room is cut.
        std::size_t at = 0, columnsSeen = 0, lastSpace = std::string_view::npos;
        for (; at < line.size(); ++at) {
          if (isContinuationByte(static_cast<unsigned char>(line[at]))) continue;
          if (columnsSeen == room) break;
          if (line[at] == ' ') lastSpace = at;
          ++columnsSeen;
        }
        // A space just past the room ends a line that fills it exactly.
        if (at < line.size() && line[at] == ' ') lastSpace = at;
        cut = lastSpace != std::string_view::npos && lastSpace > 0 ? lastSpace : at;
      }
      std::string_view piece = line.substr(0, cut);
      while (cut < line.size() && !piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
      if (!first) out.append(indent, ' ');
      out.append(piece);
      out += '\n';
      line.remove_prefix(cut);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      first = false;
    } while (!line.empty());
    if (newline == std::string_view::npos) {
      // Every piece got a line feed; when the last input line had none, this one is removed so the
      // output ends as the input did.
      out.pop_back();  // the text had no line feed at its end
      break;
    }
  }
  return out;
}

std::string partialLine(const HelperEvent& upsert, int columns) {
  HelperEvent label = upsert;
  label.text.clear();
  const std::string prefix = finalLine(label);
  const int room = columns - static_cast<int>(codePoints(prefix));
  // With under 12 columns left for the text, the whole line, prefix included, is cut from the
  // front instead.
  if (room < 12) return fitToColumns(finalLine(upsert), columns);
  return prefix + fitToColumns(upsert.text, room);
}

std::string progressLine(const ProgressState& progress, int columns) {
  const std::string sent = formatDuration(progress.sentSeconds);
  // The width stays one column short of the terminal's, as everywhere here; an unknown total gives
  // only "sent m:ss".
  if (progress.totalSeconds <= 0) return fitToColumns("sent " + sent, columns - 1);
  const double fraction = std::clamp(progress.sentSeconds / progress.totalSeconds, 0.0, 1.0);
  char percent[8];
  // "%3d%%" right-aligns the percent, as "  7%"; taking the floor shows 100% only once everything
  // is sent.
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(std::floor(fraction * 100)));
  const std::string tail = std::string(" ") + percent + "  " + sent + " / " + formatDuration(progress.totalSeconds);
  // At 80 columns with an 18-column tail, 80 - 1 - 18 - 2 = 59 is capped at 40; at 42%, 16 cells
  // fill.
  const int barWidth = std::clamp(columns - 1 - static_cast<int>(tail.size()) - 2, 0, 40);
  // Under 5 cells the bar is dropped and the tail is shown without its leading space.
  if (barWidth < 5) return fitToColumns(tail.substr(1), columns - 1);
  const int filled = static_cast<int>(std::floor(fraction * barWidth));
  std::string line = "[";
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(barWidth - filled), '-');
  line += "]";
  line += tail;
  return line;
}

TranscriptView::TranscriptView(ViewSink& sink, bool showProgress, bool color) : sink_(sink), color_(color) {
  const bool outTty = sink_.isTerminal(Stream::out);
  const bool errTty = sink_.isTerminal(Stream::err);
  // A terminal on standard output carries the partials; the bar joins them only when standard
  // error is that same terminal. Otherwise the bar alone may be live on standard error.
  if (outTty) {
    live_ = LiveRegion::out;
    partialsLive_ = true;
    progressLive_ = showProgress && errTty && sink_.sameTerminal();
  } else if (errTty && showProgress) {
    live_ = LiveRegion::err;
    progressLive_ = true;
  }
}

bool TranscriptView::touchesLive(Stream stream) const {
  switch (live_) {
    case LiveRegion::none:
      return false;
    case LiveRegion::out:
      // When both streams share the terminal, writes to standard error land among the live lines
      // too.
      return stream == Stream::out || sink_.sameTerminal();
    case LiveRegion::err:
      return stream == Stream::err;
  }
  return false;
}

void TranscriptView::upsert(const HelperEvent& event) {
  if (event.utteranceId.empty()) return;
  if (finalized_.count(event.utteranceId) != 0) return;  // later revisions of a final change nothing shown
  // The first event of an id stores its revision; a lower one later is ignored, while an equal one
  // is applied again.
  auto [revision, fresh] = revisions_.try_emplace(event.utteranceId, event.revision);
  if (!fresh) {
    if (event.revision < revision->second) return;  // out of order: an older revision
    revision->second = event.revision;
  }
  if (event.isFinal) {
    partials_.erase(event.utteranceId);
    // Recorded so that every later event for this id is ignored; its revision entry is no longer
    // needed.
    finalized_.insert(event.utteranceId);
    revisions_.erase(event.utteranceId);
    heldFinals_.emplace(event.startMs, event);
    if (partialsLive_) dirty_ = true;
    releaseFinals();
    return;
  }
  // Only a new id advances sequence_, so each partial keeps its arrival number.
  auto [partial, inserted] = partials_.try_emplace(event.utteranceId, Partial{sequence_, event});
  if (inserted) ++sequence_;
  // The block is redrawn only when what it shows changes: the text, or the start, which sets the
  // order and timestamp.
  if (inserted || partial->second.event.text != event.text || partial->second.event.startMs != event.startMs) {
    if (partialsLive_) dirty_ = true;
  }
  partial->second.event = event;
}

void TranscriptView::releaseFinals() {
  while (!heldFinals_.empty()) {
    const HelperEvent& first = heldFinals_.begin()->second;
    // Only the live screen, which shows the one waited for, holds finals
    // back; a pipe gets each one as soon as it comes.
    const bool waits = partialsLive_ && std::any_of(partials_.begin(), partials_.end(), [&](const auto& entry) {
      const HelperEvent& partial = entry.second.event;
      return partial.sourceId != first.sourceId && partial.startMs < first.startMs;
    });
    if (waits) return;
    const std::string line = finalLine(first) + "\n";
    const std::size_t indent = prefixColumns(first);
    // The line and indent are taken before the erase, which invalidates `first`; the redraw inside
    // permanent() then no longer shows this final.
    heldFinals_.erase(heldFinals_.begin());
    permanent(Stream::out, line, indent);
  }
}

void TranscriptView::notice(std::string_view line) {
  std::string text(line);
  // A line feed ends every notice, so the live block is redrawn on a line of its own.
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  permanent(Stream::err, text, 2);
}

void TranscriptView::setProgress(const ProgressState& progress) {
  if (!progressLive_) return;
  setStatus(progressLine(progress, sink_.columns()));
}

void TranscriptView::setStatus(const std::string& line) {
  if (!progressLive_) return;
  // Only a change marks the block dirty; refresh() draws it.
  if (status_ != line) dirty_ = true;
  status_ = line;
}

void TranscriptView::refresh() {
  // A new width needs a new layout, because partial lines are cut to the columns.
  if (liveOnTerminal() && sink_.columns() != drawnColumns_) dirty_ = true;  // resized: lay out anew
  if (!dirty_ || !liveOnTerminal()) return;
  clearLive();
  drawLive();
}

void TranscriptView::permanent(Stream stream, const std::string& text, std::size_t indent) {
  const bool touches = touchesLive(stream);
  // Clearing first puts the text where the live block stood; drawing after puts the block below it
  // again.
  if (touches) clearLive();
  // A terminal would break long lines anywhere, mid-word.
  sink_.write(stream, sink_.isTerminal(stream) ? wrapWords(text, sink_.columns() - 1, indent) : text);
  if (touches) drawLive();
}

void TranscriptView::clearLive() {
  // Nothing drawn, nothing to erase; this is also the case before the first drawing.
  if (drawnWidths_.empty()) return;
  const Stream stream = live_ == LiveRegion::err ? Stream::err : Stream::out;
  // A terminal made narrower since the drawing has re-flowed each line over
  // as many rows as it now takes; all of them go, from the top of the first
  // line to the end of the screen.
  const int columns = std::max(sink_.columns(), 1);
  std::size_t rows = 0;
  // A line of 100 columns on an 80-column terminal takes 2 rows; an empty line still takes 1.
  for (const std::size_t width : drawnWidths_) rows += std::max<std::size_t>(1, (width + columns - 1) / columns);
  std::string bytes = "\r";
  // The cursor sits on the last live line, so it goes up rows - 1: for 3 rows, "\r\x1b[2A" and
  // then the clear.
  if (rows > 1) bytes += "\x1b[" + std::to_string(rows - 1) + "A";
  bytes += kClearToEnd;
  sink_.write(stream, bytes);
  drawnWidths_.clear();
}

void TranscriptView::drawLive() {
  // Cleared even when nothing is drawn, so refresh() does not keep trying.
  dirty_ = false;
  if (!liveOnTerminal()) return;
  const int columns = sink_.columns();
  std::vector<std::pair<Stream, std::string>> lines;
  if (partialsLive_) {
    // Held finals and partials in the order their utterances began; the
    // partials dim.
    std::vector<std::pair<const HelperEvent*, bool>> ordered;
    for (const auto& [start, final] : heldFinals_) ordered.emplace_back(&final, true);
    for (const auto& [id, partial] : partials_) ordered.emplace_back(&partial.event, false);
    // Held finals come first and partials follow in id order; the stable sort keeps that order
    // among equal start times.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first->startMs < b.first->startMs; });
    if (ordered.size() > kMostPartials) ordered.erase(ordered.begin(), ordered.end() - kMostPartials);
    for (const auto& [event, isFinal] : ordered) {
      std::string text = partialLine(*event, columns - 1);
      if (color_ && !isFinal) text = std::string(kDim) + text + std::string(kReset);
      lines.emplace_back(Stream::out, std::move(text));
    }
  }
  if (progressLive_ && status_) lines.emplace_back(Stream::err, cutToColumns(*status_, columns - 1));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The line feed ends the line above; the cursor stays on the last line.
    sink_.write(lines[i].first, (i > 0 ? "\n" : "") + lines[i].second);
    // The dim and reset sequences take no columns, so they are subtracted from the width.
    drawnWidths_.push_back(codePoints(lines[i].second) - escapeColumns(lines[i].second));
  }
  drawnColumns_ = columns;
}

// Prints held finals and leftover partials for good, in start order, the partials marked " (not
// final)", and then turns the live region off, so later output is written plainly and refresh()
// and setProgress() draw nothing.
void TranscriptView::close() {
  clearLive();
  std::vector<std::pair<const HelperEvent*, bool>> ordered;
  for (const auto& [start, final] : heldFinals_) ordered.emplace_back(&final, true);
  for (const auto& [id, partial] : partials_) ordered.emplace_back(&partial.event, false);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first->startMs < b.first->startMs; });
  for (const auto& [event, isFinal] : ordered) {
    const std::string line = finalLine(*event) + (isFinal ? "\n" : " (not final)\n");
    sink_.write(Stream::out, sink_.isTerminal(Stream::out) ? wrapWords(line, sink_.columns() - 1, prefixColumns(*event)) : line);
  }
  heldFinals_.clear();
  partials_.clear();
  live_ = LiveRegion::none;
  partialsLive_ = progressLive_ = false;
}

std::string summaryText(const Summary& s) {
  char buffer[512];
  std::string text;
  {
    int total = 0;
    std::string each;
    for (const auto& [speaker, count] : s.utterancesBySpeaker) {
      total += count;
      each += (each.empty() ? "" : ", ") + speaker + " " + std::to_string(count);
    }
    text += "transcript:   " + std::to_string(total) + (total == 1 ? " utterance" : " utterances");
    // The per-speaker breakdown follows the total, as "8 utterances (A 3, B 5)".
    if (s.utterancesBySpeaker.size() > 1 || (total > 0 && !each.empty())) text += " (" + each + ")";
    text += " from " + formatDuration(s.audioSeconds) + " of audio";
    text += s.complete ? "\n" : ", incomplete\n";
  }
  if (!s.filesWritten.empty()) {
    std::string list;
    for (const std::string& path : s.filesWritten) list += (list.empty() ? "" : ", ") + path;
    text += "written:      " + list + "\n";
  }
  if (s.interrupted) text += "interrupted: the audio after that point was not sent\n";
  // With live capture, audio may have been dropped when the helper lagged further behind than its
  // queue holds.
  const bool lagDropped = s.live && s.mostLagMs > s.queueMs;
  if (lagDropped) {
    std::snprintf(buffer, sizeof buffer,
                  "dropped audio: possibly: the helper lagged up to %.1f s behind, and it keeps only %.1f s\n",
                  static_cast<double>(s.mostLagMs) / 1000, static_cast<double>(s.queueMs) / 1000);
    text += buffer;
  } else if (!s.live && s.mayHaveDropped) {
    std::snprintf(buffer, sizeof buffer,
                  "dropped audio: possibly: up to %lld chunks were ahead of what the helper had decoded, and it "
                  "keeps only %d\n",
                  static_cast<long long>(s.peakAheadChunks), s.queueCapacity);
    text += buffer;
  }
  for (const std::string& note : s.notes) text += note + "\n";
  // Without stats the report ends here.
  if (!s.stats) return text;

  std::snprintf(buffer, sizeof buffer, "audio:        %.1f s (%s)\n", s.audioSeconds,
                s.sources == 2 ? "2 sources" : "1 source");
  text += buffer;
  std::snprintf(buffer, sizeof buffer, "wall time:    %.1f s, after a start-up of %.2f s\n", s.wallSeconds,
                s.startupSeconds);
  text += buffer;
  if (s.audioSeconds > 0 && !s.live) {  // live audio comes in real time
    // Wall time over audio time: 30 s of work for 120 s of audio gives 0.250 (4.0x real time).
    std::snprintf(buffer, sizeof buffer, "real-time factor: %.3f (%.1fx real time)\n", s.wallSeconds / s.audioSeconds,
                  s.wallSeconds > 0 ? s.audioSeconds / s.wallSeconds : 0.0);
    text += buffer;
  }
  if (s.helperCpuSeconds) {
    std::snprintf(buffer, sizeof buffer, "helper CPU:   %.1f s", *s.helperCpuSeconds);
    text += buffer;
    if (s.audioSeconds > 0) {
      std::snprintf(buffer, sizeof buffer, " (%.3f s per second of audio per source)",
                    *s.helperCpuSeconds / s.audioSeconds / std::max(s.sources, 1));
      text += buffer;
    }
    text += "\n";
  }
  if (s.toolCpuSeconds) {
    std::snprintf(buffer, sizeof buffer, "tool CPU:     %.1f s\n", *s.toolCpuSeconds);
    text += buffer;
  }
  text += "utterances:   " + std::to_string(s.utterances) + "\n";
  if (s.live) {
    // The lag line is skipped when the dropped-audio warning has already given both figures.
    if (!lagDropped) {
      std::snprintf(buffer, sizeof buffer, "helper lag:   at most %.1f s behind the audio (it keeps %.1f s)\n",
                    static_cast<double>(s.mostLagMs) / 1000, static_cast<double>(s.queueMs) / 1000);
      text += buffer;
    }
  } else if (!s.mayHaveDropped) {
    std::snprintf(buffer, sizeof buffer,
                  "dropped audio: none (never more than %lld chunks beyond what the helper had shown it decoded; "
                  "it keeps %d)\n",
                  static_cast<long long>(s.peakAheadChunks), s.queueCapacity);
    text += buffer;
  }
  for (const std::string& note : s.statsNotes) text += note + "\n";
  return text;
}

}  // namespace veskar::tools
