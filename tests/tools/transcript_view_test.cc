// What the tool shows, written to a recording sink that plays a terminal or
// a pipe.
#include "transcript_view.h"

#include <gtest/gtest.h>

namespace veskar::tools {
namespace {

// Records what the view writes. Each write goes to its own stream's string and also to `both` in
// call order, so `screen(both)` replays what one terminal shared by both streams would show.
class RecordingSink final : public ViewSink {
 public:
  // Unless told otherwise, both streams share one terminal that is 80 columns wide.
  RecordingSink(bool outTty, bool errTty, bool same = true, int columns = 80)
      : outTty_(outTty), errTty_(errTty), same_(same), columns_(columns) {}
  void write(Stream stream, std::string_view bytes) override {
    (stream == Stream::out ? out : err).append(bytes);
    both.append(bytes);
  }
  bool isTerminal(Stream stream) const override { return stream == Stream::out ? outTty_ : errTty_; }
  // Both streams must be terminals; `same` alone never makes them one terminal.
  bool sameTerminal() const override { return outTty_ && errTty_ && same_; }
  int columns() const override { return columns_; }
  // Changes only the width reported from now on; bytes already recorded stay as they were written.
  void resize(int columns) { columns_ = columns; }

  std::string out, err, both;

 private:
  bool outTty_, errTty_, same_;
  int columns_;
};

// Source 0 is the user and any other source is the meeting. The end is always one second after the
// start. The default start of 1230 ms shows as 00:01.23 in the expectations.
HelperEvent upsert(int source, const std::string& id, int64_t revision, const std::string& text, bool isFinal,
                   int64_t startMs = 1230) {
  HelperEvent event;
  event.type = std::string(kTranscriptUpsert);
  event.sourceId = source;
  event.speaker = source == 0 ? "user" : "meeting";
  event.utteranceId = id;
  event.revision = revision;
  event.text = text;
  event.isFinal = isFinal;
  event.startMs = startMs;
  event.endMs = startMs + 1000;
  return event;
}

// The text a terminal `width` columns wide would show at the end: carriage
// returns, clearing, moving up and colours played out. Like the desktop's
// terminals it re-flows: a line longer than the width takes several rows,
// and moving up counts rows. A cell holds one code point.
std::vector<std::string> screen(const std::string& bytes, std::size_t width = 1000) {
  // Each line is a row of cells holding one code point each; there is always at least one line for
  // the cursor.
  std::vector<std::vector<std::string>> lines{{}};
  std::size_t row = 0, col = 0;  // the cursor: a line, and a cell in it
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\n') {
      ++row;
      col = 0;
      // A newline past the last line opens a new empty one.
      if (row == lines.size()) lines.emplace_back();
    } else if (c == '\r') {
      // Example: at width 40, column 57 becomes 40, the start of the line's second screen row. At
      // the default width of 1000, any shorter line goes back to 0.
      col = col / width * width;  // the start of the row the cursor is on
    } else if (c == '\x1b') {
      // Reads the sequence up to its first command letter. Skipping two bytes drops the escape and
      // the bracket, and whatever lies between is the count.
      const std::size_t end = bytes.find_first_of("ABCDHJKm", i);
      const char command = bytes[end];
      const std::string count = bytes.substr(i + 2, end - i - 2);
      // Colour sequences may carry several numbers separated by semicolons, so their count is
      // never parsed. B, C, D and H are consumed but have no effect.
      const std::size_t n = count.empty() || command == 'm' ? 1 : std::stoul(count);
      if (command == 'A') {
        for (std::size_t k = 0; k < n; ++k) {
          if (col >= width) {
            col -= width;
          } else if (row > 0) {
            --row;
            const std::size_t length = lines[row].size();
            col = (length == 0 ? 0 : (length - 1) / width * width) + col % width;
          }
        }
      }
      // K and J cut the line at the cursor, and the cursor may already be past the line's end. J
      // also drops every later line.
      if (command == 'K' || command == 'J') lines[row].resize(std::min(col, lines[row].size()));
      if (command == 'J') lines.resize(row + 1);
      i = end;
    } else {
      std::size_t length = 1;
      while (i + length < bytes.size() && (static_cast<unsigned char>(bytes[i + length]) & 0xC0) == 0x80) ++length;
      const std::string cell = bytes.substr(i, length);
      i += length - 1;
      if (col < lines[row].size()) {
        lines[row][col] = cell;
      } else {
        // Writing beyond the end pads the gap with spaces first.
        lines[row].resize(col, " ");
        lines[row].push_back(cell);
      }
      ++col;
    }
  }
  std::vector<std::string> text;
  for (const auto& cells : lines) {
    std::string line;
    for (const std::string& cell : cells) line += cell;
    text.push_back(line);
  }
  while (!text.empty() && text.back().empty()) text.pop_back();
  return text;
}

