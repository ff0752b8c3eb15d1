#include "FrmMain.h"

#include "Explanation.h"

#include "Conversion.h"
#include "Errors.h"
#include "FileIO.h"
#include "OpenDialog.h"
#include "Panel.h"
#include "Settings.h"
#include "SpinButton.h"
#include "Walk.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QScopeGuard>
#include <QShortcut>
#include <QStyleOption>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <unistd.h>
#include <utility>

using namespace Qt::StringLiterals;

namespace {


const QColor PanelColour(192, 188, 197);

QString ExplanationText()
{
  QStringList Lines;
  for (const char *Line : ExplanationLines)
    Lines << QString::fromUtf8(Line);
  return Lines.join(u'\n');
}

// "MS Sans Serif" 8 point where the system has it, and otherwise the
// desktop's own sans-serif face at the same 11 pixels.
QFont WindowFont()
{
  QFont Font(u"MS Sans Serif"_s);
  Font.setStyleHint(QFont::SansSerif);
  Font.setPixelSize(11);
  return Font;
}

// A colour's relative luminance, from 0 (black) to 1 (white), as WCAG 2
// defines it over the sRGB channels.
double RelativeLuminance(const QColor &Colour)
{
  const auto Linear = [](double Channel) {
    return Channel <= 0.04045 ? Channel / 12.92 : std::pow((Channel + 0.055) / 1.055, 2.4);
  };
  const QColor Rgb = Colour.toRgb();
  return 0.2126 * Linear(Rgb.redF()) + 0.7152 * Linear(Rgb.greenF()) + 0.0722 * Linear(Rgb.blueF());
}

// The contrast of two colours as WCAG 2 defines it: from 1 (the same
// lightness) to 21 (black on white).
double ContrastRatio(const QColor &A, const QColor &B)
{
  const double LuminanceA = RelativeLuminance(A);
  const double LuminanceB = RelativeLuminance(B);
  return (std::max(LuminanceA, LuminanceB) + 0.05) / (std::min(LuminanceA, LuminanceB) + 0.05);
}

// Text reads at 4.5:1 and more; the dimmed texts aim a little above it, so
// that rounding to 8-bit channels never takes them below.
constexpr double ReadableContrast = 4.5;
constexpr double DimmedContrast = 4.7;

// The grey of a disabled text on Ground: Text blended towards the ground only
// as far as it stays readable, or Text itself when it is no more than that.
QColor Dimmed(const QColor &Text, const QColor &Ground)
{
  const auto Blend = [&](double Part) {
    return QColor::fromRgbF(static_cast<float>(Text.redF() + (Ground.redF() - Text.redF()) * Part),
                            static_cast<float>(Text.greenF() + (Ground.greenF() - Text.greenF()) * Part),
                            static_cast<float>(Text.blueF() + (Ground.blueF() - Text.blueF()) * Part))
        .toRgb();
  };
  if (ContrastRatio(Text, Ground) <= DimmedContrast)
    return Text;
  double Low = 0.0;
  double High = 1.0;
  for (int Step = 0; Step < 20; ++Step) {
    const double Part = (Low + High) / 2;
    (ContrastRatio(Blend(Part), Ground) >= DimmedContrast ? Low : High) = Part;
  }
  return Blend(Low);
}

// The desktop's selected text where it reads on the desktop's selection colour
// in Group, and otherwise black or white, whichever reads better there.
QColor SelectedText(const QPalette &Desktop, QPalette::ColorGroup Group)
{
  const QColor Text = Desktop.color(Group, QPalette::HighlightedText);
  const QColor Selection = Desktop.color(Group, QPalette::Highlight);
  if (ContrastRatio(Text, Selection) >= ReadableContrast)
    return Text;
  return ContrastRatio(Qt::black, Selection) >= ContrastRatio(Qt::white, Selection) ? QColor(Qt::black)
                                                                                    : QColor(Qt::white);
}

// Sets the selected text of Palette for every group of the desktop's.
void SetSelectedText(QPalette &Palette, const QPalette &Desktop)
{
  for (const QPalette::ColorGroup Group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    Palette.setColor(Group, QPalette::HighlightedText, SelectedText(Desktop, Group));
}

// The desktop's disabled Role on the desktop's disabled Ground where it reads,
// and otherwise the enabled text dimmed as far as it stays readable there.
QColor DisabledText(const QPalette &Desktop, QPalette::ColorRole Role, QPalette::ColorRole Ground)
{
  const QColor Text = Desktop.color(QPalette::Disabled, Role);
  const QColor Behind = Desktop.color(QPalette::Disabled, Ground);
  if (ContrastRatio(Text, Behind) >= ReadableContrast)
    return Text;
  return Dimmed(Desktop.color(QPalette::Active, Role), Behind);
}

void SetUpMemo(QPlainTextEdit *Memo)
{
  Memo->setReadOnly(true);
  Memo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  Memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Memo->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  Memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo->setTabChangesFocus(true);
  Memo->setFocusPolicy(Qt::StrongFocus);
}

void SetUpSpeedButton(QToolButton *Button, const QString &Caption, QRect Geometry)
{
  Button->setText(Caption);
  Button->setFocusPolicy(Qt::NoFocus);
  Button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  Button->setGeometry(Geometry);
}

void SetUpCheckBox(QCheckBox *Box, const QString &Caption, QRect Geometry)
{
  Box->setText(Caption);
  Box->setFocusPolicy(Qt::StrongFocus);
  Box->setGeometry(Geometry);
}

// Gives the page control the metrics of the classic tab control: tabs 22
// pixels high, and the pages 4 pixels in from the sides and the bottom and 24
// from the top, so that a 424 x 473 control has a 416 x 445 page area.
class TPageControlStyle : public QProxyStyle {
public:
  static constexpr int TabHeight = 22;
  static constexpr int PageInset = 4;
  static constexpr int PageTop = 24;

  using QProxyStyle::QProxyStyle;

  QSize sizeFromContents(ContentsType Type, const QStyleOption *Option, const QSize &Size,
                         const QWidget *Widget) const override
  {
    QSize Result = QProxyStyle::sizeFromContents(Type, Option, Size, Widget);
    if (Type == CT_TabBarTab)
      Result.setHeight(TabHeight);
    return Result;
  }

  QRect subElementRect(SubElement Element, const QStyleOption *Option, const QWidget *Widget) const override
  {
    if (Element == SE_TabWidgetTabContents)
      return Option->rect.adjusted(PageInset, PageTop, -PageInset, -PageInset);
    return QProxyStyle::subElementRect(Element, Option, Widget);
  }
};

// What assistive technology is told the window and its two panels are: a
// window, and groups of controls, where a plain widget would pass for a
// filler and a plain frame for a window's frame.
QAccessibleInterface *AccessibleFormPart(const QString &ClassName, QObject *Object)
{
  if (!Object->isWidgetType())
    return nullptr;
  auto *Widget = static_cast<QWidget *>(Object);
  if (ClassName == QLatin1String(TFormMain::staticMetaObject.className()))
    return new QAccessibleWidget(Widget, QAccessible::Window);
  if (ClassName == QLatin1String(TPanel::staticMetaObject.className()))
    return new QAccessibleWidget(Widget, QAccessible::Grouping);
  return nullptr;
}

// Installed before any window exists: the first interface made for an object
// is the one it keeps.
const bool AccessibleFormPartInstalled = [] {
  QAccessible::installFactory(AccessibleFormPart);
  return true;
}();

} // namespace

std::optional<TFileDialogResult> RunFileDialogModal(QFileDialog &Dialog)
{
  if (Dialog.exec() != QDialog::Accepted)
    return std::nullopt;
  return TFileDialogResult{Dialog.selectedFiles(),
                           static_cast<int>(Dialog.nameFilters().indexOf(Dialog.selectedNameFilter())) + 1};
}

TFormMain::TFormMain(std::string SettingsFileName, TFileDialogRunner RunFileDialog, QWidget *Parent)
    : QWidget(Parent), PageControl(new QTabWidget(this)), TabSheetWork(new QWidget(PageControl)),
      TabSheetExplan(new QWidget(PageControl)), OpenDialog(new TOpenDialog(this)), Panel1(new TPanel(TabSheetWork)),
      SpeedButtonSelectInputFiles(new QToolButton(Panel1)), SpeedButtonDoIt(new QToolButton(Panel1)),
      SpeedButtonExit(new QToolButton(Panel1)), Label1(new QLabel(Panel1)), EditTabsize(new QLineEdit(Panel1)),
      SpinButtonTabSize(new TSpinButton(Panel1)), CheckBoxUnTab(new QCheckBox(Panel1)),
      CheckBoxUnWeb(new QCheckBox(Panel1)), Panel2(new TPanel(TabSheetWork)), MemoFiles(new QPlainTextEdit(Panel2)),
      Memo1(new QPlainTextEdit(TabSheetExplan)), CheckBoxUnBlank(new QCheckBox(Panel1)), Timer1(new QTimer(this)),
      FRunFileDialog(RunFileDialog ? std::move(RunFileDialog) : TFileDialogRunner(RunFileDialogModal)),
      FPageControlStyle(new TPageControlStyle(QApplication::style()->name())),
      FStopKey(new QShortcut(QKeySequence(Qt::Key_Escape), this)), FCore(*this, std::move(SettingsFileName))
{
  (void)AccessibleFormPartInstalled;
  // Parented last, so that it outlives the page control it serves.
  FPageControlStyle->setParent(this);
  PageControl->setStyle(FPageControlStyle);
  PageControl->tabBar()->setStyle(FPageControlStyle);

  PageControl->setObjectName(u"PageControl"_s);
  TabSheetWork->setObjectName(u"TabSheetWork"_s);
  TabSheetExplan->setObjectName(u"TabSheetExplan"_s);
  OpenDialog->setObjectName(u"OpenDialog"_s);
  Panel1->setObjectName(u"Panel1"_s);
  SpeedButtonSelectInputFiles->setObjectName(u"SpeedButtonSelectInputFiles"_s);
  SpeedButtonDoIt->setObjectName(u"SpeedButtonDoIt"_s);
  SpeedButtonExit->setObjectName(u"SpeedButtonExit"_s);
  Label1->setObjectName(u"Label1"_s);
  EditTabsize->setObjectName(u"EditTabsize"_s);
  SpinButtonTabSize->setObjectName(u"SpinButtonTabSize"_s);
  CheckBoxUnTab->setObjectName(u"CheckBoxUnTab"_s);
  CheckBoxUnWeb->setObjectName(u"CheckBoxUnWeb"_s);
  Panel2->setObjectName(u"Panel2"_s);
  MemoFiles->setObjectName(u"MemoFiles"_s);
  Memo1->setObjectName(u"Memo1"_s);
  CheckBoxUnBlank->setObjectName(u"CheckBoxUnBlank"_s);
  Timer1->setObjectName(u"Timer1"_s);

  setObjectName(u"FormMain"_s);
  setWindowTitle(u"KETRA"_s);
  setFont(WindowFont());

  SetUpLayout();
  SetUpKeyboard();
  ConnectHandlers();

  OpenDialog->setWindowTitle(u"Select file to process"_s);
  OpenDialog->setNameFilters({u"Text files (*.txt)"_s, u"NM patches (*.pch)"_s, u"All files (*.*)"_s});
  OpenDialog->SetTypedNameSuffix(u"txt"_s);
  OpenDialog->setFileMode(QFileDialog::ExistingFiles);
  OpenDialog->setAcceptMode(QFileDialog::AcceptOpen);
  OpenDialog->setSizeGripEnabled(true);

  Timer1->setInterval(200);
}

TFormMain::~TFormMain() = default;

void TFormMain::SetUpLayout()
{
  resize(ClientWidth, ClientHeight);
  PageControl->setGeometry(0, 0, ClientWidth, ClientHeight);
  PageControl->addTab(TabSheetWork, u"Work"_s);
  PageControl->addTab(TabSheetExplan, u"Explan"_s);

  auto *WorkLayout = new QVBoxLayout(TabSheetWork);
  WorkLayout->setContentsMargins(0, 0, 0, 0);
  WorkLayout->setSpacing(0);
  WorkLayout->addWidget(Panel1);
  WorkLayout->addWidget(Panel2, 1);

  Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Panel1->setLineWidth(1);
  Panel1->setFixedHeight(Panel1Height);
  Panel1->setAutoFillBackground(true);

  SetUpSpeedButton(SpeedButtonSelectInputFiles, u"&Select files ..."_s, {10, 8, 97, 25});
  SetUpSpeedButton(SpeedButtonDoIt, u"&Do it !"_s, {10, 40, 97, 25});
  SetUpSpeedButton(SpeedButtonExit, u"E&x it"_s, {10, 72, 97, 25});
  SetUpCheckBox(CheckBoxUnWeb, u"Un web"_s, {128, 20, 97, 17});
  SetUpCheckBox(CheckBoxUnTab, u"Un tab"_s, {128, 44, 97, 17});
  SetUpCheckBox(CheckBoxUnBlank, u"Un Blank"_s, {128, 68, 97, 17});

  Label1->setText(u"T&ab size - in chars"_s);
  Label1->setBuddy(SpinButtonTabSize);
  Label1->move(240, 20);
  // Sized to its text. The advance widths that sizeHint() adds up can fall a
  // pixel or two short of the last glyph's ink, which would clip it.
  Label1->adjustSize();
  const QRect Ink = Label1->fontMetrics().boundingRect(u"Tab size - in chars"_s);
  Label1->resize(std::max(Label1->width(), Ink.right() + 2), Label1->height());

  EditTabsize->setText(u"EditTabsize"_s);
  EditTabsize->setReadOnly(true);
  EditTabsize->setFocusPolicy(Qt::ClickFocus);
  EditTabsize->setGeometry(240, 40, 49, 21);

  SpinButtonTabSize->setGeometry(290, 39, 20, 25);
  // The range the spin button's handlers keep the tab size in, for a screen
  // reader, which names the box and the button after their label.
  SpinButtonTabSize->SetRange(1, 32);
  const QString TabSizeName = QString(Label1->text()).remove(u'&');
  SpinButtonTabSize->setAccessibleName(TabSizeName);
  EditTabsize->setAccessibleName(TabSizeName);

  Panel2->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Panel2->setLineWidth(3);
  auto *FilesLayout = new QVBoxLayout(Panel2);
  FilesLayout->setContentsMargins(0, 0, 0, 0);
  FilesLayout->addWidget(MemoFiles);
  SetUpMemo(MemoFiles);
  MemoFiles->setFrameShape(QFrame::NoFrame);
  MemoFiles->setAccessibleName(u"File list"_s);
  // The list is rewritten by the program only: no undo steps to keep.
  MemoFiles->setUndoRedoEnabled(false);

  auto *ExplanLayout = new QVBoxLayout(TabSheetExplan);
  ExplanLayout->setContentsMargins(0, 0, 0, 0);
  ExplanLayout->addWidget(Memo1);
  SetUpMemo(Memo1);
  Memo1->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  Memo1->setPlainText(ExplanationText());
  Memo1->setAccessibleName(u"Explanation"_s);
  TabSheetWork->setAccessibleName(u"Work"_s);
  TabSheetExplan->setAccessibleName(u"Explan"_s);
  SetUpColours();

  PageControl->setCurrentWidget(TabSheetExplan);
}

void TFormMain::SetUpColours()
{
  // The panel colour is light in every theme, so the texts on it are black
  // (the explanation's font colour), whatever the desktop's text colour; the
  // rest follows the desktop's palette, with black or white on its selection
  // colour where its own selected text would not read there. A run disables
  // the panel's controls: their captions then stay readable, on the panel and
  // on the desktop's grounds alike.
  const QPalette Desktop = palette();
  QPalette OnPanel;
  OnPanel.setColor(QPalette::Window, PanelColour);
  OnPanel.setColor(QPalette::WindowText, Qt::black);
  OnPanel.setColor(QPalette::Disabled, QPalette::WindowText, Dimmed(Qt::black, PanelColour));
  OnPanel.setColor(QPalette::Disabled, QPalette::ButtonText,
                   DisabledText(Desktop, QPalette::ButtonText, QPalette::Button));
  OnPanel.setColor(QPalette::Disabled, QPalette::Text, DisabledText(Desktop, QPalette::Text, QPalette::Base));
  SetSelectedText(OnPanel, Desktop);
  Panel1->setPalette(OnPanel);

  QPalette Memo;
  Memo.setColor(QPalette::Base, PanelColour);
  Memo.setColor(QPalette::Text, Qt::black);
  Memo.setColor(QPalette::Disabled, QPalette::Text, Dimmed(Qt::black, PanelColour));
  SetSelectedText(Memo, Desktop);
  MemoFiles->setPalette(Memo);
  Memo1->setPalette(Memo);

  // The spin button's arrows are black: on a dark button face it takes the
  // panel's colour instead.
  QPalette Spin;
  if (ContrastRatio(Qt::black, Desktop.color(QPalette::Active, QPalette::Button)) < ReadableContrast)
    Spin.setColor(QPalette::Button, PanelColour);
  SpinButtonTabSize->setPalette(Spin);
}

void TFormMain::SetUpKeyboard()
{
  // The focus chain of the window; Qt passes over the members that take no
  // Tab focus (the tab-size box, the spin button) and those on the hidden page.
  setTabOrder(PageControl->tabBar(), CheckBoxUnWeb);
  setTabOrder(CheckBoxUnWeb, CheckBoxUnTab);
  setTabOrder(CheckBoxUnTab, EditTabsize);
  setTabOrder(EditTabsize, SpinButtonTabSize);
  setTabOrder(SpinButtonTabSize, CheckBoxUnBlank);
  setTabOrder(CheckBoxUnBlank, MemoFiles);
  setTabOrder(MemoFiles, Memo1);

  // The buttons' and the label's Alt accelerators come with their captions and
  // act only while their page is shown. The label would not hand the focus to
  // a buddy that takes none by Tab or click, so it is done here.
  Label1->installEventFilter(this);
  // The desktop's own key for closing a program's window (Ctrl+Q), on either
  // page, the same as the close box.
  auto *Quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  connect(Quit, &QShortcut::activated, this, &TFormMain::Guarded<&TFormMain::SpeedButtonExitClick>);
  // Escape stops a run; it is no key of the idle window.
  FStopKey->setEnabled(false);
  connect(FStopKey, &QShortcut::activated, this, &TFormMain::StopRun);
  // F8 and Shift+F8 lead from one failure of the last run to the next.
  auto *NextFailure = new QShortcut(QKeySequence(Qt::Key_F8), this);
  connect(NextFailure, &QShortcut::activated, this, [this] { RunGuarded([this] { FCore.GoToFailure(false); }); });
  auto *PreviousFailure = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F8), this);
  connect(PreviousFailure, &QShortcut::activated, this, [this] { RunGuarded([this] { FCore.GoToFailure(true); }); });
  // The command buttons' and the label's accelerators act on the "Explan"
  // page too, where their captions are hidden (a first start shows it).
  const std::array<std::pair<Qt::Key, QToolButton *>, 4> ExplanKeys{
      {{Qt::Key_S, SpeedButtonSelectInputFiles}, {Qt::Key_D, SpeedButtonDoIt}, {Qt::Key_X, SpeedButtonExit},
       {Qt::Key_A, nullptr}}};
  for (const auto &[Key, Button] : ExplanKeys) {
    auto *Shortcut = new QShortcut(QKeySequence(Qt::ALT | Key), this);
    connect(Shortcut, &QShortcut::activated, this, [this, Button] { ExplanAccelerator(Button); });
    FExplanKeys.push_back(Shortcut);
  }
  const auto EnableExplanKeys = [this] {
    for (QShortcut *Shortcut : FExplanKeys)
      Shortcut->setEnabled(PageControl->currentWidget() == TabSheetExplan);
  };
  connect(PageControl, &QTabWidget::currentChanged, this, EnableExplanKeys);
  EnableExplanKeys();
  // Files dropped from a file manager on either page become the run list.
  for (QWidget *Page : {TabSheetWork, TabSheetExplan}) {
    Page->setAcceptDrops(true);
    Page->installEventFilter(this);
  }
  for (QWidget *Widget : {static_cast<QWidget *>(CheckBoxUnWeb), static_cast<QWidget *>(CheckBoxUnTab),
                          static_cast<QWidget *>(CheckBoxUnBlank), static_cast<QWidget *>(SpinButtonTabSize)})
    Widget->installEventFilter(this);
}

