/*
 * Drives a spin button with simulated mouse and key events and counts the two signals it raises,
 * one for its upper half and one for its lower. Every test starts from the same shown window, with
 * the focus on a neighbouring check box and fresh signal counters. The mouse tests cover plain
 * clicks, presses released elsewhere, other buttons and the automatic repeat while a half is held.
 * The repeat tests run in real time, so their waits must outlast the button's pauses.
 */
#include "SpinButton.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A shown, active window holding the spin button and a check box that holds
// the focus, with counters for both events.
class SpinButtonTest : public testing::Test {
protected:
  void SetUp() override
  {
    // Host owns both child widgets and deletes them; the spies are declared after Host and so are
    // destroyed before it.
    Spin = new TSpinButton(&Host);
    Spin->move(10, 10);
    Other = new QCheckBox(QStringLiteral("other"), &Host);
    Other->move(10, 50);
    Host.resize(100, 100);
    Host.show();
    QApplication::setActiveWindow(&Host);
    // Keyboard focus lands only in an active window, so a test that cannot get one ends here
    // rather than failing later on focus checks.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Host));
    Other->setFocus();
    Ups = std::make_unique<QSignalSpy>(Spin, &TSpinButton::OnUpClick);
    Downs = std::make_unique<QSignalSpy>(Spin, &TSpinButton::OnDownClick);
  }

  QWidget Host;
  TSpinButton *Spin = nullptr;
  QCheckBox *Other = nullptr;
  std::unique_ptr<QSignalSpy> Ups;
  std::unique_ptr<QSignalSpy> Downs;
};

TEST_F(SpinButtonTest, TakesNoFocusByTabOrClick)
{
  EXPECT_EQ(Spin->size(), QSize(20, 25));
  EXPECT_EQ(Spin->focusPolicy(), Qt::NoFocus);
  // The counted click proves that the press reached the button, so the unchanged focus below means
  // something.
  QTest::mouseClick(Spin, Qt::LeftButton, {}, {10, 5});
  EXPECT_EQ(Ups->count(), 1);
  EXPECT_EQ(QApplication::focusWidget(), Other);
}

TEST_F(SpinButtonTest, ClickRaisesTheEventOfTheHalfPressedAndReleasedOn)
{
  struct TCase {
    const char *Name;
    QPoint Press;
    QPoint Release;
    int Up;
    int Down;
  };
  // The button is 20 by 25, so valid pixels run from 0,0 to 19,24. Row 10 is the last that counts
  // as upper and row 11 already counts as lower; x = 40 is outside.
  const TCase Cases[] = {
      {"upper half", {10, 5}, {10, 5}, 1, 0},
      {"upper top row", {1, 0}, {1, 0}, 1, 0},
      {"upper half's last own row", {19, 10}, {19, 10}, 1, 0},
      {"shared row belongs to the lower half", {10, 11}, {10, 11}, 0, 1},
      {"lower half", {10, 18}, {10, 18}, 0, 1},
      {"lower bottom-right pixel", {19, 24}, {19, 24}, 0, 1},
      {"pressed on upper, released on lower", {10, 5}, {10, 18}, 0, 0},
      {"pressed on lower, released on upper", {10, 18}, {10, 5}, 0, 0},
      {"pressed on upper, released outside", {10, 5}, {40, 5}, 0, 0},
      {"moved within the upper half", {3, 2}, {17, 9}, 1, 0},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Ups->clear();
    Downs->clear();
    QTest::mousePress(Spin, Qt::LeftButton, {}, Case.Press);
    QTest::mouseMove(Spin, Case.Release);
    QTest::mouseRelease(Spin, Qt::LeftButton, {}, Case.Release);
    EXPECT_EQ(Ups->count(), Case.Up);
    EXPECT_EQ(Downs->count(), Case.Down);
  }
}

