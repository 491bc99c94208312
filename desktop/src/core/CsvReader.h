// Comma-separated values with standard double-quote quoting (RFC 4180): the
// first row is the header; each following row becomes header name -> text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvdesk {

// Parses rows; throws CommandError with the reader's text (record and line of
// the fault) when a row has a different number of fields than the header, when
// a quote is left open, or when the text is not UTF-8. Blank lines are skipped;
// a UTF-8 byte-order mark at the start is dropped.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);

// The rows after the header as JSON objects (header name -> row text). A
// header that names one column twice is refused with a CommandError naming the
// column and both positions.
nlohmann::json csv_to_objects(std::string_view text);

}  // namespace kvdesk
