#pragma once
// What an image view does when it loads its picture from a file itself: the image as it is
// (colours, palette), not converted to gray. BMP files go through our BMP reader, WB1 and
// Shelter files through their readers in the loader; every other format through the loader's
// decoders, held to what the file's bytes could hold, so that a small file that claims a huge
// image is refused instead of taking the memory it claims.

#include "Graphics.h"

#include <QString>

// Picture := the image of the file. EFOpenError for a file that cannot be opened, EInvalidGraphic
// for one that no decoder takes (or that is larger than any image the decoders may make);
// Picture is unchanged then.
void LoadPictureFile(const QString& FileName, TBitmap& Picture);
