// How much the results move from frame to frame on footage that does not move: videos made with
// FFmpeg from Debian's dlib example photographs (a still group photograph of three people, and a
// still portrait whose light brightens and darkens by 30 % over four seconds), analysed through
// the desktop's commands. For each column, the standard deviation of the change from one frame to
// the next over a face's rows where its group is valid (after the first second, once the
// action-unit baselines and the affect history have filled), the largest over the faces, and the
// largest single change beside it.
//
//   footage_jitter_bench [--results DIR] [VIDEO...]
//
// Prints plain lines `name: value unit`. --results keeps the results files (<name>.csv) in DIR, to
// compare two builds row by row; each further VIDEO is analysed too (its figures named by its stem).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "AnalysisCommands.h"
#include "QuietLibrary.h"
#include "csv_reader.h"
#include "kvtest/photos.h"
#include "api/QuorinAPI.h"
#include "sdk_bridge.h"
#include "sdk_bridge_internal.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Column {
  const char* name;   // results-file column
  const char* valid;  // its group's valid column
  const char* key;    // figure name
  const char* unit;
};

const Column kColumns[] = {
    {"Head Orientation Yaw", "Head Orientation Valid", "head_yaw", "degrees"},
    {"Head Orientation Pitch", "Head Orientation Valid", "head_pitch", "degrees"},
    {"Head Orientation Roll", "Head Orientation Valid", "head_roll", "degrees"},
    {"Head Position Z", "Head Position Valid", "head_z", "units"},
    {"Face Landmarks X30", "Face Landmarks Valid", "nose_tip_x", "pixels"},
    {"Face Landmarks Y30", "Face Landmarks Valid", "nose_tip_y", "pixels"},
    {"Gaze Angle Yaw", "Gaze Valid", "gaze_yaw", "degrees"},
    {"Gaze Angle Pitch", "Gaze Valid", "gaze_pitch", "degrees"},
    {"Action Units AU04", "Action Units Valid", "au04", "intensity"},
    {"Action Units AU06", "Action Units Valid", "au06", "intensity"},
    {"Action Units AU10", "Action Units Valid", "au10", "intensity"},
    {"Action Units AU12", "Action Units Valid", "au12", "intensity"},
    {"Action Units AU25", "Action Units Valid", "au25", "intensity"},
    {"Action Units AU45", "Action Units Valid", "au45", "intensity"},
    {"Affect Valence", "Affect Valid", "valence", "units"},
    {"Affect Arousal", "Affect Valid", "arousal", "units"},
    {"Interaction Engagement Score", "Interaction Engagement Valid", "engagement", "units"},
};

struct Step {
  double sd = 0, largest = 0;
};

// Over every face of the file (by detection index), from frame `from` on.
Step steps(const tvk::testing_csv::Table& t, const Column& c, long from) {
  std::map<std::string, std::map<long, double>> faces;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    const long frame = std::stol(t.at(r, "Frame Index"));
    if (frame < from || t.at(r, "Detection Index") == "0" || t.at(r, c.valid) != "1") continue;
    faces[t.at(r, "Detection Index")][frame] = std::strtod(t.at(r, c.name).c_str(), nullptr);
  }
  Step out;
  for (const auto& [face, values] : faces) {
    std::vector<double> d;
    for (auto it = values.begin(); std::next(it) != values.end(); ++it)
      if (std::next(it)->first == it->first + 1) d.push_back(std::next(it)->second - it->second);
    if (d.size() < 10) continue;
    double mean = 0, var = 0;
    for (double x : d) mean += x;
    mean /= static_cast<double>(d.size());
    for (double x : d) var += (x - mean) * (x - mean), out.largest = std::max(out.largest, std::abs(x));
    out.sd = std::max(out.sd, std::sqrt(var / static_cast<double>(d.size())));
  }
  return out;
}

bool ffmpeg(const std::string& args) {
  return std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y " + args).c_str()) == 0;
}

// The video through the desktop's commands; its figures printed, its results file kept in `keep`
// when one is given. Returns 1 when the analysis fails.
int analyse(const fs::path& video, const std::string& name, const fs::path& keep, kvdesk::analysis::AnalysisEnv& env) {
  const json csv = kvdesk::analysis::prepare_analysis({{"fps", 15}, {"outputName", name}}, env);
  const json error = kvdesk::analysis::run_video_analysis({{"videoPath", video.string()}}, env);
  if (!error.is_null() || !csv.is_string()) {
    std::fprintf(stderr, "%s: analysis failed: %s\n", name.c_str(), error.dump().c_str());
    return 1;
  }
  const auto table = tvk::testing_csv::read_table(csv.get<std::string>());
  for (const Column& c : kColumns) {
    const Step s = steps(table, c, 15);
    std::printf("%s_%s_step_sd: %.4f %s\n", name.c_str(), c.key, s.sd, c.unit);
    std::printf("%s_%s_largest_step: %.4f %s\n", name.c_str(), c.key, s.largest, c.unit);
  }
  if (!keep.empty())
    fs::copy_file(csv.get<std::string>(), keep / (name + ".csv"), fs::copy_options::overwrite_existing);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path results;
  std::vector<fs::path> extra;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--results" && i + 1 < argc) {
      results = fs::absolute(argv[++i]);
    } else if (!a.empty() && a[0] != '-') {
      extra.push_back(fs::absolute(a));
    } else {
      std::fprintf(stderr, "usage: footage_jitter_bench [--results DIR] [VIDEO...]\n");
      return 2;
    }
  }
  if (!results.empty()) fs::create_directories(results);
  kvdesk::analysis::AnalysisEnv env;
  const fs::path root = quietlibrary::start("kv_footage_bench", env);
  kvdesk::analysis::initialize_sdk(json::object(), env);

  const std::string still = "scale=-2:720,pad=1280:720:(ow-iw)/2:0:0x5a5a5a,setsar=1";
  const std::string h264 = " -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p ";
  const struct {
    const char* name;
    std::string photo, filter;
  } videos[] = {
      {"still_group", kvtest::face_photo("2008_002506.jpg"), still},
      {"changing_light", kvtest::face_photo("Tom_Cruise_avp_2014_4.jpg"),
       still + ",eq=brightness='0.3*sin(2*PI*t/4)':eval=frame"},
  };
  int status = 0;
  for (const auto& v : videos) {
    const fs::path video = root / (std::string(v.name) + ".mp4");
    if (!fs::exists(v.photo) || !ffmpeg("-loop 1 -framerate 15 -i '" + v.photo + "' -vf \"" + v.filter +
                                        "\" -frames:v 120" + h264 + "'" + video.string() + "'")) {
      std::fprintf(stderr, "cannot make %s from %s (packages libdlib19.1, ffmpeg)\n", v.name, v.photo.c_str());
      status = 1;
      continue;
    }
    status |= analyse(video, v.name, results, env);
  }
  for (const fs::path& video : extra) {
    if (!fs::exists(video)) {
      std::fprintf(stderr, "no video %s\n", video.c_str());
      status = 1;
      continue;
    }
    status |= analyse(video, video.stem().string(), results, env);
  }
  sdk_cleanup();
  fs::remove_all(root);
  return status;
}
