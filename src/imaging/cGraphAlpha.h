#pragma once
// The alpha channel of an image file, for the masks of patterns: a pattern drawn on a transparent
// background tells by its alpha which of its pixels belong to it.

#include "Graphics.h"

#include <QString>

#include <memory>

// The alpha values of the image in FileName as an 8-bit gray bitmap of its size (pf8bit, the gray
// ramp palette, each byte the pixel's alpha: 0 transparent, 255 opaque), or nullptr when the
// file has no alpha channel: a format without one, an image stored without one, or a file that
// the image plugins cannot read (the loader then says why). The image is decoded as the loader's
// general path decodes it (no EXIF turn, the loader's memory budget); raises nothing but
// std::bad_alloc.
std::unique_ptr<TBitmap> ReadGraphicAlpha(const QString& FileName);

// Whether the image in FileName is stored with an alpha channel, by its header (the image is not
// decoded); false for a file the image plugins cannot read.
bool GraphicHasAlpha(const QString& FileName);

// Both answer BMP, PNG and JPEG files without alpha from their headers here; every other file (a
// PNG with alpha, a 32-bit BMP, other formats) goes to Qt's readers: in this process after
// UseImagePluginsInProcess(), otherwise in the image module (cGraphQtModule.h), so that a
// program matching patterns without alpha never loads Qt's GUI library. The same answers either
// way; these are the readers' own.
std::unique_ptr<TBitmap> ReadGraphicAlphaWithPlugins(const QString& FileName);
bool GraphicHasAlphaWithPlugins(const QString& FileName);
// Makes ReadGraphicAlpha and GraphicHasAlpha call the two above in this process (called by
// UseImagePluginsInProcess).
void UseAlphaPluginsInProcess();
