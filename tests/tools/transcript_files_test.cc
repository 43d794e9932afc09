// The transcript files: time formats, cue text, the four formats, atomic
// replacement, and the set of finals kept in time order.
#include "transcript_files.h"
#include "transcript_view.h"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_folder.h"

namespace veskar::tools {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps every byte as written, so the exact-match checks see stray carriage returns or
// invalid UTF-8 rather than a translated copy.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The extension is matched without regard to case and only the last dot counts, so "my.notes.json"
// is JSON; a bare ".srt" or a dot inside a folder name gives no format.
TEST(TranscriptFiles, TheFormatComesFromTheExtension) {
  const std::vector<std::pair<std::string, std::optional<TranscriptFormat>>> cases = {
      {"notes.txt", TranscriptFormat::text},   {"a/b/c.srt", TranscriptFormat::srt},
      {"meeting.VTT", TranscriptFormat::vtt},  {"x.Json", TranscriptFormat::json},
      {"my.notes.json", TranscriptFormat::json}, {"notes", std::nullopt},
      {"notes.md", std::nullopt},              {".srt", std::nullopt},
      {"dir.srt/notes", std::nullopt},
  };
  for (const auto& [path, format] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(formatOfPath(path), format);
  }
}

// SRT separates milliseconds with a comma and VTT with a dot; the hours field has at least two
// digits and widens past them, as 360000000 ms shows with "100".
TEST(TranscriptFiles, CueTimesCarryHoursMinutesSecondsAndMilliseconds) {
  struct Case {
    int64_t ms;
    std::string srt, vtt;
  };
  const std::vector<Case> cases = {
      {0, "00:00:00,000", "00:00:00.000"},
      {-40, "00:00:00,000", "00:00:00.000"},
      {7, "00:00:00,007", "00:00:00.007"},
      {999, "00:00:00,999", "00:00:00.999"},
      {1000, "00:00:01,000", "00:00:01.000"},
      {59999, "00:00:59,999", "00:00:59.999"},
      {60000, "00:01:00,000", "00:01:00.000"},
      {3599999, "00:59:59,999", "00:59:59.999"},
      {3600000, "01:00:00,000", "01:00:00.000"},
      {3600001, "01:00:00,001", "01:00:00.001"},
      {36000000 - 1, "09:59:59,999", "09:59:59.999"},
      {360000000, "100:00:00,000", "100:00:00.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(srtTime(c.ms), c.srt);
    EXPECT_EQ(vttTime(c.ms), c.vtt);
  }
}

// SRT replaces the cue arrow and angle brackets with other characters, while VTT escapes them, and
// the ampersand, as entities; both turn each run of line breaks into one space.
TEST(TranscriptFiles, CueTextCannotEndACueNorOpenMarkup) {
  struct Case {
    std::string text, srt, vtt;
  };
  const std::vector<Case> cases = {
      {"plain words", "plain words", "plain words"},
      {"a --> b", "a \xE2\x86\x92 b", "a --&gt; b"},
      {"a ---> b", "a -\xE2\x86\x92 b", "a ---&gt; b"},
      {"<i>x</i>", "\xE2\x80\xB9i\xE2\x80\xBAx\xE2\x80\xB9/i\xE2\x80\xBA", "&lt;i&gt;x&lt;/i&gt;"},
      {"fish & chips", "fish & chips", "fish &amp; chips"},
      {"&lt;", "&lt;", "&amp;lt;"},
      {"one\ntwo", "one two", "one two"},
      {"one\r\n\r\ntwo", "one two", "one two"},
      {"\ntrailing\n", " trailing ", " trailing "},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE6\x97", "cut \xEF\xBF\xBD\xEF\xBF\xBD", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(srtCueText(c.text), c.srt);
    EXPECT_EQ(vttCueText(c.text), c.vtt);
  }
}

// Source 0 is labelled "You" and source 1 "Meeting"; the second utterance crosses the hour, and
// its text has an arrow and angle brackets to exercise escaping.
const std::vector<FinalUtterance> kMeeting = {
    {0, "native-0-520", 520, 1710, "we meet on monday"},
    {1, "native-1-3599500", 3599500, 3601250, "see you --> <then>"},
};

// Plain text uses minutes, seconds and hundredths and leaves the text unescaped; 520 ms prints as
// "00:00.52" and 3599500 ms as "59:59.50".
TEST(TranscriptFiles, EachFormatHasOneEntryPerUtteranceWithItsSpeakerAndTimes) {
  const std::vector<std::pair<TranscriptFormat, std::string>> cases = {
      {TranscriptFormat::text, "[00:00.52] You: we meet on monday\n[59:59.50] Meeting: see you --> <then>\n"},
      {TranscriptFormat::srt,
       "1\n00:00:00,520 --> 00:00:01,710\nYou: we meet on monday\n\n"
       "2\n00:59:59,500 --> 01:00:01,250\nMeeting: see you \xE2\x86\x92 \xE2\x80\xB9then\xE2\x80\xBA\n\n"},
      {TranscriptFormat::vtt,
       "WEBVTT\n\n1\n00:00:00.520 --> 00:00:01.710\n<v You>we meet on monday\n\n"
       "2\n00:59:59.500 --> 01:00:01.250\n<v Meeting>see you --&gt; &lt;then&gt;\n\n"},
      {TranscriptFormat::json,
       "[\n"
       "  {\"source\": 0, \"speaker\": \"You\", \"id\": \"native-0-520\", \"start_ms\": 520, \"end_ms\": 1710, "
       "\"text\": \"we meet on monday\"},\n"
       "  {\"source\": 1, \"speaker\": \"Meeting\", \"id\": \"native-1-3599500\", \"start_ms\": 3599500, "
       "\"end_ms\": 3601250, \"text\": \"see you --> <then>\"}\n"
       "]\n"},
  };
  for (const auto& [format, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(format));
    EXPECT_EQ(renderTranscript(format, kMeeting), expected);
  }
}

// VTT still needs its header and JSON an empty array, so even an empty transcript parses in those
// formats.
TEST(TranscriptFiles, NoUtterancesMakeEmptyButValidFiles) {
  EXPECT_EQ(renderTranscript(TranscriptFormat::text, {}), "");
  EXPECT_EQ(renderTranscript(TranscriptFormat::srt, {}), "");
  EXPECT_EQ(renderTranscript(TranscriptFormat::vtt, {}), "WEBVTT\n\n");
  EXPECT_EQ(renderTranscript(TranscriptFormat::json, {}), "[]\n");
}

// An end of 400 before a start of 900 is raised to the start, giving a zero-length cue rather than
// a negative one.
TEST(TranscriptFiles, ACueNeverEndsBeforeItStarts) {
  const std::string srt = renderTranscript(TranscriptFormat::srt, {{0, "native-0-900", 900, 400, "x"}});
  EXPECT_NE(srt.find("00:00:00,900 --> 00:00:00,900"), std::string::npos) << srt;
}

// Quotes, backslashes, control characters, an embedded NUL, invalid bytes and a four-byte
// character must all survive as a JSON string that a strict parser accepts.
TEST(TranscriptFiles, JsonStaysValidWhateverTheText) {
  // The explicit length of 12 keeps the NUL and the bell character that follow it in the string.
  const std::vector<std::string> texts = {
      "quote \" backslash \\ slash /", "tab\tnew\nline\rreturn", std::string("nul \0 bell \x07", 12),
      "bad \xC0\xAF utf-8 \xFF", "caf\xC3\xA9 \xF0\x9F\x98\x80",
  };
  std::vector<FinalUtterance> utterances;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Sources alternate between 0 and 1 so both speaker labels appear in the output.
    utterances.push_back({static_cast<int64_t>(i % 2), "native-x-" + std::to_string(i), 0, 10, texts[i]});
  }
  const std::string json = renderTranscript(TranscriptFormat::json, utterances);
  simdjson::dom::parser parser;
  simdjson::dom::array array;
  ASSERT_EQ(parser.parse(json).get(array), simdjson::SUCCESS) << json;
  ASSERT_EQ(array.size(), texts.size());
  std::size_t i = 0;
  for (simdjson::dom::element entry : array) {
    SCOPED_TRACE(i);
    std::string_view text;
    ASSERT_EQ(entry["text"].get(text), simdjson::SUCCESS);
    // Entries 0, 1, 2 and 4 are valid UTF-8 and must round-trip; entry 3 has two invalid bytes and
    // one stray byte, each replaced separately.
    if (i < 3 || i == 4) {
      EXPECT_EQ(std::string(text), texts[i]);  // valid UTF-8 comes back as it was
    } else {
      EXPECT_EQ(std::string(text), "bad \xEF\xBF\xBD\xEF\xBF\xBD utf-8 \xEF\xBF\xBD");
    }
    ++i;
  }
}

// The second content is shorter than the first, so any tail left from the first write would show
// up in the file.
TEST(TranscriptFiles, AWriteReplacesTheWholeFileAndLeavesNothingElse) {
  const testing::TempFolder folder;
  const std::string path = folder.file("notes.txt");
  writeFileAtomically(path, "first version, long enough\n");
  writeFileAtomically(path, "second\n");
  EXPECT_EQ(readAll(path), "second\n");
  // The folder starts empty, so a count of one means the target file alone remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside it";
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask can only be read by setting it, so it is set to zero and then restored straight away.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "the usual permissions, not the temporary file's";
}

// The error text must carry both the path and the system's reason, so a user can tell which file
// failed and why.
TEST(TranscriptFiles, AFailedWriteNamesThePathAndLeavesTheOldFile) {
  const testing::TempFolder folder;
  const std::string missing = folder.file("no-such-folder/notes.txt");
  try {
    writeFileAtomically(missing, "x");
    FAIL() << "no error";
  } catch (const TranscriptFileError& error) {
    EXPECT_NE(std::string(error.what()).find(missing), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos) << error.what();
  }
  // A folder where the file should be: the rename fails, the folder stays.
  const std::string blocked = folder.file("taken.txt");
  fs::create_directory(blocked);
  fs::create_directory(blocked + "/inside");
  EXPECT_THROW(writeFileAtomically(blocked, "x"), TranscriptFileError);
  EXPECT_TRUE(fs::is_directory(blocked + "/inside"));
  // Only the blocking folder is left, so the temporary file is removed after the rename fails.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

// The set is ordered by start time and then by source, and a final with an id already present
// replaces the earlier one.
TEST(TranscriptFiles, FinalsAreKeptInTimeOrderAndWrittenToEveryFile) {
  const testing::TempFolder folder;
  TranscriptFiles files({folder.file("a.txt"), folder.file("a.json")});
  // A new set counts as changed, so even with no utterances the first writeAll creates the files.
  EXPECT_TRUE(files.changed()) << "the first write makes the files";
  files.writeAll();
  EXPECT_FALSE(files.changed());
  EXPECT_EQ(readAll(folder.file("a.json")), "[]\n");
  files.add({1, "native-1-2000", 2000, 2500, "later"});
  files.add({0, "native-0-2000", 2000, 2600, "same start, source 0 first"});
  files.add({0, "native-0-100", 100, 900, "first"});
  // This reuses the id of the first add, so it replaces that entry; only three lines remain, and
  // the revised text is the one shown.
  files.add({1, "native-1-2000", 2000, 2700, "later, revised"});
  EXPECT_TRUE(files.changed());
  files.writeAll();
  EXPECT_EQ(readAll(folder.file("a.txt")),
            "[00:00.10] You: first\n[00:02.00] You: same start, source 0 first\n[00:02.00] Meeting: later, revised\n");
  // Every path in the set receives the same utterances, rendered in the format its extension
  // names.
  EXPECT_EQ(readAll(folder.file("a.json")), renderTranscript(TranscriptFormat::json, files.utterances()));
}

// The text file and finalLine must agree; 3723450 ms is 1 h 2 min 3.45 s, and the hour field
// appears only once it is nonzero.
TEST(TranscriptFiles, TextFilesAndTheScreenShareOneTimeFormat) {
  const HelperEvent event = [] {
    HelperEvent e;
    e.sourceId = 1;
    e.startMs = 3723450;
    e.text = "an hour in";
    return e;
  }();
  EXPECT_EQ(renderTranscript(TranscriptFormat::text, {{1, "native-1-3723450", 3723450, 3724000, "an hour in"}}),
            finalLine(event) + "\n");
  EXPECT_EQ(finalLine(event), "[1:02:03.45] Meeting: an hour in");
}

// Each line holds at most 42 columns and each cue at most two lines; "Meeting: the quarterly
// numbers look better" is 9 + 33 = 42 columns, so "than" starts the second line.
TEST(TranscriptFiles, CuesWrapAtFortyTwoCharactersTwoLinesEachAndShareTheTime) {
  const struct {
    const char* name;
    std::string text;
    std::string prefix;
    int64_t startMs, endMs;
    std::vector<Cue> cues;
  } cases[] = {
      {"short", "we meet on monday", "You: ", 0, 1000, {{0, 1000, {"You: we meet on monday"}}}},
      {"two lines at a space",
       "the quarterly numbers look better than we had feared in march",
       "Meeting: ",
       1000,
       3000,
       {{1000, 3000, {"Meeting: the quarterly numbers look better", "than we had feared in march"}}}},
      {"exactly 42 columns", std::string(37, 'a') + " bcd", "You: ", 0, 100, {{0, 100, {"You: " + std::string(37, 'a'), "bcd"}}}},
      {"a word longer than a line stands alone",
       "see " + std::string(50, 'x') + " ok",
       "",
       0,
       100,
       {{0, 96, {"see", std::string(50, 'x')}}, {96, 100, {"ok"}}}},
      {"a long utterance becomes cues on their own timing",
       "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen "
       "seventeen eighteen nineteen twenty twenty-one twenty-two twenty-three",
       "You: ",
       10000,
       20000,
       {{10000, 14321, {"You: one two three four five six seven", "eight nine ten eleven twelve thirteen"}},
        {14321, 18580, {"You: fourteen fifteen sixteen seventeen", "eighteen nineteen twenty twenty-one"}},
        {18580, 20000, {"You: twenty-two twenty-three"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first cue starts at startMs and the last ends at endMs, and each later cue starts where
    // the one before it ended, so the cues tile the utterance's span without gaps.
    const std::vector<Cue> cues = layOutCues(c.text, c.prefix, c.startMs, c.endMs);
    ASSERT_EQ(cues.size(), c.cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(cues[i].lines, c.cues[i].lines);
      EXPECT_EQ(cues[i].startMs, c.cues[i].startMs);
      EXPECT_EQ(cues[i].endMs, c.cues[i].endMs);
      // The line limit holds even when one word is longer than a whole line; that word then stands
      // alone on a line and is not broken.
      EXPECT_LE(cues[i].lines.size(), kCueLines);
    }
  }
}

// The speaker prefix is repeated at the start of every cue, and the time boundary at 5688 ms is
// shared by the first cue's end and the second cue's start.
TEST(TranscriptFiles, SubtitleFilesSplitALongUtteranceIntoNumberedCues) {
  const std::vector<FinalUtterance> long_ = {
      {0, "native-0-0", 0, 9000,
       "so the plan is that we ship the first version on monday and then we look at what people say about it "
       "before we plan the next one"}};
  const std::string srt = renderTranscript(TranscriptFormat::srt, long_);
  EXPECT_EQ(srt,
            "1\n00:00:00,000 --> 00:00:05,688\nYou: so the plan is that we ship the first\nversion on monday and "
            "then we look at what\n\n"
            "2\n00:00:05,688 --> 00:00:09,000\nYou: people say about it before we plan\nthe next one\n\n");
  const std::string vtt = renderTranscript(TranscriptFormat::vtt, long_);
  // The prefix in the second argument anchors the match at the very start, so the header must come
  // first.
  EXPECT_EQ(vtt.rfind("WEBVTT\n\n1\n00:00:00.000 --> ", 0), 0u) << vtt;
  // The voice tag takes no room on the screen: the lines fill to 42 without a prefix.
  for (const std::string& line : {std::string("<v You>so the plan is that we ship the first\nversion on monday and then "
                                              "we look at what\n\n"),
                                  std::string("\n2\n")}) {
    EXPECT_NE(vtt.find(line), std::string::npos) << line << vtt;
  }
}

}  // namespace
}  // namespace veskar::tools
