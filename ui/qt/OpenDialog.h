#pragma once

// TOpenDialog: the window's file-open dialog, Qt's own file dialog (the same
// on every desktop) with the habits of the classic one that Qt lacks:
// - a filter pattern "*.*" lists every file, names without a dot included;
// - the default suffix is added only to a typed name that does not exist as
//   typed, so README can be typed while "notes" still finds notes.txt;
// - the starting name replaces whatever the last opening left in the name box;
// - nothing of the dialog (the name completer's list) outlives its closing,
//   so the main window's next key or click is its own.

#include <QFileDialog>
#include <QString>

class QFileSystemModel;
class QLineEdit;

class TOpenDialog : public QFileDialog {
  Q_OBJECT

public:
  explicit TOpenDialog(QWidget *Parent);

  // The suffix the dialog adds to a typed name without a dot that does not
  // exist as typed (defaultSuffix() follows what is typed).
  void SetTypedNameSuffix(const QString &Suffix);

  // Empties the name box and the list's selection, then selects FileName (a
  // full name) when it is not empty.
  void SetStartingName(const QString &FileName);

  // Closes the name completer's list along with the dialog, and makes the
  // window below the active one again.
  void done(int Result) override;

protected:
  void showEvent(QShowEvent *Event) override;

private:
  // Puts "*" in place of a "*.*" among the listing's patterns.
  void ListEveryFileForStarDotStar();
  // Sets defaultSuffix() for the names typed in Text.
  void FollowTypedNames(const QString &Text);

  QFileSystemModel *FModel;
  QLineEdit *FFileNameEdit;
  QString FTypedNameSuffix;
};
