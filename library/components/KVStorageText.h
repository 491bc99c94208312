#pragma once

#include <string>

namespace tvk {

// OpenCV storage documents (YAML, XML or JSON, told apart by their start as OpenCV does) are
// checked with the standard parser of their format before OpenCV's own reader sees them: OpenCV's
// readers crash on some cut-off documents (an XML file ending inside a tag) and loop for ever on
// some malformed YAML. True when the text is a well-formed document of its format; otherwise false
// with a short reason ("not well-formed YAML: ... (line 3)").
bool storage_text_well_formed(const std::string& text, std::string& why);

}  // namespace tvk
