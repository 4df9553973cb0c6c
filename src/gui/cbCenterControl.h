#pragma once
// Keeping a window on the desktop and centring a control in its parent.

class QWidget;

// Pulls the control into an area Width x Height whose top left corner is (0, 0), in this
// order: a negative Top becomes 0; a Top below Height - 10 becomes Height - half the control's
// height; the same for Left and Width; a control higher or wider than the area is cut to it.
void FitInArea(QWidget& Control, int Width, int Height);

// FitInArea on the desktop: the union of every screen's available area. The desktop's own top
// left corner counts as (0, 0), so that a window on a screen left of or above the primary one
// stays where it is.
void CorrectFormPosition(QWidget& Control);

// Centres the control in the parent's client area. A control larger than the area is placed at
// the parent's Left (Top) plus the overhang.
void CenterInParent(QWidget& Control, const QWidget& Parent);