TEST(TranscriptFormat, TimestampsAreMinutesSecondsAndHundredths) {
  // Hundredths are truncated, so 1239 ms still shows .23, and negative times show as zero.
  EXPECT_EQ(formatTimestamp(1230), "00:01.23");
  EXPECT_EQ(formatTimestamp(1239), "00:01.23");
  EXPECT_EQ(formatTimestamp(0), "00:00.00");
  EXPECT_EQ(formatTimestamp(-5), "00:00.00");
  EXPECT_EQ(formatTimestamp(59 * 60000 + 59990), "59:59.99");
  // Hours appear only from 60 minutes on: 3723450 ms is 1 h 2 min 3.45 s. A duration of 215.4 s
  // shows as 3:35.
  EXPECT_EQ(formatTimestamp(3723450), "1:02:03.45");
  EXPECT_EQ(formatDuration(215.4), "3:35");
  EXPECT_EQ(formatDuration(3600), "1:00:00");
}

TEST(TranscriptFormat, AFinalLineNamesItsStartAndSpeaker) {
  EXPECT_EQ(finalLine(upsert(0, "native-0-1230", 2, "we meet on monday", true)),
            "[00:01.23] You: we meet on monday");
  EXPECT_EQ(finalLine(upsert(1, "native-1-61000", 2, "fine", true, 61000)), "[01:01.00] Meeting: fine");
}

