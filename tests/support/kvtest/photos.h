#pragma once
// Real photographs the tests use, from Debian packages: libdlib19.1's example faces (with their
// 68-point annotations) and opencv-doc's messi5.jpg.

#include <string>

namespace kvtest {

inline const std::string kFacesDir = "/usr/share/doc/libdlib19.1/examples/faces/";
inline const std::string kMessi = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";

// A file of libdlib19.1's example faces, by name ("2008_002506.jpg").
inline std::string face_photo(const std::string& name) { return kFacesDir + name; }

}  // namespace kvtest
