/*
 * Keeps the program going around its main window: it sets the application up, runs the event loop,
 * and turns failures, questions and termination signals into boxes or an orderly end. An exception
 * that reaches notify goes through HandleCurrentException to ShowError, and from there to the
 * installed display, the error box or, if that fails, stderr. Termination signals are blocked
 * first, then read from a descriptor inside the event loop, and act only once a run in progress
 * has ended. The boxes share the main window as parent while it is visible, and a replaceable
 * function can stand in for each.
 */
#include "Application.h"

#include "Errors.h"
#include "Failure.h"
#include "FileIO.h"
#include "FrmMain.h"
#include "PathNames.h"

#include <QEvent>
#include <QFile>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QSpacerItem>
#include <QStyle>
#include <QTimer>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <utility>

using namespace Qt::StringLiterals;

QString ApplicationTitle(std::string_view ExeName)
{
  ExeName = LastNameOf(ExeName);
  if (const std::size_t Dot = ExeName.find('.'); Dot != std::string_view::npos)
    ExeName = ExeName.substr(0, Dot);
  const QString Name = QString::fromUtf8(ExeName.data(), static_cast<qsizetype>(ExeName.size()));
  // A name that begins with a dot, such as ".ketra", is cut to nothing above, and Name.at(0) below
  // needs at least one character.
  if (Name.isEmpty())
    return Name;
  // The first character may be a surrogate pair; it is taken whole.
  const qsizetype FirstLength = Name.at(0).isHighSurrogate() && Name.size() > 1 ? 2 : 1;
  return Name.left(FirstLength).toUpper() + Name.mid(FirstLength).toLower();
}

// Meant to be called inside a catch block, as notify does. Without a TApplication there is no box
// to show, so the failure goes to stderr: "a.txt" and "Disk full" print as "a.txt: Disk full."
void HandleCurrentException() noexcept
{
  const TFailure Failure = CurrentFailure();
  const std::string &Message = Failure.Message;
  const std::string &FileName = Failure.FileName;
  if (TApplication *Application = TApplication::Instance()) {
    Application->ShowError(Message, FileName);
    return;
  }
  std::fprintf(stderr, "%s%s%s\n", FileName.c_str(), FileName.empty() ? "" : ": ", MessageWithPeriod(Message).c_str());
}

TApplication::TApplication(int &Argc, char **Argv, std::string_view ExeName)
    : QApplication(Argc, Argv), FTitle(ApplicationTitle(ExeName))
{
  // Only the name: a display name would be appended to every window title on
  // some platforms, and the window's caption is its own ("KETRA").
  setApplicationName(FTitle);
  setApplicationVersion(QStringLiteral(KETRA_VERSION));
  setWindowIcon(QIcon(u":/ketra/ketra.png"_s));
}

TApplication::~TApplication()
{
  if (FSignalNotifier != nullptr) {
    // The notifier does not own its descriptor, so the number is read before the notifier goes.
    // The notifier is deleted before the close, so that it never watches a closed descriptor.
    const auto Handle = static_cast<int>(FSignalNotifier->socket());
    delete FSignalNotifier;
    ::close(Handle);
  }
}

TApplication *TApplication::Instance()
{
  return qobject_cast<TApplication *>(QCoreApplication::instance());
}

void TApplication::SetErrorDisplay(TErrorDisplay Display)
{
  FErrorDisplay = std::move(Display);
}

void TApplication::SetJournalQuestion(TJournalQuestion Question)
{
  FJournalQuestion = std::move(Question);
}

void TApplication::SetFailureQuestion(TFailureQuestion Question)
{
  FFailureQuestion = std::move(Question);
}

