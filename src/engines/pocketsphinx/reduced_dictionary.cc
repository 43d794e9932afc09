#include "engines/pocketsphinx/reduced_dictionary.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace veskar {
namespace {

// The binary format starts with this text, then the order (one byte), then
// the n-gram counts (uint32 each, in the writer's byte order: this
// machine's), unigrams first; it ends with the word list: its length in
// bytes (uint32), then the words in order, each ended by a NUL.
constexpr std::string_view kTrieHeader = "Trie Language Model";

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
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
  // Each word takes at least its NUL; words are short, so the list is a
  // small part at the end of the file.
  constexpr uint64_t kMostBytesPerWord = 256;
  const uint64_t tail = std::min<uint64_t>(size, uint64_t{unigrams} * kMostBytesPerWord + sizeof(uint32_t));
  std::string end(tail, '\0');
  file.seekg(static_cast<std::streamoff>(size - tail));
  file.read(end.data(), static_cast<std::streamsize>(tail));
  if (!file || end.empty() || end.back() != '\0') return std::nullopt;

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
  const std::size_t earliest = wordEnd > kMostBytesPerWord ? wordEnd - kMostBytesPerWord : 0;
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

std::string dictionaryEntriesOf(std::string_view dictionary, const std::unordered_set<std::string>& words) {
  std::string kept;
  std::size_t position = 0;
  while (position < dictionary.size()) {
    std::size_t end = dictionary.find('\n', position);
    end = end == std::string_view::npos ? dictionary.size() : end + 1;
    const std::string_view line = dictionary.substr(position, end - position);
    position = end;
    std::string_view word = line.substr(0, line.find_first_of(" \t\r\n"));
    const std::size_t marker = word.find('(');
    if (marker != std::string_view::npos && marker > 0 && word.back() == ')') word = word.substr(0, marker);
    if (words.contains(std::string(word))) kept += line;
  }
  return kept;
}

std::shared_ptr<const ReducedDictionary> ReducedDictionary::make(const ModelPaths& paths) {
  try {
    const std::optional<std::vector<std::string>> words = languageModelWords(paths.languageModel);
    if (!words || words->empty()) return nullptr;
    const std::optional<std::string> dictionary = readFile(paths.dictionary);
    if (!dictionary) return nullptr;
    const std::string entries =
        dictionaryEntriesOf(*dictionary, std::unordered_set<std::string>(words->begin(), words->end()));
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
    // Out of memory or an unreadable file: the whole dictionary serves.
    return nullptr;
  }
}

ReducedDictionary::~ReducedDictionary() { ::close(fd_); }

}  // namespace veskar
