#include "FrmMain.h"

#include "Conversion.h"
#include "Errors.h"
#include "FileIO.h"
#include "OpenDialog.h"
#include "Settings.h"
#include "SpinButton.h"
#include "Walk.h"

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
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <unistd.h>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// The text of the "Explan" page, one entry a line, indents included.
constexpr std::array<const char *, 49> ExplanationLines{
    "KETRA",
    "",
    "W A R N I N G",
    "",
    "BEFORE using this program, at your OWN RISK of course,",
    "you should make COPIES of the files to be processed.",
    "",
    "This program replaces files without backing them up",
    "in any way, so once destroyed there is no way back.",
    "",
    "this is version 1.1.1.0 - 2004-07-13",
    "",
    "",
    "History :",
    "",
    "  1.1.1.0 Fixes a bug that could cause files not containing CR characters",
    "  at the end of each line but LF only to end up empty after conversion.",
    "",
    "",
    "  1.1.0.0 repairs a bug in 1.0.0.0 that caused file",
    "  destruction when un-unix was not selected.",
    "",
    "  All processing has been totaly changed, un-unix is",
    "  no longer an option - it's done always now.",
    "",
    "",
    "Workings :",
    "",
    "  always :",
    "",
    "    translate single Line Feed into CRLF",
    "    translate single Carriage Return into CRLF",
    "    translate LFCR into CRLF",
    "",
    "  UnWeb :",
    "",
    "    translate =xx sequences, where x is a hex digit ('0' .. '9', 'a' .. 'f', 'A' .. 'F')",
    "    into the ASCII character indexed by the hex number xx.",
    "",
    "  UnTab :",
    "",
    "    Replace TAB's by SPACE's, based upon the chosen tab size.",
    "",
    "  UnBlank :",
    "",
    "    Strip lines of trailing blanks",
    "",
    "",
    "",
};

const QColor PanelColour(192, 188, 197);

