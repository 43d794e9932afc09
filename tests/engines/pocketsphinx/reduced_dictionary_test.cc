/*
 * Tests how the word list is read from a language model's binary file and how dictionary text is
 * cut down to those words, first on small handmade inputs and then on the installed en-us model.
 * trieFile builds binary files in memory, and each one is written to a temporary folder before
 * languageModelWords reads it back. dictionaryEntriesOf filters dictionary text against a word
 * list. ReducedDictionary::make writes the filtered file, and the last test gives its path to a
 * decoder and expects the same transcript of a clip as with the whole dictionary.
 */
#include "engines/pocketsphinx/reduced_dictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "engines/pocketsphinx/decoder.h"
#include "engines/pocketsphinx/pocketsphinx_engine.h"
#include "support/speech_corpus.h"
#include "support/temp_folder.h"

namespace veskar {
namespace {

using testing::TempFolder;

// Copies the value's bytes in host order, so 5 becomes 05 00 00 00 on a little-endian machine.
std::string bytesOf(uint32_t value) {
  std::string bytes(sizeof value, '\0');
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// A file in the library's binary format: its header, order 1, `unigrams`
// announced, `body` for the model's data, then a word list of `words` whose
// length field says `length` (their true length when not given).
std::string trieFile(uint32_t unigrams, const std::string& body, const std::vector<std::string>& words,
                     std::optional<uint32_t> length = std::nullopt) {
  // Each word ends in a NUL, so {"ab", "c"} gives "ab\0c\0", and the default length field is 5.
  std::string list;
  for (const std::string& word : words) list += word + '\0';
  // Order of the parts: the text header, the order byte, the unigram count, the body, the list's
  // length, then the list.
  return "Trie Language Model" + std::string(1, '\x01') + bytesOf(unigrams) + body +
         bytesOf(length.value_or(static_cast<uint32_t>(list.size()))) + list;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // The extra parentheses stop the first argument from being read as a function declaration.
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(LanguageModelWordsTest, ReadsTheWordListAtTheEndOrNothing) {
  const std::vector<std::string> words = {"<s>", "</s>", "a", "don't", "zebra"};
  // Model data that looks like words and NULs, to be skipped by the length.
  const std::string body = std::string("xx\0yy\0", 6) + bytesOf(0x00414243);
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::vector<std::string>> words;
  };
  // Words come back only when the announced count matches the listed words, the length field
  // matches and the last word ends in a NUL. A count off by one either way, a wrong length, zero
  // words, another header, an empty file or an unended list each give nullopt.
  const Case cases[] = {
      {"the list", trieFile(5, body, words), words},
      {"the list after no body", trieFile(5, "", words), words},
      {"a first word that follows a length with NUL bytes", trieFile(2, body, {"ab", "c"}),
       std::vector<std::string>{"ab", "c"}},
      {"more words announced than listed", trieFile(6, body, words), std::nullopt},
      {"fewer words announced than listed", trieFile(4, body, words), std::nullopt},
      {"a length that does not match", trieFile(5, body, words, 99), std::nullopt},
      {"no words announced", trieFile(0, body, {}), std::nullopt},
      {"another format", "ARPA-ish\n\\data\\\nngram 1=5\n", std::nullopt},
      {"an empty file", "", std::nullopt},
      {"a list that is not ended", trieFile(5, body, words).substr(0, trieFile(5, body, words).size() - 1),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // read.
    std::ofstream(folder.file("lm.bin"), std::ios::binary) << c.file;
    EXPECT_EQ(languageModelWords(folder.file("lm.bin")), c.words);
  }
  // A file that cannot be opened also gives nullopt rather than an exception.
  EXPECT_EQ(languageModelWords("/nonexistent/lm.bin"), std::nullopt);
}

TEST(DictionaryEntriesTest, KeepsTheLinesOfTheWordsGivenWithTheirAlternates) {
  // Each line holds a word and then its phones, "(2)" marks an alternate, and the last line has no
  // newline.
  const std::string dictionary =
      "a AH\n"
      "a(2) EY\n"
      "abbey AE B IY\n"
      "don't D OW N T\n"
      "f(x) EH F\n"
      "zebra Z IY B R AH\n"
      "zebra(2) Z EH B R AH";
  struct Case {
    const char* name;
    std::vector<std::string_view> words;
    std::string kept;
  };
  // Lines come out in dictionary order, not in the order the words are given, and each keeps its
  // own ending, so an unended last line stays unended.
  const Case cases[] = {
      {"none", {}, ""},
      {"one with its alternate", {"a"}, "a AH\na(2) EY\n"},
      {"the last line, unended", {"zebra"}, "zebra Z IY B R AH\nzebra(2) Z EH B R AH"},
      {"an apostrophe", {"don't", "abbey"}, "abbey AE B IY\ndon't D OW N T\n"},
      {"a word that only looks like an alternate", {"f"}, "f(x) EH F\n"},
      {"a word the dictionary lacks", {"yak"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dictionaryEntriesOf(dictionary, c.words), c.kept);
  }
}

TEST(DictionaryEntriesTest, FindsWordsOutOfOrderAndFarApart) {
  // Words far apart in the list, and a dictionary out of order in places.
  std::vector<std::string> words;
  for (int i = 0; i < 5000; ++i) words.push_back("w" + std::to_string(100000 + i));
  std::string dictionary;
  std::string expected;
  // The dictionary jumps back and forth. The index 70000 gives w170000, which is not in the list,
  // so it is left out of the expected text.
  for (const int i : {4999, 0, 1, 2, 1000, 999, 4000, 3, 4998, 70000}) {
    const std::string line = "w" + std::to_string(100000 + i) + " W\n";
    dictionary += line;
    if (i < 5000) expected += line;
  }
  // A closing line whose word is not in the list must add nothing.
  dictionary += "a A\n";
  const std::vector<std::string_view> views(words.rbegin(), words.rend());  // in any order
  EXPECT_EQ(dictionaryEntriesOf(dictionary, views), expected);
}

class InstalledModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // paths_ is already built when the fixture is constructed, but the test is skipped here when
    // model files are missing.
    if (findMissingModelFile(PocketSphinxEngine::defaultModelDirectory())) {
      GTEST_SKIP() << "the en-us speech model is not installed";
    }
  }
  const ModelPaths paths_ = modelPaths(PocketSphinxEngine::defaultModelDirectory());
};

TEST_F(InstalledModelTest, TheReducedDictionaryHoldsTheLanguageModelsWordsOnly) {
  const std::optional<std::vector<std::string>> words = languageModelWords(paths_.languageModel);
  ASSERT_TRUE(words.has_value());
  const std::unordered_set<std::string> vocabulary(words->begin(), words->end());
  // These sample words show that the reader found a real vocabulary, sentence markers and an
  // apostrophe included.
  for (const char* word : {"<s>", "</s>", "the", "sensibility", "don't"}) {
    EXPECT_TRUE(vocabulary.contains(word)) << word;
  }
  const std::shared_ptr<const ReducedDictionary> reduced = ReducedDictionary::make(paths_);
  ASSERT_NE(reduced, nullptr);
  std::istringstream lines(readFile(reduced->path()));
  std::size_t kept = 0;
  for (std::string line; std::getline(lines, line); ++kept) {
    std::string word = line.substr(0, line.find(' '));
    // Strips an alternate's "(n)" to get the word it belongs to.
    if (word.back() == ')') word = word.substr(0, word.find('('));
    ASSERT_TRUE(vocabulary.contains(word)) << line;
  }
  const std::string whole = readFile(paths_.dictionary.string());
  const auto wholeLines = static_cast<std::size_t>(std::count(whole.begin(), whole.end(), '\n'));
  // kept counts lines, so alternates count too. With a 1000-word vocabulary it must exceed 900 and
  // stay under two thirds of the whole dictionary's lines.
  EXPECT_GT(kept, vocabulary.size() * 9 / 10) << "nearly every word of the language model has its entry";
  EXPECT_LT(kept, wholeLines * 2 / 3);
}

TEST_F(InstalledModelTest, DecodingWithTheReducedDictionaryGivesTheSameWords) {
  std::shared_ptr<const PocketSphinxLibrary> library = PocketSphinxLibrary::load();
  if (!library) GTEST_SKIP() << "the PocketSphinx libraries are not installed";
  if (testing::clips().empty()) GTEST_SKIP() << "the LibriVox clips of pocketsphinx-testdata are not installed";
  const std::shared_ptr<const ReducedDictionary> reduced = ReducedDictionary::make(paths_);
  ASSERT_NE(reduced, nullptr);
  // A fresh decoder for each run keeps the two transcripts from sharing state. nullopt leaves the
  // decoder's own dictionary in use.
  auto words = [&](const std::optional<std::string>& dictionary, const testing::Clip& clip) {
    std::unique_ptr<PocketSphinxDecoder> decoder =
        PocketSphinxDecoder::load(library, PocketSphinxEngine::defaultModelDirectory(), "", dictionary);
    decoder->startStream();
    decoder->startUtterance();
    decoder->process(clip.samples);
    decoder->endUtterance();
    return decoder->hypothesisText();
  };
  for (const char* id : {"0870"}) {
    SCOPED_TRACE(id);
    const std::string whole = words(std::nullopt, testing::clip(id));
    EXPECT_FALSE(whole.empty());
    // The reduced dictionary must give exactly the whole dictionary's text.
    EXPECT_EQ(words(reduced->path(), testing::clip(id)), whole);
  }
}

}  // namespace
}  // namespace veskar