TEST(TranscriptFormat, LongTextKeepsItsEndInTheColumns) {
  EXPECT_EQ(fitToColumns("short", 10), "short");
  EXPECT_EQ(fitToColumns("abcdefghij", 10), "abcdefghij");
  // Eleven characters into ten columns keeps the last nine behind a one-column marker.
  EXPECT_EQ(fitToColumns("abcdefghijk", 10), "\xE2\x80\xA6" "cdefghijk");
  // Cut on code points, never inside one.
  EXPECT_EQ(fitToColumns("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xE2\x80\xA6\xC3\xA9\xC3\xA9");
  // The label of a partial stays; its text is cut from the front.
  const std::string line = partialLine(upsert(0, "u", 1, std::string(200, 'w') + " last", false), 40);
  // rfind at position 0 is a starts-with test: the label is intact and the marker follows it.
  EXPECT_EQ(line.rfind("[00:01.23] You: \xE2\x80\xA6", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 5), " last");
}

TEST(TranscriptFormat, TheProgressBarFillsWithTheAudioSent) {
  const std::string half = progressLine(ProgressState{60, 120}, 80);
  EXPECT_NE(half.find(" 50%"), std::string::npos) << half;
  EXPECT_NE(half.find("1:00 / 2:00"), std::string::npos) << half;
  const std::size_t filled = static_cast<std::size_t>(std::count(half.begin(), half.end(), '#'));
  const std::size_t empty = static_cast<std::size_t>(std::count(half.begin(), half.end(), '-'));
  // At 50%, the filled part of the bar matches the empty part.
  EXPECT_EQ(filled, empty);
  EXPECT_GT(filled, 0u);
  EXPECT_LT(half.size(), 80u);
  EXPECT_NE(progressLine(ProgressState{120, 120}, 80).find("100%"), std::string::npos);
  // The line stays shorter than the width even at 30 columns.
  EXPECT_LT(progressLine(ProgressState{60, 120}, 30).size(), 30u);
}

TEST(TranscriptView, IntoAPipeEveryFinalIsOneLineAndPartialsShowNothing) {
  RecordingSink sink(false, false);
  // In a pipe, partials and progress produce nothing. A revision after an utterance's final, or
  // older than the last one seen, is ignored. Finals appear in arrival order.
  TranscriptView view(sink, true, true);
  view.upsert(upsert(0, "native-0-1230", 1, "we", false));
  view.setProgress(ProgressState{10, 100});
  view.refresh();
  EXPECT_EQ(sink.out, "");
  view.upsert(upsert(0, "native-0-1230", 2, "we meet", true));
  view.upsert(upsert(0, "native-0-1230", 3, "we meet again", true));  // after its final: nothing more
  view.upsert(upsert(1, "native-1-5000", 2, "later", true, 5000));
  view.upsert(upsert(1, "native-1-5000", 1, "late", false, 5000));  // an older revision
  view.refresh();
  EXPECT_EQ(sink.out, "[00:01.23] You: we meet\n[00:05.00] Meeting: later\n");
  EXPECT_EQ(sink.err, "");
  EXPECT_EQ(view.finalCount(), 2);
  view.notice("helper: something");
  // Notices go to standard error even in a pipe.
  EXPECT_EQ(sink.err, "helper: something\n");
}

TEST(TranscriptView, InATerminalPartialsReviseInPlaceAndFinalsStay) {
  RecordingSink sink(true, true);
  TranscriptView view(sink, true, false);
  view.upsert(upsert(0, "native-0-1230", 1, "we", false));
  view.refresh();
  // `screen(both)` replays the interleaved output, so the checks see the result after each
  // in-place redraw.
  EXPECT_EQ(screen(sink.both), (std::vector<std::string>{"[00:01.23] You: we"}));
  view.upsert(upsert(0, "native-0-1230", 2, "we meet", false));
  view.upsert(upsert(1, "native-1-2000", 1, "hello", false, 2000));
  view.refresh();
  EXPECT_EQ(screen(sink.both),
            (std::vector<std::string>{"[00:01.23] You: we meet", "[00:02.00] Meeting: hello"}));
  view.upsert(upsert(0, "native-0-1230", 3, "we meet on monday", true));
  EXPECT_EQ(screen(sink.both),
            (std::vector<std::string>{"[00:01.23] You: we meet on monday", "[00:02.00] Meeting: hello"}));
  view.setProgress(ProgressState{30, 60});
  view.refresh();
  const std::vector<std::string> shown = screen(sink.both);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[2], progressLine(ProgressState{30, 60}, 80));
  // The bar went to standard error, the transcript to standard output.
  EXPECT_NE(sink.err.find(shown[2]), std::string::npos);
  EXPECT_EQ(sink.out.find(shown[2]), std::string::npos);

  view.notice("helper: a notice");
  view.upsert(upsert(1, "native-1-2000", 2, "hello there", true, 2000));
  view.close();
  // The notice came while the meeting line was still live, so it is written above the live lines
  // and the meeting's final follows it after close.
  EXPECT_EQ(screen(sink.both), (std::vector<std::string>{"[00:01.23] You: we meet on monday", "helper: a notice",
                                                          "[00:02.00] Meeting: hello there"}));
}

