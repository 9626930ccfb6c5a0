// trovalex-faces: finds faces in sampled video frames for the clip pipeline's framing.
//
//   trovalex-faces --cascade FILE --size WxH --fps F
//
// Reads 8-bit grey frames of W×H pixels one after another on standard input (the pipeline decodes
// them with ffmpeg at F frames per second) and prints one JSON line per frame looked at:
//   {"t":1.5,"faces":[{"x":0.41,"y":0.22,"w":0.12,"h":0.21}]}
// with t in seconds from the first frame and boxes as shares of the frame's width and height,
// largest face first. Exit codes: 0 at the end of the input, 2 on a bad command line or cascade.
//
// While a face is followed, the whole frame is searched every 4 s (for a face that comes in beside
// it: the framing keeps to the face it follows while that one is seen, and once it is lost the whole
// frame is searched twice a second, as below); in between, a frame is searched only around the faces
// of the frame before, for faces of about their size. While no face is in sight (none yet, or the
// faces were not found again around their place), the whole frame is searched twice a second and the
// frames in between are passed over (no line), unless the next search finds a face: they are then
// searched backwards around it, as far as it is seen. After 4 s without a face, the whole frame is
// searched only every 2 s (a face that comes into sight is still followed back to where it came in):
// a whole search costs some twenty times a search around a face, and most of the finder's time.
//
// The whole search steps through face sizes 12 % apart, the search around a face 10 % apart, and both
// keep a face found at three neighbouring places or sizes. Asking four, a face near the smallest size
// was lost in most frames (each loss costs whole searches until it is found again); sizes 20 % apart
// miss small faces altogether.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

namespace {

constexpr double kWholeStep = 1.12;
constexpr double kNearStep = 1.1;
constexpr int kNeighbours = 3;

struct Options {
  std::string cascade;
  int width = 0;
  int height = 0;
  double fps = 0;
};

bool parse_size(const std::string& text, int& width, int& height) {
  const auto x = text.find('x');
  if (x == std::string::npos) return false;
  width = std::atoi(text.substr(0, x).c_str());
  height = std::atoi(text.substr(x + 1).c_str());
  return width >= 32 && height >= 32 && width <= 4096 && height <= 4096;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--cascade") {
      options.cascade = value;
    } else if (name == "--size") {
      if (!parse_size(value, options.width, options.height)) return false;
    } else if (name == "--fps") {
      options.fps = std::atof(value.c_str());
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !options.cascade.empty() && options.width > 0 && options.fps > 0 &&
         options.fps <= 60;
}

// The faces of a frame near the faces of the frame before: each one's surroundings (a face's width
// and height on each side) searched for faces from half to twice its size. Sizes under the smallest
// the whole search looks for are kept down to three quarters of the face: a face near that size
// needs the sizes just under it to gather its three neighbours, and without them it was found again
// in only about half the frames (each miss costs whole searches until it is seen again).
std::vector<cv::Rect> faces_near(cv::CascadeClassifier& classifier, const cv::Mat& frame,
                                 const std::vector<cv::Rect>& before, int smallest) {
  const cv::Rect whole(0, 0, frame.cols, frame.rows);
  std::vector<cv::Rect> found;
  for (const cv::Rect& face : before) {
    const cv::Rect around =
        cv::Rect(face.x - face.width, face.y - face.height, face.width * 3, face.height * 3) & whole;
    const int low = std::max(face.width / 2, std::min(smallest, face.width * 3 / 4));
    const int high = face.width * 2;
    if (around.width < low || around.height < low) continue;
    std::vector<cv::Rect> here;
    classifier.detectMultiScale(frame(around), here, kNearStep, kNeighbours, 0, cv::Size(low, low),
                                cv::Size(high, high));
    for (cv::Rect f : here) {
      f.x += around.x;
      f.y += around.y;
      const bool seen = std::any_of(found.begin(), found.end(), [&](const cv::Rect& g) {
        return (f & g).area() * 2 > std::min(f.area(), g.area());
      });
      if (!seen) found.push_back(f);
    }
  }
  return found;
}

std::string share(double value) {
  char text[16];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::cerr << "usage: trovalex-faces --cascade FILE --size WxH --fps F < grey frames\n";
    return 2;
  }
  cv::CascadeClassifier classifier;
  if (!classifier.load(options.cascade)) {
    std::cerr << "trovalex-faces: cannot load the cascade " << options.cascade << "\n";
    return 2;
  }
  cv::setNumThreads(1);

