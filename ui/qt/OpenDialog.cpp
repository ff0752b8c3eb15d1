#include "OpenDialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QTimer>
#include <QValidator>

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

} // namespace

TOpenDialog::TOpenDialog(QWidget *Parent) : QFileDialog(Parent)
{
  // Qt's own dialog on every desktop: the platforms' dialogs have neither the
  // "*.*" nor the suffix rule, and behave differently from one desktop to the
  // next.
  setOption(QFileDialog::DontUseNativeDialog);
  FModel = findChild<QFileSystemModel *>();
  FFileNameEdit = findChild<QLineEdit *>(u"fileNameEdit"_s);
  if (FFileNameEdit)
    FFileNameEdit->setValidator(new TTextWatcher(this, [this](const QString &Text) { FollowTypedNames(Text); }));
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
  QFileDialog::showEvent(Event);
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
  bool AllExistAsTyped = !Names.isEmpty();
  for (const QString &Name : Names) {
    const QFileInfo Info(Folder, Name);
    if (!Info.fileName().contains(u'.') && !(Info.exists() && !Info.isDir()))
      AllExistAsTyped = false;
  }
  setDefaultSuffix(AllExistAsTyped ? QString() : FTypedNameSuffix);
}
