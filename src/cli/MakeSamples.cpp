// Draws the bundled sample images: a lakeside scene with four copies of a trail sign, and the
// sign cut out of the scene as the pattern. Run by the build; writes MainImage.bmp and
// Pattern.bmp into the folder named on the command line.
//
// Everything is drawn with the raster engine and a built-in pixel font, so the images are the
// same on every machine.

#include "Errors.h"
#include "Graphics.h"
#include "SampleScene.h"

#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace {

using namespace samplescene;

// ---- a 5 x 7 pixel font ---------------------------------------------------------------------

struct RGlyph {
  char Ch;
  const char* Rows[7];
};

constexpr RGlyph Glyphs[] = {
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
};

// Draws Text with its top-left corner at (X, Y), each font pixel Scale x Scale.
void DrawText(QPainter& P, int X, int Y, int Scale, const char* Text, const QColor& Color) {
  for (const char* c = Text; *c; ++c, X += 6 * Scale) {
    for (const RGlyph& g : Glyphs) {
      if (g.Ch != *c)
        continue;
      for (int row = 0; row < 7; ++row)
        for (int col = 0; col < 5; ++col)
          if (g.Rows[row][col] == '#')
            P.fillRect(X + col * Scale, Y + row * Scale, Scale, Scale, Color);
    }
  }
}

// ---- the sign -------------------------------------------------------------------------------

// The trail sign, exactly PatternWidth x PatternHeight: a wooden frame, a cream board, a fish
// over wavy water and the trail number.
QImage DrawSign() {
  QImage sign(PatternWidth, PatternHeight, QImage::Format_RGB32);
  QPainter p(&sign);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(sign.rect(), QColor(92, 58, 30));
  p.fillRect(1, 1, PatternWidth - 2, PatternHeight - 2, QColor(122, 80, 44));
  QLinearGradient board(0, 3, 0, PatternHeight - 3);
  board.setColorAt(0, QColor(244, 236, 210));
  board.setColorAt(1, QColor(222, 208, 172));
  p.fillRect(4, 4, PatternWidth - 8, PatternHeight - 8, board);
  // water
  QPainterPath wave;
  wave.moveTo(6, 30);
  for (int x = 6; x <= 42; x += 6)
    wave.quadTo(x + 3, 27, x + 6, 30);
  p.setPen(QPen(QColor(40, 96, 170), 2));
  p.drawPath(wave);
  // fish
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(30, 60, 130));
  p.drawEllipse(QRectF(9, 13, 20, 11));
  p.drawPolygon(QPolygonF({QPointF(27, 18.5), QPointF(35, 12.5), QPointF(35, 24.5)}));
  p.setBrush(QColor(250, 250, 240));
  p.drawEllipse(QRectF(12.5, 16, 3, 3));
  // trail number
  DrawText(p, 37, 6, 1, "4", QColor(170, 40, 30));
  p.end();
  return sign;
}

// The sign in other light: every colour channel C of the pixel (X, Y) becomes Map(C, X, Y).
QImage Relit(const QImage& Sign, const std::function<double(double C, int X, int Y)>& Map) {
  QImage out = Sign.copy();
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      auto ch = [&](int C) { return std::clamp(int(Map(C, x, y) + 0.5), 0, 255); };
      line[x] = qRgb(ch(qRed(line[x])), ch(qGreen(line[x])), ch(qBlue(line[x])));
    }
  }
  return out;
}

// Weathering: a fixed pattern of small stains, -1..1 per pixel.
double Stain(int X, int Y) {
  std::uint32_t h = (std::uint32_t(X) * 73856093u) ^ (std::uint32_t(Y) * 19349663u);
  h = (h ^ (h >> 13)) * 1274126177u;
  return double((h >> 16) % 201) / 100.0 - 1.0;
}

// ---- the scene ------------------------------------------------------------------------------

