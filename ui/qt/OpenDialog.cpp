#include "OpenDialog.h"
#include "Application.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QValidator>
#include <QWindow>

#include <functional>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// Hears every new text of a line edit before the edit announces it: a line
// edit asks its validator first, and the dialog's own reactions to the text
// (which file the list selects, whether "Open" is enabled) come after. It
// accepts every text.
class TTextWatcher : public QValidator {
public:
  TTextWatcher(QObject *Parent, std::function<void(const QString &)> OnText)
      : QValidator(Parent), FOnText(std::move(OnText))
  {
  }

  State validate(QString &Input, int &) const override
  {
    FOnText(Input);
    return Acceptable;
  }

private:
  std::function<void(const QString &)> FOnText;
};

// The names typed into the dialog's name box, as the dialog reads them: the
// whole text, or each name between double quotes when there are any.
QStringList TypedNames(const QString &Text)
{
  if (!Text.contains(u'"'))
    return Text.isEmpty() ? QStringList() : QStringList{Text};
  QStringList Names;
  const QStringList Parts = Text.split(u'"');
  for (qsizetype Index = 1; Index < Parts.size(); Index += 2)
    if (!Parts.at(Index).isEmpty())
      Names << Parts.at(Index);
  return Names;
}

// True when Text holds a pair of double quotes with nothing between them yet,
// as it does while the next name is being begun.
bool HasEmptyQuotedName(const QString &Text)
{
  const QStringList Parts = Text.split(u'"');
  for (qsizetype Index = 1; Index < Parts.size(); Index += 2)
    if (Parts.at(Index).isEmpty())
      return true;
  return false;
}

} // namespace

TOpenDialog::TOpenDialog(QWidget *Parent) : QFileDialog(Parent)
{
  // Qt's own dialog on every desktop: the platforms' dialogs have neither the
  // "*.*" nor the suffix rule, and behave differently from one desktop to the
  // next.
  setOption(QFileDialog::DontUseNativeDialog);
  FModel = findChild<QFileSystemModel *>();
  FFileNameEdit = findChild<QLineEdit *>(u"fileNameEdit"_s);
  const auto *List = findChild<QAbstractItemView *>(u"listView"_s);
  FSelection = List ? List->selectionModel() : nullptr;
  if (FFileNameEdit) {
    FFileNameEdit->setValidator(new TTextWatcher(this, [this](const QString &Text) { FollowTypedNames(Text); }));
    // A line edit announces a typed text as edited first, then as changed;
    // the dialog selects in its list what the text names while it is
    // announced as changed, before this later connection hears it.
    connect(FFileNameEdit, &QLineEdit::textEdited, this, [this] {
      FNamesTyped = true;
      FFollowingTyping = true;
    });
    connect(FFileNameEdit, &QLineEdit::textChanged, this, [this] {
      FFollowingTyping = false;
      OpenForTypedNames();
    });
  }
  if (FSelection)
    connect(FSelection, &QItemSelectionModel::selectionChanged, this, [this] {
      if (!FFollowingTyping)
        FNamesTyped = false;
    });
  connect(this, &QFileDialog::filterSelected, this, &TOpenDialog::ListEveryFileForStarDotStar);
}

void TOpenDialog::SetTypedNameSuffix(const QString &Suffix)
{
  FTypedNameSuffix = Suffix;
  setDefaultSuffix(Suffix);
}

void TOpenDialog::SetStartingName(const QString &FileName)
{
  if (FFileNameEdit)
    FFileNameEdit->clear();
  if (QAbstractItemView *List = findChild<QAbstractItemView *>(u"listView"_s))
    List->clearSelection();
  if (!FileName.isEmpty())
    selectFile(FileName);
}

QStringList TOpenDialog::TypedFiles(const QString &Text) const
{
  const QDir Folder = directory();
  QStringList Files;
  for (QString Name : TypedNames(Text)) {
    if ((Name == u"~"_s || Name.startsWith(u"~/"_s)) && !QFileInfo::exists(Folder.filePath(Name)))
      Name = QDir::homePath() + Name.mid(1);
    QString File = QDir::cleanPath(Folder.absoluteFilePath(Name));
    const QFileInfo Info(File);
    if (!FTypedNameSuffix.isEmpty() && !Info.exists() && !Info.fileName().contains(u'.'))
      File += u'.' + FTypedNameSuffix;
    if (!Files.contains(File))
      Files << File;
  }
  return Files;
}

void TOpenDialog::accept()
{
  const QStringList Files = FNamesTyped && FFileNameEdit ? TypedFiles(FFileNameEdit->text()) : QStringList();
  if (Files.isEmpty()) {
    QFileDialog::accept();
    return;
  }
  for (const QString &File : Files) {
    const QFileInfo Info(File);
    if (Info.isDir()) {
      setDirectory(File);
      FFileNameEdit->clear();
      return;
    }
    if (!Info.exists()) {
      // Qt's own words for it, in the user's language where Qt has them.
      QMessageBox::warning(
          this, windowTitle(),
          QFileDialog::tr("%1\nFile not found.\nPlease verify the correct file name was given.").arg(Info.fileName()));
      return;
    }
  }
  // Qt reads the chosen files from the list's selection first, which follows
  // what is typed only loosely: it leaves out names the filter hides, and
  // deselecting an entry of another folder (the dialog's own, or one a typed
  // name went through) can drop a selected file of the same row. With the
  // selection empty and the full names in the box, it takes exactly these.
  setDefaultSuffix(QString());
  FFileNameEdit->setText(u'"' + Files.join(u"\" \""_s) + u'"');
  if (FSelection)
    FSelection->clearSelection();
  QFileDialog::accept();
}

