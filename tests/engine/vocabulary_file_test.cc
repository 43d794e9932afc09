/*
 * Tests the vocabulary parser and the file reader. parseVocabulary turns text into VocabularyWord
 * entries, each holding a line number, a spelling and optional phones. On bad input it throws
 * SpeechEngineError, and every message names the file. readVocabularyFile adds checks on the file
 * itself. The cases pin each accepted layout and each rejected line with its exact message. The
 * size, word-count and phone-count limits are each tested one past the limit.
 */
#include "engine/vocabulary_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/speech_engine.h"
#include "support/temp_folder.h"

namespace veskar {
namespace {

using Phones = std::vector<std::string>;

// Returns the message of the SpeechEngineError that parsing throws, so cases can compare whole
// messages. Text that parses gives "(no error)", which matches no expected message. Any other
// exception escapes and fails the test.
std::string errorOf(std::string_view text) {
  try {
    (void)parseVocabulary(text, "names.txt");
  } catch (const SpeechEngineError& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(VocabularyFile, WordsPhrasesAndPronunciationsAreReadByTheirLines) {
  const struct {
    const char* name;
    std::string text;
    // Each entry is {line, spelling, phones}. The words of a phrase share their line, so "Kelvara
    // Dunmore" yields two entries numbered 6, because blank and comment lines still count in the
    // numbering.
    std::vector<VocabularyWord> words;
  } cases[] = {
      {"one word", "Anjali\n", {{1, "Anjali", {}}}},
      {"no final line feed, a byte-order mark", "\xEF\xBB\xBFZorvex", {{1, "Zorvex", {}}}},
      {"spaces, CR LF, blank and comment lines",
       "  Anjali  \r\n\n   \n# the team\n  #Zorvex\nKelvara   Dunmore \r\n",
       {{1, "Anjali", {}}, {6, "Kelvara", {}}, {6, "Dunmore", {}}}},
      {"a pronunciation: stress dropped, either case",
       "Anjali\tAA1 n jh ah0 L IY\n",
       {{1, "Anjali", Phones{"AA", "N", "JH", "AH", "L", "IY"}}}},
      {"spaces around the tab and between phones",
       " Anjali \t  AA  N \n",
       {{1, "Anjali", Phones{"AA", "N"}}}},
      {"any UTF-8 spelling, repeats kept", "Zoë\nzoë\n", {{1, "Zoë", {}}, {2, "zoë", {}}}},
      {"nothing", "", {}},
      {"only blanks and comments", "\n\n# none yet\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VocabularyWord> words;
    // A throw here ends the whole test and skips the remaining cases instead of comparing an empty
    // result.
    ASSERT_NO_THROW(words = parseVocabulary(c.text, "names.txt"));
    EXPECT_EQ(words, c.words);
  }
}

TEST(VocabularyFile, AMalformedLineIsNamedWithTheFile) {
  std::string longWord(kMaxVocabularyWordBytes + 1, 'a');
  std::string longPronunciation = "Anjali\t";
  // The loop runs kMaxPronunciationPhones + 1 times, one phone past the bound, and the text has no
  // final line feed.
  for (std::size_t i = 0; i <= kMaxPronunciationPhones; ++i) longPronunciation += "AA ";
  std::string tooManyWords;
  for (std::size_t i = 0; i < kMaxVocabularyWords - 1; ++i) tooManyWords += "Anjali\n";
  tooManyWords += "Kelvara Dunmore\n";  // line 2000, its second word the 2001st
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"Anjali\n\xFF\xFEZ\n", "line 2: the text is not UTF-8"},
      {"Anjali\nZorv\xC3", "line 2: the text is not UTF-8"},
      {"An\x01jali\n", "line 1: a control character"},
      {"Anjali\x7F\n", "line 1: a control character"},
      {"Anjali Kumar\tAA N\n", "line 1: a pronunciation is for one word, not the phrase \"Anjali Kumar\""},
      {"\n\tAA N\n", "line 2: a pronunciation without a word"},
      {"Anjali\tAA\tN\n", "line 1: more than one tab"},
      {"Anjali\tA-A N\n", "line 1: \"A-A\" is not a phone"},
      {"Anjali\tAA3 N\n", "line 1: \"AA3\" is not a phone"},
      {"Anjali\t1\n", "line 1: \"1\" is not a phone"},
      {"Anjali\t  \n", "line 1: an empty pronunciation after the tab"},
      {"x\n" + longWord + "\n", "line 2: a word longer than 100 bytes"},
      {longPronunciation, "line 1: a pronunciation of more than 40 phones"},
      {tooManyWords, "line 2000: more than 2000 words in the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Every line error is the file prefix, a comma, then the case's message. The file-size error
    // checked below has no comma and no line, because it concerns the whole text.
    EXPECT_EQ(errorOf(c.text), "The vocabulary file names.txt, " + c.message);
  }
  EXPECT_EQ(errorOf(std::string(kMaxVocabularyFileBytes + 1, 'a')), "The vocabulary file names.txt is larger than 256 KiB");
  // Exactly kMaxVocabularyFileBytes is still accepted, so the bound is inclusive; a file that is
  // one long comment line passes.
  EXPECT_NO_THROW((void)parseVocabulary(std::string(kMaxVocabularyFileBytes, '#'), "names.txt"));
}

TEST(VocabularyFile, AFileThatCannotBeReadIsNamed) {
  const testing::TempFolder folder;
  const std::string file = folder.file("names.txt");
  // Reading this file from disk must give what parsing the same text gives, with line numbers and
  // phones upper-cased as written.
  std::ofstream(file) << "Anjali\nKelvara\tK EH L V AA R AH\n";
  EXPECT_EQ(readVocabularyFile(file),
            (std::vector<VocabularyWord>{{1, "Anjali", {}},
                                         {2, "Kelvara", Phones{"K", "EH", "L", "V", "AA", "R", "AH"}}}));
  // A path that does not exist and a path that is a folder give different messages, and both quote
  // the path as given.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {folder.file("absent.txt"), "The vocabulary file " + folder.file("absent.txt") + " is missing"},
      {folder.path().string(), "The vocabulary file " + folder.path().string() + " is not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      (void)readVocabularyFile(c.path);
      ADD_FAILURE() << "read";
    } catch (const SpeechEngineError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // Read only as far as the bound.
  std::ofstream(file, std::ios::trunc) << std::string(kMaxVocabularyFileBytes + 10, '#');
  EXPECT_THROW((void)readVocabularyFile(file), SpeechEngineError);
}

}  // namespace
}  // namespace veskar
