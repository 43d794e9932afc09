/*
 * Reads a host vocabulary file and checks it line by line, turning each accepted word into a
 * VocabularyWord. readVocabularyFile makes sure the path is a regular file, reads at most one byte
 * past the size bound and hands the bytes to parseVocabulary. parseVocabulary rejects oversize
 * text, drops a leading byte-order mark and walks the lines. Each line is checked for encoding and
 * trimmed, skipped when blank or a comment, then split at its tab into a phrase and an optional
 * pronunciation. Every problem throws a SpeechEngineError naming the file and line.
 */
#include "engine/vocabulary_file.h"

#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "engine/speech_engine.h"

namespace veskar {
namespace {

// The UTF-8 byte-order mark, dropped only at the very start of the text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Only the space counts: a tab must survive trimming because it separates the pronunciation.
bool isSpace(char c) { return c == ' '; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The views point into `text`, so `text` must outlive them; " a  b " gives "a" and "b", and empty
// or all-space text gives none.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t start = text.find_first_not_of(' ', position);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    position = end;
  }
  return parts;
}

// Empty when `line` is well-formed UTF-8 without control characters other
// than tabs, else what is wrong with it.
std::string encodingProblem(std::string_view line) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  const auto length = static_cast<int32_t>(line.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // U8_NEXT moves `i` past one code point and sets `c` negative on an ill-formed sequence.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return "the text is not UTF-8";
    // C0 controls other than tab, DEL, and the C1 controls U+0080..U+009F.
    if ((c < 0x20 && c != '\t') || c == 0x7F || (c >= 0x80 && c < 0xA0)) return "a control character";
  }
  return {};
}

// The phone `token` in upper case without its stress digit; empty when it
// is not letters with at most one digit 0..2 after them.
std::string phoneOf(std::string_view token) {
  // Only the last character may be a stress digit, so "ah1" gives "AH", but "AH01" keeps its 0 and
  // is rejected, and "1" alone becomes empty.
  if (!token.empty() && token.back() >= '0' && token.back() <= '2') token.remove_suffix(1);
  if (token.empty()) return {};
  std::string phone;
  for (char c : token) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return {};
    phone += c;
  }
  return phone;
}

}  // namespace

std::string inQuotes(std::string_view text) {
  // Built by appending: GCC 12 warns wrongly about "\"" + std::string.
  std::string result;
  result.reserve(text.size() + 2);
  result += '"';
  result += text;
  result += '"';
  return result;
}

std::string vocabularyLineError(const std::string& name, int line, const std::string& problem) {
  return "The vocabulary file " + name + ", line " + std::to_string(line) + ": " + problem;
}

std::vector<VocabularyWord> parseVocabulary(std::string_view text, const std::string& name) {
  // Checked first; readVocabularyFile passes up to one byte more than the bound exactly so this
  // fires.
  if (text.size() > kMaxVocabularyFileBytes) {
    throw SpeechEngineError("The vocabulary file " + name + " is larger than " +
                            std::to_string(kMaxVocabularyFileBytes / 1024) + " KiB");
  }
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::vector<VocabularyWord> words;
  int lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a newline the rest of the text is the last line; a final newline empties `text`, so
    // no extra line is counted.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // `fail` always throws, so the code after each call runs only for a good line.
    auto fail = [&](const std::string& problem) {
      throw SpeechEngineError(vocabularyLineError(name, lineNumber, problem));
    };
    if (const std::string problem = encodingProblem(line); !problem.empty()) fail(problem);
    const std::string_view content = trimmed(line);
    // Tested on the trimmed content, so spaces before '#' still make a comment.
    if (content.empty() || content.front() == '#') continue;

    // Without a tab the whole content is the phrase and `phones` stays empty, leaving the
    // pronunciation to the engine.
    const std::size_t tab = content.find('\t');
    const std::string_view phrase = trimmed(content.substr(0, tab));
    const std::vector<std::string_view> spellings = split(phrase);
    std::vector<std::string> phones;
    if (tab != std::string_view::npos) {
      const std::string_view pronunciation = content.substr(tab + 1);
      if (pronunciation.find('\t') != std::string_view::npos) fail("more than one tab");
      if (spellings.empty()) fail("a pronunciation without a word");
      if (spellings.size() > 1) fail("a pronunciation is for one word, not the phrase " + inQuotes(phrase));
      for (std::string_view token : split(pronunciation)) {
        std::string phone = phoneOf(token);
        if (phone.empty()) fail(inQuotes(token) + " is not a phone");
        phones.push_back(std::move(phone));
      }
      // A tab followed only by spaces splits into no tokens.
      if (phones.empty()) fail("an empty pronunciation after the tab");
      if (phones.size() > kMaxPronunciationPhones) {
        fail("a pronunciation of more than " + std::to_string(kMaxPronunciationPhones) + " phones");
      }
    }
    // Each word of a phrase gets its own entry with the same line number; only a one-word line can
    // carry phones.
    for (std::string_view spelling : spellings) {
      if (spelling.size() > kMaxVocabularyWordBytes) {
        fail("a word longer than " + std::to_string(kMaxVocabularyWordBytes) + " bytes");
      }
      // Checked before the push, so exactly kMaxVocabularyWords words pass and the next one fails.
      if (words.size() == kMaxVocabularyWords) {
        fail("more than " + std::to_string(kMaxVocabularyWords) + " words in the file");
      }
      words.push_back(VocabularyWord{lineNumber, std::string(spelling), phones});
    }
  }
  return words;
}

std::vector<VocabularyWord> readVocabularyFile(const std::filesystem::path& path) {
  const std::string name = path.string();
  std::error_code error;
  // This overload does not throw; a status it cannot get reads as not existing, so it is reported
  // as missing.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) throw SpeechEngineError("The vocabulary file " + name + " is missing");
  if (!std::filesystem::is_regular_file(status)) throw SpeechEngineError("The vocabulary file " + name + " is not a file");
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw SpeechEngineError("The vocabulary file " + name + " cannot be read: " + std::strerror(errno));
  }
  // One byte more than the bound is enough to know it is too large.
  std::string text(kMaxVocabularyFileBytes + 1, '\0');
  // Reading past the end sets eofbit and failbit but not badbit, so a file shorter than the buffer
  // is not an error.
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) throw SpeechEngineError("The vocabulary file " + name + " cannot be read");
  // gcount is the number of bytes actually read: the file's length, or the bound plus one.
  text.resize(static_cast<std::size_t>(file.gcount()));
  return parseVocabulary(text, name);
}

}  // namespace veskar
