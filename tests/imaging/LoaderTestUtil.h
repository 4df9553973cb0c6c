#pragma once
// Fixtures of the loader tests: images and files made in code, and the capture of the loader's
// log lines. The helpers all layers share are in TestFiles.h.

#include "Graphics.h"
#include "cbLogHook.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace loadertest {

// The image encoded by Qt's writer for Format.
inline QByteArray Encode(const QImage& Image, const char* Format, int Quality = -1) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, Format);
  if (Quality >= 0)
    writer.setQuality(Quality);
  EXPECT_TRUE(writer.write(Image)) << Format << ": " << writer.errorString().toStdString();
  return bytes;
}

// A colour image whose pixels all differ a little: (x * 40, y * 50, 200 - x * 10).
inline QImage ColourImage(int W, int H, QImage::Format Format = QImage::Format_RGB32) {
  QImage img(W, H, Format);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      img.setPixel(x, y, qRgb((x * 40) % 256, (y * 50) % 256, (200 + 256 - x * 10) % 256));
  return img;
}

// A GIF of the given frames (indexes into a 4-entry palette, W x H each). The LZW stream uses
// 3-bit codes and a clear code before every second pixel, so the code size never grows.
inline QByteArray MakeGif(int W, int H, const std::vector<std::vector<std::uint8_t>>& Frames) {
  QByteArray g("GIF89a");
  auto u16 = [&g](int v) {
    g.append(char(v & 0xFF));
    g.append(char((v >> 8) & 0xFF));
  };
  u16(W);
  u16(H);
  g.append(char(0x81)); // global colour table, 2^(1+1) = 4 entries
  g.append('\0');
  g.append('\0');
  const unsigned char palette[12] = {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255};
  g.append(reinterpret_cast<const char*>(palette), 12);
  for (const std::vector<std::uint8_t>& frame : Frames) {
    g.append(QByteArray::fromHex("21F904000A000000")); // graphic control: 0.1 s
    g.append(',');
    u16(0);
    u16(0);
    u16(W);
    u16(H);
    g.append('\0');
    g.append(char(2)); // minimum code size
    std::vector<int> codes;
    for (std::size_t i = 0; i < frame.size(); ++i) {
      if (i % 2 == 0)
        codes.push_back(4); // clear
      codes.push_back(frame[i]);
    }
    codes.push_back(5); // end
    QByteArray data;
    std::uint32_t acc = 0;
    int bits = 0;
    for (int c : codes) {
      acc |= std::uint32_t(c) << bits;
      bits += 3;
      while (bits >= 8) {
        data.append(char(acc & 0xFF));
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits > 0)
      data.append(char(acc & 0xFF));
    for (qsizetype p = 0; p < data.size(); p += 255) {
      const QByteArray block = data.mid(p, 255);
      g.append(char(block.size()));
      g.append(block);
    }
    g.append('\0');
  }
  g.append(';');
  return g;
}

// A baseline JPEG of one gray component whose header claims W x H pixels but whose four bytes
// of coded data hold a few blocks only (its one-code Huffman tables spend two bits on a block);
// a comment segment pads it to PadTo bytes when given.
inline QByteArray ClaimingJpeg(int W, int H, int PadTo = 0) {
  auto segment = [](int Marker, const QByteArray& Payload) {
    const int n = int(Payload.size()) + 2;
    return QByteArray(1, '\xFF') + char(Marker) + char(n >> 8) + char(n & 0xFF) + Payload;
  };
  const QByteArray oneCode = QByteArray(1, '\1') + QByteArray(15, '\0') + QByteArray(1, '\0');
  QByteArray body =
      QByteArray("\xFF\xD8", 2) + segment(0xDB, QByteArray(1, '\0') + QByteArray(64, '\1')) +
      segment(0xC0, QByteArray(1, '\x08') + char(H >> 8) + char(H & 0xFF) + char(W >> 8) +
                        char(W & 0xFF) + QByteArray("\x01\x01\x11\x00", 4)) +
      segment(0xC4, QByteArray(1, '\x00') + oneCode) +
      segment(0xC4, QByteArray(1, '\x10') + oneCode);
  const QByteArray tail =
      segment(0xDA, QByteArray("\x01\x01\x00\x00\x3F\x00", 6)) + QByteArray(4, '\0') + "\xFF\xD9";
  if (PadTo > 0)
    body += segment(0xFE, QByteArray(PadTo - body.size() - tail.size() - 4, 'x'));
  return body + tail;
}

// The loader's log lines, in the one-line form "<level name>: <message>".
class LogCapture {
public:
  QStringList Lines() const { return FCapture.Texts(); }

private:
  TLogCapture FCapture;
};

// A WB1 file holding Jpeg under Signature/Key: block X is chosen so that the rebuild formula
// gives the JPEG's first 100 bytes back.
inline QByteArray MakeWb1(const QByteArray& Jpeg, const QByteArray& Signature, std::uint8_t Key) {
  const QByteArray y = Jpeg.mid(100, 100);
  QByteArray x(100, '\0');
  for (int i = 0; i < 100; ++i)
    x[i] = char(~(std::uint8_t(Jpeg[i]) ^ std::uint8_t(y[i]) ^ Key));
  return Signature + x + y + Jpeg.mid(200);
}

} // namespace loadertest