void TFormMain::ConnectHandlers()
{
  connect(SpeedButtonSelectInputFiles, &QToolButton::clicked, this,
          &TFormMain::Guarded<&TFormMain::SpeedButtonSelectInputFilesClick>);
  connect(SpeedButtonDoIt, &QToolButton::clicked, this, &TFormMain::Guarded<&TFormMain::SpeedButtonDoItClick>);
  connect(SpeedButtonExit, &QToolButton::clicked, this, &TFormMain::Guarded<&TFormMain::SpeedButtonExitClick>);
  connect(SpinButtonTabSize, &TSpinButton::OnUpClick, this, &TFormMain::Guarded<&TFormMain::SpinButtonTabSizeUpClick>);
  connect(SpinButtonTabSize, &TSpinButton::OnDownClick, this,
          &TFormMain::Guarded<&TFormMain::SpinButtonTabSizeDownClick>);
  connect(CheckBoxUnWeb, &QCheckBox::toggled, this, &TFormMain::Guarded<&TFormMain::CheckBoxUnWebClick>);
  connect(CheckBoxUnTab, &QCheckBox::toggled, this, &TFormMain::Guarded<&TFormMain::CheckBoxUnTabClick>);
  connect(CheckBoxUnBlank, &QCheckBox::toggled, this, &TFormMain::Guarded<&TFormMain::CheckBoxUnBlankClick>);
  connect(Timer1, &QTimer::timeout, this, &TFormMain::Guarded<&TFormMain::Timer1Timer>);
}