TEST(TranscriptView, AFinalWaitsForAnEarlierUtteranceOfTheOtherSpeaker) {
  RecordingSink sink(true, true);
  TranscriptView view(sink, true, false);
  view.upsert(upsert(1, "native-1-1000", 1, "so the plan", false, 1000));
  // Source 0's final starts at 2000, after the meeting's still-partial utterance at 1000.
  view.upsert(upsert(0, "native-0-2000", 1, "yes", true, 2000));
  view.refresh();
  // The reply shows at once, below the meeting's words, but stays live.
  EXPECT_EQ(screen(sink.both), (std::vector<std::string>{"[00:01.00] Meeting: so the plan", "[00:02.00] You: yes"}));
  // Until the earlier utterance is final, the reply is drawn in the live area and not yet written
  // to standard output as a line.
  EXPECT_EQ(sink.out.find("You: yes\n"), std::string::npos) << "not yet a line of its own";
  view.upsert(upsert(0, "native-0-3000", 1, "and", false, 3000));
  view.upsert(upsert(1, "native-1-1000", 2, "so the plan is set", true, 1000));
  view.refresh();
  // Once the meeting's final arrives, both lines are written in start order, and the new partial
  // stays live below them.
  EXPECT_EQ(screen(sink.both), (std::vector<std::string>{"[00:01.00] Meeting: so the plan is set",
                                                          "[00:02.00] You: yes", "[00:03.00] You: and"}));
  view.close();

  // A pipe shows no partials: nothing to wait for there.
  RecordingSink pipe(false, false);
  TranscriptView piped(pipe, false, false);
  piped.upsert(upsert(1, "native-1-1000", 1, "so the plan", false, 1000));
  piped.upsert(upsert(0, "native-0-2000", 1, "yes", true, 2000));
  // With nothing drawn live, the reply is written at once, and the earlier meeting line follows it
  // in arrival order.
  EXPECT_EQ(pipe.out, "[00:02.00] You: yes\n");
  piped.upsert(upsert(1, "native-1-1000", 2, "so the plan is set", true, 1000));
  EXPECT_EQ(pipe.out, "[00:02.00] You: yes\n[00:01.00] Meeting: so the plan is set\n");
}

TEST(TranscriptView, TheStatusLineTakesTheBarsPlaceFittedToTheTerminal) {
  // Only standard error is a terminal, 20 columns wide.
  RecordingSink sink(false, true, true, 20);
  TranscriptView view(sink, true, false);
  view.setStatus("REC 0:05  You [#####-----] -30 dB");
  view.refresh();
  const std::vector<std::string> shown = screen(sink.err);
  ASSERT_EQ(shown.size(), 1u);
  // The status keeps its start and is cut to 19 cells, 18 characters plus the marker, one less
  // than the width.
  EXPECT_EQ(shown[0], "REC 0:05  You [###\xE2\x80\xA6");
  RecordingSink quiet(false, true);
  TranscriptView without(quiet, false, false);
  without.setStatus("REC 0:05");
  without.refresh();
  EXPECT_EQ(quiet.err, "") << "no status line when it is not wanted";
}

TEST(TranscriptView, PartialsLeftAtTheEndAreMarkedNotFinal) {
  RecordingSink sink(false, false);
  // Closing writes a leftover partial with " (not final)" appended, and it does not count as a
  // final.
  TranscriptView view(sink, false, false);
  view.upsert(upsert(0, "native-0-1230", 1, "we meet", false));
  view.close();
  EXPECT_EQ(sink.out, "[00:01.23] You: we meet (not final)\n");
  EXPECT_EQ(view.finalCount(), 0);
}

TEST(TranscriptView, WithOnlyStandardErrorATerminalTheBarStaysOnItsOwnLine) {
  RecordingSink sink(false, true);
  // The bar is drawn on standard error and erased at close, so only the notice stays on screen
  // there, although its bytes were written.
  TranscriptView view(sink, true, true);
  view.setProgress(ProgressState{10, 100});
  view.refresh();
  view.upsert(upsert(0, "native-0-1230", 1, "we", true));
  view.notice("a notice");
  view.close();
  EXPECT_EQ(sink.out, "[00:01.23] You: we\n");
  EXPECT_EQ(screen(sink.err), (std::vector<std::string>{"a notice"}));
  EXPECT_NE(sink.err.find("10%"), std::string::npos);
}

