// trovalex-faces: finds faces in sampled video frames for the clip pipeline's framing.
//
//   trovalex-faces --cascade FILE --size WxH --fps F
//
// Reads 8-bit grey frames of W×H pixels one after another on standard input (the pipeline decodes
// them with ffmpeg at F frames per second) and prints one JSON line per frame:
//   {"t":1.5,"faces":[{"x":0.41,"y":0.22,"w":0.12,"h":0.21}]}
// with t in seconds from the first frame and boxes as shares of the frame's width and height,
// largest face first. Exit codes: 0 at the end of the input, 2 on a bad command line or cascade.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

namespace {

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
  for (long index = 0;; ++index) {
    if (std::fread(buffer.data(), 1, frame_bytes, stdin) != frame_bytes) break;
    cv::Mat frame(options.height, options.width, CV_8UC1, buffer.data());
    cv::Mat equalized;
    cv::equalizeHist(frame, equalized);
    std::vector<cv::Rect> faces;
    classifier.detectMultiScale(equalized, faces, 1.1, 4, 0, cv::Size(smallest, smallest));
    std::sort(faces.begin(), faces.end(),
              [](const cv::Rect& a, const cv::Rect& b) { return a.area() > b.area(); });

    std::string line = "{\"t\":" + share(static_cast<double>(index) / options.fps) + ",\"faces\":[";
    for (std::size_t k = 0; k < faces.size(); ++k) {
      const cv::Rect& f = faces[k];
      if (k > 0) line += ',';
      line += "{\"x\":" + share(static_cast<double>(f.x) / options.width) +
              ",\"y\":" + share(static_cast<double>(f.y) / options.height) +
              ",\"w\":" + share(static_cast<double>(f.width) / options.width) +
              ",\"h\":" + share(static_cast<double>(f.height) / options.height) + '}';
    }
    line += "]}\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
