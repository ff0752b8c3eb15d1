/*
 * Drives a live TFormMain with synthetic clicks and keys and checks what its widgets, getters and
 * signals report. The fixture builds a new window for each test, on a settings path inside the
 * sandbox, and replaces the file dialog with a counter that returns no result. Widgets are looked
 * up by object name, so the names are part of what is tested. Tests that need real sizes, focus or
 * shortcuts call ShowCreated first, while others look at the window as constructed or after
 * FormCreate alone. Most behaviour is laid out in case tables whose rows mostly share one window,
 * so state left by one row carries into the next.
 */
#include "FrmMain.h"
#include "QtPrinters.h"
#include "SpinButton.h"

#include "Sandbox.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Expected as the Window colour of Panel1 and as the Base colour of both memos; Panel2 is compared
// with the form's own colour instead.
const QColor PanelColour(192, 188, 197);

// A window as the program makes it, with its settings file in a fresh folder
// and a file-dialog runner that stands in for a user who always cancels.
class FormMainTest : public TSandbox {
protected:
  void SetUp() override
  {
    // Must come first: MakeForm asks the sandbox for the path of the settings file.
    TSandbox::SetUp();
    MakeForm();
  }

  void TearDown() override
  {
    // The window goes before the sandbox, the reverse of SetUp, so that its destructor still finds
    // the folder it was given.
    Form.reset();
    TSandbox::TearDown();
  }

  // Can be called again in a test to start afresh. The new window is built before the assignment
  // destroys the old one, and every widget pointer taken from the old one is invalid afterwards.
  void MakeForm()
  {
    DialogRuns = 0;
    // The lambda keeps a pointer to the fixture, which is sound because the fixture owns the
    // window and outlives it.
    Form = std::make_unique<TFormMain>(Path("ketra.INI"), [this](QFileDialog &) {
      ++DialogRuns;
      return std::optional<TFileDialogResult>();
    });
  }

  // Finds a descendant of the window at any depth by object name. T filters as well: a widget of
  // that name but another type counts as not found.
  template <class T> T *Control(const char *Name) const
  {
    T *Widget = Form->findChild<T *>(QString::fromLatin1(Name));
    // A fatal assertion needs a void function, so a miss is recorded here and null is returned;
    // the caller decides whether to stop before using the pointer.
    EXPECT_NE(Widget, nullptr) << Name;
    return Widget;
  }

  // Runs the creation steps, shows the window on the given page and waits
  // until it is active, so that focus and shortcuts behave as on a desktop.
  void ShowCreated(const char *Page = "TabSheetWork")
  {
    // Runs before the page is chosen, because FormCreate selects a page itself, depending on
    // FirstTime, and would override the one asked for.
    Form->FormCreate();
    Control<QTabWidget>("PageControl")->setCurrentWidget(Control<QWidget>(Page));
    Form->show();
    QApplication::setActiveWindow(Form.get());
    // A failure here leaves this helper but not the test that called it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
  }

  // setFocus disregards the focus policy, so this also works for the spin button, whose policy is
  // NoFocus. The assertion catches a widget that can't take the focus, for example one on a hidden
  // page.
  void Focus(QWidget *Widget)
  {
    Widget->setFocus(Qt::OtherFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), Widget);
  }

  // Replaced by MakeForm and released in TearDown before the sandbox goes.
  std::unique_ptr<TFormMain> Form;
  // Dialog runs since the last MakeForm, not since the start of the test.
  int DialogRuns = 0;
};

// The QAbstractButton branch serves tool buttons and check boxes alike. Texts come back raw, with
// the & of their accelerators, and a widget of another kind gives an empty string, which is what
// the table below expects of panels and pages.
QString TextOf(const QWidget *Widget)
{
  if (const auto *Button = qobject_cast<const QAbstractButton *>(Widget))
    return Button->text();
  if (const auto *Label = qobject_cast<const QLabel *>(Widget))
    return Label->text();
  if (const auto *Edit = qobject_cast<const QLineEdit *>(Widget))
    return Edit->text();
  if (const auto *Memo = qobject_cast<const QPlainTextEdit *>(Widget))
    return Memo->toPlainText();
  return {};
}