TEST(TranscriptView, WithoutProgressNothingButTheTranscriptReachesTheTerminal) {
  RecordingSink sink(true, true);
  // With the first flag off, setting progress draws nothing even on a terminal.
  TranscriptView view(sink, false, false);
  view.setProgress(ProgressState{10, 100});
  view.refresh();
  EXPECT_EQ(sink.both, "");
}

TEST(TranscriptFormat, WrapBreaksLinesAtSpacesAndIndentsTheRest) {
  const struct {
    const char* name;
    std::string text;
    int columns;
    std::size_t indent;
    std::string wrapped;
  } cases[] = {
      {"fits", "a short line\n", 20, 4, "a short line\n"},
      {"exactly the width", "abcde fghij\n", 11, 2, "abcde fghij\n"},
      {"at the last space that fits", "abcde fghij klm\n", 11, 2, "abcde fghij\n  klm\n"},
      {"runs of spaces at a break go", "abcde     fghij\n", 8, 2, "abcde\n  fghij\n"},
      {"a word longer than the room is cut", std::string(20, 'x') + "\n", 8, 0,
       std::string(8, 'x') + "\n" + std::string(8, 'x') + "\n" + std::string(4, 'x') + "\n"},
      {"each line on its own", "one two three\nfour five six\n", 9, 1, "one two\n three\nfour five\n six\n"},
      {"code points, not bytes", "\xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9\n", 8, 0, "\xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9\n"},
      {"a wide indent shrinks", "abcdefgh ijklmnop qrstuvwx\n", 10, 9, "abcdefgh\n  ijklmnop\n  qrstuvwx\n"},
      {"no line feed, none added", "abcde fghij", 8, 0, "abcde\nfghij"},
      {"an empty line stays", "\n", 8, 0, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrapWords(c.text, c.columns, c.indent), c.wrapped);
  }
}

TEST(TranscriptView, InATerminalFinalsAndNoticesWrapAtSpaces) {
  // At 41 columns, lines wrap to at most 40. A final's continuation rows line up under its text,
  // after the 20-column label; a notice continues two columns in.
  RecordingSink sink(true, true, true, 41);
  TranscriptView view(sink, false, false);
  view.upsert(upsert(1, "native-1-1230", 2, "the quarterly numbers look better than we had feared in march", true));
  view.notice("recording You: microphone alsa_input.usb-headset (USB Headset); Meeting: what Speakers plays");
  EXPECT_EQ(screen(sink.both), (std::vector<std::string>{"[00:01.23] Meeting: the quarterly",
                                                         "                    numbers look better",
                                                         "                    than we had feared",
                                                         "                    in march",
                                                         "recording You: microphone",
                                                         "  alsa_input.usb-headset (USB Headset);",
                                                         "  Meeting: what Speakers plays"}));
  // Every character here is ASCII, so a byte count equals a cell count.
  for (const std::string& line : screen(sink.both)) EXPECT_LE(line.size(), 40u) << line;
  // A pipe gets each as one line, for programs to read.
  RecordingSink pipe(false, false, false, 41);
  TranscriptView piped(pipe, false, false);
  piped.upsert(upsert(1, "native-1-1230", 2, "the quarterly numbers look better than we had feared in march", true));
  EXPECT_EQ(pipe.out, "[00:01.23] Meeting: the quarterly numbers look better than we had feared in march\n");
}

