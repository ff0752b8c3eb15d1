/*
 * Checks the main window as assistive technology meets it: the roles and names of its controls,
 * and a spin button that can be read, stepped and set through Qt's accessibility interfaces. A
 * test starts with a freshly created form, acts through SpinInterface or the form's setter, and
 * compares the views of the tab size: the form's TabSize, the text of the edit box and the
 * accessible value. The expected numbers rest on a starting size of 8.
 */
#include "FrmMain.h"
#include "QtPrinters.h"
#include "SpinButton.h"

#include "Sandbox.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// The created window, seen through QAccessible as assistive technology sees
// it. (The offscreen platform has no accessibility bridge, so the value
// changes the window announces are seen over AT-SPI, by accessibility-test.)
class AccessibilityTest : public TSandbox {
protected:
  void SetUp() override
  {
    TSandbox::SetUp();
    Form = std::make_unique<TFormMain>(Path("ketra.INI"),
                                       [](QFileDialog &) { return std::optional<TFileDialogResult>(); });
    Form->FormCreate();
    Spin = Form->findChild<TSpinButton *>(QStringLiteral("SpinButtonTabSize"));
    ASSERT_NE(Spin, nullptr);
    // Qt keeps this interface in its own cache and drops it with the widget, so the fixture holds
    // a plain pointer and must not delete it.
    SpinInterface = QAccessible::queryAccessibleInterface(Spin);
    ASSERT_NE(SpinInterface, nullptr);
  }

  void TearDown() override
  {
    // The form goes while the sandbox is still up; from here on Spin and SpinInterface must not be
    // used.
    Form.reset();
    TSandbox::TearDown();
  }

  QString Box() const { return Form->findChild<QLineEdit *>(QStringLiteral("EditTabsize"))->text(); }
  int Value() const { return SpinInterface->valueInterface()->currentValue().toInt(); }

  std::unique_ptr<TFormMain> Form;
  TSpinButton *Spin = nullptr;
  QAccessibleInterface *SpinInterface = nullptr;
};

QAccessibleInterface *Interface(QWidget *Widget)
{
  return QAccessible::queryAccessibleInterface(Widget);
}

TEST_F(AccessibilityTest, EveryControlHasANameAndTheWindowAndPanelsTheirRoles)
{
  EXPECT_EQ(Interface(Form.get())->role(), QAccessible::Window);
  EXPECT_EQ(Interface(Form.get())->text(QAccessible::Name), QStringLiteral("KETRA"));
  for (const char *Panel : {"Panel1", "Panel2"})
    EXPECT_EQ(Interface(Form->findChild<QWidget *>(QString::fromLatin1(Panel)))->role(), QAccessible::Grouping)
        << Panel;

  struct TNamed {
    const char *Widget;
    QAccessible::Role Role;
    const char *Name;
  };
  const TNamed Controls[] = {
      {"SpeedButtonSelectInputFiles", QAccessible::Button, "Select files ..."},
      {"SpeedButtonDoIt", QAccessible::Button, "Do it !"},
      {"SpeedButtonExit", QAccessible::Button, "Ex it"},
      {"CheckBoxUnWeb", QAccessible::CheckBox, "Un web"},
      {"CheckBoxUnTab", QAccessible::CheckBox, "Un tab"},
      {"CheckBoxUnBlank", QAccessible::CheckBox, "Un Blank"},
      {"EditTabsize", QAccessible::EditableText, "Tab size - in chars"},
      {"SpinButtonTabSize", QAccessible::SpinBox, "Tab size - in chars"},
      {"MemoFiles", QAccessible::EditableText, "File list"},
      {"Memo1", QAccessible::EditableText, "Explanation"},
  };
  for (const TNamed &Control : Controls) {
    QAccessibleInterface *Accessible = Interface(Form->findChild<QWidget *>(QString::fromLatin1(Control.Widget)));
    ASSERT_NE(Accessible, nullptr) << Control.Widget;
    EXPECT_EQ(Accessible->role(), Control.Role) << Control.Widget;
    EXPECT_EQ(Accessible->text(QAccessible::Name), QString::fromLatin1(Control.Name)) << Control.Widget;
  }

  // Nothing that takes a press, a tick, a value or text goes unnamed, the
  // page tabs included.
  std::vector<QAccessibleInterface *> Pending{Interface(Form.get())};
  int Controlled = 0;
  // Walks the accessible tree depth first with its own stack: a node is taken from the back, its
  // non-null children are pushed, then its role is judged. Windows and groupings are passed
  // through without a name check.
  while (!Pending.empty()) {
    QAccessibleInterface *Node = Pending.back();
    Pending.pop_back();
    for (int Index = 0; Index < Node->childCount(); ++Index)
      if (QAccessibleInterface *Child = Node->child(Index))
        Pending.push_back(Child);
    const QAccessible::Role Role = Node->role();
    if (Role == QAccessible::Button || Role == QAccessible::CheckBox || Role == QAccessible::SpinBox ||
        Role == QAccessible::EditableText || Role == QAccessible::PageTab) {
      ++Controlled;
      EXPECT_FALSE(Node->text(QAccessible::Name).isEmpty()) << "role " << Role;
    }
  }
  // A floor, so that a walk which finds little or nothing cannot pass: the table above has ten
  // controls of these roles, and twelve needs two more.
  EXPECT_GE(Controlled, 12);
}

