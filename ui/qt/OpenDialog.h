#pragma once

// TOpenDialog: the window's file-open dialog, Qt's own file dialog (the same
// on every desktop) with the habits of the classic one that Qt lacks:
// - a filter pattern "*.*" lists every file, names without a dot included;
// - typed names are what is chosen when typing was the user's last choice:
//   every name (one, or several each between double quotes), each in the
//   dialog's folder unless it names its own, whatever the list selected
//   meanwhile; the default suffix is added to a typed name without a dot that
//   does not exist as typed, so README can be typed while "notes" still finds
//   notes.txt; a name that leads to no file keeps the dialog open with a
//   message, one that leads to a folder opens that folder;
// - it opens wholly on its screen's free area, shrunk where that is smaller
//   than the dialog, at any scale, and stays resizable;
// - the starting name replaces whatever the last opening left in the name box;
// - nothing of the dialog (the name completer's list) outlives its closing,
//   so the main window's next key or click is its own.

#include <QFileDialog>
#include <QItemSelectionModel>
#include <QPointer>
#include <QString>
#include <QStringList>

class QFileSystemModel;
class QLineEdit;
class QPushButton;

class TOpenDialog : public QFileDialog {
  Q_OBJECT

public:
  explicit TOpenDialog(QWidget *Parent);

  // The suffix (without its dot) added to a typed name without a dot that
  // does not exist as typed; empty for none.
  void SetTypedNameSuffix(const QString &Suffix);

  // Empties the name box and the list's selection, then selects FileName (a
  // full name) when it is not empty.
  void SetStartingName(const QString &FileName);

  // Hides the dialog, or shows it wholly on its screen (see above).
  void setVisible(bool Visible) override;

  // Closes the name completer's list along with the dialog, and makes the
  // window below the active one again.
  void done(int Result) override;

public slots:
  // Enter, "Open" or a double click. When the user last typed names into the
  // name box, chooses the files they stand for (TypedFiles) when each is an
  // existing file, and selectedFiles() then returns exactly them; else it
  // changes nothing but what the user must see: the first name that leads to
  // a folder opens that folder (the name box is emptied), one that leads to
  // nothing shows a warning that names it, over the dialog, which stays open
  // as it was. When the user last picked in the list, or typed nothing, the
  // choice is Qt's: the list's selection.
  void accept() override;

protected:
  void showEvent(QShowEvent *Event) override;
  bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
  // The files that the name box's text Text stands for in the dialog's
  // folder, as full names in the order typed, each once: the whole text, or
  // each name between double quotes when it has any; "~" leads to the home
  // folder; the suffix rule above. Whether they exist is not looked at.
  QStringList TypedFiles(const QString &Text) const;
  // Puts "*" in place of a "*.*" among the listing's patterns.
  void ListEveryFileForStarDotStar();
  // Sets defaultSuffix() for the names typed in Text, so that the list
  // selects, while they are typed, the files they will stand for.
  void FollowTypedNames(const QString &Text);
  // "Open" (the dialog makes it anew when its accept mode is set).
  QPushButton *OpenButton() const;
  // Enables "Open" while the name box holds typed names.
  void OpenForTypedNames();
  // Sizes the dialog (and its least size) to fit the free area of its
  // screen, less the window frame, before it is shown.
  void FitToScreen();
  // Once shown and framed by the window manager: moved and shrunk where its
  // frame is not wholly on the screen.
  void KeepOnScreen();

  QFileSystemModel *FModel;
  QLineEdit *FFileNameEdit;
  QPointer<QItemSelectionModel> FSelection;
  QString FTypedNameSuffix;
  // The user's last choice in this opening was typing in the name box, not
  // picking in the list (or the starting name).
  bool FNamesTyped = false;
  // While the dialog follows a typed text in its list.
  bool FFollowingTyping = false;
};
