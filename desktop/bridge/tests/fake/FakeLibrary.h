// A scripted stand-in for the library's facade, linked in place of
// libKV.Quorin-lib.so by the bridge's and the analysis commands' unit tests.
// Only the facade members the desktop program uses are defined, so a bridge
// that called any other member would not link against it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/QuorinAPI.h"

namespace fakelib {

struct Image {
  int width = 0;
  int height = 0;
  std::uint8_t first_byte = 0;  // the first pixel's blue value
};

struct State {
  std::mutex mutex;  // guards everything below
  // Every facade call by name, in order ("ctor", "dtor", "version", "init",
  // "set_image", "run", "get_predictions", "reset", "set_video_fps",
  // "set_min_process_time", "set_output_path", "start_write", "stop_write",
  // "clear_neutral_faces", "add_neutral_face").
  std::vector<std::string> calls;
  std::vector<Image> images;
  int constructed = 0;
  int destroyed = 0;
  const void* last_object = nullptr;
  std::vector<std::thread::id> init_threads;  // the thread of every init()

  // Script.
  bool throw_in_ctor = false;
  int init_code = 0;
  std::string init_error;  // what last_init_error answers
  int run_code = 0;
  int start_write_code = 0;
  std::string write_error;  // what last_write_error answers (not recorded as a call)
  int add_neutral_code = 0;
  std::function<void()> on_run;              // runs inside run(); may sleep or throw
  std::function<void()> on_get_predictions;  // runs inside get_predictions(); may throw
  std::function<void()> on_reset;            // runs inside reset()
  std::vector<tvk::QuorinPredictions> predictions;

  // What the calls left behind.
  float fps = 0.0f;
  std::vector<float> min_process_times;  // every set_min_process_time value, in order
  std::string output_path;
  tvk::KVCSVConfig config;
  bool writing = false;
  std::vector<std::string> neutral_names;
};

State& state();
// Clears the record and the script (the library object, if any, stays).
void clear();
// The names of the calls so far, without the given ones.
std::vector<std::string> calls_without(const std::vector<std::string>& skip);
int count(const std::string& call);

}  // namespace fakelib
