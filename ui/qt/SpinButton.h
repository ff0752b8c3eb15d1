#pragma once

#include <QWidget>

class QTimer;

// A pair of stacked arrow buttons that step a value held elsewhere: the upper
// half raises OnUpClick, the lower half OnDownClick. It keeps no value of its
// own; the owner decides what a step means and where it stops.
//
// Mouse: a click is raised on the release of the left button when the pointer
// is still over the half it was pressed on; while the button is held, the
// click is also raised 400 ms after the press and then every 100 ms, each time
// only if the pointer is over that half. Keyboard (when it has the focus): Up
// and Space raise OnUpClick, Down raises OnDownClick. A click never moves the
// keyboard focus here and the Tab key passes over it; only setFocus() (for
// instance from a label's accelerator) gives it the focus.
//
// Assistive technology sees a spin box: the value the owner shows with
// ShowValue and the range it keeps, with the actions to increase and decrease
// it (each one a click of a half), and a new value set through it reached by
// clicks, one step at a time, until the value stops changing.
class TSpinButton : public QWidget {
  Q_OBJECT

public:
  // Builds the button at its natural size of 20 x 25 pixels.
  explicit TSpinButton(QWidget *Parent = nullptr);
  TSpinButton(const TSpinButton &) = delete;
  TSpinButton &operator=(const TSpinButton &) = delete;
  TSpinButton(TSpinButton &&) = delete;
  TSpinButton &operator=(TSpinButton &&) = delete;
  ~TSpinButton() override;

  QSize sizeHint() const override;

  // Delay from a press to the first repeated click, and between later ones.
  static constexpr int InitRepeatPause = 400;
  static constexpr int RepeatPause = 100;

  // The value the owner steps, and the range its clicks keep it in, for
  // assistive technology; a change is announced to it.
  void ShowValue(int Value);
  void SetRange(int Minimum, int Maximum);
  int Value() const { return FValue; }
  int Minimum() const { return FMinimum; }
  int Maximum() const { return FMaximum; }

signals:
  void OnUpClick();
  void OnDownClick();

protected:
  void paintEvent(QPaintEvent *Event) override;
  void mousePressEvent(QMouseEvent *Event) override;
  void mouseMoveEvent(QMouseEvent *Event) override;
  void mouseReleaseEvent(QMouseEvent *Event) override;
  void keyPressEvent(QKeyEvent *Event) override;
  void hideEvent(QHideEvent *Event) override;
  void changeEvent(QEvent *Event) override;

private:
  friend class TAccessibleSpinButton;
  enum class THalf { None, Up, Down };

  // The upper half is 12 high from the top; the lower one starts one pixel
  // above the upper one's end and, drawn last, owns the shared row.
  QRect HalfRect(THalf Half) const;
  THalf HalfAt(QPointF Pos) const;
  void Raise(THalf Half);
  void RepeatTimerFired();
  void CancelPress();

  QTimer *FRepeatTimer;
  THalf FPressed = THalf::None;
  bool FPointerOnPressed = false;
  int FValue = 0;
  int FMinimum = 0;
  int FMaximum = 0;
};