// Shows the window first, so that the layouts have run and the rectangles are final. The numbers
// fit together: a page of 416 by 445 at (4, 24) leaves 4 pixels at the right and at the bottom of
// a 424 by 473 window.
TEST_F(FormMainTest, ControlTreeGeometryAndTexts)
{
  ShowCreated();
  EXPECT_EQ(Form->objectName(), QStringLiteral("FormMain"));
  EXPECT_EQ(Form->windowTitle(), QStringLiteral("KETRA"));
  EXPECT_EQ(Form->size(), QSize(424, 473));

  auto *PageControl = Control<QTabWidget>("PageControl");
  ASSERT_EQ(PageControl->count(), 2);
  EXPECT_EQ(PageControl->widget(0), Control<QWidget>("TabSheetWork"));
  EXPECT_EQ(PageControl->tabText(0), QStringLiteral("Work"));
  EXPECT_EQ(PageControl->widget(1), Control<QWidget>("TabSheetExplan"));
  EXPECT_EQ(PageControl->tabText(1), QStringLiteral("Explan"));

  struct TCase {
    const char *Name;
    const char *Class;
    const char *Parent; // nullptr: a page of PageControl
    // The page brought to the front before the widget is measured.
    const char *Page;
    // Relative to the parent widget, but for the two pages relative to the window.
    QRect Geometry; // a width of -1: sized to its text
    // An empty string demands an empty text; nullptr skips the check, as for Memo1, whose text
    // ExplanationText compares line by line.
    const char *Text;
  };
  // The rectangles depend on each other: the panels' heights, 105 and 340, add up to the page's
  // 445, and MemoFiles is Panel2 less its 3-pixel frame on each side, so 416 - 6 = 410 wide and
  // 340 - 6 = 334 high.
  const TCase Cases[] = {
      {"PageControl", "QTabWidget", "FormMain", "TabSheetWork", {0, 0, 424, 473}, ""},
      {"TabSheetWork", "QWidget", nullptr, "TabSheetWork", {4, 24, 416, 445}, ""},
      {"Panel1", "TPanel", "TabSheetWork", "TabSheetWork", {0, 0, 416, 105}, ""},
      {"SpeedButtonSelectInputFiles", "QToolButton", "Panel1", "TabSheetWork", {10, 8, 97, 25}, "&Select files ..."},
      {"SpeedButtonDoIt", "QToolButton", "Panel1", "TabSheetWork", {10, 40, 97, 25}, "&Do it !"},
      {"SpeedButtonExit", "QToolButton", "Panel1", "TabSheetWork", {10, 72, 97, 25}, "E&x it"},
      {"CheckBoxUnWeb", "QCheckBox", "Panel1", "TabSheetWork", {128, 20, 97, 17}, "Un web"},
      {"CheckBoxUnTab", "QCheckBox", "Panel1", "TabSheetWork", {128, 44, 97, 17}, "Un tab"},
      {"CheckBoxUnBlank", "QCheckBox", "Panel1", "TabSheetWork", {128, 68, 97, 17}, "Un Blank"},
      {"Label1", "QLabel", "Panel1", "TabSheetWork", {240, 20, -1, -1}, "T&ab size - in chars"},
      {"EditTabsize", "QLineEdit", "Panel1", "TabSheetWork", {240, 40, 49, 21}, "8"},
      {"SpinButtonTabSize", "TSpinButton", "Panel1", "TabSheetWork", {290, 39, 20, 25}, ""},
      {"Panel2", "TPanel", "TabSheetWork", "TabSheetWork", {0, 105, 416, 340}, ""},
      {"MemoFiles", "QPlainTextEdit", "Panel2", "TabSheetWork", {3, 3, 410, 334}, ""},
      {"TabSheetExplan", "QWidget", nullptr, "TabSheetExplan", {4, 24, 416, 445}, ""},
      {"Memo1", "QPlainTextEdit", "TabSheetExplan", "TabSheetExplan", {0, 0, 416, 445}, nullptr},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A page that is not current is hidden and may not have been laid out yet, so its widgets
    // could still report old sizes.
    PageControl->setCurrentWidget(Control<QWidget>(Case.Page));
    const QWidget *Widget = Control<QWidget>(Case.Name);
    ASSERT_NE(Widget, nullptr);
    // Compares the exact class; the lookup by type would also accept a subclass.
    EXPECT_STREQ(Widget->metaObject()->className(), Case.Class);
    QRect Geometry = Widget->geometry();
    if (Case.Parent) {
      EXPECT_EQ(Widget->parentWidget()->objectName(), QString::fromLatin1(Case.Parent));
    } else {
      EXPECT_EQ(PageControl->currentWidget(), Widget);
      // QTabWidget keeps its pages in an inner stacked widget, so a page's own position is
      // relative to that. Mapping its corner to the window gives the (4, 24) of the table.
      Geometry.moveTopLeft(Widget->mapTo(Form.get(), QPoint(0, 0)));
    }
    if (Case.Geometry.width() < 0) {
      // Sized to its text: the advance widths, or a pixel or two more where
      // the last glyph's ink reaches past them.
      EXPECT_EQ(Geometry.topLeft(), Case.Geometry.topLeft());
      EXPECT_EQ(Geometry.height(), Widget->sizeHint().height());
      EXPECT_GE(Geometry.width(), Widget->sizeHint().width());
      EXPECT_LE(Geometry.width(), Widget->sizeHint().width() + 4);
    } else
      EXPECT_EQ(Geometry, Case.Geometry);
    if (Case.Text) {
      EXPECT_EQ(TextOf(Widget), QString::fromLatin1(Case.Text));
    }
  }
}

