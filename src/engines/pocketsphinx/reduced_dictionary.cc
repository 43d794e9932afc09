#include "engines/pocketsphinx/reduced_dictionary.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <system_error>

namespace veskar {
namespace {

// The binary format starts with this text, then the order (one byte), then
// the n-gram counts (uint32 each, in the writer's byte order: this
// machine's), unigrams first; it ends with the word list: its length in
// bytes (uint32), then the words in order, each ended by a NUL.
constexpr std::string_view kTrieHeader = "Trie Language Model";

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  std::string text(size, '\0');
  if (!file.read(text.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::vector<std::string>> languageModelWords(const std::filesystem::path& languageModel) {
  std::ifstream file(languageModel, std::ios::binary);
  if (!file) return std::nullopt;
  std::string header(kTrieHeader.size() + 1 + sizeof(uint32_t), '\0');
  file.read(header.data(), static_cast<std::streamsize>(header.size()));
  if (!file || header.compare(0, kTrieHeader.size(), kTrieHeader) != 0) return std::nullopt;
  uint32_t unigrams = 0;
  std::memcpy(&unigrams, header.data() + kTrieHeader.size() + 1, sizeof unigrams);
  if (unigrams == 0) return std::nullopt;

  std::error_code error;
  const auto size = std::filesystem::file_size(languageModel, error);
  if (error) return std::nullopt;
  // The list is a small part at the end of the file: read from the end,
  // more while it holds fewer NULs than words.
  std::string end;
  for (uint64_t tail = std::min<uint64_t>(size, uint64_t{unigrams} * 16);; tail = std::min<uint64_t>(size, 2 * tail)) {
    end.assign(tail, '\0');
    file.seekg(static_cast<std::streamoff>(size - tail));
    if (!file.read(end.data(), static_cast<std::streamsize>(tail))) return std::nullopt;
    if (tail == size || static_cast<uint64_t>(std::count(end.begin(), end.end(), '\0')) > unigrams + 8) break;
  }
  if (end.empty() || end.back() != '\0') return std::nullopt;

  // Back from the end: the words after the first are each ended by a NUL
  // and begin after the previous one's.
  std::vector<std::string> words(unigrams);
  std::size_t wordEnd = end.size() - 1;  // the NUL of word i
  for (uint32_t i = unigrams - 1; i > 0; --i) {
    const std::size_t previous = end.rfind('\0', wordEnd - 1);
    if (previous == std::string::npos) return std::nullopt;
    words[i] = end.substr(previous + 1, wordEnd - previous - 1);
    wordEnd = previous;
  }
  // The first word follows the list's length, which counts the bytes from
  // the first word's start to the end: the one start where they agree.
  constexpr std::size_t kLongestFirstWord = 256;
  const std::size_t earliest = wordEnd > kLongestFirstWord ? wordEnd - kLongestFirstWord : 0;
  for (std::size_t start = wordEnd; start >= earliest + sizeof(uint32_t); --start) {
    if (start < wordEnd && end[start] == '\0') break;
    uint32_t length = 0;
    std::memcpy(&length, end.data() + start - sizeof(uint32_t), sizeof length);
    if (length == end.size() - start) {
      words[0] = end.substr(start, wordEnd - start);
      return words;
    }
  }
  return std::nullopt;
}

std::string dictionaryEntriesOf(std::string_view dictionary, std::vector<std::string_view> words) {
  std::ranges::sort(words);
  std::string kept;
  kept.reserve(dictionary.size());
  // Dictionaries are nearly in order: each word is looked for by galloping
  // from where the previous one was found, which stays in memory already
  // read.
  std::size_t at = 0;  // where the previous word was, or would be
  auto find = [&](std::string_view word) {
    const auto position = [&](std::size_t index) { return words.begin() + static_cast<std::ptrdiff_t>(index); };
    if (at < words.size() && words[at] < word) {
      // After `at`: ahead in steps that double, to the first word not less.
      std::size_t low = at + 1;
      std::size_t high = low;
      for (std::size_t step = 1; high < words.size() && words[high] < word; step *= 2) {
        low = high + 1;
        high = low + step;
      }
      high = std::min(high, words.size());
      at = static_cast<std::size_t>(std::lower_bound(position(low), position(high), word) - words.begin());
    } else {
      at = static_cast<std::size_t>(std::lower_bound(words.begin(), position(at), word) - words.begin());
    }
    return at < words.size() && words[at] == word;
  };
  const char* const end = dictionary.data() + dictionary.size();
  for (const char* line = dictionary.data(); line < end;) {
    const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    lineEnd = lineEnd == nullptr ? end : lineEnd + 1;
    const char* wordEnd = line;
    while (wordEnd < lineEnd && *wordEnd != ' ' && *wordEnd != '\t' && *wordEnd != '\r' && *wordEnd != '\n') {
      ++wordEnd;
    }
    std::string_view word(line, static_cast<std::size_t>(wordEnd - line));
    const std::size_t marker = word.find('(');
    if (marker != std::string_view::npos && marker > 0 && word.back() == ')') word = word.substr(0, marker);
    if (find(word)) kept.append(line, lineEnd);
    line = lineEnd;
  }
  return kept;
}

std::optional<std::string> reducedEntries(const ModelPaths& paths) {
  const std::optional<std::vector<std::string>> words = languageModelWords(paths.languageModel);
  if (!words || words->empty()) return std::nullopt;
  const std::optional<std::string> dictionary = readFile(paths.dictionary);
  if (!dictionary) return std::nullopt;
  return dictionaryEntriesOf(*dictionary, std::vector<std::string_view>(words->begin(), words->end()));
}

std::shared_ptr<const ReducedDictionary> ReducedDictionary::make(const ModelPaths& paths) {
  try {
    const std::optional<std::string> entries = reducedEntries(paths);
    if (!entries) return nullptr;
    return fromEntries(*entries);
  } catch (const std::exception&) {
    // Out of memory or an unreadable file: the whole dictionary serves.
    return nullptr;
  }
}

std::shared_ptr<const ReducedDictionary> ReducedDictionary::fromEntries(std::string_view entries) {
  try {
    if (entries.empty()) return nullptr;
    const int fd = ::memfd_create("veskar-dictionary", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    std::shared_ptr<const ReducedDictionary> reduced(new ReducedDictionary(fd, "/proc/self/fd/" + std::to_string(fd)));
    for (std::size_t written = 0; written < entries.size();) {
      const ssize_t n = ::write(fd, entries.data() + written, entries.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return nullptr;
      }
      written += static_cast<std::size_t>(n);
    }
    // The library opens the path by name: without /proc it could not.
    if (!std::ifstream(reduced->path())) return nullptr;
    return reduced;
  } catch (const std::exception&) {
    return nullptr;
  }
}

ReducedDictionary::~ReducedDictionary() { ::close(fd_); }

}  // namespace veskar
