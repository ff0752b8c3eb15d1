/*
 * Draws two stacked arrow buttons in one widget and turns mouse presses, holding and keys into up
 * and down clicks. A left press records its half in FPressed and starts the repeat timer; moves
 * only track whether the pointer is still on that half, and the release and each timer tick raise
 * the click if it is. HalfRect gives the layout to both painting and hit testing, so the two
 * agree. Hiding or disabling the widget drops the press without a click.
 */
#include "SpinButton.h"

#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>

namespace {

constexpr int ArrowWidth = 9;
constexpr int ArrowHeight = 6;

// A black triangle on a transparent ground, 9 x 6 pixels: five rows of 1, 3,
// 5, 7 and 9 pixels, with the spare row on the side away from the point.
QImage MakeArrow(bool PointUp)
{
  // Row counts from the point: row 2 covers X 2 to 6, and lands on Y 2 pointing up or Y 3 pointing
  // down.
  QImage Image(ArrowWidth, ArrowHeight, QImage::Format_ARGB32);
  Image.fill(Qt::transparent);
  for (int Row = 0; Row < 5; ++Row) {
    const int Y = PointUp ? Row : ArrowHeight - 1 - Row;
    for (int X = 4 - Row; X <= 4 + Row; ++X)
      Image.setPixelColor(X, Y, Qt::black);
  }
  return Image;
}

} // namespace

TSpinButton::TSpinButton(QWidget *Parent) : QWidget(Parent), FRepeatTimer(new QTimer(this))
{
  setFocusPolicy(Qt::NoFocus);
  resize(sizeHint());
  // A coarse timer may fire a few milliseconds early; the pauses are minimums.
  FRepeatTimer->setTimerType(Qt::PreciseTimer);
  connect(FRepeatTimer, &QTimer::timeout, this, &TSpinButton::RepeatTimerFired);
}

TSpinButton::~TSpinButton() = default;

QSize TSpinButton::sizeHint() const
{
  return {20, 25};
}

QRect TSpinButton::HalfRect(THalf Half) const
{
  // At 20 x 25 the upper half takes rows 0 to 11 and the lower one, 14 high, rows 11 to 24.
  const int UpperHeight = height() / 2;
  switch (Half) {
  case THalf::Up:
    return {0, 0, width(), UpperHeight};
  case THalf::Down:
    return {0, UpperHeight - 1, width(), height() - UpperHeight + 1};
  case THalf::None:
    break;
  }
  return {};
}

TSpinButton::THalf TSpinButton::HalfAt(QPointF Pos) const
{
  const QPoint P = Pos.toPoint();
  // The lower half is tested first, so the shared row belongs to the half painted over it: at
  // natural size Y 10.6 rounds to 11 and counts as Down.
  if (HalfRect(THalf::Down).contains(P))
    return THalf::Down;
  if (HalfRect(THalf::Up).contains(P))
    return THalf::Up;
  return THalf::None;
}

void TSpinButton::Raise(THalf Half)
{
  if (Half == THalf::Up)
    emit OnUpClick();
  else if (Half == THalf::Down)
    emit OnDownClick();
}

void TSpinButton::paintEvent(QPaintEvent *)
{
  static const QImage UpArrow = MakeArrow(true);
  static const QImage DownArrow = MakeArrow(false);

  QPainter Painter(this);
  for (const THalf Half : {THalf::Up, THalf::Down}) {
    const bool Down = FPressed == Half && FPointerOnPressed;
    QStyleOptionButton Option;
    Option.initFrom(this);
    Option.rect = HalfRect(Half);
    Option.state |= Down ? QStyle::State_Sunken : QStyle::State_Raised;
    // initFrom sets the focus state for the whole widget; left in, a style could mark both halves.
    // The focus frame is drawn below, in the upper half only.
    Option.state &= ~QStyle::State_HasFocus;
    style()->drawPrimitive(QStyle::PE_PanelButtonCommand, &Option, &Painter, this);

    const QImage &Arrow = Half == THalf::Up ? UpArrow : DownArrow;
    QPoint At = Option.rect.topLeft() +
                QPoint((Option.rect.width() - ArrowWidth) / 2, (Option.rect.height() - ArrowHeight) / 2);
    if (Down)
      At += QPoint(1, 1);
    if (!isEnabled())
      Painter.setOpacity(0.4);
    Painter.drawImage(At, Arrow);
    Painter.setOpacity(1.0);

    if (Half == THalf::Up && hasFocus()) {
      QStyleOptionFocusRect Focus;
      Focus.initFrom(this);
      Focus.rect = Option.rect.adjusted(3, 2, -3, -2);
      style()->drawPrimitive(QStyle::PE_FrameFocusRect, &Focus, &Painter, this);
    }
  }
}

void TSpinButton::mousePressEvent(QMouseEvent *Event)
{
  if (Event->button() != Qt::LeftButton || FPressed != THalf::None) {
    QWidget::mousePressEvent(Event);
    return;
  }
  const THalf Half = HalfAt(Event->position());
  if (Half == THalf::None)
    return;
  FPressed = Half;
  FPointerOnPressed = true;
  FRepeatTimer->start(InitRepeatPause);
  update();
}

void TSpinButton::mouseMoveEvent(QMouseEvent *Event)
{
  if (FPressed == THalf::None)
    return;
  const bool On = HalfAt(Event->position()) == FPressed;
  if (On != FPointerOnPressed) {
    FPointerOnPressed = On;
    update();
  }
}

void TSpinButton::mouseReleaseEvent(QMouseEvent *Event)
{
  if (Event->button() != Qt::LeftButton || FPressed == THalf::None) {
    QWidget::mouseReleaseEvent(Event);
    return;
  }
  // Copied because CancelPress resets it. The click is raised last, so that its receiver finds the
  // timer stopped and no press pending. It counts besides the repeats: a press held for 450 ms
  // gives two clicks.
  const THalf Half = FPressed;
  const bool On = HalfAt(Event->position()) == Half;
  CancelPress();
  if (On)
    Raise(Half);
}

void TSpinButton::RepeatTimerFired()
{
  // The first tick ends the long pause and sets the short one. Ticks go on while the pointer is
  // off the half, so clicks resume on its return without another long pause.
  FRepeatTimer->setInterval(RepeatPause);
  if (FPointerOnPressed)
    Raise(FPressed);
}

void TSpinButton::CancelPress()
{
  FRepeatTimer->stop();
  FPressed = THalf::None;
  FPointerOnPressed = false;
  update();
}

void TSpinButton::keyPressEvent(QKeyEvent *Event)
{
  switch (Event->key()) {
  case Qt::Key_Up:
  case Qt::Key_Space:
    Raise(THalf::Up);
    break;
  case Qt::Key_Down:
    Raise(THalf::Down);
    break;
  default:
    QWidget::keyPressEvent(Event);
    break;
  }
}

void TSpinButton::hideEvent(QHideEvent *Event)
{
  // A press whose release never arrives (the page was switched away while the
  // button was held) must not keep repeating.
  CancelPress();
  QWidget::hideEvent(Event);
}

void TSpinButton::changeEvent(QEvent *Event)
{
  if (Event->type() == QEvent::EnabledChange && !isEnabled())
    CancelPress();
  QWidget::changeEvent(Event);
}