void DrawPine(QPainter& P, double X, double Base, double H, const QColor& Needles) {
  P.setPen(Qt::NoPen);
  P.setBrush(QColor(84, 56, 34));
  P.drawRect(QRectF(X - H * 0.04, Base - H * 0.18, H * 0.08, H * 0.18));
  for (int tier = 0; tier < 3; ++tier) {
    const double top = Base - H + tier * H * 0.22;
    const double bottom = Base - H * 0.15 - (2 - tier) * H * 0.18;
    const double half = H * (0.16 + tier * 0.07);
    P.setBrush(Needles.darker(100 + tier * 12));
    P.drawPolygon(
        QPolygonF({QPointF(X, top), QPointF(X + half, bottom), QPointF(X - half, bottom)}));
  }
}

void DrawPost(QPainter& P, int X, int Y) {
  // the sign's post, below the sign
  P.fillRect(X + PatternWidth / 2 - 2, Y + PatternHeight, 5, 14, QColor(96, 64, 36));
}

// The sky: a gradient, the sun with its glow and a few clouds.
void DrawSky(QPainter& P) {
  QLinearGradient sky(0, 0, 0, 230);
  sky.setColorAt(0, QColor(96, 150, 214));
  sky.setColorAt(1, QColor(206, 226, 240));
  P.fillRect(0, 0, MainWidth, 240, sky);
  QRadialGradient glow(QPointF(520, 78), 90);
  glow.setColorAt(0, QColor(255, 248, 210, 200));
  glow.setColorAt(1, QColor(255, 248, 210, 0));
  P.setPen(Qt::NoPen);
  P.setBrush(glow);
  P.drawEllipse(QPointF(520, 78), 90, 90);
  P.setBrush(QColor(255, 244, 196));
  P.drawEllipse(QPointF(520, 78), 30, 30);
  const struct {
    double X, Y, S;
  } clouds[] = {{110, 60, 1.0}, {300, 40, 0.7}, {420, 120, 0.55}, {40, 140, 0.5}};
  for (const auto& c : clouds) {
    P.setBrush(QColor(255, 255, 255, 170));
    for (const auto& puff :
         {std::array<double, 3>{0, 0, 34}, {30, -10, 28}, {58, 2, 30}, {-28, 6, 24}, {22, 12, 30}})
      P.drawEllipse(QPointF(c.X + puff[0] * c.S, c.Y + puff[1] * c.S), puff[2] * c.S,
                    puff[2] * c.S * 0.62);
  }
}

// Far mountains with snow on three peaks, and the near hills before them.
void DrawMountains(QPainter& P) {
  QLinearGradient far(0, 110, 0, 240);
  far.setColorAt(0, QColor(138, 146, 178));
  far.setColorAt(1, QColor(164, 178, 196));
  P.setBrush(far);
  QPolygonF range({QPointF(0, 230), QPointF(0, 170), QPointF(70, 130), QPointF(130, 160),
                   QPointF(210, 104), QPointF(290, 150), QPointF(350, 122), QPointF(430, 168),
                   QPointF(500, 136), QPointF(580, 172), QPointF(640, 150), QPointF(640, 230)});
  P.drawPolygon(range);
  P.setBrush(QColor(240, 244, 250));
  P.drawPolygon(QPolygonF({QPointF(210, 104), QPointF(232, 117), QPointF(218, 114),
                           QPointF(204, 121), QPointF(192, 115)}));
  P.drawPolygon(
      QPolygonF({QPointF(70, 130), QPointF(86, 140), QPointF(72, 139), QPointF(60, 137)}));
  P.drawPolygon(
      QPolygonF({QPointF(350, 122), QPointF(366, 132), QPointF(352, 130), QPointF(340, 128)}));
  QLinearGradient nearHills(0, 160, 0, 245);
  nearHills.setColorAt(0, QColor(82, 112, 86));
  nearHills.setColorAt(1, QColor(58, 88, 64));
  P.setBrush(nearHills);
  QPainterPath hills;
  hills.moveTo(0, 245);
  hills.lineTo(0, 200);
  hills.cubicTo(120, 160, 200, 220, 300, 196);
  hills.cubicTo(400, 170, 520, 215, 640, 186);
  hills.lineTo(640, 245);
  hills.closeSubpath();
  P.drawPath(hills);
}