namespace {

// Box's informative text becomes FileName, as plain text, with room for it
// on one line as far as the screen allows: QMessageBox would otherwise
// narrow the box to its message and break a path at every "/".
void SetFileName(QMessageBox &Box, const QString &FileName)
{
  if (FileName.isEmpty())
    return;
  Box.setInformativeText(FileName);
  // QMessageBox creates this label only when an informative text is set, so the search must follow
  // setInformativeText. If no label is found, the name is still shown, only without the extra
  // width.
  auto *Label = Box.findChild<QLabel *>(u"qt_msgbox_informativelabel"_s);
  if (Label == nullptr)
    return;
  Label->setTextFormat(Qt::PlainText);
  const QScreen *Screen = Box.screen() ? Box.screen() : QGuiApplication::primaryScreen();
  const int Room = Screen != nullptr ? Screen->availableGeometry().width() * 3 / 4 : 800;
  // The path's width, with room for the margins of the label's text layout.
  const int Wanted = Label->fontMetrics().horizontalAdvance(FileName) + 4 * Label->fontMetrics().averageCharWidth();
  // Under the label, in its own column: as wide as the path.
  auto *Grid = qobject_cast<QGridLayout *>(Box.layout());
  const int At = Grid != nullptr ? Grid->indexOf(Label) : -1;
  if (At < 0)
    return;
  int Row = 0;
  int Column = 0;
  int Rows = 0;
  int Columns = 0;
  Grid->getItemPosition(At, &Row, &Column, &Rows, &Columns);
  // An invisible item of no height in a new last row, which forces the label's columns to the
  // wanted width; the grid takes ownership of it. On a screen with 1920 free pixels Room is 1440:
  // a path that wants 624 gets 624, and one that wants 2000 gets 1440 and has to wrap.
  Grid->addItem(new QSpacerItem(std::min(Wanted, Room), 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                Grid->rowCount(), Column, 1, Columns);
}

} // namespace

TFailureAnswer TApplication::AskAboutFailure(const std::string &Message, const std::string &FileName) noexcept
{
  try {
    const QString Text = QString::fromLocal8Bit(MessageWithPeriod(Message));
    const QString File = QFile::decodeName(QByteArray::fromStdString(FileName));
    // The replacement is called inside the try block, so an exception from it also counts as Stop.
    if (FFailureQuestion)
      return FFailureQuestion(Text, File);
    QMessageBox Box(QMessageBox::Critical, FTitle, Text, QMessageBox::Cancel | QMessageBox::Retry | QMessageBox::Ignore,
                    FMainWindow && FMainWindow->isVisible() ? FMainWindow.data() : nullptr);
    Box.setTextFormat(Qt::PlainText);
    SetFileName(Box, File);
    Box.setDefaultButton(QMessageBox::Cancel);
    Box.setEscapeButton(QMessageBox::Cancel);
    Box.setWindowModality(Qt::ApplicationModal);
    const int Pressed = Box.exec();
    // Any result other than Ignore and Retry means Stop, so closing the box never lets the run go
    // on.
    return Pressed == QMessageBox::Ignore  ? TFailureAnswer::Skip
           : Pressed == QMessageBox::Retry ? TFailureAnswer::Retry
                                           : TFailureAnswer::Stop;
  } catch (...) {
    return TFailureAnswer::Stop;
  }
}

bool TApplication::AskToRestoreJournal(const QString &Message, const QString &FileName) noexcept
{
  try {
    if (FJournalQuestion)
      return FJournalQuestion(Message, FileName);
    QMessageBox Box(QMessageBox::Warning, FTitle, Message, QMessageBox::NoButton,
                    FMainWindow && FMainWindow->isVisible() ? FMainWindow.data() : nullptr);
    Box.setTextFormat(Qt::PlainText);
    SetFileName(Box, FileName);
    QPushButton *Restore = Box.addButton(u"&Put the original bytes back"_s, QMessageBox::AcceptRole);
    QPushButton *Leave = Box.addButton(u"&Leave both as they are"_s, QMessageBox::RejectRole);
    Box.setDefaultButton(Leave);
    Box.setEscapeButton(Leave);
    Box.setWindowModality(Qt::ApplicationModal);
    Box.exec();
    // The buttons are custom ones, so the answer is told by which button was clicked and not by
    // the result of exec().
    return Box.clickedButton() == Restore;
  } catch (...) {
    return false;
  }
}

namespace {

// The signals HoldTerminationSignals blocked; empty when it did not.
sigset_t HeldSignals;
// True from a successful hold until signalfd fails. Both variables stand outside the class because
// the hold happens before any TApplication exists.
bool SignalsHeld = false;

} // namespace

bool TApplication::HoldTerminationSignals() noexcept
{
  sigemptyset(&HeldSignals);
  for (const int Signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    // A signal ignored from the start (nohup, a background job) stays so.
    struct sigaction Action {};
    // With a null new action sigaction only reports the present one. A signal whose action cannot
    // be read is left out of the set and keeps its effect.
    if (::sigaction(Signal, nullptr, &Action) == 0 && Action.sa_handler != SIG_IGN)
      sigaddset(&HeldSignals, Signal);
  }
  // Blocking is what makes signalfd usable: an unblocked signal would take its default action
  // instead of waiting to be read.
  SignalsHeld = ::pthread_sigmask(SIG_BLOCK, &HeldSignals, nullptr) == 0;
  return SignalsHeld;
}

void TApplication::WatchTerminationSignals()
{
  if (!SignalsHeld || FSignalNotifier != nullptr)
    return;
  // Non-blocking, because TerminationSignalArrived reads until nothing is left and would otherwise
  // hang the event loop on its last read. Close-on-exec keeps the descriptor out of programs
  // started from here.
  const int Handle = ::signalfd(-1, &HeldSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (Handle < 0) {
    // Nothing would take them: they act as they always did.
    ::pthread_sigmask(SIG_UNBLOCK, &HeldSignals, nullptr);
    SignalsHeld = false;
    return;
  }
  FSignalNotifier = new QSocketNotifier(Handle, QSocketNotifier::Read, this);
  connect(FSignalNotifier, &QSocketNotifier::activated, this, &TApplication::TerminationSignalArrived);
}

void TApplication::SetTerminationAction(std::function<void(int Signal)> Action)
{
  FTerminationAction = std::move(Action);
}

void TApplication::TerminationSignalArrived()
{
  signalfd_siginfo Info{};
  // Empties the descriptor but keeps only the first signal: SIGINT followed by SIGTERM ends the
  // program by SIGINT.
  while (::read(static_cast<int>(FSignalNotifier->socket()), &Info, sizeof Info) == sizeof Info) {
    if (FPendingSignal == 0)
      FPendingSignal = static_cast<int>(Info.ssi_signo);
  }
  if (FPendingSignal == 0)
    return;
  // The main window may be any QWidget, or already gone; the cast then gives null and the program
  // ends without waiting for a run.
  if (auto *Form = qobject_cast<TFormMain *>(FMainWindow.data()); Form != nullptr && Form->Running()) {
    // The file in work is finished whole first.
    connect(Form, &TFormMain::RunEnded, this, &TApplication::EndBySignal, Qt::UniqueConnection);
    // Connected before the stop is asked for, so that a run ending within this call is not missed.
    // The unique connection keeps a second signal during the same run from adding another.
    Form->StopRun();
    return;
  }
  EndBySignal();
}

void TApplication::EndBySignal()
{
  const int Signal = FPendingSignal;
  // The connection to RunEnded outlives the run it was made for, so a later run can end here with
  // no signal pending.
  if (Signal == 0)
    return;
  // Cleared before the action, so that an action that returns, as a test's may, is not repeated at
  // the next RunEnded.
  FPendingSignal = 0;
  if (FTerminationAction) {
    FTerminationAction(Signal);
    return;
  }
  ::EndBySignal(Signal);
}

void TApplication::ShowError(const std::string &Message, const std::string &FileName) noexcept
{
  try {
    const QString Text = QString::fromLocal8Bit(MessageWithPeriod(Message));
    const QString File = QFile::decodeName(QByteArray::fromStdString(FileName));
    if (FErrorDisplay)
      FErrorDisplay(Text, File);
    else
      ShowErrorBox(FMainWindow && FMainWindow->isVisible() ? FMainWindow.data() : nullptr, FTitle, Text, File);
  } catch (...) {
    // Prints the message as it came, without its full stop or file name, since preparing those
    // texts may be what failed.
    std::fprintf(stderr, "%s\n", Message.c_str());
  }
}

void TApplication::ShowErrorBox(QWidget *Parent, const QString &Caption, const QString &Text, const QString &FileName)
{
  QMessageBox Box(QMessageBox::Critical, Caption, Text, QMessageBox::Ok, Parent);
  // Plain text: a message or a file's name is shown as it is, never read as
  // markup.
  Box.setTextFormat(Qt::PlainText);
  SetFileName(Box, FileName);
  Box.setWindowModality(Qt::ApplicationModal);
  Box.exec();
}

void TApplication::ShowMainWindow(QWidget &Window, const std::function<void()> &Create)
{
  // Set before Create runs, but a failure in there gets a box without a parent as long as the
  // window is still hidden.
  FMainWindow = &Window;
  RunGuarded(Create);
  const QScreen *Screen = Window.screen() ? Window.screen() : QGuiApplication::primaryScreen();
  if (Screen) {
    const QRect Area = Screen->availableGeometry();
    // A 400 x 500 window on a free area of 1920 x 1000 at the origin lands at 760, 250. The frame
    // is not counted here; FitOnScreen corrects for it afterwards.
    Window.setGeometry(
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, Window.size().boundedTo(Area.size()), Area));
  }
  Window.show();
  FitOnScreen(Window);
  // The window manager adds its frame (title bar, borders) a moment after the
  // window is shown.
  const QPointer<QWidget> Shown(&Window);
  // The frame's arrival cannot be foreseen exactly, so the fit is repeated at once, after 200 ms
  // and after a second. The guarded pointer covers a window destroyed in the meantime.
  for (const int Delay : {0, 200, 1000})
    QTimer::singleShot(Delay, this, [Shown] {
      if (Shown)
        FitOnScreen(*Shown);
    });
}

void TApplication::FitOnScreen(QWidget &Window) noexcept
{
  const QScreen *Screen = Window.screen() ? Window.screen() : QGuiApplication::primaryScreen();
  if (Screen == nullptr)
    return;
  const QRect Area = Screen->availableGeometry();
  const QRect Frame = Window.frameGeometry();
  const QRect Client = Window.geometry();
  if (Area.contains(Frame))
    return;
  // What the frame adds around the client area. With a free area of 1000 x 700 at the origin, a
  // 410 x 430 frame at 900, 100 and a 400 x 400 client, this is 10 x 30; the size stays, and the
  // window moves to 590, 100.
  const QSize Margins(Frame.width() - Client.width(), Frame.height() - Client.height());
  // The minimum size is applied last and wins over the area, so on a very small screen the window
  // may still stick out.
  const QSize Size = Client.size().boundedTo(Area.size() - Margins).expandedTo(Window.minimumSize());
  const int Width = Size.width() + Margins.width();
  const int Height = Size.height() + Margins.height();
  // The outer max wins when the window is wider than the area: its left edge stays on the screen
  // and the excess runs off to the right. The top edge is treated likewise.
  const int Left = std::max(Area.left(), std::min(Frame.left(), Area.left() + Area.width() - Width));
  const int Top = std::max(Area.top(), std::min(Frame.top(), Area.top() + Area.height() - Height));
  if (Size != Client.size())
    Window.resize(Size);
  // A window's position is its frame's.
  Window.move(Left, Top);
}

int TApplication::Run(const std::string &SettingsFileName, const std::vector<std::string> &FileNames)
{
  TFormMain Form(SettingsFileName, RunFileDialogModal);
  // Create runs before ShowMainWindow returns, so capturing by reference is enough. If FormCreate
  // throws, OpenFiles is skipped and the window still appears.
  ShowMainWindow(Form, [&Form, &FileNames] {
    Form.FormCreate();
    if (!FileNames.empty())
      Form.OpenFiles(FileNames);
  });
  // A held signal that arrived during the start has stayed pending and is read once the loop below
  // runs.
  WatchTerminationSignals();
  return exec();
}

bool TApplication::notify(QObject *Receiver, QEvent *Event)
{
  try {
    return QApplication::notify(Receiver, Event);
  } catch (...) {
    HandleCurrentException();
    // Reports the event as handled, so that Qt does not offer it to a parent after the failure.
    return true;
  }
}

bool TApplication::event(QEvent *Event)
{
  // Once the main window is closed or hidden, a quit request takes Qt's usual way below. Otherwise
  // exit(0) makes exec() in Run return 0.
  if (Event->type() == QEvent::Quit && FMainWindow && FMainWindow->isVisible()) {
    exit(0);
    return true;
  }
  return QApplication::event(Event);
}
