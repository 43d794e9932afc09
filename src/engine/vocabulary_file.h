// The host's vocabulary file: words and phrases the engine should know
// beyond its own vocabulary, such as the names of the people in a meeting.
// Engine-neutral: what a word sounds like in a given engine's phones is the
// engine's business; here the file is read and its lines checked.
//
// The format: UTF-8 text, one word or phrase a line, optionally followed by
// a tab and the word's pronunciation in CMU phones ("Anjali\tAA N JH AH L
// IY"). Spaces around a line and its parts do not count; a phrase is
// split at spaces into its words, each known on its own. Blank lines, and
// lines whose first character other than a space is '#', are skipped. A
// pronunciation is for a single word, its phones separated by spaces,
// letters of either case, a stress digit (0, 1 or 2) after a phone allowed
// and dropped, as in the CMU dictionary. A byte-order mark at the start and
// CR before a line feed are allowed.
#ifndef VESKAR_ENGINE_VOCABULARY_FILE_H_
#define VESKAR_ENGINE_VOCABULARY_FILE_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veskar {

// One word of the file, as the file spells it.
struct VocabularyWord {
  int line = 0;  // from 1
  std::string spelling;
  // Upper-case phones without stress digits; empty: the engine finds the
  // pronunciation itself.
  std::vector<std::string> phones;

  bool operator==(const VocabularyWord&) const = default;
};

// Bounds that keep the engine's start quick: each word costs each decoder
// a little memory and time as it loads.
inline constexpr std::size_t kMaxVocabularyFileBytes = 256 * 1024;
inline constexpr std::size_t kMaxVocabularyWords = 2000;
inline constexpr std::size_t kMaxVocabularyWordBytes = 100;
inline constexpr std::size_t kMaxPronunciationPhones = 40;

// The words of `text`, the contents of a vocabulary file called `name`, in
// their order (repeats kept). Throws SpeechEngineError "The vocabulary file
// NAME, line N: ..." for text that is not UTF-8, a control character, a
// pronunciation after a phrase or without a word, a malformed phone, more
// than one tab, a word or pronunciation longer than the bounds above, or
// more words than kMaxVocabularyWords; "The vocabulary file NAME is ..."
// for text longer than kMaxVocabularyFileBytes.
std::vector<VocabularyWord> parseVocabulary(std::string_view text, const std::string& name);

// The words of the file at `path` (see parseVocabulary). Throws
// SpeechEngineError naming the file when it is missing or cannot be read.
std::vector<VocabularyWord> readVocabularyFile(const std::filesystem::path& path);

// `text` in double quotes, as the errors quote a word or a phone.
std::string inQuotes(std::string_view text);

// A message about line `line` of the vocabulary file `name`, in the form
// the errors above take.
std::string vocabularyLineError(const std::string& name, int line, const std::string& problem);

}  // namespace veskar

#endif  // VESKAR_ENGINE_VOCABULARY_FILE_H_