TEST_F(SpinButtonTest, OtherMouseButtonsDoNothing)
{
  QTest::mouseClick(Spin, Qt::RightButton, {}, {10, 5});
  QTest::mouseClick(Spin, Qt::MiddleButton, {}, {10, 18});
  EXPECT_EQ(Ups->count(), 0);
  EXPECT_EQ(Downs->count(), 0);
}

TEST_F(SpinButtonTest, HeldHalfRepeatsAfter400ThenEvery100Milliseconds)
{
  // Only lower bounds on the times: a busy machine may deliver late, never early.
  QElapsedTimer Clock;
  std::vector<qint64> Times;
  QObject::connect(Spin, &TSpinButton::OnDownClick, Spin, [&] { Times.push_back(Clock.elapsed()); });
  Clock.start();
  QTest::mousePress(Spin, Qt::LeftButton, {}, {10, 18});
  EXPECT_TRUE(QTest::qWaitFor([&] { return Times.size() >= 3; }, 3000));
  QTest::mouseRelease(Spin, Qt::LeftButton, {}, {10, 18});
  const std::size_t AtRelease = Times.size();
  EXPECT_GE(Times[0], TSpinButton::InitRepeatPause);
  // The last entry is left out because the release itself raises a click, at any distance from the
  // last repeat. With three repeats and the release, AtRelease is 4 and only entries 1 and 2 are
  // compared with their predecessors.
  for (std::size_t Index = 1; Index + 1 < AtRelease; ++Index) {
    SCOPED_TRACE(Index);
    EXPECT_GE(Times[Index] - Times[Index - 1], TSpinButton::RepeatPause - 1);
  }
  // Long enough for two more repeats at 100 ms, had the release not ended them.
  QTest::qWait(250);
  EXPECT_EQ(Times.size(), AtRelease);
  EXPECT_EQ(Ups->count(), 0);
}

TEST_F(SpinButtonTest, RepeatPausesWhilePointerIsOffTheHeldHalf)
{
  QTest::mousePress(Spin, Qt::LeftButton, {}, {10, 5});
  QTest::mouseMove(Spin, {10, 18});
  QTest::qWait(600);
  EXPECT_EQ(Ups->count(), 0);
  EXPECT_EQ(Downs->count(), 0);
  QTest::mouseMove(Spin, {10, 5});
  EXPECT_TRUE(QTest::qWaitFor([&] { return Ups->count() >= 1; }, 1000));
  // The number of repeats by now depends on timing, so the release is checked as exactly one click
  // more.
  const int BeforeRelease = static_cast<int>(Ups->count());
  QTest::mouseRelease(Spin, Qt::LeftButton, {}, {10, 5});
  EXPECT_EQ(Ups->count(), BeforeRelease + 1);
  EXPECT_EQ(Downs->count(), 0);
}

TEST_F(SpinButtonTest, HidingWhileHeldStopsTheRepeat)
{
  QTest::mousePress(Spin, Qt::LeftButton, {}, {10, 5});
  Spin->hide();
  // Longer than the 400 ms before a first repeat, and no release is sent, so any click counted
  // would come from the repeat.
  QTest::qWait(550);
  EXPECT_EQ(Ups->count(), 0);
}

TEST_F(SpinButtonTest, KeysWhenFocused)
{
  // The NoFocus policy bars only Tab and clicks; an explicit setFocus still works.
  Spin->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), Spin);
  QTest::keyClick(Spin, Qt::Key_Up);
  QTest::keyClick(Spin, Qt::Key_Space);
  EXPECT_EQ(Ups->count(), 2);
  QTest::keyClick(Spin, Qt::Key_Down);
  EXPECT_EQ(Downs->count(), 1);
  QTest::keyClick(Spin, Qt::Key_Left);
  QTest::keyClick(Spin, Qt::Key_Right);
  QTest::keyClick(Spin, Qt::Key_A);
  EXPECT_EQ(Ups->count(), 2);
  EXPECT_EQ(Downs->count(), 1);
}

} // namespace
