#include "Application.h"

#include "Errors.h"
#include "FrmMain.h"

#include <QEvent>
#include <QIcon>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>

#include <cstdio>
#include <exception>
#include <new>

using namespace Qt::StringLiterals;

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

void HandleCurrentException() noexcept
{
  std::string Message;
  try {
    try {
      throw;
    } catch (const std::bad_alloc &) {
      Message = EOutOfMemory().what();
    } catch (const std::exception &Error) {
      Message = Error.what();
    } catch (...) {
      Message = "Unknown error";
    }
  } catch (...) {
    // Not even the message could be had (no memory left for it).
    Message.clear();
  }
  if (TApplication *Application = TApplication::Instance()) {
    Application->ShowError(Message);
    return;
  }
  std::fprintf(stderr, "%s\n", MessageWithPeriod(Message).c_str());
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

TApplication::~TApplication() = default;

TApplication *TApplication::Instance()
{
  return qobject_cast<TApplication *>(QCoreApplication::instance());
}

void TApplication::SetErrorDisplay(TErrorDisplay Display)
{
  FErrorDisplay = std::move(Display);
}

void TApplication::ShowError(const std::string &Message) noexcept
{
  try {
    const QString Text = QString::fromLocal8Bit(MessageWithPeriod(Message));
    if (FErrorDisplay)
      FErrorDisplay(Text);
    else
      ShowErrorBox(FMainWindow && FMainWindow->isVisible() ? FMainWindow.data() : nullptr, FTitle, Text);
  } catch (...) {
    std::fprintf(stderr, "%s\n", Message.c_str());
  }
}

void TApplication::ShowErrorBox(QWidget *Parent, const QString &Caption, const QString &Text)
{
  QMessageBox Box(QMessageBox::Critical, Caption, Text, QMessageBox::Ok, Parent);
  Box.setWindowModality(Qt::ApplicationModal);
  Box.exec();
}

void TApplication::ShowMainWindow(QWidget &Window, const std::function<void()> &Create)
{
  FMainWindow = &Window;
  RunGuarded(Create);
  const QScreen *Screen = Window.screen() ? Window.screen() : QGuiApplication::primaryScreen();
  if (Screen)
    Window.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, Window.size(), Screen->geometry()));
  Window.show();
}

int TApplication::Run(const std::string &SettingsFileName, const QStringList &FileNames)
{
  TFormMain Form(SettingsFileName, RunFileDialogModal);
  ShowMainWindow(Form, [&Form, &FileNames] {
    Form.FormCreate();
    if (!FileNames.isEmpty())
      Form.OpenFiles(FileNames);
  });
  return exec();
}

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
  if (Event->type() == QEvent::Quit && FMainWindow && FMainWindow->isVisible()) {
    exit(0);
    return true;
  }
  return QApplication::event(Event);
}
