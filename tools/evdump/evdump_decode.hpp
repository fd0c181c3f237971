// Decoding of event-store and audit dump files: back-to-back records of an 8-byte head
// (payload size, signature) and one packed VFSEvent or AuditEvent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace evdump {

enum class Kind { Auto, Event, Audit };

// Parses "auto", "event" or "audit"; false for anything else.
bool parse_kind(const std::string &text, Kind *out);

struct Sink {
  std::function<void(const nlohmann::json &)> record;   // one decoded record
  std::function<void(const nlohmann::json &)> problem;  // a torn, foreign or undecodable stretch
};

// Decodes `data` (the whole content of `file`, which is only used as a label). A record with a
// wrong signature makes the decoder look for the next plausible record head and report the
// skipped bytes; a record running past the end is reported as torn and ends the file.
// Returns the number of problems reported.
size_t decode_buffer(const std::string &file, const std::string &data, Kind kind, const Sink &sink);

// One JSON text per line; bytes that are not UTF-8 are replaced rather than aborting the dump.
std::string to_line(const nlohmann::json &j);

}  // namespace evdump
