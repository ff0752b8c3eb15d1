/*
 * Checks that the window's texts stay readable on a light and a dark desktop, and which colours
 * are fixed and which follow the desktop. Colours are read from the widgets' palettes, not from
 * drawn pixels. A test sets the application palette, makes the form, then runs two checks:
 * ExpectReadable measures contrast over the table Texts, and ExpectPanelAndDesktop compares single
 * roles with PanelColour, black or the desktop's palette. The application palette is shared by the
 * whole process, so the fixture saves it and puts it back.
 */
#include "FrmMain.h"

#include "Sandbox.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <QTabBar>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// Black on this colour comes to about 11:1, well over the 4.5:1 that ExpectReadable asks for.
const QColor PanelColour(192, 188, 197);

// WCAG 2's contrast ratio of two colours, from their relative luminances.
double Luminance(const QColor &Colour)
{
  // Undoes the sRGB curve of one channel, given as 0 to 1. The weights below add up to 1, so black
  // gives 0 and white gives 1.
  const auto Linear = [](double C) { return C <= 0.04045 ? C / 12.92 : std::pow((C + 0.055) / 1.055, 2.4); };
  return 0.2126 * Linear(Colour.redF()) + 0.7152 * Linear(Colour.greenF()) + 0.0722 * Linear(Colour.blueF());
}

// The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
// give 1, black and white 1.05 / 0.05 = 21.
double Contrast(const QColor &A, const QColor &B)
{
  const double La = Luminance(A);
  const double Lb = Luminance(B);
  return (std::max(La, Lb) + 0.05) / (std::min(La, Lb) + 0.05);
}

std::string Name(const QColor &Colour)
{
  return Colour.name().toStdString();
}

const char *GroupName(QPalette::ColorGroup Group)
{
  return Group == QPalette::Active ? "active" : Group == QPalette::Inactive ? "inactive" : "disabled";
}