// Checks fonts, frames, colours and focus policies, which the geometry table does not cover.
TEST_F(FormMainTest, Looks)
{
  ShowCreated();
  // pixelSize gives -1 for a font set in points, so this also proves that the size was set in
  // pixels.
  EXPECT_EQ(Form->font().pixelSize(), 11);
  for (const char *Name : {"SpeedButtonDoIt", "CheckBoxUnWeb", "Label1", "EditTabsize", "MemoFiles", "Memo1"}) {
    SCOPED_TRACE(Name);
    // One control of each kind, to show that the window's font reaches them and no style puts its
    // own in place.
    EXPECT_EQ(Control<QWidget>(Name)->font().pixelSize(), 11);
  }

  auto *Panel1 = Control<QFrame>("Panel1");
  EXPECT_EQ(Panel1->frameShape(), QFrame::Panel);
  EXPECT_EQ(Panel1->frameShadow(), QFrame::Sunken);
  EXPECT_EQ(Panel1->frameWidth(), 1);
  // Without this a child widget does not fill its background, and the panel colour checked next
  // would be set but not seen.
  EXPECT_TRUE(Panel1->autoFillBackground());
  EXPECT_EQ(Panel1->palette().color(QPalette::Window), PanelColour);
  auto *Panel2 = Control<QFrame>("Panel2");
  EXPECT_EQ(Panel2->frameShape(), QFrame::Panel);
  EXPECT_EQ(Panel2->frameShadow(), QFrame::Sunken);
  // This width is the 3-pixel offset of MemoFiles in the geometry table.
  EXPECT_EQ(Panel2->frameWidth(), 3);
  EXPECT_EQ(Panel2->palette().color(QPalette::Window), Form->palette().color(QPalette::Window));

  for (const char *Name : {"MemoFiles", "Memo1"}) {
    SCOPED_TRACE(Name);
    const auto *Memo = Control<QPlainTextEdit>(Name);
    EXPECT_TRUE(Memo->isReadOnly());
    EXPECT_EQ(Memo->palette().color(QPalette::Base), PanelColour);
    EXPECT_EQ(Memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // A vertical bar may be shown as needed or permanently; it just must not be switched off,
    // since long content has to stay reachable.
    EXPECT_NE(Memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(Memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  }
  // Panel2 already draws a border round MemoFiles; Memo1 lies directly on its page and has its
  // own.
  EXPECT_EQ(Control<QPlainTextEdit>("MemoFiles")->frameShape(), QFrame::NoFrame);
  EXPECT_NE(Control<QPlainTextEdit>("Memo1")->frameShape(), QFrame::NoFrame);
  EXPECT_EQ(Control<QPlainTextEdit>("Memo1")->palette().color(QPalette::Text), QColor(Qt::black));
  EXPECT_TRUE(Control<QLineEdit>("EditTabsize")->isReadOnly());
  // The label's "T&ab size" makes A its accelerator, and the buddy makes it lead to the spin
  // button, not to the read-only box beside it.
  EXPECT_EQ(Control<QLabel>("Label1")->buddy(), Control<QWidget>("SpinButtonTabSize"));
  for (const char *Name : {"CheckBoxUnWeb", "CheckBoxUnTab", "CheckBoxUnBlank"}) {
    SCOPED_TRACE(Name);
    EXPECT_FALSE(Control<QCheckBox>(Name)->isChecked());
  }
  for (const char *Name : {"SpeedButtonSelectInputFiles", "SpeedButtonDoIt", "SpeedButtonExit", "SpinButtonTabSize"}) {
    SCOPED_TRACE(Name);
    // Keeps a click on these from taking the focus away from where the user was;
    // ClickingButtonsAndSpinButtonLeavesTheFocus tries it out.
    EXPECT_EQ(Control<QWidget>(Name)->focusPolicy(), Qt::NoFocus);
  }
  EXPECT_EQ(Control<QWidget>("EditTabsize")->focusPolicy(), Qt::ClickFocus);
}

// FormCreate is not called, so these values must already be in place when the constructor returns.
TEST_F(FormMainTest, FileDialogAndTimerSettings)
{
  const auto *Dialog = Control<QFileDialog>("OpenDialog");
  EXPECT_EQ(Dialog->windowTitle(), QStringLiteral("Select file to process"));
  EXPECT_EQ(Dialog->nameFilters(),
            QStringList({QStringLiteral("Text files (*.txt)"), QStringLiteral("NM patches (*.pch)"),
                         QStringLiteral("All files (*.*)")}));
  EXPECT_EQ(Dialog->defaultSuffix(), QStringLiteral("txt"));
  EXPECT_EQ(Dialog->fileMode(), QFileDialog::ExistingFiles);
  EXPECT_EQ(Dialog->acceptMode(), QFileDialog::AcceptOpen);
  EXPECT_TRUE(Dialog->isSizeGripEnabled());
  EXPECT_FALSE(Dialog->isVisible());

  const auto *Timer = Control<QTimer>("Timer1");
  EXPECT_EQ(Timer->interval(), 200);
  EXPECT_FALSE(Timer->isActive());
}

// Pins down both stages of start-up: what the constructor alone leaves, and what FormCreate then
// makes of it.
TEST_F(FormMainTest, StoredStateBeforeAndAfterCreation)
{
  EXPECT_EQ(Control<QTabWidget>("PageControl")->currentWidget(), Control<QWidget>("TabSheetExplan"));
  // Until FormCreate runs, the box shows its own object name as its text, while the stored tab
  // size is still 0.
  EXPECT_EQ(Control<QLineEdit>("EditTabsize")->text(), QStringLiteral("EditTabsize"));
  EXPECT_EQ(Form->TabSize(), 0);
  EXPECT_FALSE(Form->UnTab());
  EXPECT_FALSE(Form->UnWeb());
  EXPECT_FALSE(Form->UnBlank());
  EXPECT_TRUE(Form->FileList().empty());
  EXPECT_EQ(Form->InitDir(), "");
  EXPECT_EQ(Form->FilterIndex(), 0);
  EXPECT_EQ(Form->SettingsFileName(), Path("ketra.INI"));

  Form->FormCreate();
  EXPECT_EQ(Form->TabSize(), 8);
  EXPECT_EQ(Control<QLineEdit>("EditTabsize")->text(), QStringLiteral("8"));
  // Either value of FirstTime passes, as long as the page shown agrees with it.
  EXPECT_EQ(Control<QTabWidget>("PageControl")->currentWidget(),
            Control<QWidget>(Form->FirstTime() ? "TabSheetExplan" : "TabSheetWork"));
}

// The text of the "Explan" page: indent and text of each line.
struct TExplanationLine {
  // Leading spaces, kept apart from the text so that the table stays readable.
  int Indent;
  const char *Text;
};
// Row N is line N + 1 of Memo1, compared character by character. Blank lines have rows too,
// including the three at the end, so adding or dropping a line means changing the block count in
// ExplanationText as well.
const TExplanationLine ExplanationLines[] = {
    {0, "KETRA"},
    {0, ""},
    {0, "W A R N I N G"},
    {0, ""},
    {0, "BEFORE using this program, at your OWN RISK of course,"},
    {0, "you should make COPIES of the files to be processed."},
    {0, ""},
    {0, "This program replaces files without backing them up"},
    {0, "in any way, so once destroyed there is no way back."},
    {0, ""},
    {0, "this is version 1.1.1.0 - 2004-07-13"},
    {0, ""},
    {0, ""},
    {0, "History :"},
    {0, ""},
    {2, "1.1.1.0 Fixes a bug that could cause files not containing CR characters"},
    {2, "at the end of each line but LF only to end up empty after conversion."},
    {0, ""},
    {0, ""},
    {2, "1.1.0.0 repairs a bug in 1.0.0.0 that caused file"},
    {2, "destruction when un-unix was not selected."},
    {0, ""},
    {2, "All processing has been totaly changed, un-unix is"},
    {2, "no longer an option - it's done always now."},
    {0, ""},
    {0, ""},
    {0, "Workings :"},
    {0, ""},
    {2, "always :"},
    {0, ""},
    {4, "translate single Line Feed into CRLF"},
    {4, "translate single Carriage Return into CRLF"},
    {4, "translate LFCR into CRLF"},
    {0, ""},
    {2, "UnWeb :"},
    {0, ""},
    {4, "translate =xx sequences, where x is a hex digit ('0' .. '9', 'a' .. 'f', 'A' .. 'F')"},
    {4, "into the ASCII character indexed by the hex number xx."},
    {0, ""},
    {2, "UnTab :"},
    {0, ""},
    {4, "Replace TAB's by SPACE's, based upon the chosen tab size."},
    {0, ""},
    {2, "UnBlank :"},
    {0, ""},
    {4, "Strip lines of trailing blanks"},
    {0, ""},
    {0, ""},
    {0, ""},
};

TEST_F(FormMainTest, ExplanationText)
{
  const QTextDocument *Text = Control<QPlainTextEdit>("Memo1")->document();
  // Fatal, because the loop uses the block number as an index into the table and would run past
  // its 49 rows on a longer text.
  ASSERT_EQ(Text->blockCount(), 49);
  int Number = 1;
  for (QTextBlock Block = Text->firstBlock(); Block.isValid(); Block = Block.next(), ++Number) {
    SCOPED_TRACE(Number);
    // Number starts at 1 so that a failure names the line as a reader counts it; the table starts
    // at 0.
    const TExplanationLine &Line = ExplanationLines[Number - 1];
    // An indent of 2 with "UnWeb :" must give two spaces and then the text, so tabs or trailing
    // blanks in the memo would fail.
    EXPECT_EQ(Block.text().toStdString(), std::string(static_cast<std::size_t>(Line.Indent), ' ') + Line.Text);
  }
}

TEST_F(FormMainTest, LongLinesWrapInsteadOfScrollingSideways)
{
  ShowCreated();
  auto *MemoFiles = Control<QPlainTextEdit>("MemoFiles");
  // 215 characters without a blank, far wider than the 410-pixel memo, so the text has to break
  // inside a name.
  MemoFiles->setPlainText(QStringLiteral("/home/user/") + QString(200, u'x') + QStringLiteral(".txt"));
  // Lets pending layout work finish before the wrapped lines are counted.
  QApplication::processEvents();
  EXPECT_GT(MemoFiles->document()->firstBlock().layout()->lineCount(), 1);
  EXPECT_FALSE(MemoFiles->horizontalScrollBar()->isVisible());

  Control<QTabWidget>("PageControl")->setCurrentIndex(1);
  QApplication::processEvents();
  auto *Memo1 = Control<QPlainTextEdit>("Memo1");
  const QTextBlock Line37 = Memo1->document()->findBlockByNumber(36);
  ASSERT_TRUE(Line37.text().contains(QStringLiteral("'0' .. '9'")));
  EXPECT_GT(Line37.layout()->lineCount(), 1);
}

// Grows the window, then shrinks it below what its controls need, and compares the rectangles
// after each step.
TEST_F(FormMainTest, ResizingStretchesPagesPanelsAndMemosOnly)
{
  ShowCreated();
  auto *PageControl = Control<QTabWidget>("PageControl");
  Form->resize(600, 700);
  QApplication::processEvents();
  // From 600 by 700 the page loses 8 and 28 pixels, giving 592 by 672. Panel2 gets the height left
  // under Panel1, 672 - 105 = 567, and MemoFiles that less the frame, 586 by 561.
  EXPECT_EQ(PageControl->geometry(), QRect(0, 0, 600, 700));
  EXPECT_EQ(Control<QWidget>("TabSheetWork")->size(), QSize(592, 672));
  EXPECT_EQ(Control<QWidget>("Panel1")->geometry(), QRect(0, 0, 592, 105));
  EXPECT_EQ(Control<QWidget>("Panel2")->geometry(), QRect(0, 105, 592, 567));
  EXPECT_EQ(Control<QWidget>("MemoFiles")->geometry(), QRect(3, 3, 586, 561));
  // The controls on Panel1 keep the rectangles they have in the unresized window.
  EXPECT_EQ(Control<QWidget>("SpeedButtonExit")->geometry(), QRect(10, 72, 97, 25));
  EXPECT_EQ(Control<QWidget>("SpinButtonTabSize")->geometry(), QRect(290, 39, 20, 25));
  EXPECT_EQ(Control<QWidget>("CheckBoxUnBlank")->geometry(), QRect(128, 68, 97, 17));
  // Memo1 is measured after its page comes to the front, when its layout is brought up to date.
  PageControl->setCurrentIndex(1);
  QApplication::processEvents();
  EXPECT_EQ(Control<QWidget>("Memo1")->size(), QSize(592, 672));

  // No minimum size of its own: the window may be made smaller than its
  // controls need, and Panel1 keeps its height.
  EXPECT_EQ(Form->minimumSize(), QSize(0, 0));
  // Narrower than Panel1's controls, which reach to x = 310.
  Form->resize(200, 150);
  PageControl->setCurrentIndex(0);
  QApplication::processEvents();
  EXPECT_EQ(Form->size(), QSize(200, 150));
  EXPECT_EQ(PageControl->size(), QSize(200, 150));
  EXPECT_EQ(Control<QWidget>("Panel1")->height(), 105);
}

// The setter applies no range: the limits of 1 and 32 belong to the spin button, so 0, -3 and the
// lowest 32-bit value are stored and shown unchanged.
TEST_F(FormMainTest, SetTabSizeStoresAndShowsAnyValue)
{
  Form->FormCreate();
  auto *Edit = Control<QLineEdit>("EditTabsize");
  QSignalSpy Shown(Edit, &QLineEdit::textChanged);
  struct TCase {
    const char *Name;
    std::int32_t Value;
    const char *Text;
    // How often the box's text changes. QLineEdit does not signal when the same text is set again,
    // hence 0 for the repeated 12.
    int Changes;
  };
  // The order matters: FormCreate leaves 8, the first row changes it to 12, and the second repeats
  // that 12.
  const TCase Cases[] = {
      {"new value", 12, "12", 1}, {"same value again", 12, "12", 0}, {"above the spin range", 40, "40", 1},
      {"zero", 0, "0", 1},        {"negative", -3, "-3", 1},         {"lowest", INT32_MIN, "-2147483648", 1},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Shown.clear();
    Form->SetTabSize(Case.Value);
    EXPECT_EQ(Form->TabSize(), Case.Value);
    EXPECT_EQ(Edit->text(), QString::fromLatin1(Case.Text));
    EXPECT_EQ(Shown.count(), Case.Changes);
  }
}

// Takes each option through its setter, a mouse click and the space bar, and checks after each
// that the getter agrees; the box and its count of toggled signals show that no step is echoed
// twice.
TEST_F(FormMainTest, OptionSettersAndCheckBoxesStayInStep)
{
  ShowCreated();
  struct TCase {
    const char *Box;
    // Pointers to members let the same steps run for all three options.
    void (TFormMain::*Set)(bool);
    bool (TFormMain::*Get)() const;
  };
  const TCase Cases[] = {
      {"CheckBoxUnWeb", &TFormMain::SetUnWeb, &TFormMain::UnWeb},
      {"CheckBoxUnTab", &TFormMain::SetUnTab, &TFormMain::UnTab},
      {"CheckBoxUnBlank", &TFormMain::SetUnBlank, &TFormMain::UnBlank},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Box);
    auto *Box = Control<QCheckBox>(Case.Box);
    QSignalSpy Echoes(Box, &QCheckBox::toggled);
    // Counts the options that are on among all three, the one under test included. A result of 1
    // after switching it on therefore means that the other two stayed off.
    const auto Others = [&] {
      int Set = 0;
      for (const TCase &Other : Cases)
        Set += (Form.get()->*Other.Get)() ? 1 : 0;
      return Set;
    };

    (Form.get()->*Case.Set)(true);
    EXPECT_TRUE((Form.get()->*Case.Get)());
    EXPECT_TRUE(Box->isChecked());
    EXPECT_EQ(Echoes.count(), 1);
    EXPECT_EQ(Others(), 1);
    (Form.get()->*Case.Set)(true);
    // Still 1: setting the value it already has must not toggle the box again.
    EXPECT_EQ(Echoes.count(), 1);
    (Form.get()->*Case.Set)(false);
    EXPECT_FALSE((Form.get()->*Case.Get)());
    EXPECT_FALSE(Box->isChecked());
    EXPECT_EQ(Echoes.count(), 2);

    // The user's click and the space bar reach the field through OnClick.
    QTest::mouseClick(Box, Qt::LeftButton);
    EXPECT_TRUE((Form.get()->*Case.Get)());
    EXPECT_EQ(Echoes.count(), 3);
    QTest::keyClick(Box, Qt::Key_Space);
    EXPECT_FALSE((Form.get()->*Case.Get)());
    EXPECT_EQ(Echoes.count(), 4);
    // All options are off again, which the next row needs for its own count of 1.
    EXPECT_EQ(Others(), 0);
  }
}

TEST_F(FormMainTest, SpinButtonStepsWithinOneTo32)
{
  ShowCreated();
  auto *Spin = Control<TSpinButton>("SpinButtonTabSize");
  // The button is 20 by 25 pixels, so y = 5 lies in its upper half and y = 18 in its lower one.
  const QPoint Up(10, 5);
  const QPoint Down(10, 18);
  struct TCase {
    const char *Name;
    std::int32_t Start;
    QPoint Half;
    std::int32_t Result;
  };
  // A step up needs a value below 32 and a step down one above 1, and nothing is pulled into the
  // range. So 40 stays at 40 on Up but goes to 39 on Down, and -3 stays on Down but goes to -2 on
  // Up.
  const TCase Cases[] = {
      {"up from 8", 8, Up, 9},
      {"down from 8", 8, Down, 7},
      {"up to 32", 31, Up, 32},
      {"up at 32", 32, Up, 32},
      {"down to 1", 2, Down, 1},
      {"down at 1", 1, Down, 1},
      {"up above the range", 40, Up, 40},
      {"down above the range", 40, Down, 39},
      {"down below the range", -3, Down, -3},
      {"up below the range", -3, Up, -2},
      {"up from 0", 0, Up, 1},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The setter takes any value, which is how the rows get to start outside the range.
    Form->SetTabSize(Case.Start);
    QTest::mouseClick(Spin, Qt::LeftButton, {}, Case.Half);
    EXPECT_EQ(Form->TabSize(), Case.Result);
    EXPECT_EQ(Control<QLineEdit>("EditTabsize")->text(), QString::number(Case.Result));
  }
}

// Presses without releasing and lets the button's own repetition do the counting.
TEST_F(FormMainTest, HoldingUpFrom8CountsTo32AndStops)
{
  ShowCreated();
  auto *Spin = Control<TSpinButton>("SpinButtonTabSize");
  // Connected after ShowCreated, so that the change to "8" during creation is not recorded.
  QSignalSpy Shown(Control<QLineEdit>("EditTabsize"), &QLineEdit::textChanged);
  QSignalSpy Raised(Spin, &TSpinButton::OnUpClick);
  ASSERT_EQ(Form->TabSize(), 8);
  QTest::mousePress(Spin, Qt::LeftButton, {}, {10, 5});
  EXPECT_TRUE(QTest::qWaitFor([&] { return Form->TabSize() == 32; }, 6000));
  // The count when 32 is reached. Waiting for two more signals shows that the button goes on
  // repeating while the value stands still, so it is the limit that stops the counting and not the
  // button.
  const int RaisedAt32 = static_cast<int>(Raised.count());
  EXPECT_TRUE(QTest::qWaitFor([&] { return Raised.count() >= RaisedAt32 + 2; }, 1000));
  QTest::mouseRelease(Spin, Qt::LeftButton, {}, {10, 5});
  EXPECT_EQ(Form->TabSize(), 32);
  QStringList Expected;
  // 24 texts, from 9 to 32. Comparing the whole list also catches a skipped, repeated or extra
  // value that the final 32 would hide.
  for (int Size = 9; Size <= 32; ++Size)
    Expected << QString::number(Size);
  QStringList Seen;
  for (const QList<QVariant> &Change : Shown)
    Seen << Change.at(0).toString();
  EXPECT_EQ(Seen, Expected);
}

// Goes from 8 to 9 with Up, to 7 with two Downs, and back to 8 with Space, which steps up although
// the last arrow pressed was Down.
TEST_F(FormMainTest, SpinButtonKeysAfterAltA)
{
  ShowCreated();
  Focus(Control<QWidget>("MemoFiles"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::AltModifier);
  auto *Spin = Control<TSpinButton>("SpinButtonTabSize");
  ASSERT_EQ(QApplication::focusWidget(), Spin);
  QTest::keyClick(Spin, Qt::Key_Up);
  EXPECT_EQ(Form->TabSize(), 9);
  QTest::keyClick(Spin, Qt::Key_Down);
  QTest::keyClick(Spin, Qt::Key_Down);
  EXPECT_EQ(Form->TabSize(), 7);
  QTest::keyClick(Spin, Qt::Key_Space);
  EXPECT_EQ(Form->TabSize(), 8);
}

TEST_F(FormMainTest, ClickingButtonsAndSpinButtonLeavesTheFocus)
{
  ShowCreated();
  auto *Box = Control<QCheckBox>("CheckBoxUnTab");
  Focus(Box);
  QSignalSpy DoIt(Control<QToolButton>("SpeedButtonDoIt"), &QToolButton::clicked);
  QTest::mouseClick(Control<QWidget>("SpeedButtonDoIt"), Qt::LeftButton);
  // The point lies in the upper half, so this is a real step up and not a click that misses.
  QTest::mouseClick(Control<QWidget>("SpinButtonTabSize"), Qt::LeftButton, {}, {10, 5});
  EXPECT_EQ(DoIt.count(), 1);
  EXPECT_EQ(QApplication::focusWidget(), Box);
  // The tab-size box takes the focus on a click, though Tab passes over it.
  QTest::mouseClick(Control<QWidget>("EditTabsize"), Qt::LeftButton);
  EXPECT_EQ(QApplication::focusWidget(), Control<QWidget>("EditTabsize"));
}

// Sends the key to whichever widget has the focus and notes where the focus lands, so the starting
// widget is not in the result. Some widget must have the focus before each step.
QStringList FocusWalk(Qt::Key Key, int Steps)
{
  QStringList Names;
  for (int Step = 0; Step < Steps; ++Step) {
    QTest::keyClick(QApplication::focusWidget(), Key);
    Names << QApplication::focusWidget()->objectName();
  }
  return Names;
}

TEST_F(FormMainTest, TabOrderOnBothPages)
{
  ShowCreated();
  auto *PageControl = Control<QTabWidget>("PageControl");
  // The tab bar is made by QTabWidget, so its name is read here and not assumed.
  const QString TabBar = PageControl->tabBar()->objectName();
  EXPECT_EQ(QApplication::focusWidget(), PageControl->tabBar());

  // Four controls and the return to the tab bar make a full round of five. The tool buttons, the
  // tab-size box and the spin button are passed over.
  EXPECT_EQ(FocusWalk(Qt::Key_Tab, 5),
            QStringList({QStringLiteral("CheckBoxUnWeb"), QStringLiteral("CheckBoxUnTab"),
                         QStringLiteral("CheckBoxUnBlank"), QStringLiteral("MemoFiles"), TabBar}));
  EXPECT_EQ(FocusWalk(Qt::Key_Backtab, 5),
            QStringList({QStringLiteral("MemoFiles"), QStringLiteral("CheckBoxUnBlank"),
                         QStringLiteral("CheckBoxUnTab"), QStringLiteral("CheckBoxUnWeb"), TabBar}));

  // From the spin button, reached by its label, Tab goes on to "Un Blank".
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::AltModifier);
  ASSERT_EQ(QApplication::focusWidget(), Control<QWidget>("SpinButtonTabSize"));
  EXPECT_EQ(FocusWalk(Qt::Key_Tab, 1), QStringList({QStringLiteral("CheckBoxUnBlank")}));

  PageControl->setCurrentIndex(1);
  // The focus was on a control of the page just hidden, so the walk gets a defined start.
  Focus(PageControl->tabBar());
  EXPECT_EQ(FocusWalk(Qt::Key_Tab, 2), QStringList({QStringLiteral("Memo1"), TabBar}));
  EXPECT_EQ(FocusWalk(Qt::Key_Backtab, 2), QStringList({QStringLiteral("Memo1"), TabBar}));
}

// Presses one key per row and checks both the effect wanted and that nothing else happened: no
// second click, no toggled box, no focus moved without cause.
TEST_F(FormMainTest, AcceleratorsOnBothPagesAndPlainLettersOnlyOnCheckBoxesAndSpinButton)
{
  // None stands for a key that must leave buttons and focus alone.
  enum class TEffect { None, Select, DoIt, Exit, SpinFocus };
  struct TCase {
    const char *Name;
    const char *Page;
    const char *FocusOn;
    Qt::Key Key;
    Qt::KeyboardModifiers Modifiers;
    TEffect Effect;
  };
  // With Alt the letters work from either page. Bare letters work from a check box or the spin
  // button, where Shift makes no difference but Ctrl turns them off; in the text boxes they do
  // nothing.
  const TCase Cases[] = {
      {"Alt+S in the file list", "TabSheetWork", "MemoFiles", Qt::Key_S, Qt::AltModifier, TEffect::Select},
      {"Alt+D in the file list", "TabSheetWork", "MemoFiles", Qt::Key_D, Qt::AltModifier, TEffect::DoIt},
      {"Alt+X in the file list", "TabSheetWork", "MemoFiles", Qt::Key_X, Qt::AltModifier, TEffect::Exit},
      {"Alt+A in the file list", "TabSheetWork", "MemoFiles", Qt::Key_A, Qt::AltModifier, TEffect::SpinFocus},
      {"Alt+D in the tab-size box", "TabSheetWork", "EditTabsize", Qt::Key_D, Qt::AltModifier, TEffect::DoIt},
      {"S on a check box", "TabSheetWork", "CheckBoxUnTab", Qt::Key_S, Qt::NoModifier, TEffect::Select},
      {"Shift+S on a check box", "TabSheetWork", "CheckBoxUnTab", Qt::Key_S, Qt::ShiftModifier, TEffect::Select},
      {"D on a check box", "TabSheetWork", "CheckBoxUnWeb", Qt::Key_D, Qt::NoModifier, TEffect::DoIt},
      {"X on a check box", "TabSheetWork", "CheckBoxUnBlank", Qt::Key_X, Qt::NoModifier, TEffect::Exit},
      {"A on a check box", "TabSheetWork", "CheckBoxUnTab", Qt::Key_A, Qt::NoModifier, TEffect::SpinFocus},
      {"D on the spin button", "TabSheetWork", "SpinButtonTabSize", Qt::Key_D, Qt::NoModifier, TEffect::DoIt},
      {"S on the spin button", "TabSheetWork", "SpinButtonTabSize", Qt::Key_S, Qt::NoModifier, TEffect::Select},
      {"Q on a check box", "TabSheetWork", "CheckBoxUnTab", Qt::Key_Q, Qt::NoModifier, TEffect::None},
      {"Ctrl+S on a check box", "TabSheetWork", "CheckBoxUnTab", Qt::Key_S, Qt::ControlModifier, TEffect::None},
      {"S in the tab-size box", "TabSheetWork", "EditTabsize", Qt::Key_S, Qt::NoModifier, TEffect::None},
      {"S in the file list", "TabSheetWork", "MemoFiles", Qt::Key_S, Qt::NoModifier, TEffect::None},
      {"X in the file list", "TabSheetWork", "MemoFiles", Qt::Key_X, Qt::NoModifier, TEffect::None},
      {"A in the file list", "TabSheetWork", "MemoFiles", Qt::Key_A, Qt::NoModifier, TEffect::None},
      // A first start shows "Explan": its keys work there too.
      {"Alt+S on Explan", "TabSheetExplan", "Memo1", Qt::Key_S, Qt::AltModifier, TEffect::Select},
      {"Alt+D on Explan", "TabSheetExplan", "Memo1", Qt::Key_D, Qt::AltModifier, TEffect::DoIt},
      {"Alt+X on Explan", "TabSheetExplan", "Memo1", Qt::Key_X, Qt::AltModifier, TEffect::Exit},
      {"Alt+A on Explan", "TabSheetExplan", "Memo1", Qt::Key_A, Qt::AltModifier, TEffect::SpinFocus},
      {"X in the explanation", "TabSheetExplan", "Memo1", Qt::Key_X, Qt::NoModifier, TEffect::None},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A fresh window for each row, since an Exit row hides its window and the others may change
    // page or focus. It also sets DialogRuns back to 0, so the buttons have to be looked up after
    // this.
    MakeForm();
    ShowCreated(Case.Page);
    auto *Select = Control<QToolButton>("SpeedButtonSelectInputFiles");
    auto *DoIt = Control<QToolButton>("SpeedButtonDoIt");
    auto *Exit = Control<QToolButton>("SpeedButtonExit");
    QSignalSpy SelectClicks(Select, &QToolButton::clicked);
    QSignalSpy DoItClicks(DoIt, &QToolButton::clicked);
    QSignalSpy ExitClicks(Exit, &QToolButton::clicked);
    QWidget *Start = Control<QWidget>(Case.FocusOn);
    Focus(Start);
    // Compared again at the end: a letter typed on a check box may press a button but must not
    // toggle the box.
    const bool Checked = Control<QCheckBox>("CheckBoxUnTab")->isChecked();

    QTest::keyClick(Start, Case.Key, Case.Modifiers);
    switch (Case.Effect) {
    case TEffect::Select:
      // The click can come a moment after the key, so it is waited for and not read at once.
      EXPECT_TRUE(QTest::qWaitFor([&] { return SelectClicks.count() == 1; }));
      EXPECT_EQ(DialogRuns, 1);
      break;
    case TEffect::DoIt:
      EXPECT_TRUE(QTest::qWaitFor([&] { return DoItClicks.count() == 1; }));
      break;
    case TEffect::Exit:
      EXPECT_TRUE(QTest::qWaitFor([&] { return ExitClicks.count() == 1; }));
      // Leaving hides the window, which is why the checks on visibility, page and focus below pass
      // over this effect.
      EXPECT_FALSE(Form->isVisible());
      break;
    case TEffect::SpinFocus:
      EXPECT_EQ(QApplication::focusWidget(), Control<QWidget>("SpinButtonTabSize"));
      break;
    case TEffect::None:
      // A triggered button would be shown pressed at once and clicked later.
      EXPECT_FALSE(Select->isDown() || DoIt->isDown() || Exit->isDown());
      EXPECT_EQ(QApplication::focusWidget(), Start);
      break;
    }
    if (Case.Effect != TEffect::Exit) {
      EXPECT_TRUE(Form->isVisible());
    }
    // Compared as a string_view, since == on two char pointers would compare addresses and not the
    // names.
    const bool FromExplan = std::string_view(Case.Page) == "TabSheetExplan" && Case.Effect != TEffect::None;
    if (FromExplan && Case.Effect != TEffect::Exit) {
      // The list the button acts on comes to the front.
      EXPECT_EQ(Control<QTabWidget>("PageControl")->currentWidget(), Control<QWidget>("TabSheetWork"));
    } else if (Case.Effect != TEffect::SpinFocus && Case.Effect != TEffect::Exit) {
      EXPECT_EQ(QApplication::focusWidget(), Start);
    }
    // The sum over all three buttons shows that the right one was clicked once and neither of the
    // others was.
    EXPECT_EQ(SelectClicks.count() + DoItClicks.count() + ExitClicks.count(),
              Case.Effect == TEffect::None || Case.Effect == TEffect::SpinFocus ? 0 : 1);
    EXPECT_EQ(Control<QCheckBox>("CheckBoxUnTab")->isChecked(), Checked);
  }
}

} // namespace