QString ExplanationText()
{
  QStringList Lines;
  for (const char *Line : ExplanationLines)
    Lines << QString::fromLatin1(Line);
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

void SetBackground(QWidget *Widget, QPalette::ColorRole Role, const QColor &Colour)
{
  QPalette Palette = Widget->palette();
  Palette.setColor(Role, Colour);
  Widget->setPalette(Palette);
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
  SetBackground(Memo, QPalette::Base, PanelColour);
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
      TabSheetExplan(new QWidget(PageControl)), OpenDialog(new TOpenDialog(this)), Panel1(new QFrame(TabSheetWork)),
      SpeedButtonSelectInputFiles(new QToolButton(Panel1)), SpeedButtonDoIt(new QToolButton(Panel1)),
      SpeedButtonExit(new QToolButton(Panel1)), Label1(new QLabel(Panel1)), EditTabsize(new QLineEdit(Panel1)),
      SpinButtonTabSize(new TSpinButton(Panel1)), CheckBoxUnTab(new QCheckBox(Panel1)),
      CheckBoxUnWeb(new QCheckBox(Panel1)), Panel2(new QFrame(TabSheetWork)), MemoFiles(new QPlainTextEdit(Panel2)),
      Memo1(new QPlainTextEdit(TabSheetExplan)), CheckBoxUnBlank(new QCheckBox(Panel1)), Timer1(new QTimer(this)),
      FSettingsFileName(std::move(SettingsFileName)),
      FRunFileDialog(RunFileDialog ? std::move(RunFileDialog) : TFileDialogRunner(RunFileDialogModal)),
      FPageControlStyle(new TPageControlStyle(QApplication::style()->name())),
      FStopKey(new QShortcut(QKeySequence(Qt::Key_Escape), this))
{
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

TFormMain::~TFormMain()
{
  // The file in work is finished whole; what the worker then posts goes with
  // the window.
  FStop = true;
  if (FWorker.joinable())
    FWorker.join();
}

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
  SetBackground(Panel1, QPalette::Window, PanelColour);
  // The disabled controls of a run keep their captions legible on the panel:
  // the style's own disabled grey is the panel's colour.
  QPalette Disabled = Panel1->palette();
  for (const QPalette::ColorRole Role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    Disabled.setColor(QPalette::Disabled, Role, QColor(128, 128, 128));
  Panel1->setPalette(Disabled);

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

  Panel2->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Panel2->setLineWidth(3);
  auto *FilesLayout = new QVBoxLayout(Panel2);
  FilesLayout->setContentsMargins(0, 0, 0, 0);
  FilesLayout->addWidget(MemoFiles);
  SetUpMemo(MemoFiles);
  MemoFiles->setFrameShape(QFrame::NoFrame);

  auto *ExplanLayout = new QVBoxLayout(TabSheetExplan);
  ExplanLayout->setContentsMargins(0, 0, 0, 0);
  ExplanLayout->addWidget(Memo1);
  SetUpMemo(Memo1);
  Memo1->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  SetBackground(Memo1, QPalette::Text, Qt::black);
  Memo1->setPlainText(ExplanationText());

  PageControl->setCurrentWidget(TabSheetExplan);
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
    if (!FRunning && !DroppedFiles(Drag->mimeData()).empty()) {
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
    if (!FRunning && !Names.empty()) {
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

void TFormMain::FormCreate()
{
  FTabSize = 0;
  SetTabSize(8);
  FFileList.clear();
  FRunEntries.clear();
  LoadSettings();
  PageControl->setCurrentWidget(FFirstTime ? TabSheetExplan : TabSheetWork);
}

void TFormMain::closeEvent(QCloseEvent *Event)
{
  // During a run the window closes once the file in work is whole (EndRun).
  if (FRunning) {
    Event->ignore();
    FCloseAfterRun = true;
    StopRun();
    return;
  }
  // Refused until FormClose has finished, so that a failure inside it (it
  // leaves by an exception, which is shown) keeps the window open.
  Event->ignore();
  RunGuarded([this, Event] {
    FormClose();
    Event->accept();
  });
}

void TFormMain::FormClose()
{
  SaveSettings();
  FFileList.clear();
  FRunEntries.clear();
}

void TFormMain::SetTabSize(std::int32_t Value)
{
  if (Value == FTabSize)
    return;
  FTabSize = Value;
  EditTabsize->setText(QString::number(Value));
}

void TFormMain::SetUnTab(bool Value)
{
  if (Value == FUnTab)
    return;
  FUnTab = Value;
  CheckBoxUnTab->setChecked(Value);
}

void TFormMain::SetUnWeb(bool Value)
{
  if (Value == FUnWeb)
    return;
  FUnWeb = Value;
  CheckBoxUnWeb->setChecked(Value);
}

void TFormMain::SetUnBlank(bool Value)
{
  if (Value == FUnBlank)
    return;
  FUnBlank = Value;
  CheckBoxUnBlank->setChecked(Value);
}

void TFormMain::SpinButtonTabSizeUpClick()
{
  if (FTabSize < 32)
    SetTabSize(FTabSize + 1);
}

void TFormMain::SpinButtonTabSizeDownClick()
{
  if (FTabSize > 1)
    SetTabSize(FTabSize - 1);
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
  if (!FRunning || FRestoring)
    return;
  // How far the conversion has read the file; it writes as it goes.
  QString State = InWorkState();
  if (const std::uint64_t Length = FLength; Length > 0)
    State += u", %1 % done"_s.arg(std::min<std::uint64_t>(100, FWritten * 100 / Length));
  else if (Timer1->isActive())
    State += u", reading"_s;
  if (FStop)
    State += u", stopping once it is whole"_s;
  ShowFileState(FInWork, State);
}

void TFormMain::SelectInputFiles()
{
  const QStringList Filters = OpenDialog->nameFilters();
  if (!FInitDir.empty())
    OpenDialog->setDirectory(QFile::decodeName(QByteArray::fromStdString(FInitDir)));
  // 0 (never a selection yet) and any number outside the list show the first.
  const bool FilterInRange = FFilterIndex >= 1 && FFilterIndex <= Filters.size();
  OpenDialog->selectNameFilter(Filters.at(FilterInRange ? FFilterIndex - 1 : 0));
  OpenDialog->SetStartingName(FDialogFileName);

  const std::optional<TFileDialogResult> Result = FRunFileDialog(*OpenDialog);
  if (!Result)
    return;
  FFilterIndex = Result->FilterIndex;
  std::vector<std::string> Names;
  for (const QString &Name : Result->FileNames)
    Names.push_back(QFile::encodeName(Name).toStdString());
  ReplaceRunList(Names, std::vector<TRunEntry>(Names.size()));
}

void TFormMain::OpenFiles(const std::vector<std::string> &FileNames)
{
  if (FRunning)
    return;
  std::vector<std::string> FullNames;
  std::vector<TRunEntry> Entries;
  std::string Folder;
  // The folder named first, when the first name is one: the next dialog
  // opens in it.
  std::optional<std::string> FirstFolder;
  for (const std::string &Name : FileNames) {
    if (Name.empty())
      continue;
    std::string FullName;
    if (Name.front() == '/') {
      FullName = std::filesystem::path(Name).lexically_normal().string();
    } else {
      if (Folder.empty())
        Folder = std::filesystem::current_path().string();
      FullName = (std::filesystem::path(Folder) / Name).lexically_normal().string();
    }
    if (!IsFolderName(FullName)) {
      FullNames.push_back(std::move(FullName));
      Entries.emplace_back();
      continue;
    }
    if (FullNames.empty() && !FirstFolder)
      FirstFolder = FullName.ends_with('/') ? FullName : FullName + '/';
    // A walk over a large tree takes a moment.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const auto RestoreCursor = qScopeGuard([] { QApplication::restoreOverrideCursor(); });
    std::optional<TFolderWalk> Walk;
    try {
      Walk.emplace(FullName, TWalkRules{});
    } catch (const EInOutError &) {
      FullNames.push_back(FullName.size() > 1 && FullName.ends_with('/') ? FullName.substr(0, FullName.size() - 1)
                                                                         : FullName);
      Entries.push_back(TRunEntry{false, std::current_exception()});
      continue;
    }
    TFound Found;
    while (Walk->Next(Found)) {
      if (Found.Kind == TFound::TKind::File) {
        FullNames.push_back(Found.Name);
        Entries.push_back(TRunEntry{true, nullptr});
      } else if (Found.Kind == TFound::TKind::Failed) {
        FullNames.push_back(Found.Name);
        Entries.push_back(TRunEntry{false, Found.Error});
      }
    }
  }
  ReplaceRunList(FullNames, std::move(Entries));
  if (FirstFolder) {
    FInitDir = *FirstFolder;
    FDialogFileName.clear();
  }
  PageControl->setCurrentWidget(TabSheetWork);
}

namespace {

// True when Error is a file's refusal as not text.
bool IsNotText(const std::exception_ptr &Error)
{
  try {
    std::rethrow_exception(Error);
  } catch (const ENotText &) {
    return true;
  } catch (...) {
    return false;
  }
}

// A name as the list shows it: bytes that are not UTF-8 as replacement
// characters, line breaks too, so that every file keeps one line.
QString DisplayName(const std::string &FileName)
{
  QString Name = QFile::decodeName(QByteArray::fromStdString(FileName));
  for (QChar &Char : Name)
    if (Char == u'\n' || Char == u'\r' || Char == QChar::ParagraphSeparator || Char == QChar::LineSeparator)
      Char = QChar::ReplacementCharacter;
  return Name;
}

} // namespace

void TFormMain::ReplaceRunList(const std::vector<std::string> &FileNames, std::vector<TRunEntry> Entries)
{
  if (!FileNames.empty()) {
    const std::string &First = FileNames.front();
    FInitDir = First.substr(0, First.rfind('/') + 1);
    FDialogFileName = QFile::decodeName(QByteArray::fromStdString(First));
  }
  FFileList = FileNames;
  FRunEntries = std::move(Entries);
  FRunEntries.resize(FFileList.size());
  // One block per name (DisplayName keeps every name on one line), set at
  // once: a walk's list may hold many thousands.
  QStringList Lines;
  Lines.reserve(static_cast<qsizetype>(FFileList.size()));
  for (std::size_t Index = 0; Index < FFileList.size(); ++Index) {
    const QString State = RestingState(Index);
    Lines << (State.isEmpty() ? DisplayName(FFileList[Index]) : DisplayName(FFileList[Index]) + u" \u2014 "_s + State);
  }
  MemoFiles->setPlainText(Lines.join(u'\n'));
}

QString TFormMain::RestingState(std::size_t Index) const
{
  if (Index >= FRunEntries.size() || !FRunEntries[Index].Unreadable)
    return {};
  try {
    std::rethrow_exception(FRunEntries[Index].Unreadable);
  } catch (const std::exception &Failure) {
    return u"folder, cannot be read: "_s + QString::fromLocal8Bit(Failure.what());
  } catch (...) {
    return u"folder, cannot be read"_s;
  }
}

QString TFormMain::InWorkState() const
{
  if (FFileList.size() < 2)
    return u"in work"_s;
  return u"in work (%1 of %2)"_s.arg(FInWork + 1).arg(FFileList.size());
}

void TFormMain::ShowFileState(std::size_t Index, const QString &State)
{
  const QTextBlock Block = MemoFiles->document()->findBlockByNumber(static_cast<int>(Index));
  if (!Block.isValid() || Index >= FFileList.size())
    return;
  const QString Text =
      State.isEmpty() ? DisplayName(FFileList[Index]) : DisplayName(FFileList[Index]) + u" \u2014 "_s + State;
  if (Block.text() == Text)
    return;
  QTextCursor Cursor(Block);
  Cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  Cursor.insertText(Text);
}

void TFormMain::SetRunControlsEnabled(bool Enabled)
{
  for (QWidget *Control :
       std::initializer_list<QWidget *>{SpeedButtonSelectInputFiles, SpeedButtonDoIt, CheckBoxUnWeb, CheckBoxUnTab,
                                        CheckBoxUnBlank, Label1, EditTabsize, SpinButtonTabSize})
    Control->setEnabled(Enabled);
  FStopKey->setEnabled(!Enabled);
}

void TFormMain::ProcessFiles()
{
  if (FRunning || FFileList.empty())
    return;
  FRunning = true;
  FStop = false;
  for (std::size_t Index = 0; Index < FFileList.size(); ++Index)
    ShowFileState(Index, RestingState(Index));
  // Disabling the control with the focus moves the focus on; it comes back
  // after the run.
  FFocusBeforeRun = focusWidget();
  SetRunControlsEnabled(false);
  Timer1->start();
  ProcessFile(0);
}

void TFormMain::ProcessFile(std::size_t Index, bool Restore)
{
  FInWork = Index;
  FRestoring = Restore;
  FWritten = 0;
  FLength = 0;
  const std::string FileName = FFileList[Index];
  setWindowTitle(QFile::decodeName(QByteArray::fromStdString(FileName)));
  ShowFileState(Index, Restore ? u"putting the original bytes back"_s : InWorkState());
  // A list longer than the view scrolls to the file in work.
  if (MemoFiles->document()->blockCount() * MemoFiles->fontMetrics().lineSpacing() > MemoFiles->viewport()->height()) {
    MemoFiles->setTextCursor(QTextCursor(MemoFiles->document()->findBlockByNumber(static_cast<int>(Index))));
    MemoFiles->ensureCursorVisible();
  }
  const TConversionOptions Options{FUnWeb, FUnTab, FUnBlank, FTabSize};
  const std::exception_ptr Unreadable = FRunEntries[Index].Unreadable;
  // Termination signals are held by the conversion itself in the worker, and
  // the application's handling of them waits for the end of the run.
  const auto Work = [this, FileName, Options, Index, Restore, Unreadable] {
    TFileOutcome Outcome = TFileOutcome::Unchanged;
    std::exception_ptr Error;
    try {
      if (Unreadable) {
        std::rethrow_exception(Unreadable);
      } else if (Restore) {
        RestoreFile(FileName);
      } else {
        TFilePolicy Policy;
        Policy.Progress = [this](TProgressPhase, std::uint64_t Written, std::uint64_t Length) {
          FLength = Length;
          FWritten = Written;
        };
        Policy.Stop = &FStop;
        Outcome = ConvertFile(FileName, Options, Policy);
      }
    } catch (...) {
      Error = std::current_exception();
    }
    QMetaObject::invokeMethod(
        this, [this, Index, Outcome, Error, Restore] { FileDone(Index, Outcome, Error, Restore); },
        Qt::QueuedConnection);
  };
  try {
    FWorker = std::thread(Work);
  } catch (...) {
    FileDone(Index, TFileOutcome::Unchanged, std::current_exception(), Restore);
  }
}

void TFormMain::FileDone(std::size_t Index, TFileOutcome Outcome, const std::exception_ptr &Error, bool Restored)
{
  if (FWorker.joinable())
    FWorker.join();
  const auto NotReachedFrom = [this](std::size_t First) {
    for (std::size_t Later = First; Later < FFileList.size(); ++Later)
      ShowFileState(Later, u"not reached"_s);
  };
  const bool Skipped = Error && !Restored && FRunEntries[Index].Walked && IsNotText(Error);
  if (!Error || Skipped) {
    if (Skipped)
      ShowFileState(Index, u"not text, skipped"_s);
    else if (Restored)
      ShowFileState(Index, u"its original bytes are back, journal removed"_s);
    else if (Outcome == TFileOutcome::Converted)
      ShowFileState(Index, u"converted"_s);
    else if (Outcome == TFileOutcome::ConvertedNameGone)
      ShowFileState(Index, u"converted, but another program meanwhile renamed a file over its name or deleted it: "
                           u"what is under the name now is as that program left it"_s);
    else if (Outcome == TFileOutcome::Stopped)
      ShowFileState(Index, u"stopped, untouched"_s);
    else
      ShowFileState(Index, u"already converted, unchanged"_s);
    if (!Restored && !FStop && Index + 1 < FFileList.size()) {
      ProcessFile(Index + 1);
      return;
    }
    NotReachedFrom(Index + 1);
    EndRun();
    if (FCloseAfterRun) {
      FCloseAfterRun = false;
      close();
    }
    return;
  }

  // A failure stops the run; the caption is back to "KETRA" when it is
  // shown: the box names the file instead.
  const std::string FileName = FFileList[Index];
  bool JournalFound = false;
  QString Message;
  try {
    std::rethrow_exception(Error);
  } catch (const EJournalFound &Found) {
    JournalFound = !Restored;
    // The box itself offers what the failure's message tells a terminal's
    // user to do.
    Message = u"Found the journal \"%1\" of an interrupted run beside the file; the file is left as it is.\n\n"
              u"Put the file's original bytes back from the journal (which is then removed), or leave both "
              u"files as they are?"_s.arg(QFile::decodeName(QByteArray::fromStdString(Found.JournalName())));
    ShowFileState(Index, u"failed: "_s + QString::fromLocal8Bit(Found.what()));
  } catch (const ENotText &) {
    ShowFileState(Index, u"not text, untouched"_s);
  } catch (const std::exception &Failure) {
    ShowFileState(Index, u"failed: "_s + QString::fromLocal8Bit(Failure.what()));
  } catch (...) {
    ShowFileState(Index, u"failed"_s);
  }
  NotReachedFrom(Index + 1);
  EndRun();
  if (JournalFound) {
    TApplication *Application = TApplication::Instance();
    const QString File = QFile::decodeName(QByteArray::fromStdString(FileName));
    if (Application != nullptr && Application->AskToRestoreJournal(Message, File)) {
      FRunning = true;
      SetRunControlsEnabled(false);
      Timer1->start();
      ProcessFile(Index, true);
      return;
    }
    ShowFileState(Index, u"journal found, both files left as they are"_s);
  } else {
    RunGuarded([&] {
      try {
        std::rethrow_exception(Error);
      } catch (...) {
        ThrowInFile(FileName);
      }
    });
  }
  if (FCloseAfterRun) {
    FCloseAfterRun = false;
    close();
  }
}

void TFormMain::EndRun()
{
  Timer1->stop();
  setWindowTitle(u"KETRA"_s);
  FRunning = false;
  SetRunControlsEnabled(true);
  if (FFocusBeforeRun && FFocusBeforeRun->isEnabled() && isActiveWindow())
    FFocusBeforeRun->setFocus(Qt::OtherFocusReason);
  emit RunEnded();
}

void TFormMain::StopRun()
{
  if (!FRunning)
    return;
  FStop = true;
  Timer1Timer();
}

void TFormMain::LoadSettings()
{
  const TSettings Read =
      ReadSettings(FSettingsFileName, TSettings{FTabSize, FUnTab, FUnWeb, FUnBlank, FInitDir, FFilterIndex, true});
  SetTabSize(Read.TabSize);
  SetUnTab(Read.UnTab);
  SetUnWeb(Read.UnWeb);
  SetUnBlank(Read.UnBlank);
  FInitDir = Read.InitDir;
  FFilterIndex = Read.FilterIndex;
  FFirstTime = Read.FirstTime;
}

void TFormMain::SaveSettings()
{
  WriteSettings(FSettingsFileName, TSettings{FTabSize, FUnTab, FUnWeb, FUnBlank, FInitDir, FFilterIndex, false});
}