// The tarn, its ripples and the sun's reflection.
void DrawTarn(QPainter& P) {
  QLinearGradient water(0, 232, 0, 330);
  water.setColorAt(0, QColor(92, 132, 168));
  water.setColorAt(1, QColor(40, 76, 112));
  P.setBrush(water);
  QPainterPath lake;
  lake.moveTo(0, 236);
  lake.cubicTo(200, 228, 420, 240, 640, 232);
  lake.lineTo(640, 318);
  lake.cubicTo(470, 336, 210, 312, 0, 330);
  lake.closeSubpath();
  P.drawPath(lake);
  P.setPen(QPen(QColor(200, 220, 236, 110), 1.2));
  for (int i = 0; i < 14; ++i) {
    const double y = 246 + i * 5.5;
    const double x = 40 + (i * 137) % 480;
    P.drawLine(QPointF(x, y), QPointF(x + 36 + (i % 4) * 12, y));
  }
  P.setPen(QPen(QColor(255, 240, 190, 150), 2));
  for (int i = 0; i < 7; ++i)
    P.drawLine(QPointF(505 - i * 2, 244 + i * 9), QPointF(535 + i * 2, 244 + i * 9));
}

// The meadow on the shore, patches of lighter and darker grass, and the trail.
void DrawMeadow(QPainter& P) {
  QLinearGradient meadow(0, 310, 0, 480);
  meadow.setColorAt(0, QColor(120, 160, 76));
  meadow.setColorAt(1, QColor(70, 112, 48));
  P.setPen(Qt::NoPen);
  P.setBrush(meadow);
  QPainterPath shore;
  shore.moveTo(0, 330);
  shore.cubicTo(210, 312, 470, 336, 640, 318);
  shore.lineTo(640, 480);
  shore.lineTo(0, 480);
  shore.closeSubpath();
  P.drawPath(shore);
  for (int i = 0; i < 40; ++i) {
    const double x = (i * 151) % 640, y = 336 + (i * 67) % 140;
    P.setBrush(i % 2 ? QColor(150, 180, 90, 40) : QColor(40, 80, 30, 40));
    P.drawEllipse(QPointF(x, y), 30 + (i * 13) % 40, 8 + (i * 7) % 10);
  }
  P.setBrush(QColor(176, 150, 108));
  QPainterPath trail;
  trail.moveTo(300, 324);
  trail.cubicTo(330, 370, 220, 400, 260, 480);
  trail.lineTo(350, 480);
  trail.cubicTo(300, 410, 360, 372, 318, 323);
  trail.closeSubpath();
  P.drawPath(trail);
}

// A jetty: a deck on posts, reaching from the shore into the tarn, with its reflection.
void DrawJetty(QPainter& P) {
  P.setBrush(QColor(70, 50, 32));
  for (int i = 0; i < 5; ++i)
    P.drawRect(QRectF(112 + i * 22, 300, 4, 22 - i));
  P.setBrush(QColor(126, 90, 54));
  P.drawRect(QRectF(104, 294, 110, 8));
  P.setPen(QPen(QColor(92, 64, 38), 1));
  for (int i = 1; i < 18; ++i)
    P.drawLine(QPointF(104 + i * 6.1, 294), QPointF(104 + i * 6.1, 302));
  P.setPen(Qt::NoPen);
  P.setBrush(QColor(60, 90, 120, 120));
  P.drawRect(QRectF(104, 322, 110, 5));
}

