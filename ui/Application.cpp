/*
 * Puts the application on top of Qt: it names itself, centres and shows the main window, runs the
 * event loop and brings failures to the user. An exception that leaves an event handler is caught
 * in notify, one from the window's creation in RunGuarded, and both end in HandleCurrentException.
 * That takes the message and the file's name apart and passes them to ShowError, which uses the
 * display set by SetErrorDisplay or else a message box.
 */
#include "Application.h"

#include "Errors.h"
#include "FrmMain.h"

#include <QEvent>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <utility>

using namespace Qt::StringLiterals;

// The folder is cut off first, so that a dot in a folder's name does not count; then everything
// from the first dot goes. "/opt/v1.2/KETRA.bin" becomes "Ketra", and a name that begins with a
// dot gives an empty title.
QString ApplicationTitle(std::string_view ExeName)
{
  if (const std::size_t Slash = ExeName.rfind('/'); Slash != std::string_view::npos)
    ExeName.remove_prefix(Slash + 1);
  if (const std::size_t Dot = ExeName.find('.'); Dot != std::string_view::npos)
    ExeName = ExeName.substr(0, Dot);
  const QString Name = QString::fromUtf8(ExeName.data(), static_cast<qsizetype>(ExeName.size()));
  if (Name.isEmpty())
    return Name;
  // The first character may be a surrogate pair; it is taken whole.
  const qsizetype FirstLength = Name.at(0).isHighSurrogate() && Name.size() > 1 ? 2 : 1;
  return Name.left(FirstLength).toUpper() + Name.mid(FirstLength).toLower();
}

namespace {

// The failure of a file in work: the file's name, with the failure itself
// nested (std::throw_with_nested).
class EInFile : public std::exception {
public:
  explicit EInFile(std::string FileName) : FFileName(std::move(FileName)) {}
  const char *what() const noexcept override { return "failure in a file"; }
  const std::string &FileName() const noexcept { return FFileName; }

private:
  std::string FFileName;
};

// The message of the exception being handled.
std::string CurrentMessage()
{
  // The bare throw needs an exception in handling, or the program terminates. std::bad_alloc has
  // to be caught before its base std::exception to get its own words.
  try {
    throw;
  } catch (const std::bad_alloc &) {
    return EOutOfMemory().what();
  } catch (const std::exception &Error) {
    return Error.what();
  } catch (...) {
    return "Unknown error";
  }
}

} // namespace

void ThrowInFile(const std::string &FileName)
{
  std::throw_with_nested(EInFile(FileName));
}

void HandleCurrentException() noexcept
{
  std::string Message;
  std::string FileName;
  try {
    try {
      throw;
    } catch (const EInFile &InFile) {
      FileName = InFile.FileName();
      try {
        // Throws the nested failure into the catch below, which reads its message; the next line
        // is reached only when nothing is nested.
        std::rethrow_if_nested(InFile);
        Message = "Unknown error";
      } catch (...) {
        Message = CurrentMessage();
      }
    } catch (...) {
      Message = CurrentMessage();
    }
  } catch (...) {
    // Not even the message could be had (no memory left for it).
    Message.clear();
  }
  // Without a TApplication there is no box to show, so the failure goes to stderr, with the file's
  // name and a colon in front when there is one.
  if (TApplication *Application = TApplication::Instance()) {
    Application->ShowError(Message, FileName);
    return;
  }
  std::fprintf(stderr, "%s%s%s\n", FileName.c_str(), FileName.empty() ? "" : ": ", MessageWithPeriod(Message).c_str());
}

// QApplication keeps referring to Argc and Argv, so both must outlive this object.
TApplication::TApplication(int &Argc, char **Argv, std::string_view ExeName)
    : QApplication(Argc, Argv), FTitle(ApplicationTitle(ExeName))
{
  // Only the name: a display name would be appended to every window title on
  // some platforms, and the window's caption is its own ("KETRA").
  setApplicationName(FTitle);
  setApplicationVersion(QStringLiteral(KETRA_VERSION));
  setWindowIcon(QIcon(u":/ketra/ketra.png"_s));
}

TApplication::~TApplication() = default;

TApplication *TApplication::Instance()
{
  return qobject_cast<TApplication *>(QCoreApplication::instance());
}

void TApplication::SetErrorDisplay(TErrorDisplay Display)
{
  FErrorDisplay = std::move(Display);
}

void TApplication::ShowError(const std::string &Message, const std::string &FileName) noexcept
{
  try {
    const QString Text = QString::fromLocal8Bit(MessageWithPeriod(Message));
    const QString File = QFile::decodeName(QByteArray::fromStdString(FileName));
    // A failure during creation comes before the window is visible; the box then has no parent.
    if (FErrorDisplay)
      FErrorDisplay(Text, File);
    else
      ShowErrorBox(FMainWindow && FMainWindow->isVisible() ? FMainWindow.data() : nullptr, FTitle, Text, File);
  } catch (...) {
    std::fprintf(stderr, "%s\n", Message.c_str());
  }
}

void TApplication::ShowErrorBox(QWidget *Parent, const QString &Caption, const QString &Text, const QString &FileName)
{
  QMessageBox Box(QMessageBox::Critical, Caption, Text, QMessageBox::Ok, Parent);
  // Plain text: a message or a file's name is shown as it is, never read as
  // markup.
  Box.setTextFormat(Qt::PlainText);
  if (!FileName.isEmpty()) {
    Box.setInformativeText(FileName);
    // Looked up only now because the label does not exist before an informative text is set. It is
    // found by Qt's own object name; if there is none, the format is left alone.
    if (auto *Label = Box.findChild<QLabel *>(u"qt_msgbox_informativelabel"_s))
      Label->setTextFormat(Qt::PlainText);
  }
  Box.setWindowModality(Qt::ApplicationModal);
  Box.exec();
}

void TApplication::ShowMainWindow(QWidget &Window, const std::function<void()> &Create)
{
  // Set before Create runs, so that ShowError already knows the window. A failure in Create is
  // shown by RunGuarded, and the window still opens afterwards.
  FMainWindow = &Window;
  RunGuarded(Create);
  const QScreen *Screen = Window.screen() ? Window.screen() : QGuiApplication::primaryScreen();
  if (Screen)
    Window.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, Window.size(), Screen->geometry()));
  Window.show();
}

int TApplication::Run(const std::string &SettingsFileName, const QStringList &FileNames)
{
  // Form lives on this stack frame until exec returns. The lambda may hold references because
  // ShowMainWindow calls it before returning.
  TFormMain Form(SettingsFileName, RunFileDialogModal);
  ShowMainWindow(Form, [&Form, &FileNames] {
    Form.FormCreate();
    if (!FileNames.isEmpty())
      Form.OpenFiles(FileNames);
  });
  return exec();
}

// Qt does not support exceptions passing through its event loop, so they end here; true reports
// the event as handled.
bool TApplication::notify(QObject *Receiver, QEvent *Event)
{
  try {
    return QApplication::notify(Receiver, Event);
  } catch (...) {
    HandleCurrentException();
    return true;
  }
}

bool TApplication::event(QEvent *Event)
{
  // This exit is QCoreApplication's, not the C library's: it ends exec with code 0, and Run then
  // returns and destroys the form. With no visible window, the base class deals with the event.
  if (Event->type() == QEvent::Quit && FMainWindow && FMainWindow->isVisible()) {
    exit(0);
    return true;
  }
  return QApplication::event(Event);
}
