#pragma once
// The bundled sample images: a lakeside scene (MainImage.bmp) and a sign cut out of it
// (Pattern.bmp). The sign stands in the scene four times; the tests and ./run.sh rely on where.

struct RSampleSign {
  int X, Y;         // top-left corner of the sign in the scene
  const char* Look; // how this copy differs from the pattern
};

namespace samplescene {

constexpr int MainWidth = 640;
constexpr int MainHeight = 480;
constexpr int PatternWidth = 48;
constexpr int PatternHeight = 40;

// The first one is the pattern itself; the others are the same sign in other light.
constexpr RSampleSign Signs[] = {
    {396, 352, "exact"},
    {92, 372, "brighter"},
    {236, 404, "darker"},
    {540, 330, "lower contrast"},
};

} // namespace samplescene
