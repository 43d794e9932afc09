/*
 * Turns the helper's argument vector into an Arguments value, throwing HelperError
 * invalidArguments through fail() for anything it cannot accept. valueOf takes the argument after
 * an option's first exact occurrence. Each optional-setting reader checks for the option first, so
 * an absent option gets its default while a present one without a usable value fails. The source
 * list is split at commas, filtered to ids 0 and 1, then sorted and made distinct.
 */
#include "app/arguments.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>

#include "protocol/errors.h"

namespace veskar {
namespace {

[[noreturn]] void fail() { throw HelperError(HelperError::Case::invalidArguments); }

const std::string& valueOf(const std::vector<std::string>& argv, std::string_view option) {
  // The search starts after the program name, so a program name that equals an option is not taken
  // for it. An option that is the last argument has no value and fails.
  const auto it = std::find(argv.begin() + 1, argv.end(), option);
  if (it == argv.end() || it + 1 == argv.end()) fail();
  return *(it + 1);
}

// Takes an optional sign and then ASCII digits only. The sign is stripped by hand because
// from_chars into an unsigned value rejects both "+" and "-". "-0" gives 0.
std::optional<SourceId> parseSourceId(std::string_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parse as a magnitude first so that "-9223372036854775808" fits.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), magnitude);
  // Digits beyond the uint64 range make from_chars report out of range, which drops the piece.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  // 2^63 is the magnitude of INT64_MIN, one more than INT64_MAX. "-9223372036854775808" maps
  // straight to INT64_MIN, because negating 2^63 as a signed value would overflow.
  // "9223372036854775808" is refused by the positive check.
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kMaxMagnitude) return std::nullopt;
    return magnitude == kMaxMagnitude ? INT64_MIN : -static_cast<SourceId>(magnitude);
  }
  if (magnitude >= kMaxMagnitude) return std::nullopt;
  return static_cast<SourceId>(magnitude);
}

// Absent: off. An older helper ignores the option, so a host may pass it to any.
EchoCancellation echoCancellation(const std::vector<std::string>& argv) {
  // Presence is checked before valueOf so that absence gives the default instead of failing.
  // fail() is noreturn, so nothing follows it.
  if (std::find(argv.begin() + 1, argv.end(), "--echo-cancellation") == argv.end()) return EchoCancellation::off;
  const std::string& value = valueOf(argv, "--echo-cancellation");
  if (value == "on") return EchoCancellation::on;
  if (value == "off") return EchoCancellation::off;
  fail();
}

// Absent: unreported. For benchmarks; an older helper ignores it.
DroppedChunks droppedChunks(const std::vector<std::string>& argv) {
  if (std::find(argv.begin() + 1, argv.end(), "--report-dropped") == argv.end()) return DroppedChunks::unreported;
  const std::string& value = valueOf(argv, "--report-dropped");
  if (value == "on") return DroppedChunks::reported;
  if (value == "off") return DroppedChunks::unreported;
  fail();
}

// Absent: off. An older helper ignores it, and never adapts.
bool speakerAdaptation(const std::vector<std::string>& argv) {
  if (std::find(argv.begin() + 1, argv.end(), "--adaptation") == argv.end()) return false;
  const std::string& value = valueOf(argv, "--adaptation");
  if (value == "on") return true;
  if (value == "off") return false;
  fail();
}

// Absent: none. An older helper ignores it.
std::optional<std::filesystem::path> vocabulary(const std::vector<std::string>& argv) {
  if (std::find(argv.begin() + 1, argv.end(), "--vocabulary") == argv.end()) return std::nullopt;
  const std::string& value = valueOf(argv, "--vocabulary");
  if (value.empty()) fail();
  return std::filesystem::path(value);
}

}  // namespace

Arguments arguments(const std::vector<std::string>& argv) {
  if (argv.size() < 2) fail();
  const std::string& locale = valueOf(argv, "--locale");
  const std::string& sourcesText = valueOf(argv, "--sources");

  std::vector<SourceId> sources;
  std::string_view rest = sourcesText;
  // Example: "1,,x,0,1,7" gives the pieces 1, empty, x, 0, 1 and 7. The empty piece is skipped and
  // x and 7 are dropped, leaving 1,0,1, which sorting and unique turn into 0,1. A trailing comma
  // leaves an empty last piece, which is skipped.
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    if (!piece.empty()) {
      const std::optional<SourceId> id = parseSourceId(piece);
      if (id && (*id == 0 || *id == 1)) sources.push_back(*id);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Input such as "5,7" or "," leaves no id and fails.
  if (sources.empty()) fail();
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  // Each option reader scans argv on its own, so the order of options does not matter. A bad
  // on/off value or an empty vocabulary throws from here.
  return Arguments{Locale{locale}, std::move(sources), StreamOptions{echoCancellation(argv), droppedChunks(argv)},
                   RecognitionOptions{speakerAdaptation(argv), vocabulary(argv)}};
}

}  // namespace veskar
