// OpenCV's equivalent of tarn-match, the reference of the cold-process benchmarks (bench_cold,
// bench_sets): loads the images as gray, runs matchTemplate (TM_CCOEFF_NORMED), converts the map
// to bytes as tarn-match maps coefficients (r * 127.5 + 127.5) and saves it. The time of the
// matchTemplate calls goes to standard error as "Time: <ms>ms".
//
//   opencv-match [--mask MASK] MAIN PATTERN MAP
//   opencv-match --each MAIN PATTERN...
//
// --mask passes MASK (8-bit, the pattern's size) as matchTemplate's mask. --each matches every
// PATTERN in turn (one matchTemplate call each) and prints the best place of each, as a user of
// the library matches several templates; no map is saved.

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

double Since(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start)
      .count();
}

int Usage() {
  std::fputs("usage: opencv-match [--mask MASK] MAIN PATTERN MAP\n"
             "       opencv-match --each MAIN PATTERN...\n",
             stderr);
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string maskFile;
  bool each = false;
  if (!args.empty() && args[0] == "--mask" && args.size() > 1) {
    maskFile = args[1];
    args.erase(args.begin(), args.begin() + 2);
  } else if (!args.empty() && args[0] == "--each") {
    each = true;
    args.erase(args.begin());
  }
  if (each ? args.size() < 2 : args.size() != 3)
    return Usage();
  const cv::Mat main = cv::imread(args[0], cv::IMREAD_GRAYSCALE);
  if (main.empty()) {
    std::fputs("opencv-match: cannot load the images\n", stderr);
    return 1;
  }
  if (each) {
    double ms = 0;
    for (size_t i = 1; i < args.size(); ++i) {
      const cv::Mat pattern = cv::imread(args[i], cv::IMREAD_GRAYSCALE);
      if (pattern.empty()) {
        std::fputs("opencv-match: cannot load the images\n", stderr);
        return 1;
      }
      cv::Mat result;
      const auto start = std::chrono::steady_clock::now();
      cv::matchTemplate(main, pattern, result, cv::TM_CCOEFF_NORMED);
      double best = 0;
      cv::Point at;
      cv::minMaxLoc(result, nullptr, &best, nullptr, &at);
      ms += Since(start);
      std::printf("%s: %.4f at %d, %d\n", args[i].c_str(), best, at.x, at.y);
    }
    std::fprintf(stderr, "Time: %.3fms\n", ms);
    return 0;
  }
  const cv::Mat pattern = cv::imread(args[1], cv::IMREAD_GRAYSCALE);
  cv::Mat mask;
  if (!maskFile.empty())
    mask = cv::imread(maskFile, cv::IMREAD_GRAYSCALE);
  if (pattern.empty() || (!maskFile.empty() && mask.empty())) {
    std::fputs("opencv-match: cannot load the images\n", stderr);
    return 1;
  }
  cv::Mat result, bytes;
  const auto start = std::chrono::steady_clock::now();
  if (mask.empty())
    cv::matchTemplate(main, pattern, result, cv::TM_CCOEFF_NORMED);
  else // a copy: some versions write into the mask they are given
    cv::matchTemplate(main, pattern, result, cv::TM_CCOEFF_NORMED, mask.clone());
  const double ms = Since(start);
  // flat masked windows come out as NaN in some versions: 0 then, as tarn-match scores them
  cv::patchNaNs(result, 0.0);
  result.convertTo(bytes, CV_8U, 127.5, 127.5);
  if (!cv::imwrite(args[2], bytes)) {
    std::fputs("opencv-match: cannot write the map\n", stderr);
    return 1;
  }
  std::fprintf(stderr, "Time: %.3fms\n", ms);
  return 0;
}
