// How the desktop shows the library's values to people. The front-end's
// display module (desktop/ui/src/lib/values.js) computes the same figures; a
// shared table of cases (tests/display_scale_cases.json beside this file) holds both to it.
#pragma once

namespace kvdesk::analysis {

// A value of the library's -1..1 range (valence, arousal) as a percentage:
// add 1, halve, times 100, in single precision (-1 is 0, 0 is 50, 1 is 100).
inline float display_percent(float v) { return (v + 1.0f) * 0.5f * 100.0f; }

// An action-unit intensity of the library's 0..5 scale as a percentage (5 is
// 100; nothing is capped).
inline float action_unit_percent(float v) { return v / 5.0f * 100.0f; }

}  // namespace kvdesk::analysis