void TOpenDialog::setVisible(bool Visible)
{
  if (Visible && !isVisible())
    FitToScreen();
  QFileDialog::setVisible(Visible);
}

void TOpenDialog::done(int Result)
{
  // Accepted with Enter while the completer's list shows, the list would stay
  // open, or leave no window active once it is hidden, and the next key or
  // click meant for the window below would be lost. The window system
  // reports the list's hiding only later, so the owner is activated after
  // that.
  if (QCompleter *Completer = FFileNameEdit ? FFileNameEdit->completer() : nullptr)
    Completer->popup()->hide();
  QFileDialog::done(Result);
  if (QWidget *Owner = parentWidget() ? parentWidget()->window() : nullptr) {
    QTimer::singleShot(0, Owner, [Owner] {
      if (Owner->isVisible() && QApplication::activeWindow() != Owner && !QApplication::activeModalWidget()) {
        Owner->raise();
        Owner->activateWindow();
      }
    });
  }
}

void TOpenDialog::showEvent(QShowEvent *Event)
{
  // The filter entry may have been chosen in code (selectNameFilter), which
  // does not announce it.
  ListEveryFileForStarDotStar();
  FNamesTyped = false;
  if (QPushButton *Open = OpenButton())
    Open->installEventFilter(this);
  QFileDialog::showEvent(Event);
  // The window manager adds its frame (title bar, borders) a moment after the
  // dialog is shown.
  for (const int Delay : {0, 200, 1000})
    QTimer::singleShot(Delay, this, [this] {
      if (isVisible())
        KeepOnScreen();
    });
}

bool TOpenDialog::eventFilter(QObject *Watched, QEvent *Event)
{
  if (Event->type() == QEvent::EnabledChange && Watched == OpenButton())
    OpenForTypedNames();
  return QFileDialog::eventFilter(Watched, Event);
}

QPushButton *TOpenDialog::OpenButton() const
{
  const auto *Buttons = findChild<QDialogButtonBox *>();
  return Buttons ? Buttons->button(QDialogButtonBox::Open) : nullptr;
}

void TOpenDialog::OpenForTypedNames()
{
  // Qt enables "Open" only for names that it finds as it reads them, without
  // the suffix rule (or with it for every name at once); accept() answers
  // every name typed, with the files or a message.
  QPushButton *Open = OpenButton();
  if (Open && !Open->isEnabled() && FNamesTyped && FFileNameEdit && !TypedNames(FFileNameEdit->text()).isEmpty())
    Open->setEnabled(true);
}

void TOpenDialog::FitToScreen()
{
  const QWidget *Owner = parentWidget() ? parentWidget()->window() : nullptr;
  const QScreen *Screen = Owner && Owner->screen() ? Owner->screen() : screen();
  if (Screen == nullptr)
    return;
  // The window manager's frame: the dialog's own once it has had one, else
  // the owner's as the likeliest.
  QMargins Frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  if (Frame.isNull() && Owner && Owner->isVisible()) {
    const QRect Outer = Owner->frameGeometry();
    const QRect Inner = Owner->geometry();
    Frame = QMargins(Inner.left() - Outer.left(), Inner.top() - Outer.top(), Outer.right() - Inner.right(),
                     Outer.bottom() - Inner.bottom());
  }
  // The free area in logical pixels is rounded from the screen's own at a
  // scale; one pixel less keeps a rounded-up area from reaching past it.
  const int Rounding = Screen->devicePixelRatio() == 1.0 ? 0 : 1;
  const QSize Room =
      (Screen->availableGeometry().size().shrunkBy(Frame) - QSize(Rounding, Rounding)).expandedTo(QSize(1, 1));
  // On a screen smaller than its layout's least size (a large scale or
  // font), the dialog squeezes its parts rather than reach off the screen.
  setMinimumSize(minimumSizeHint().boundedTo(Room));
  resize(size().boundedTo(Room));
}

void TOpenDialog::KeepOnScreen()
{
  FitToScreen();
  TApplication::FitOnScreen(*this);
}

void TOpenDialog::ListEveryFileForStarDotStar()
{
  if (!FModel)
    return;
  QStringList Patterns = FModel->nameFilters();
  if (Patterns.contains(u"*.*"_s)) {
    Patterns.replace(Patterns.indexOf(u"*.*"_s), u"*"_s);
    FModel->setNameFilters(Patterns);
  }
}

void TOpenDialog::FollowTypedNames(const QString &Text)
{
  const QStringList Names = TypedNames(Text);
  const QDir Folder = directory();
  // Without the suffix Qt would read an empty pair of quotes as the dialog's
  // folder itself and select it in the list.
  bool AllExistAsTyped = !Names.isEmpty() && !HasEmptyQuotedName(Text);
  for (const QString &Name : Names) {
    const QFileInfo Info(Folder, Name);
    if (!Info.fileName().contains(u'.') && !(Info.exists() && !Info.isDir()))
      AllExistAsTyped = false;
  }
  setDefaultSuffix(AllExistAsTyped ? QString() : FTypedNameSuffix);
}