TEST(TranscriptView, ATerminalMadeNarrowerKeepsNoStaleLiveLines) {
  RecordingSink sink(true, true, true, 80);
  TranscriptView view(sink, true, true);
  // At 80 columns the partial and the status each fit on one row.
  view.upsert(upsert(0, "native-0-1230", 1, "so what we could do is start on monday with the first part", false));
  view.setStatus("REC 1:02:03  You [######----]  Meeting [#---------]  lag 0.3 s");
  view.refresh();
  // The terminal re-flows the drawn lines over two rows each; then the view redraws.
  sink.resize(40);
  view.refresh();
  view.upsert(upsert(0, "native-0-1230", 2, "so what we could do is start on monday with the first part", true));
  view.refresh();
  // The 16-column label sets the indent. The status is cut to 39 cells: 38 characters plus the
  // marker.
  EXPECT_EQ(screen(sink.both, 40),
            (std::vector<std::string>{"[00:01.23] You: so what we could do is", "                start on monday with",
                                      "                the first part",
                                      "REC 1:02:03  You [######----]  Meeting\xE2\x80\xA6"}));
}

TEST(Summary, SaysWhetherAudioMayHaveBeenDropped) {
  Summary summary;
  summary.stats = true;
  summary.audioSeconds = 100;
  summary.wallSeconds = 25;
  summary.utterances = 7;
  summary.peakAheadChunks = 60;
  std::string text = summaryText(summary);
  EXPECT_NE(text.find("100.0 s"), std::string::npos) << text;
  // 100 s of audio in 25 s of wall time gives a ratio of 0.250.
  EXPECT_NE(text.find("0.250"), std::string::npos) << text;
  EXPECT_NE(text.find("utterances:   7"), std::string::npos) << text;
  EXPECT_NE(text.find("dropped audio: none"), std::string::npos) << text;
  summary.mayHaveDropped = true;
  summary.peakAheadChunks = 620;
  text = summaryText(summary);
  EXPECT_NE(text.find("dropped audio: possibly"), std::string::npos) << text;
  // When audio may have been dropped, the peak count is printed as well.
  EXPECT_NE(text.find("620"), std::string::npos) << text;
}

TEST(Summary, LeadsWithWhatAPersonWantsAndShowsFiguresOnlyForStats) {
  Summary summary;
  // 3725 s shows as 1:02:05.
  summary.audioSeconds = 3725;
  summary.sources = 2;
  summary.live = true;
  summary.wallSeconds = 3726;
  summary.helperCpuSeconds = 400;
  summary.queueMs = 25000;
  summary.mostLagMs = 800;
  summary.utterances = 12;
  summary.utterancesBySpeaker = {{"You", 5}, {"Meeting", 7}};
  summary.filesWritten = {"meeting.txt", "meeting.srt"};
  summary.notes = {"Meeting: 2.0 s of silence put in where the device delivered nothing"};
  summary.statsNotes = {"finals: 0.40 s (median)"};
  const std::string plain =
      "transcript:   12 utterances (You 5, Meeting 7) from 1:02:05 of audio\n"
      "written:      meeting.txt, meeting.srt\n"
      "Meeting: 2.0 s of silence put in where the device delivered nothing\n";
  EXPECT_EQ(summaryText(summary), plain);
  summary.stats = true;
  const std::string withStats = summaryText(summary);
  // The figures shown with stats come after the plain text, which stays unchanged at the start.
  EXPECT_EQ(withStats.rfind(plain, 0), 0u) << withStats;
  for (const char* figure : {"audio:        3725.0 s (2 sources)", "helper CPU:   400.0 s", "helper lag:   at most 0.8 s",
                             "finals: 0.40 s (median)"}) {
    EXPECT_NE(withStats.find(figure), std::string::npos) << figure << "\n" << withStats;
  }
  // What went wrong shows without --stats.
  summary.stats = false;
  summary.complete = false;
  // An incomplete run and a lag of 30 s both show, without stats and without mayHaveDropped being
  // set.
  summary.mostLagMs = 30000;
  const std::string troubled = summaryText(summary);
  EXPECT_NE(troubled.find("of audio, incomplete\n"), std::string::npos) << troubled;
  EXPECT_NE(troubled.find("dropped audio: possibly"), std::string::npos) << troubled;
}

}  // namespace
}  // namespace veskar::tools
