// OpenCV's equivalent of tarn-match, the reference of the cold-process benchmark (bench_cold):
// loads both images as gray, runs matchTemplate (TM_CCOEFF_NORMED) once, converts the map to
// bytes as tarn-match maps coefficients (r * 127.5 + 127.5) and saves it. The time of the
// matchTemplate call goes to standard error as "Time: <ms>ms".
//
//   opencv-match MAIN PATTERN MAP

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: opencv-match MAIN PATTERN MAP\n", stderr);
    return 2;
  }
  const cv::Mat main = cv::imread(argv[1], cv::IMREAD_GRAYSCALE);
  const cv::Mat pattern = cv::imread(argv[2], cv::IMREAD_GRAYSCALE);
  if (main.empty() || pattern.empty()) {
    std::fputs("opencv-match: cannot load the images\n", stderr);
    return 1;
  }
  cv::Mat result, bytes;
  const auto start = std::chrono::steady_clock::now();
  cv::matchTemplate(main, pattern, result, cv::TM_CCOEFF_NORMED);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  result.convertTo(bytes, CV_8U, 127.5, 127.5);
  if (!cv::imwrite(argv[3], bytes)) {
    std::fputs("opencv-match: cannot write the map\n", stderr);
    return 1;
  }
  std::fprintf(stderr, "Time: %.3fms\n", ms);
  return 0;
}
