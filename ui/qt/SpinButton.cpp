#include "SpinButton.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QImage>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>

#include <cstdint>
#include <cstdlib>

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

// The spin button as assistive technology sees it: a spin box with the
// owner's value, and an action for each half.
class TAccessibleSpinButton : public QAccessibleWidget, public QAccessibleValueInterface {
public:
  explicit TAccessibleSpinButton(TSpinButton *Button) : QAccessibleWidget(Button, QAccessible::SpinBox) {}

  void *interface_cast(QAccessible::InterfaceType Type) override
  {
    if (Type == QAccessible::ValueInterface)
      return static_cast<QAccessibleValueInterface *>(this);
    return QAccessibleWidget::interface_cast(Type);
  }

  QString text(QAccessible::Text Kind) const override
  {
    if (Kind == QAccessible::Value)
      return QString::number(Button()->Value());
    return QAccessibleWidget::text(Kind);
  }

  QVariant currentValue() const override { return Button()->Value(); }
  QVariant minimumValue() const override { return Button()->Minimum(); }
  QVariant maximumValue() const override { return Button()->Maximum(); }
  QVariant minimumStepSize() const override { return 1; }

  // Clicks towards the value, one step each, as long as each one moves it
  // closer (the owner stops at its range's ends).
  void setCurrentValue(const QVariant &Value) override
  {
    bool Ok = false;
    const int Wanted = Value.toInt(&Ok);
    if (!Ok || !Button()->isEnabled())
      return;
    const auto Distance = [Wanted](int From) { return std::abs(std::int64_t{Wanted} - From); };
    while (Button()->Value() != Wanted) {
      const int Before = Button()->Value();
      Button()->Raise(Wanted > Before ? TSpinButton::THalf::Up : TSpinButton::THalf::Down);
      if (Distance(Button()->Value()) >= Distance(Before))
        break;
    }
  }

  QStringList actionNames() const override
  {
    QStringList Names = QAccessibleWidget::actionNames();
    if (Button()->isEnabled())
      Names << increaseAction() << decreaseAction();
    return Names;
  }

  void doAction(const QString &Action) override
  {
    if (Action == increaseAction() && Button()->isEnabled())
      Button()->Raise(TSpinButton::THalf::Up);
    else if (Action == decreaseAction() && Button()->isEnabled())
      Button()->Raise(TSpinButton::THalf::Down);
    else
      QAccessibleWidget::doAction(Action);
  }

  QStringList keyBindingsForAction(const QString &Action) const override
  {
    if (Action == increaseAction())
      return {QKeySequence(Qt::Key_Up).toString()};
    if (Action == decreaseAction())
      return {QKeySequence(Qt::Key_Down).toString()};
    return QAccessibleWidget::keyBindingsForAction(Action);
  }

private:
  TSpinButton *Button() const { return static_cast<TSpinButton *>(widget()); }
};

namespace {

QAccessibleInterface *AccessibleSpinButton(const QString &ClassName, QObject *Object)
{
  if (ClassName == QLatin1String(TSpinButton::staticMetaObject.className()) && Object->isWidgetType())
    return new TAccessibleSpinButton(static_cast<TSpinButton *>(Object));
  return nullptr;
}

// Installed before any button exists: the first interface made for an object
// is the one it keeps.
const bool AccessibleSpinButtonInstalled = [] {
  QAccessible::installFactory(AccessibleSpinButton);
  return true;
}();

} // namespace

TSpinButton::TSpinButton(QWidget *Parent) : QWidget(Parent), FRepeatTimer(new QTimer(this))
{
  (void)AccessibleSpinButtonInstalled;
  setFocusPolicy(Qt::NoFocus);
  resize(sizeHint());
  // A coarse timer may fire a few milliseconds early; the pauses are minimums.
  FRepeatTimer->setTimerType(Qt::PreciseTimer);
  connect(FRepeatTimer, &QTimer::timeout, this, &TSpinButton::RepeatTimerFired);
}

TSpinButton::~TSpinButton() = default;

void TSpinButton::ShowValue(int Value)
{
  if (Value == FValue)
    return;
  FValue = Value;
  if (QAccessible::isActive()) {
    QAccessibleValueChangeEvent Event(this, Value);
    QAccessible::updateAccessibility(&Event);
  }
}

void TSpinButton::SetRange(int Minimum, int Maximum)
{
  FMinimum = Minimum;
  FMaximum = Maximum;
}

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