// A dark desktop as Qt gets it from a dark colour scheme (the colours of
// Plasma's Breeze Dark, which Qt reads from kdeglobals), with the scheme's
// dim disabled texts.
QPalette DarkPalette()
{
  QPalette Dark;
  const QColor Window(49, 54, 59), View(35, 38, 41), Text(239, 240, 241), Inactive(161, 169, 177);
  // Without a group, setColor sets the role for active, inactive and disabled alike, so the
  // disabled colours further down must come after these lines or be overwritten.
  Dark.setColor(QPalette::Window, Window);
  Dark.setColor(QPalette::WindowText, Text);
  Dark.setColor(QPalette::Base, View);
  Dark.setColor(QPalette::AlternateBase, Window);
  Dark.setColor(QPalette::Text, Text);
  Dark.setColor(QPalette::Button, Window);
  Dark.setColor(QPalette::ButtonText, Text);
  Dark.setColor(QPalette::BrightText, Qt::white);
  Dark.setColor(QPalette::Highlight, QColor(61, 174, 233));
  // This text has only about 2.2:1 on the highlight above. The memos must keep the desktop's
  // highlight (ExpectPanelAndDesktop), so there it is the selected text's colour that has to
  // change for ExpectReadable to pass.
  Dark.setColor(QPalette::HighlightedText, Text);
  Dark.setColor(QPalette::PlaceholderText, Inactive);
  Dark.setColor(QPalette::Light, QColor(64, 70, 76));
  Dark.setColor(QPalette::Midlight, QColor(54, 59, 64));
  Dark.setColor(QPalette::Mid, QColor(36, 40, 44));
  Dark.setColor(QPalette::Dark, QColor(26, 28, 30));
  Dark.setColor(QPalette::Shadow, QColor(18, 20, 21));
  // Text this dim has about 2.3:1 on the dark Window colour, so the disabled checks can reach
  // 4.5:1 only when the window gives its widgets other colours.
  for (const QPalette::ColorRole Role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    Dark.setColor(QPalette::Disabled, Role, QColor(98, 108, 118));
  Dark.setColor(QPalette::Disabled, QPalette::Base, QColor(32, 35, 38));
  Dark.setColor(QPalette::Disabled, QPalette::Button, QColor(44, 48, 52));
  return Dark;
}

// The light desktop: Fusion's own palette, as Qt has it where no theme gives
// one.
QPalette LightPalette()
{
  const std::unique_ptr<QStyle> Fusion(QStyleFactory::create(QStringLiteral("Fusion")));
  return Fusion->standardPalette();
}

struct TDesktop {
  const char *Name;
  // A function and not a palette, so that the colours are built in SetUp, not when the suite's
  // values are listed.
  QPalette (*Palette)();
};

// One text of the window: the widget that draws it, its colour and the ground
// it is drawn on, both from the widget's palette.
struct TText {
  const char *Widget;
  QPalette::ColorRole Foreground;
  QPalette::ColorRole Background;
  // Disabled during a run, so read then too.
  bool Disabled;
};

const std::vector<TText> Texts{
    {"PageControl.tabBar", QPalette::WindowText, QPalette::Window, false},
    {"SpeedButtonSelectInputFiles", QPalette::ButtonText, QPalette::Button, true},
    {"SpeedButtonDoIt", QPalette::ButtonText, QPalette::Button, true},
    {"SpeedButtonExit", QPalette::ButtonText, QPalette::Button, false},
    {"CheckBoxUnWeb", QPalette::WindowText, QPalette::Window, true},
    {"CheckBoxUnTab", QPalette::WindowText, QPalette::Window, true},
    {"CheckBoxUnBlank", QPalette::WindowText, QPalette::Window, true},
    {"Label1", QPalette::WindowText, QPalette::Window, true},
    {"EditTabsize", QPalette::Text, QPalette::Base, true},
    {"EditTabsize", QPalette::HighlightedText, QPalette::Highlight, false},
    {"MemoFiles", QPalette::Text, QPalette::Base, false},
    {"MemoFiles", QPalette::HighlightedText, QPalette::Highlight, false},
    {"Memo1", QPalette::Text, QPalette::Base, false},
    {"Memo1", QPalette::HighlightedText, QPalette::Highlight, false},
};

class ColoursTest : public TSandbox, public testing::WithParamInterface<TDesktop> {
protected:
  void SetUp() override
  {
    TSandbox::SetUp();
    FSaved = QApplication::palette();
    // Only kept here, not applied: a test chooses when it becomes the application's palette, which
    // has to be set before MakeForm or changed after it.
    Desktop = GetParam().Palette();
  }

  void TearDown() override
  {
    // Destroyed first, so that the form does not have to follow the palette being put back.
    Form.reset();
    QApplication::setPalette(FSaved);
    TSandbox::TearDown();
  }

  void MakeForm()
  {
    Form = std::make_unique<TFormMain>(Path("ketra.INI"),
                                       [](QFileDialog &) { return std::optional<TFileDialogResult>(); });
    Form->FormCreate();
  }

  QWidget *Widget(const std::string &WidgetName) const
  {
    if (WidgetName == "PageControl.tabBar")
      return Form->findChild<QTabWidget *>(QStringLiteral("PageControl"))->tabBar();
    QWidget *Found = Form->findChild<QWidget *>(QString::fromStdString(WidgetName));
    EXPECT_NE(Found, nullptr) << WidgetName;
    return Found;
  }

  // Every text reads at 4.5:1 or more, in the active and the inactive window,
  // and disabled where a run disables it.
  void ExpectReadable() const
  {
    for (const TText &Text : Texts) {
      const QPalette Palette = Widget(Text.Widget)->palette();
      std::vector<QPalette::ColorGroup> Groups{QPalette::Active, QPalette::Inactive};
      if (Text.Disabled)
        Groups.push_back(QPalette::Disabled);
      // The group is named outright, so the inactive and disabled colours are read without the
      // window losing focus or a run being started.
      for (const QPalette::ColorGroup Group : Groups) {
        const QColor Foreground = Palette.color(Group, Text.Foreground);
        const QColor Background = Palette.color(Group, Text.Background);
        EXPECT_GE(Contrast(Foreground, Background), 4.5)
            << GetParam().Name << ": " << Text.Widget << ", " << GroupName(Group) << ": " << Name(Foreground) << " on "
            << Name(Background);
      }
    }
    // The spin button's arrows are black.
    const QColor Face = Widget("SpinButtonTabSize")->palette().color(QPalette::Button);
    // Black has luminance 0, so the face needs at least 0.175: (0.175 + 0.05) / 0.05 = 4.5.
    EXPECT_GE(Contrast(Qt::black, Face), 4.5) << GetParam().Name << ": spin button face " << Name(Face);
  }

  // The panel colour where the layout fixes it, with black on it; the
  // desktop's own colours everywhere else.
  void ExpectPanelAndDesktop() const
  {
    for (const char *Fixed : {"Panel1", "CheckBoxUnWeb", "Label1"}) {
      EXPECT_EQ(Widget(Fixed)->palette().color(QPalette::Window), PanelColour) << Fixed;
      EXPECT_EQ(Widget(Fixed)->palette().color(QPalette::WindowText), QColor(Qt::black)) << Fixed;
    }
    for (const char *Memo : {"MemoFiles", "Memo1"}) {
      EXPECT_EQ(Widget(Memo)->palette().color(QPalette::Base), PanelColour) << Memo;
      EXPECT_EQ(Widget(Memo)->palette().color(QPalette::Text), QColor(Qt::black)) << Memo;
      EXPECT_EQ(Widget(Memo)->palette().color(QPalette::Highlight), Desktop.color(QPalette::Highlight)) << Memo;
    }
    const std::vector<std::pair<const char *, QPalette::ColorRole>> Followed{
        {"FormMain", QPalette::Window},
        {"PageControl.tabBar", QPalette::WindowText},
        {"Panel2", QPalette::Window},
        {"SpeedButtonDoIt", QPalette::Button},
        {"SpeedButtonDoIt", QPalette::ButtonText},
        {"EditTabsize", QPalette::Base},
        {"EditTabsize", QPalette::Text},
        {"CheckBoxUnTab", QPalette::Base},
    };
    for (const auto &[WidgetName, Role] : Followed) {
      // findChild looks only below the form, so the form itself is taken directly. The std::string
      // makes this a comparison of text, not of addresses.
      QWidget *Shown = WidgetName == std::string("FormMain") ? Form.get() : Widget(WidgetName);
      // Only the active group is compared: disabled texts may differ from the desktop's, as
      // ExpectReadable requires on the dark one.
      EXPECT_EQ(Shown->palette().color(QPalette::Active, Role), Desktop.color(QPalette::Active, Role))
          << GetParam().Name << ": " << WidgetName << " role " << Role;
    }
  }

  QPalette Desktop;
  std::unique_ptr<TFormMain> Form;

private:
  QPalette FSaved;
};

TEST_P(ColoursTest, EveryTextReadsOnItsGroundAndTheDesktopsColoursLeadWhereTheLayoutFixesNone)
{
  QApplication::setPalette(Desktop);
  MakeForm();
  ExpectReadable();
  ExpectPanelAndDesktop();
}

// A theme changed while the window is open (light to dark, dark to light).
TEST_P(ColoursTest, AChangeOfThemeWhileTheWindowIsOpenIsFollowed)
{
  const QPalette Other = std::string(GetParam().Name) == "dark" ? LightPalette() : DarkPalette();
  // The form is made under the opposite theme, so a colour worked out at creation and not renewed
  // later shows up in the checks. The events are processed before the palettes are read, so that
  // waiting changes have reached the widgets.
  QApplication::setPalette(Other);
  MakeForm();
  Form->show();
  QApplication::setPalette(Desktop);
  QApplication::processEvents();
  ExpectReadable();
  ExpectPanelAndDesktop();
}

// Each test above runs once per desktop. Name ends the test's name, so it must be unique and hold
// only characters that GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(Desktops, ColoursTest,
                         testing::Values(TDesktop{"light", LightPalette}, TDesktop{"dark", DarkPalette}),
                         [](const testing::TestParamInfo<TDesktop> &Info) { return std::string(Info.param.Name); });

} // namespace