TEST_F(AccessibilityTest, TheSpinButtonIsASpinBoxWithTheTabSizeAndItsRange)
{
  QAccessibleValueInterface *ValueInterface = SpinInterface->valueInterface();
  ASSERT_NE(ValueInterface, nullptr);
  EXPECT_EQ(ValueInterface->currentValue(), QVariant(8));
  EXPECT_EQ(ValueInterface->minimumValue(), QVariant(1));
  EXPECT_EQ(ValueInterface->maximumValue(), QVariant(32));
  EXPECT_EQ(ValueInterface->minimumStepSize(), QVariant(1));
  EXPECT_EQ(SpinInterface->text(QAccessible::Value), QStringLiteral("8"));

  // A size from anywhere (the settings, here the setter) is the value shown.
  Form->SetTabSize(40);
  // 40 lies above the maximum of 32 and is still kept and reported as it is: the range limits
  // steps, not the setter.
  EXPECT_EQ(Value(), 40);
  EXPECT_EQ(SpinInterface->text(QAccessible::Value), QStringLiteral("40"));
}

TEST_F(AccessibilityTest, ItsActionsStepTheTabSizeAsItsHalvesDoAndKeepTheRange)
{
  QAccessibleActionInterface *Actions = SpinInterface->actionInterface();
  ASSERT_NE(Actions, nullptr);
  const QStringList Names = Actions->actionNames();
  EXPECT_TRUE(Names.contains(QAccessibleActionInterface::increaseAction())) << Names.join(u',').toStdString();
  EXPECT_TRUE(Names.contains(QAccessibleActionInterface::decreaseAction())) << Names.join(u',').toStdString();

  Actions->doAction(QAccessibleActionInterface::increaseAction());
  EXPECT_EQ(Form->TabSize(), 9);
  EXPECT_EQ(Box(), QStringLiteral("9"));
  EXPECT_EQ(Value(), 9);
  Actions->doAction(QAccessibleActionInterface::decreaseAction());
  Actions->doAction(QAccessibleActionInterface::decreaseAction());
  EXPECT_EQ(Form->TabSize(), 7);

  // At either end the step is dropped: 32 stays 32 and 1 stays 1, with no wrap to the other end.
  Form->SetTabSize(32);
  Actions->doAction(QAccessibleActionInterface::increaseAction());
  EXPECT_EQ(Form->TabSize(), 32);
  Form->SetTabSize(1);
  Actions->doAction(QAccessibleActionInterface::decreaseAction());
  EXPECT_EQ(Form->TabSize(), 1);
}

TEST_F(AccessibilityTest, AValueSetThroughItIsReachedByStepsWithinTheRange)
{
  QAccessibleValueInterface *ValueInterface = SpinInterface->valueInterface();
  ASSERT_NE(ValueInterface, nullptr);
  // A wanted value past an end stops at that end: 8 to 40 reaches 32, 8 to -5 reaches 1. From 40,
  // above the range, 20 is reached downwards, but 50 leaves 40 alone instead of pulling it back to
  // 32. The text "x" is no number and changes nothing; read as 0, it would end at 1, as the row
  // for 0 does.
  const struct {
    int From;
    QVariant Wanted;
    int Reached;
  } Cases[] = {
      {8, 12, 12}, {8, 3, 3},    {8, 40, 32},  {8, 0, 1},
      {8, -5, 1},  {40, 20, 20}, {40, 50, 40}, {8, QStringLiteral("x"), 8},
  };
  for (const auto &Case : Cases) {
    Form->SetTabSize(Case.From);
    ValueInterface->setCurrentValue(Case.Wanted);
    EXPECT_EQ(Form->TabSize(), Case.Reached) << Case.From << " to " << Case.Wanted.toString().toStdString();
    EXPECT_EQ(Box(), QString::number(Case.Reached));
    EXPECT_EQ(Value(), Case.Reached);
  }
}

// While a run has the spin button disabled, assistive technology cannot step
// it either.
TEST_F(AccessibilityTest, ADisabledSpinButtonOffersNoStepAndTakesNoValue)
{
  Spin->setEnabled(false);
  QAccessibleActionInterface *Actions = SpinInterface->actionInterface();
  ASSERT_NE(Actions, nullptr);
  EXPECT_FALSE(Actions->actionNames().contains(QAccessibleActionInterface::increaseAction()));
  // Asked for although it is not offered, since a client can call doAction without reading the
  // names first; neither this nor the value 20 may move the size from 8.
  Actions->doAction(QAccessibleActionInterface::increaseAction());
  SpinInterface->valueInterface()->setCurrentValue(20);
  EXPECT_EQ(Form->TabSize(), 8);
  EXPECT_TRUE(SpinInterface->state().disabled);
}

} // namespace
