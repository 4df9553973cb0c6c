#pragma once
// The score map saved as 32-bit floats, for image tools and numpy readers: TIFF (one gray sample
// of IEEE floating point per pixel, uncompressed) or numpy's .npy (little-endian '<f4', C order,
// shape (height, width)), chosen by the file name's extension.

#include "ngcPeaks.h"

#include <QString>

#include <optional>

enum class TScoreFileFormat { Tiff, Npy };

// The format a file name asks for: .tif or .tiff, .npy (any case); none for other names.
std::optional<TScoreFileFormat> ScoreFileFormat(const QString& FileName);

// Saves Scores to FileName in the format its extension names; written whole or not at all (a
// temporary file put in the file's place), the old file left as it was on failure.
// Errors: a name with another extension, or a map without positions (TIFF has no empty image),
// raise EInvalidOperation; a file that cannot be made raises EFCreateError and one that cannot
// be written EWriteError, each with the system's (or the TIFF library's) reason.
void SaveNgcScoreMap(const TNgcScoreMap& Scores, const QString& FileName);
