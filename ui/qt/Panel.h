#pragma once

#include <QFrame>

// The window's panels: a frame that holds a group of controls, and that
// assistive technology sees as such a group (a panel) rather than as a
// window's frame, which a plain QFrame passes for.
class TPanel : public QFrame {
  Q_OBJECT

public:
  using QFrame::QFrame;
};
