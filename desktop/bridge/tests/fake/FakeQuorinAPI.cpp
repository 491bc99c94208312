// The scripted facade (see FakeLibrary.h).
#include <algorithm>
#include <stdexcept>

#include "FakeLibrary.h"

namespace tvk {
class SDK {};
}  // namespace tvk

namespace fakelib {

// The function-local static is built on first use, and C++ makes that safe even when several
// threads arrive at once. Every facade object and test helper shares this one record.
State& state() {
  static State s;
  return s;
}

// Members are reset one by one because the mutex makes State impossible to assign as a whole.
void clear() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.clear();
  s.images.clear();
  s.init_threads.clear();
  s.constructed = s.destroyed = 0;
  s.throw_in_ctor = false;
  s.init_code = s.run_code = s.start_write_code = s.add_neutral_code = 0;
  s.write_error.clear();
  s.on_run = nullptr;
  s.on_get_predictions = nullptr;
  s.on_reset = nullptr;
  s.predictions.clear();
  s.fps = 0.0f;
  s.min_process_times.clear();
  s.output_path.clear();
  s.config = tvk::KVCSVConfig{};
  s.writing = false;
  s.neutral_names.clear();
}

// Keeps order and repeats: calls of ctor, init, run, run with "run" skipped give ctor, init.
std::vector<std::string> calls_without(const std::vector<std::string>& skip) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<std::string> out;
  for (const auto& c : s.calls)
    if (std::find(skip.begin(), skip.end(), c) == skip.end()) out.push_back(c);
  return out;
}

int count(const std::string& call) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return static_cast<int>(std::count(s.calls.begin(), s.calls.end(), call));
}

namespace {
// Takes the lock itself and releases it on return. The mutex is not recursive, so a facade method
// must call this before locking.
void note(const char* call) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.emplace_back(call);
}
// Returns a copy, so a scripted hook runs with the lock released and may sleep or use the locking
// helpers without deadlock. Callers must not hold the lock.
template <typename F>
F script(F State::*member) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.*member;
}
}  // namespace

}  // namespace fakelib

namespace tvk {

using fakelib::note;
using fakelib::state;

QuorinAPI::QuorinAPI() {
  // Throws before anything is recorded, so a failed construction leaves neither a "ctor" entry nor
  // a higher count, and no destructor call follows.
  if (fakelib::script(&fakelib::State::throw_in_ctor)) throw std::runtime_error("cannot construct");
  note("ctor");
  std::lock_guard lock(state().mutex);
  state().constructed += 1;
  state().last_object = this;
}

QuorinAPI::~QuorinAPI() {
  note("dtor");
  std::lock_guard lock(state().mutex);
  state().destroyed += 1;
}

std::string QuorinAPI::version() {
  note("version");
  return "3.2.0";
}

int QuorinAPI::init() {
  note("init");
  {
    // The inner block frees the lock before script() below takes it again.
    std::lock_guard lock(state().mutex);
    state().init_threads.push_back(std::this_thread::get_id());
  }
  return fakelib::script(&fakelib::State::init_code);
}

// Not recorded as a call, so asking for the error leaves the call order as it was.
std::string QuorinAPI::last_init_error() const {
  std::lock_guard lock(state().mutex);
  return state().init_error;
}

void QuorinAPI::set_image(const std::uint16_t& width, const std::uint16_t& height, std::uint8_t* data,
                          QuorinImageType type, bool mirror) {
  note("set_image");
  // The call is already noted when this throws, but no image is stored.
  if (type != QuorinImageType::BGR || mirror) throw std::logic_error("the bridge hands over BGR, unmirrored");
  std::lock_guard lock(state().mutex);
  state().images.push_back({width, height, data ? data[0] : std::uint8_t{0}});
}

int QuorinAPI::run() {
  note("run");
  // An exception from the hook leaves run() here. The result code is read only afterwards, so a
  // hook can still change it.
  if (auto f = fakelib::script(&fakelib::State::on_run)) f();
  return fakelib::script(&fakelib::State::run_code);
}

void QuorinAPI::get_predictions(std::vector<QuorinPredictions>& out) {
  note("get_predictions");
  if (auto f = fakelib::script(&fakelib::State::on_get_predictions)) f();
  const auto faces = fakelib::script(&fakelib::State::predictions);
  // Appends and keeps what the caller had: one entry in out plus two scripted faces makes three.
  out.insert(out.end(), faces.begin(), faces.end());
}

void QuorinAPI::reset() {
  note("reset");
  // The hook runs before the state is cleared, so it still sees the old writing flag and output
  // path.
  if (auto f = fakelib::script(&fakelib::State::on_reset)) f();
  std::lock_guard lock(state().mutex);
  state().writing = false;
  state().output_path.clear();
}

void QuorinAPI::set_video_fps(const float& fps) {
  note("set_video_fps");
  std::lock_guard lock(state().mutex);
  state().fps = fps;
}

void QuorinAPI::set_min_process_time(const float& ms) {
  note("set_min_process_time");
  std::lock_guard lock(state().mutex);
  state().min_process_times.push_back(ms);
}

void QuorinAPI::set_output_path(const std::string& path) {
  note("set_output_path");
  std::lock_guard lock(state().mutex);
  state().output_path = path;
}

int QuorinAPI::start_write(const KVCSVConfig& config) {
  note("start_write");
  std::lock_guard lock(state().mutex);
  // The config is kept even when the scripted code is a failure; only code 0 turns writing on.
  state().config = config;
  if (state().start_write_code == 0) state().writing = true;
  return state().start_write_code;
}

void QuorinAPI::stop_write() {
  note("stop_write");
  std::lock_guard lock(state().mutex);
  state().writing = false;
}

std::string QuorinAPI::last_write_error() const {
  std::lock_guard lock(state().mutex);
  return state().write_error;
}

int QuorinAPI::clear_neutral_faces() {
  note("clear_neutral_faces");
  std::lock_guard lock(state().mutex);
  state().neutral_names.clear();
  return 0;
}

int QuorinAPI::add_neutral_face(const std::uint16_t& width, const std::uint16_t& height, std::uint8_t* data,
                                QuorinImageType type, bool mirror, const std::string& name,
                                std::string& persistent_face_id) {
  note("add_neutral_face");
  if (type != QuorinImageType::BGR || mirror) throw std::logic_error("the bridge hands over BGR, unmirrored");
  std::lock_guard lock(state().mutex);
  state().images.push_back({width, height, data ? data[0] : std::uint8_t{0}});
  // The image above is recorded either way, but a non-zero code adds no name and leaves the
  // caller's id untouched. Each success hands out the same 64-character id, so ids can't tell
  // faces apart.
  if (state().add_neutral_code == 0) {
    state().neutral_names.push_back(name);
    persistent_face_id = std::string(64, 'a');
  }
  return state().add_neutral_code;
}

}  // namespace tvk