void TFormMain::changeEvent(QEvent *Event)
{
  // A new desktop palette (a change of theme) gets its texts matched anew.
  if (Event->type() == QEvent::PaletteChange)
    SetUpColours();
  QWidget::changeEvent(Event);
}

void TFormMain::resizeEvent(QResizeEvent *Event)
{
  PageControl->setGeometry(rect());
  QWidget::resizeEvent(Event);
}

namespace {

// The bytes of the name of the local file Url names, as the system has them:
// a name that is not valid UTF-8 arrives percent-encoded, byte for byte.
std::string LocalFileName(const QUrl &Url)
{
  if (Url.host().isEmpty())
    return QByteArray::fromPercentEncoding(Url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
  return QFile::encodeName(Url.toLocalFile()).toStdString();
}

// The full names of the files and folders that a drag carries, or none when
// it carries anything but local files (a web address).
std::vector<std::string> DroppedFiles(const QMimeData *Data)
{
  std::vector<std::string> Names;
  if (Data == nullptr || !Data->hasUrls())
    return Names;
  for (const QUrl &Url : Data->urls()) {
    if (!Url.isLocalFile())
      return {};
    std::string Name = LocalFileName(Url);
    if (Name.empty())
      return {};
    Names.push_back(std::move(Name));
  }
  return Names;
}

} // namespace

bool TFormMain::eventFilter(QObject *Watched, QEvent *Event)
{
  const bool Page = Watched == TabSheetWork || Watched == TabSheetExplan;
  if (Page && (Event->type() == QEvent::DragEnter || Event->type() == QEvent::DragMove)) {
    auto *Drag = static_cast<QDragMoveEvent *>(Event);
    if (!FCore.Running() && !DroppedFiles(Drag->mimeData()).empty()) {
      Drag->setDropAction(Qt::CopyAction);
      Drag->accept();
    } else {
      Drag->ignore();
    }
    return true;
  }
  if (Page && Event->type() == QEvent::Drop) {
    auto *Drop = static_cast<QDropEvent *>(Event);
    const std::vector<std::string> Names = DroppedFiles(Drop->mimeData());
    if (!FCore.Running() && !Names.empty()) {
      Drop->setDropAction(Qt::CopyAction);
      Drop->accept();
      RunGuarded([this, &Names] { OpenFiles(Names); });
    }
    return true;
  }
  if (Watched == Label1 && Event->type() == QEvent::Shortcut) {
    SpinButtonTabSize->setFocus(Qt::ShortcutFocusReason);
    return true;
  }
  if (!Page && Watched != Label1 && Event->type() == QEvent::KeyPress &&
      HandlePlainAccelerator(*static_cast<QKeyEvent *>(Event)))
    return true;
  return QWidget::eventFilter(Watched, Event);
}

bool TFormMain::HandlePlainAccelerator(const QKeyEvent &Event)
{
  const Qt::KeyboardModifiers Modifiers = Event.modifiers() & ~Qt::KeypadModifier;
  if (Modifiers != Qt::NoModifier && Modifiers != Qt::ShiftModifier)
    return false;
  const auto Matches = [&Event](const QString &Caption) {
    const QKeySequence Mnemonic = QKeySequence::mnemonic(Caption);
    return !Mnemonic.isEmpty() && Mnemonic[0].key() == Event.key();
  };
  for (QToolButton *Button : {SpeedButtonSelectInputFiles, SpeedButtonDoIt, SpeedButtonExit}) {
    if (Matches(Button->text())) {
      Button->animateClick();
      return true;
    }
  }
  if (Matches(Label1->text())) {
    SpinButtonTabSize->setFocus(Qt::ShortcutFocusReason);
    return true;
  }
  return false;
}

void TFormMain::ExplanAccelerator(QToolButton *Button)
{
  if (Button == SpeedButtonExit) {
    Button->animateClick();
    return;
  }
  PageControl->setCurrentWidget(TabSheetWork);
  if (Button == nullptr)
    SpinButtonTabSize->setFocus(Qt::ShortcutFocusReason);
  else if (Button->isEnabled())
    Button->animateClick();
}

void TFormMain::FormCreate()
{
  FCore.FormCreate();
}

void TFormMain::closeEvent(QCloseEvent *Event)
{
  // Refused until FormClose has finished, so that a failure inside it (it
  // leaves by an exception, which is shown) keeps the window open. During a
  // run the window closes once the file in work is done (CloseWindow).
  Event->ignore();
  RunGuarded([this, Event] {
    if (!FCore.CloseQuery())
      return;
    FormClose();
    Event->accept();
  });
}

void TFormMain::FormClose()
{
  FCore.FormClose();
}

void TFormMain::SetTabSize(std::int32_t Value)
{
  FCore.SetTabSize(Value);
}

void TFormMain::SetUnTab(bool Value)
{
  FCore.SetUnTab(Value);
}

void TFormMain::SetUnWeb(bool Value)
{
  FCore.SetUnWeb(Value);
}

void TFormMain::SetUnBlank(bool Value)
{
  FCore.SetUnBlank(Value);
}

void TFormMain::SpinButtonTabSizeUpClick()
{
  FCore.SpinButtonTabSizeUpClick();
}

void TFormMain::SpinButtonTabSizeDownClick()
{
  FCore.SpinButtonTabSizeDownClick();
}

void TFormMain::CheckBoxUnWebClick()
{
  SetUnWeb(CheckBoxUnWeb->isChecked());
}

void TFormMain::CheckBoxUnTabClick()
{
  SetUnTab(CheckBoxUnTab->isChecked());
}

void TFormMain::CheckBoxUnBlankClick()
{
  SetUnBlank(CheckBoxUnBlank->isChecked());
}

void TFormMain::SpeedButtonSelectInputFilesClick()
{
  SelectInputFiles();
}

void TFormMain::SpeedButtonDoItClick()
{
  ProcessFiles();
}

void TFormMain::SpeedButtonExitClick()
{
  close();
}

void TFormMain::Timer1Timer()
{
  FCore.Timer1Timer();
}

void TFormMain::SelectInputFiles()
{
  FCore.SelectInputFiles();
}

void TFormMain::ProcessFiles()
{
  FCore.ProcessFiles();
}

void TFormMain::OpenFiles(const std::vector<std::string> &FileNames)
{
  FCore.OpenFiles(FileNames);
}

void TFormMain::StopRun()
{
  FCore.StopRun();
}

void TFormMain::ShowTabSize(std::int32_t TabSize)
{
  EditTabsize->setText(QString::number(TabSize));
  SpinButtonTabSize->ShowValue(TabSize);
}

void TFormMain::ShowUnTab(bool Checked)
{
  CheckBoxUnTab->setChecked(Checked);
}

void TFormMain::ShowUnWeb(bool Checked)
{
  CheckBoxUnWeb->setChecked(Checked);
}

void TFormMain::ShowUnBlank(bool Checked)
{
  CheckBoxUnBlank->setChecked(Checked);
}

void TFormMain::ShowFileList(const std::vector<std::string> &Lines)
{
  // One block per name, set at once: a walk's list may hold many thousands.
  QStringList Text;
  Text.reserve(static_cast<qsizetype>(Lines.size()));
  for (const std::string &Line : Lines)
    Text << QString::fromStdString(Line);
  MemoFiles->setPlainText(Text.join(u'\n'));
}

void TFormMain::ShowFileLines(std::size_t First, const std::vector<std::string> &Lines)
{
  QTextDocument *Document = MemoFiles->document();
  const QTextBlock Begin = Document->findBlockByNumber(static_cast<int>(First));
  const QTextBlock End = Document->findBlockByNumber(static_cast<int>(First + Lines.size() - 1));
  if (Lines.empty() || !Begin.isValid() || !End.isValid())
    return;
  QStringList Text;
  Text.reserve(static_cast<qsizetype>(Lines.size()));
  for (const std::string &Line : Lines)
    Text << QString::fromStdString(Line);
  // One edit for the whole range; the view stays where it is.
  QTextCursor Cursor(Begin);
  Cursor.setPosition(End.position() + End.length() - 1, QTextCursor::KeepAnchor);
  Cursor.insertText(Text.join(u'\n'));
}

void TFormMain::ShowLineInView(std::size_t Index, bool Select)
{
  const QTextBlock Block = MemoFiles->document()->findBlockByNumber(static_cast<int>(Index));
  if (!Block.isValid())
    return;
  // A list that fits the view stays as it is, unless a line is to be
  // marked.
  if (!Select &&
      MemoFiles->document()->blockCount() * MemoFiles->fontMetrics().lineSpacing() <= MemoFiles->viewport()->height())
    return;
  // The cursor at the line's end, so that the whole of a line that wraps
  // comes into view.
  QTextCursor Cursor(Block);
  Cursor.movePosition(QTextCursor::EndOfBlock, Select ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor);
  MemoFiles->setTextCursor(Cursor);
  // A line the user is led to stands in the middle, with what is around it.
  if (Select)
    MemoFiles->centerCursor();
  else
    MemoFiles->ensureCursorVisible();
}

void TFormMain::ShowCaption(const std::string &Caption)
{
  setWindowTitle(QString::fromStdString(Caption));
}

void TFormMain::ShowPage(TPage Page)
{
  PageControl->setCurrentWidget(Page == TPage::Explan ? TabSheetExplan : TabSheetWork);
}

void TFormMain::ShowRunning(bool Running)
{
  if (Running) {
    // Disabling the control with the focus moves the focus on; it comes back
    // after the run.
    FFocusBeforeRun = focusWidget();
    SetRunControlsEnabled(false);
    Timer1->start();
    return;
  }
  Timer1->stop();
  SetRunControlsEnabled(true);
  if (FFocusBeforeRun && FFocusBeforeRun->isEnabled() && isActiveWindow())
    FFocusBeforeRun->setFocus(Qt::OtherFocusReason);
  emit RunEnded();
}

void TFormMain::SetRunControlsEnabled(bool Enabled)
{
  for (QWidget *Control :
       std::initializer_list<QWidget *>{SpeedButtonSelectInputFiles, SpeedButtonDoIt, CheckBoxUnWeb, CheckBoxUnTab,
                                        CheckBoxUnBlank, Label1, EditTabsize, SpinButtonTabSize})
    Control->setEnabled(Enabled);
  FStopKey->setEnabled(!Enabled);
}

std::optional<TOpenDialogResult> TFormMain::RunOpenDialog(const TOpenDialogRequest &Request)
{
  if (!Request.InitialDir.empty())
    OpenDialog->setDirectory(QFile::decodeName(QByteArray::fromStdString(Request.InitialDir)));
  OpenDialog->selectNameFilter(OpenDialog->nameFilters().at(Request.FilterIndex - 1));
  OpenDialog->SetStartingName(QFile::decodeName(QByteArray::fromStdString(Request.FileName)));
  const std::optional<TFileDialogResult> Result = FRunFileDialog(*OpenDialog);
  if (!Result)
    return std::nullopt;
  TOpenDialogResult Chosen;
  Chosen.FilterIndex = Result->FilterIndex;
  for (const QString &Name : Result->FileNames)
    Chosen.FileNames.push_back(QFile::encodeName(Name).toStdString());
  return Chosen;
}

bool TFormMain::AskToRestoreJournal(const std::string &Message, const std::string &FileName) noexcept
{
  TApplication *Application = TApplication::Instance();
  return Application != nullptr &&
         Application->AskToRestoreJournal(QString::fromStdString(Message),
                                          QFile::decodeName(QByteArray::fromStdString(FileName)));
}

void TFormMain::ShowFailure(const std::exception_ptr &Error, const std::string &FileName)
{
  RunGuarded([&] {
    try {
      std::rethrow_exception(Error);
    } catch (...) {
      if (FileName.empty())
        throw;
      ThrowInFile(FileName);
    }
  });
}

TFailureAnswer TFormMain::AskAboutFailure(const std::exception_ptr &Error, const std::string &FileName) noexcept
{
  TApplication *Application = TApplication::Instance();
  if (Application == nullptr)
    return TFailureAnswer::Stop;
  try {
    std::rethrow_exception(Error);
  } catch (...) {
    TFailure Failure = CurrentFailure();
    return Application->AskAboutFailure(Failure.Message, FileName);
  }
}

void TFormMain::CloseWindow()
{
  close();
}

void TFormMain::Post(std::function<void()> Task)
{
  QMetaObject::invokeMethod(
      this, [this, Task = std::move(Task)] { RunGuarded(Task); }, Qt::QueuedConnection);
}