// Rocks on the shore, pines along the far shore and in the meadow, and grass tufts.
void DrawShore(QPainter& P) {
  for (const auto& r : {std::array<double, 3>{60, 340, 16},
                        {470, 350, 12},
                        {604, 420, 20},
                        {180, 455, 14},
                        {340, 330, 9}}) {
    QRadialGradient stone(QPointF(r[0] - r[2] * 0.3, r[1] - r[2] * 0.4), r[2] * 1.3);
    stone.setColorAt(0, QColor(176, 172, 164));
    stone.setColorAt(1, QColor(96, 94, 90));
    P.setBrush(stone);
    P.drawEllipse(QPointF(r[0], r[1]), r[2], r[2] * 0.62);
  }
  for (int i = 0; i < 12; ++i)
    DrawPine(P, 20 + i * 52 + (i % 3) * 9, 236 + (i % 2) * 3, 30 + (i * 7) % 16,
             QColor(46, 84, 56));
  for (const auto& t : {std::array<double, 2>{30, 300}, {210, 370}, {590, 300}, {620, 400}})
    DrawPine(P, t[0], t[1] + 60, 90, QColor(40, 92, 52));
  P.setPen(QPen(QColor(54, 96, 40), 1));
  for (int i = 0; i < 160; ++i) {
    const double x = (i * 97) % 640, y = 340 + (i * 53) % 136;
    P.drawLine(QPointF(x, y), QPointF(x - 2, y - 6));
    P.drawLine(QPointF(x, y), QPointF(x + 2, y - 5));
  }
}

// The notice board with its title.
void DrawNoticeBoard(QPainter& P) {
  P.setPen(Qt::NoPen);
  P.fillRect(460, 440, 4, 40, QColor(96, 64, 36));
  P.fillRect(588, 440, 4, 40, QColor(96, 64, 36));
  P.fillRect(452, 412, 148, 32, QColor(96, 64, 36));
  P.fillRect(455, 415, 142, 26, QColor(60, 110, 72));
  DrawText(P, 472, 421, 2, "TARN LAKE", QColor(236, 232, 210));
}

// The sign in four kinds of light, each on its post.
void DrawSigns(QPainter& P, const QImage& Sign) {
  using TLook = std::function<double(double, int, int)>;
  const TLook looks[] = {
      [](double C, int, int) { return C; },
      // in the sun, a little more so on the right
      [](double C, int X, int) { return 40 + 0.7 * C + 1.2 * X; },
      // in shade, under the diagonal shadow of a branch
      [](double C, int X, int Y) { return (X + Y < 44 ? 0.66 : 0.38) * C; },
      // faded and stained
      [](double C, int X, int Y) { return 0.4 * C + 90 + 26 * Stain(X, Y); },
  };
  for (std::size_t i = 0; i < std::size(Signs); ++i) {
    DrawPost(P, Signs[i].X, Signs[i].Y);
    P.drawImage(Signs[i].X, Signs[i].Y, i == 0 ? Sign : Relit(Sign, looks[i]));
  }
}

// A little sensor noise, the same on every run.
void AddSensorNoise(QImage& Image) {
  std::uint32_t seed = 20240611u;
  for (int y = 0; y < Image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(Image.scanLine(y));
    for (int x = 0; x < Image.width(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int n = int((seed >> 24) % 9) - 4;
      auto ch = [n](int C) { return std::clamp(C + n, 0, 255); };
      line[x] = qRgb(ch(qRed(line[x])), ch(qGreen(line[x])), ch(qBlue(line[x])));
    }
  }
}

// The lakeside scene, back to front, with the four signs.
QImage DrawScene(const QImage& Sign) {
  QImage img(MainWidth, MainHeight, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  DrawSky(p);
  DrawMountains(p);
  DrawTarn(p);
  DrawMeadow(p);
  DrawJetty(p);
  DrawShore(p);
  DrawNoticeBoard(p);
  DrawSigns(p, Sign);
  p.end();
  AddSensorNoise(img);
  return img;
}

void Save(const QImage& Image, const QString& FileName) {
  TBitmap bmp;
  bmp.AssignQImage(Image.convertToFormat(QImage::Format_RGB888));
  bmp.SaveToFile(FileName);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const QString folder = QDir(QString::fromLocal8Bit(argv[1])).absolutePath() + u'/';
  try {
    const QImage scene = DrawScene(DrawSign());
    const RSampleSign& exact = samplescene::Signs[0];
    Save(scene, folder + QStringLiteral("MainImage.bmp"));
    Save(scene.copy(exact.X, exact.Y, PatternWidth, PatternHeight),
         folder + QStringLiteral("Pattern.bmp"));
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], qPrintable(e.Describe()));
    return 1;
  }
  return 0;
}
