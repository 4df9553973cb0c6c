#pragma once
// Small text transformations. Character positions are 1-based.

#include <QChar>
#include <QString>

// Every line feed, then every carriage return, becomes Replacement; a CR LF pair therefore
// becomes two Replacements.
QString ReplaceLineBreaks(const QString& Text, const QString& Replacement);

// Removes one final line break: CR LF, LF CR, two LFs or two CRs, or a single CR or LF.
QString StripTrailingLineBreak(const QString& Text);

// Every character above code 255 becomes Ch.
QString ReplaceWideChars(const QString& Text, QChar Ch);

// Turns the upper-case marker "CRLF" into a real line break, eating one space on either side.
QString ExpandCrlfMarkers(const QString& Text);

// The characters from FromIndex to ToIndex, both inclusive; empty when ToIndex < FromIndex.
// Indexes outside the text are clipped to it.
QString CopyRange(const QString& Text, int FromIndex, int ToIndex);

// The last character as a one-character text; empty for empty text.
QString LastChar(const QString& Text);

// Position of the last Ch in Text; 0 when there is none.
int LastPos(QChar Ch, const QString& Text);