  const std::size_t frame_bytes = static_cast<std::size_t>(options.width) * options.height;
  std::vector<unsigned char> buffer(frame_bytes);
  const int smallest = std::max(16, std::min(options.width, options.height) / 12);
  const long second = std::max(1L, std::lround(options.fps));
  // Every 4 s while a face is followed, every 2 s while none is; twice a second while no face is in
  // sight, for its first 4 s.
  const long followed_every = 4 * second;
  const long whole_every = 2 * second;
  const long idle_every = std::max(1L, second / 2);
  const long long_idle_after = std::lround(4 * options.fps);
  long last_seen = 0;
  const auto print = [&](long index, std::vector<cv::Rect> found) {
    std::sort(found.begin(), found.end(),
              [](const cv::Rect& a, const cv::Rect& b) { return a.area() > b.area(); });
    std::string line = "{\"t\":" + share(static_cast<double>(index) / options.fps) + ",\"faces\":[";
    for (std::size_t k = 0; k < found.size(); ++k) {
      const cv::Rect& f = found[k];
      if (k > 0) line += ',';
      line += "{\"x\":" + share(static_cast<double>(f.x) / options.width) +
              ",\"y\":" + share(static_cast<double>(f.y) / options.height) +
              ",\"w\":" + share(static_cast<double>(f.width) / options.width) +
              ",\"h\":" + share(static_cast<double>(f.height) / options.height) + '}';
    }
    line += "]}\n";
    std::fputs(line.c_str(), stdout);
  };

  std::vector<cv::Rect> faces;
  // Frames passed over since the last one looked at, while no face was in sight: when the next whole
  // search finds one, they are searched backwards around it, so that a face is seen from its start.
  std::vector<std::pair<long, cv::Mat>> passed;
  for (long index = 0;; ++index) {
    if (std::fread(buffer.data(), 1, frame_bytes, stdin) != frame_bytes) break;
    const bool searching = faces.empty() && index - last_seen <= long_idle_after;
    const bool whole =
        index % (faces.empty() ? whole_every : followed_every) == 0 || (searching && index % idle_every == 0);
    cv::Mat frame(options.height, options.width, CV_8UC1, buffer.data());
    if (!whole && faces.empty()) {
      passed.emplace_back(index, frame.clone());
      continue;
    }
    cv::Mat equalized;
    cv::equalizeHist(frame, equalized);
    if (whole) {
      faces.clear();
      classifier.detectMultiScale(equalized, faces, kWholeStep, kNeighbours, 0, cv::Size(smallest, smallest));
    } else {
      faces = faces_near(classifier, equalized, faces, smallest);
      if (faces.empty()) {
        // Lost from one frame to the next: rather than search this frame whole, wait for the next
        // whole search and look back from what it finds, as while no face is in sight.
        passed.emplace_back(index, frame.clone());
        continue;
      }
    }
    std::vector<std::pair<long, std::vector<cv::Rect>>> earlier;
    std::vector<cv::Rect> near = faces;
    for (auto it = passed.rbegin(); it != passed.rend() && !near.empty(); ++it) {
      cv::Mat before;
      cv::equalizeHist(it->second, before);
      near = faces_near(classifier, before, near, smallest);
      if (!near.empty()) earlier.emplace_back(it->first, near);
    }
    passed.clear();
    // NOLINTNEXTLINE(modernize-loop-convert): clang 14 cannot compile views::reverse over libstdc++ 12
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it)
      print(it->first, it->second);
    if (!faces.empty()) last_seen = index;
    print(index, faces);
    std::fflush(stdout);
  }
  return 0;
}
