// The vocabulary as PocketSphinx dictionary entries: flite's
// pronunciations against the model's own dictionary, and the rules for
// which entries a decoder's dictionary gets.
#include "engines/pocketsphinx/vocabulary_words.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <unordered_map>
#include <algorithm>
#include <map>
#include <sstream>

#include "engine/speech_engine.h"
#include "engines/pocketsphinx/flite_pronunciations.h"
#include "engines/pocketsphinx/model_files.h"
#include "engines/pocketsphinx/pocketsphinx_engine.h"

namespace veskar {
namespace {

using Phones = std::vector<std::string>;

// The model's dictionary, or empty when the model is not installed.
std::string modelDictionary() {
  // When the file cannot be opened nothing is copied, so the result is empty, and the tests that
  // need the model skip.
  std::ifstream file(modelPaths(PocketSphinxEngine::defaultModelDirectory()).dictionary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The pronunciations of each word in a dictionary's text.
std::map<std::string, std::vector<std::string>> pronunciationsOf(const std::string& dictionary) {
  // Keys are words with any "(n)" suffix cut off, so all alternatives of a word share one list, in
  // file order. Each value is the word's phones, re-joined with single spaces so tabs and runs of
  // spaces do not matter.
  std::map<std::string, std::vector<std::string>> result;
  std::istringstream lines(dictionary);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string word, phone, phones;
    fields >> word;
    // "read(2)" becomes "read", so its pronunciation joins those of "read".
    if (const std::size_t open = word.find('('); open != std::string::npos) word.resize(open);
    while (fields >> phone) phones += (phones.empty() ? "" : " ") + phone;
    result[word].push_back(phones);
  }
  return result;
}

// Uses the same single-space form that pronunciationsOf stores, so a flite pronunciation can be
// found among a word's entries by plain string equality.
std::string joined(const Phones& phones) {
  std::string text;
  for (const std::string& phone : phones) text += (text.empty() ? "" : " ") + phone;
  return text;
}

// Each listed word must be in the model dictionary, and flite's phones must equal one of its
// alternatives exactly.
TEST(FlitePronunciations, WordsOfTheModelsDictionaryArePronouncedAsItDoes) {
  const std::string dictionary = modelDictionary();
  // Skipping rather than failing keeps the suite usable on machines without the model.
  if (dictionary.empty()) GTEST_SKIP() << "the en-us model is not installed";
  const auto model = pronunciationsOf(dictionary);
  // flite writes the reduced vowels as its own ax and axr: here they must
  // come out as the dictionary's AH and ER ("station", "computer").
  for (const char* word : {"hello", "station", "computer", "meeting", "table", "zebra", "morning", "language",
                           "window", "thursday", "garden", "yesterday"}) {
    SCOPED_TRACE(word);
    const std::optional<Phones> phones = flitePronunciation(word);
    ASSERT_TRUE(phones.has_value());
    // at() throws std::out_of_range for a word the dictionary lacks, and gtest reports that as a
    // failure of this test.
    const std::vector<std::string>& known = model.at(word);
    EXPECT_NE(std::ranges::find(known, joined(*phones)), known.end()) << joined(*phones);
  }
}

TEST(FlitePronunciations, MadeUpNamesAreSpelledInTheModelsPhones) {
  const std::string dictionary = modelDictionary();
  if (dictionary.empty()) GTEST_SKIP() << "the en-us model is not installed";
  // The phone set comes from the model dictionary itself, so every phone flite produces must be
  // one a decoder built on that model can use.
  const std::set<std::string> phones = dictionaryPhones(dictionary);
  for (const char* name : {"Anjali", "Zorvex", "Kelvara", "Dunmore", "Quillon", "Thaddeus", "Oxbridge", "Yurika",
                           "Brevaxa", "Nguyen", "Schwartzman", "Joaquin", "Xylo", "Pavlenko", "Ottoline"}) {
    SCOPED_TRACE(name);
    const std::optional<Phones> spelled = flitePronunciation(name);
    ASSERT_TRUE(spelled.has_value());
    // At least two phones guards against a name collapsing into a single sound.
    EXPECT_GE(spelled->size(), 2u) << joined(*spelled);
    for (const std::string& phone : *spelled) EXPECT_TRUE(phones.contains(phone)) << phone << " in " << joined(*spelled);
  }
}

TEST(FlitePronunciations, CaseAndHyphensDoNotMatterAndOtherCharactersCannotBeSpelled) {
  // Upper and lower case give the same result, and an apostrophe is accepted.
  EXPECT_EQ(flitePronunciation("ANJALI"), flitePronunciation("anjali"));
  // The hyphen adds no phone of its own: "Jean-Luc" comes out as the phones of "Jean" followed by
  // those of "Luc".
  EXPECT_EQ(flitePronunciation("Jean-Luc"), (Phones{"JH", "IY", "N", "L", "UW", "K"}));
  EXPECT_EQ(flitePronunciation("O'Neil"), flitePronunciation("o'neil"));
  // Rejected: a non-ASCII letter, digits, other punctuation, an underscore, the empty string, and
  // strings made only of an apostrophe or a hyphen.
  for (const char* word : {"Zoë", "R2D2", "Anjali!", "'", "-", "", "Ann_Lee"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(flitePronunciation(word), std::nullopt);
  }
}

TEST(VocabularyWords, ADictionarysPhonesAndEntriesAreReadFromItsText) {
  // The text mixes a blank line, leading spaces, a tab and a double space. The "(2)" suffix stays
  // in entriesByWord's key, phones come back single-spaced, and dictionaryPhones collects each
  // distinct phone once.
  const std::string text = "hello HH AH L OW\nread(2) R IY D\n\n  zebra\tZ IY  B R AH\n";
  EXPECT_EQ(dictionaryPhones(text), (std::set<std::string>{"AH", "B", "D", "HH", "IY", "L", "OW", "R", "Z"}));
  EXPECT_EQ(entriesByWord(text), (std::unordered_map<std::string, std::string>{
                                     {"hello", "HH AH L OW"}, {"read(2)", "R IY D"}, {"zebra", "Z IY B R AH"}}));
}

TEST(VocabularyWords, EveryWordGetsPhonesOrItsLineIsNamed) {
  const std::set<std::string> phones = {"AA", "AE", "AH", "AO", "B", "D", "EH", "ER", "IY", "JH", "K", "L", "N",
                                        "R", "S", "V", "Z", "EY", "OW", "W", "IH", "M", "T", "Y", "UW", "SH"};
  // A word without phones is spelled by flite and marked not given; a word with phones keeps them
  // and is marked given.
  const std::vector<PronouncedWord> pronounced =
      pronouncedWords({{1, "Anjali", {}}, {2, "Kelvara", Phones{"K", "EH", "L", "V", "AA", "R", "AH"}}}, phones,
                      "names.txt");
  ASSERT_EQ(pronounced.size(), 2u);
  EXPECT_FALSE(pronounced[0].given);
  EXPECT_EQ(pronounced[0].word.phones, flitePronunciation("Anjali"));
  EXPECT_TRUE(pronounced[1].given);
  EXPECT_EQ(pronounced[1].word.phones, (Phones{"K", "EH", "L", "V", "AA", "R", "AH"}));

  // Each case pairs a bad word with the expected message after the file prefix. A valid "Anjali"
  // always comes first, so one bad line fails the whole call.
  const struct {
    VocabularyWord word;
    std::string message;
  } cases[] = {
      {{3, "Zoë", {}},
       "line 3: no pronunciation for \"Zoë\" (only ASCII letters, apostrophes and hyphens can be spelled; give its "
       "phones after a tab)"},
      {{4, "Kelvara", Phones{"K", "EH", "QQ"}}, "line 4: \"QQ\" is not a phone of the speech model"},
      // flite's phones are checked too: this set lacks its "HH".
      {{5, "hello", {}}, "line 5: \"HH\" is not a phone of the speech model"},
      {{6, "[noise]", Phones{"N", "OW"}}, "line 6: \"[noise]\" begins with a character kept for noises"},
      {{7, "<s>", Phones{"S"}}, "line 7: \"<s>\" begins with a character kept for noises"},
      {{8, "+um+", Phones{"AH", "M"}}, "line 8: \"+um+\" begins with a character kept for noises"},
      {{9, "Anjali(2)", Phones{"AA", "N"}}, "line 9: \"Anjali(2)\" ends in a parenthesis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      (void)pronouncedWords({{1, "Anjali", {}}, c.word}, phones, "names.txt");
      // Reaching here means the bad word was accepted, so the case fails.
      ADD_FAILURE() << "accepted";
    } catch (const SpeechEngineError& error) {
      // The message starts with the file's name, then "line N: " and the reason.
      EXPECT_EQ(std::string(error.what()), "The vocabulary file names.txt, " + c.message);
    }
  }
}

TEST(VocabularyWords, ADictionaryGetsTheWordsItLacksAndNewPronunciationsOfThoseItHas) {
  const std::map<std::string, std::string> dictionary = {
      {"will", "W IH L"}, {"smith", "S M IH TH"}, {"read", "R EH D"}, {"read(2)", "R IY D"}};
  // Looks up exact keys, "(n)" suffixes included, the way a decoder dictionary would, so
  // dictionaryAdditions can tell how many alternatives a word already has.
  const auto lookup = [&](const std::string& word) -> std::optional<std::string> {
    const auto found = dictionary.find(word);
    if (found == dictionary.end()) return std::nullopt;
    return found->second;
  };
  // Every flite word carries "AA N", so the cases differ only in spelling and in whether the
  // phones were given.
  auto flite = [](const char* spelling) { return PronouncedWord{{1, spelling, Phones{"AA", "N"}}, false}; };
  auto given = [](const char* spelling, Phones phones) { return PronouncedWord{{1, spelling, phones}, true}; };
  // New words are further pronunciations of the stand-in, shown as spelled.
  const struct {
    const char* name;
    std::vector<PronouncedWord> words;
    std::vector<DictionaryEntry> added;
  } cases[] = {
      {"a new word keeps the file's spelling", {flite("Anjali")}, {{"smith(2)", "AA N", "Anjali"}}},
      {"a word the dictionary has keeps the dictionary's", {flite("Will"), flite("read")}, {}},
      {"a given pronunciation of a dictionary word is one more of its own",
       {given("Smith", {"S", "M", "IY", "TH"}), given("READ", {"R", "AY", "D"}), flite("Anjali")},
       {{"smith(2)", "S M IY TH", ""}, {"read(3)", "R AY D", ""}, {"smith(3)", "AA N", "Anjali"}}},
      {"one the dictionary has already adds nothing", {given("read", {"R", "IY", "D"})}, {}},
      {"a repeat adds only a new pronunciation, under the first spelling",
       {flite("Anjali"), flite("ANJALI"), given("anjali", {"AA", "N"}), given("anjali", {"AE", "N"}),
        given("Anjali", {"AE", "N"})},
       {{"smith(2)", "AA N", "Anjali"}, {"smith(3)", "AE N", "Anjali"}}},
  };
  // Third case traced: "Smith" matches "smith", whose only entry lacks S M IY TH, so it becomes
  // smith(2) with no spelling. "READ"'s R AY D is new beside read and read(2), so it becomes
  // read(3). Anjali, which is absent, takes the next alternative of "smith", smith(3), and keeps
  // its spelling.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dictionaryAdditions(c.words, lookup), c.added);
  }
  // This lookup has "will" but no "smith": a known word still adds nothing, but a new word has
  // nowhere to go, so the call throws.
  const auto withoutStandIn = [](const std::string& word) -> std::optional<std::string> {
    if (word == "will") return "W IH L";
    return std::nullopt;
  };
  EXPECT_EQ(dictionaryAdditions({flite("Will")}, withoutStandIn), std::vector<DictionaryEntry>{});
  EXPECT_THROW(dictionaryAdditions({flite("Anjali")}, withoutStandIn), SpeechEngineError);
}

}  // namespace
}  // namespace veskar
