// X11 helper of the window test.
//   kv_xtool list                      mapped top-level windows: "<id> <title>"
//   kv_xtool wait <title> <seconds>    waits until a mapped window has the title
//   kv_xtool gone <title> <seconds>    waits until no mapped window has the title
//   kv_xtool close <title>             asks the window to close (WM_DELETE_WINDOW),
//                                      as a window manager's close button does
//   kv_xtool shot <file.png>           screenshot of the whole screen; prints
//                                      "colours=<n> dominant=<fraction>"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

// Carries out one command per run against the default X display and reports through its output and
// exit status. Window commands share one path: windows() walks the root's direct children, keeps
// the viewable ones that have a title, and has() or the command loop compares those titles
// exactly. The screenshot command reads the root window's pixels instead. Status 0 means success,
// 1 that the wanted state, window or image was not obtained, and 2 a usage error or no display.
std::string title_of(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  // The call also succeeds when the property is missing, leaving data null, so both are checked.
  // The length 1024 counts 32-bit units, which is up to 4096 bytes of title. A missing or empty
  // title falls through to the older WM_NAME below.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    std::string s(reinterpret_cast<char*>(data), n);
    XFree(data);
    if (!s.empty()) return s;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    std::string s(name);
    XFree(name);
    return s;
  }
  return {};
}

std::vector<std::pair<Window, std::string>> windows(Display* d) {
  std::vector<std::pair<Window, std::string>> out;
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    // A window may vanish after XQueryTree listed it; its attributes then can't be read and it is
    // skipped.
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    std::string t = title_of(d, children[i]);
    if (!t.empty()) out.emplace_back(children[i], t);
  }
  if (children) XFree(children);
  return out;
}

bool has(Display* d, const std::string& title) {
  for (auto& [w, t] : windows(d)) {
    if (t == title) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Windows come and go while we look at them: ignore errors about vanished ones.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "list") {
    for (auto& [w, t] : windows(d)) std::printf("0x%lx %s\n", w, t.c_str());
    return 0;
  }
  if ((cmd == "wait" || cmd == "gone") && argc >= 4) {
    const std::string title = argv[2];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    while (std::chrono::steady_clock::now() < deadline) {
      // One comparison serves both commands: "wait" ends when has() is true, "gone" when it is
      // false. With a timeout of 0 the loop body never runs and the result is 1.
      if (has(d, title) == (cmd == "wait")) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 1;
  }
  if (cmd == "close" && argc >= 3) {
    Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    int sent = 0;
    for (auto& [w, t] : windows(d)) {
      // Each window with this title gets the message, and the exit status is 1 if there was none.
      if (t != argv[2]) continue;
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = protocols;
      // Format 32 selects the data.l array, whose first entry names the protocol and second the
      // timestamp.
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(del);
      e.xclient.data.l[1] = CurrentTime;
      // With an empty event mask the server delivers the event to the client that created the
      // window.
      XSendEvent(d, w, False, NoEventMask, &e);
      ++sent;
    }
    // Requests wait in Xlib's buffer; without the flush the process could exit before the messages
    // are sent.
    XFlush(d);
    return sent ? 0 : 1;
  }
  if (cmd == "shot" && argc >= 3) {
    Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    XGetWindowAttributes(d, root, &a);
    XImage* img = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return 1;
    cv::Mat mat(a.height, a.width, CV_8UC3);
    std::map<unsigned long, long> counts;
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        // OpenCV stores pixels as blue, green, red, and imwrite expects that order. The shifts fit
        // 8-bit channels with red on top: 0x336699 becomes px = {0x99, 0x66, 0x33}.
        auto& px = mat.at<cv::Vec3b>(y, x);
        px[2] = static_cast<unsigned char>((p & img->red_mask) >> 16);
        px[1] = static_cast<unsigned char>((p & img->green_mask) >> 8);
        px[0] = static_cast<unsigned char>(p & img->blue_mask);
        // Masks off the byte above the colour, so that differing padding bits don't count as
        // separate colours.
        counts[p & 0xFFFFFF]++;
      }
    }
    XDestroyImage(img);
    long top = 0;
    for (auto& [c, n] : counts) top = std::max(top, n);
    cv::imwrite(argv[2], mat);
    // A blank screen prints colours=1 dominant=1.000; if the commonest colour covers 460800 of
    // 1280x720 pixels, dominant is 0.500.
    std::printf("colours=%zu dominant=%.3f\n", counts.size(), static_cast<double>(top) / (a.width * a.height));
    return 0;
  }
  return 2;
}
