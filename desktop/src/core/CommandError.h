// Errors that a command answers to the front-end as its rejection text.
#pragma once

#include <stdexcept>
#include <string>

namespace kvdesk {

// Thrown by a command handler (or anything it calls) to fail the call with
// exactly this text. Any other exception fails the call with its what().
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace kvdesk
