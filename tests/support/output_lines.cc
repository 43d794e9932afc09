/*
 * Parses the helper's JSON output lines into OutputEvent values for tests, using simdjson's DOM
 * parser. parseOutputLine is the only reader. upsertsOf keeps its results of the transcript upsert
 * type. fatalStartMessage checks that a failed start wrote exactly one fatal "native_unavailable"
 * error. Problems are reported as gtest failures rather than exceptions, so a test keeps running
 * and can go on comparing.
 */
#include "support/output_lines.h"

#include <gtest/gtest.h>
#include <simdjson.h>

namespace veskar::testing {

// Anything but exactly one line fails at once; returning an empty message lets the caller's own
// comparisons run without crashing.
std::string fatalStartMessage(const std::vector<std::string>& lines) {
  if (lines.size() != 1) {
    ADD_FAILURE() << "a failed start writes one line, not " << lines.size();
    return {};
  }
  const std::optional<OutputEvent> event = parseOutputLine(lines[0]);
  if (!event) {
    ADD_FAILURE() << "not an event: " << lines[0];
    return {};
  }
  EXPECT_EQ(event->type, "stream.error");
  EXPECT_EQ(event->code, "native_unavailable");
  EXPECT_EQ(event->fatal, true);
  // A missing "message" member, or one that is not a string, gives an empty result, which the
  // caller's expectations then reject.
  return event->message.value_or("");
}

std::optional<OutputEvent> parseOutputLine(const std::string& line) {
  // A fresh parser is made for each line; the string views it hands out are copied into
  // std::string fields before it is destroyed.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(line).get(root) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) return std::nullopt;
  std::string_view type;
  if (object["type"].get(type) != simdjson::SUCCESS) return std::nullopt;

  OutputEvent event{.type = std::string(type)};
  // Sets `field` when the member is there with the field's JSON type.
  auto read = [&]<typename Json, typename Field>(const char* key, std::optional<Field>& field) {
    Json value;
    if (object[key].get(value) == simdjson::SUCCESS) field = Field(value);
  };
  auto text = [&](const char* key, std::optional<std::string>& field) { read.operator()<std::string_view>(key, field); };
  auto integer = [&](const char* key, std::optional<int64_t>& field) { read.operator()<int64_t>(key, field); };
  auto boolean = [&](const char* key, std::optional<bool>& field) { read.operator()<bool>(key, field); };
  integer("source_id", event.source_id);
  text("speaker", event.speaker);
  text("utterance_id", event.utterance_id);
  integer("revision", event.revision);
  text("text", event.text);
  boolean("is_final", event.is_final);
  integer("start_ms", event.start_ms);
  integer("end_ms", event.end_ms);
  text("locale", event.locale);
  text("code", event.code);
  text("message", event.message);
  boolean("fatal", event.fatal);
  return event;
}

std::vector<OutputEvent> upsertsOf(const std::vector<std::string>& lines) {
  std::vector<OutputEvent> upserts;
  for (const std::string& line : lines) {
    const std::optional<OutputEvent> event = parseOutputLine(line);
    if (!event) {
      ADD_FAILURE() << "not an event: " << line;
      continue;
    }
    // Events of other types are skipped silently; only lines that do not parse count as failures.
    if (event->type == event_type::transcriptUpsert) upserts.push_back(*event);
  }
  return upserts;
}

}  // namespace veskar::testing
