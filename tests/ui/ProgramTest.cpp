// The program as a whole: start, file selection, the run, errors and closing,
// driven through the real window and the application's error handler, with
// the settings file in a fresh folder and a stand-in for the user at the file
// dialog.

#include "Application.h"
#include "Conversion.h"
#include "Errors.h"
#include "FileIO.h"
#include "FrmMain.h"
#include "QtPrinters.h"
#include "Settings.h"

#include "RunProgram.h"
#include "Sandbox.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

TApplication &App()
{
  TApplication *Application = TApplication::Instance();
  if (Application == nullptr)
    throw std::logic_error("the tests run under TApplication");
  return *Application;
}

QString Q(const std::string &Text)
{
  return QString::fromStdString(Text);
}

// What the program had set up in the file dialog when it opened.
struct TDialogSeen {
  QString Folder;
  QString Filter;
  QStringList StartNames;
};

const char FirstSave[] = "[Settings]\nTabSize=8\nUnTab=0\nUnWeb=0\nUnBlank=0\nInitDir=\nFiltInd=0\nFstTm=0\n";

class ProgramTest : public TSandbox {
protected:
  void SetUp() override
  {
    TSandbox::SetUp();
    SettingsFile = Path("ketra.INI");
    App().SetErrorDisplay([this](const QString &Message, const QString &FileName) {
      Messages << Message;
      MessageFiles << FileName;
      CaptionsAtMessage << (Form ? Form->windowTitle() : QString());
    });
    // The failure box of a run of several files records its question as the
    // error box does, and answers as the test says (Stop once the answers
    // are used up).
    App().SetFailureQuestion([this](const QString &Message, const QString &FileName) {
      Messages << Message;
      MessageFiles << FileName;
      CaptionsAtMessage << (Form ? Form->windowTitle() : QString());
      ++FailuresAsked;
      if (FailureAnswers.empty())
        return TFailureAnswer::Stop;
      const TFailureAnswer Answer = FailureAnswers.front();
      FailureAnswers.pop_front();
      return Answer;
    });
  }

  void TearDown() override
  {
    Form.reset();
    App().SetErrorDisplay({});
    App().SetFailureQuestion({});
    TSandbox::TearDown();
  }

  // Starts the program's window as the application does (creation steps,
  // centred, shown) and waits until it is active.
  void Start()
  {
    Form.reset();
    Form = std::make_unique<TFormMain>(SettingsFile, [this](QFileDialog &Dialog) {
      DialogsSeen.push_back({Dialog.directory().absolutePath(), Dialog.selectedNameFilter(), Dialog.selectedFiles()});
      std::optional<TFileDialogResult> Answer;
      if (!Answers.empty()) {
        Answer = Answers.front();
        Answers.pop_front();
      }
      return Answer;
    });
    HookCaptions();
    App().ShowMainWindow(*Form, [this] { Form->FormCreate(); });
    QApplication::setActiveWindow(Form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
  }

  void HookCaptions()
  {
    QObject::connect(Form.get(), &QWidget::windowTitleChanged, Form.get(),
                     [this](const QString &Title) { Captions << Title; });
  }

  template <class T> T *Control(const char *Name) const
  {
    T *Widget = Form->findChild<T *>(QString::fromLatin1(Name));
    EXPECT_NE(Widget, nullptr) << Name;
    return Widget;
  }

  void Click(const char *Button) { QTest::mouseClick(Control<QToolButton>(Button), Qt::LeftButton); }

  // Clicks "&Do it !" and waits until the run has ended.
  void DoIt()
  {
    Click("SpeedButtonDoIt");
    EXPECT_TRUE(QTest::qWaitFor([this] { return !Form->Running(); }, 60000));
  }
  void ShowWork() { Control<QTabWidget>("PageControl")->setCurrentWidget(Control<QWidget>("TabSheetWork")); }

  // Selects Names through the dialog (filter entry FilterIndex), as the user
  // would with "&Select files ...".
  void Select(const std::vector<std::string> &Names, int FilterIndex = 1)
  {
    TFileDialogResult Answer;
    for (const std::string &Name : Names)
      Answer.FileNames << Q(Name);
    Answer.FilterIndex = FilterIndex;
    Answers.push_back(Answer);
    Click("SpeedButtonSelectInputFiles");
  }

  QStringList MemoLines() const
  {
    const QString Text = Control<QPlainTextEdit>("MemoFiles")->toPlainText();
    return Text.isEmpty() ? QStringList() : Text.split(u'\n');
  }

  void WriteSettings(const std::string &Text) { MakeFile("ketra.INI", Text); }

  // A tree as a user's project holds one: a git repository with an ignore file,
  // version control's folders, links to a file and to a folder.
  std::vector<std::string> MakeProjectTree(const std::string &Top) const
  {
    for (const char *Folder : {"", "/.git", "/.git/objects", "/.git/refs", "/a", "/build", "/sub", "/sub/.svn"})
      std::filesystem::create_directory(Path(Top + Folder));
    MakeFile(Top + "/.git/HEAD", "ref: refs/heads/main\n");
    MakeFile(Top + "/.git/description", "unnamed\n");
    MakeFile(Top + "/.gitignore", "*.log\nbuild/\n");
    MakeFile(Top + "/b.txt", "b\n");
    MakeFile(Top + "/B.txt", "B\n");
    MakeFile(Top + "/a/z.txt", "z\n");
    MakeFile(Top + "/a/b.txt", "ab\n");
    MakeFile(Top + "/x.log", "ignored\n");
    MakeFile(Top + "/build/out.txt", "ignored\n");
    MakeFile(Top + "/sub/.svn/entries", "version control\n");
    std::filesystem::create_symlink("b.txt", Path(Top + "/link.txt"));
    std::filesystem::create_symlink("a", Path(Top + "/linkdir"));
    // Bytewise within a folder, depth first.
    std::vector<std::string> Found;
    for (const char *Name : {"/.gitignore", "/B.txt", "/a/b.txt", "/a/z.txt", "/b.txt"})
      Found.push_back(Top + Name);
    return Found;
  }

  // Drags Names (local files and folders) from a file manager onto Target
  // and drops them; true when the window took the drop as a copy.
  static bool Drop(QWidget *Target, const std::vector<std::string> &Names)
  {
    QMimeData Data;
    QList<QUrl> Urls;
    for (const std::string &Name : Names)
      Urls << QUrl::fromLocalFile(Q(Name));
    Data.setUrls(Urls);
    QDragEnterEvent Enter(QPoint(5, 5), Qt::CopyAction | Qt::MoveAction, &Data, Qt::LeftButton, {});
    QApplication::sendEvent(Target, &Enter);
    if (!Enter.isAccepted())
      return false;
    QDropEvent Dropped(QPointF(5, 5), Qt::CopyAction | Qt::MoveAction, &Data, Qt::LeftButton, {});
    QApplication::sendEvent(Target, &Dropped);
    // A folder is walked in the background.
    if (auto *Window = qobject_cast<TFormMain *>(Target->window())) {
      EXPECT_TRUE(QTest::qWaitFor([Window] { return !Window->Walking(); }, 60000));
    }
    return Dropped.isAccepted() && Dropped.dropAction() == Qt::CopyAction;
  }

  // Runs the program as "ketra NAME..." would, from the folder Current, and
  // gives the run list and the list shown once its window is up.
  std::pair<std::vector<std::string>, QStringList> StartedWith(const std::vector<std::string> &Names,
                                                               const std::filesystem::path &Current)
  {
    std::vector<std::string> RunList;
    QStringList Listed;
    // Once the window is up and a folder's walk has ended.
    std::function<void()> Look = [&] {
      for (QWidget *Window : QApplication::topLevelWidgets())
        if (auto *Started = qobject_cast<TFormMain *>(Window); Started && Started->isVisible()) {
          if (Started->Walking()) {
            QTimer::singleShot(10, Look);
            return;
          }
          RunList = Started->FileList();
          Listed = Started->findChild<QPlainTextEdit *>(QStringLiteral("MemoFiles"))->toPlainText().split(u'\n');
          Started->close();
        }
    };
    QTimer::singleShot(0, Look);
    const std::filesystem::path Before = std::filesystem::current_path();
    std::filesystem::current_path(Current);
    EXPECT_EQ(App().Run(SettingsFile, Names), 0);
    std::filesystem::current_path(Before);
    return {RunList, Listed};
  }

  std::string SettingsFile;
  std::unique_ptr<TFormMain> Form;
  std::deque<TFileDialogResult> Answers;
  std::vector<TDialogSeen> DialogsSeen;
  QStringList Messages;
  QStringList MessageFiles;
  QStringList CaptionsAtMessage;
  QStringList Captions;
  std::deque<TFailureAnswer> FailureAnswers;
  int FailuresAsked = 0;
};

TEST_F(ProgramTest, FirstStartShowsExplanDefaultsAndTheFirstCloseWritesTheEightLines)
{
  Start();
  EXPECT_EQ(Control<QTabWidget>("PageControl")->currentWidget(), Control<QWidget>("TabSheetExplan"));
  EXPECT_EQ(Control<QLineEdit>("EditTabsize")->text(), QStringLiteral("8"));
  for (const char *Name : {"CheckBoxUnWeb", "CheckBoxUnTab", "CheckBoxUnBlank"}) {
    SCOPED_TRACE(Name);
    EXPECT_FALSE(Control<QCheckBox>(Name)->isChecked());
  }
  EXPECT_EQ(Form->windowTitle(), QStringLiteral("KETRA"));
  EXPECT_FALSE(std::filesystem::exists(SettingsFile));

  ShowWork();
  Click("SpeedButtonSelectInputFiles");
  ASSERT_EQ(DialogsSeen.size(), 1u);
  EXPECT_EQ(DialogsSeen[0].Filter, QStringLiteral("Text files (*.txt)"));

  Click("SpeedButtonExit");
  EXPECT_FALSE(Form->isVisible());
  EXPECT_EQ(Contents(SettingsFile), FirstSave);
  EXPECT_TRUE(Messages.isEmpty());
}

TEST_F(ProgramTest, EveryWayOfClosingWritesTheSettings)
{
  struct TCase {
    const char *Name;
    void (*Close)(TFormMain &);
  };
  const TCase Cases[] = {
      {"E&x it",
       [](TFormMain &Form) {
         QTest::mouseClick(Form.findChild<QToolButton *>(QStringLiteral("SpeedButtonExit")), Qt::LeftButton);
       }},
      {"Alt+X", [](TFormMain &Form) { QTest::keyClick(&Form, Qt::Key_X, Qt::AltModifier); }},
      {"Ctrl+Q", [](TFormMain &Form) { QTest::keyClick(&Form, Qt::Key_Q, Qt::ControlModifier); }},
      {"the close box", [](TFormMain &Form) { Form.close(); }},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::filesystem::remove(SettingsFile);
    Start();
    ShowWork();
    Case.Close(*Form);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Form->isVisible(); }));
    EXPECT_EQ(Contents(SettingsFile), FirstSave);
  }
}

TEST_F(ProgramTest, AnOptionTickedBeforeClosingIsTickedAtTheNextStartAndConvertsWithIt)
{
  Start();
  ShowWork();
  QTest::mouseClick(Control<QCheckBox>("CheckBoxUnTab"), Qt::LeftButton);
  EXPECT_TRUE(Form->UnTab());
  Click("SpeedButtonExit");
  ASSERT_FALSE(Form->isVisible());

  Start();
  EXPECT_EQ(Control<QTabWidget>("PageControl")->currentWidget(), Control<QWidget>("TabSheetWork"));
  EXPECT_TRUE(Control<QCheckBox>("CheckBoxUnTab")->isChecked());
  EXPECT_TRUE(Form->UnTab());
  EXPECT_FALSE(Form->UnWeb());
  const std::string File = MakeFile("tabs.txt", "a\tb\n\tc");
  Select({File});
  DoIt();
  EXPECT_EQ(Contents(File), "a       b\r\n        c\r\n");
  EXPECT_TRUE(Messages.isEmpty());
}

TEST_F(ProgramTest, SelectionReplacesTheListAndRemembersFolderFilterAndStartingName)
{
  std::filesystem::create_directory(FFolder / "more");
  const std::string One = MakeFile("one.txt", "1");
  const std::string A = MakeFile("more/a.pch", "a");
  const std::string B = MakeFile("more/b.pch", "b");
  const std::string C = MakeFile("more/c.txt", "c");
  Start();
  ShowWork();

  // One file: its full name, folder included.
  Select({One});
  EXPECT_EQ(MemoLines(), QStringList({Q(One)}));
  EXPECT_EQ(Form->FileList(), std::vector<std::string>({One}));
  EXPECT_EQ(Form->InitDir(), FFolder.string() + "/");
  EXPECT_EQ(Form->FilterIndex(), 1);

  // Several files, in the dialog's order, replace the list.
  Select({C, A, B}, 3);
  EXPECT_EQ(MemoLines(), QStringList({Q(C), Q(A), Q(B)}));
  EXPECT_EQ(Form->FileList(), std::vector<std::string>({C, A, B}));
  EXPECT_EQ(Form->InitDir(), (FFolder / "more").string() + "/");
  EXPECT_EQ(Form->FilterIndex(), 3);

  // Cancel: nothing changes.
  Click("SpeedButtonSelectInputFiles");
  EXPECT_EQ(MemoLines(), QStringList({Q(C), Q(A), Q(B)}));
  EXPECT_EQ(Form->FileList(), std::vector<std::string>({C, A, B}));
  EXPECT_EQ(Form->InitDir(), (FFolder / "more").string() + "/");
  EXPECT_EQ(Form->FilterIndex(), 3);

  Select({B}, 2);
  EXPECT_EQ(Form->FileList(), std::vector<std::string>({B}));
  EXPECT_EQ(Form->FilterIndex(), 2);

  ASSERT_EQ(DialogsSeen.size(), 4u);
  EXPECT_TRUE(DialogsSeen[0].StartNames.isEmpty());
  EXPECT_EQ(DialogsSeen[0].Filter, QStringLiteral("Text files (*.txt)"));
  EXPECT_EQ(DialogsSeen[1].Folder, Q(FFolder.string()));
  EXPECT_EQ(DialogsSeen[1].Filter, QStringLiteral("Text files (*.txt)"));
  EXPECT_EQ(DialogsSeen[1].StartNames, QStringList({Q(One)}));
  for (int Index : {2, 3}) {
    SCOPED_TRACE(Index);
    EXPECT_EQ(DialogsSeen[Index].Folder, Q((FFolder / "more").string()));
    EXPECT_EQ(DialogsSeen[Index].Filter, QStringLiteral("All files (*.*)"));
    EXPECT_EQ(DialogsSeen[Index].StartNames, QStringList({Q(C)}));
  }

  // The folder and the filter entry are kept for the next start.
  Click("SpeedButtonExit");
  Start();
  EXPECT_EQ(Form->InitDir(), (FFolder / "more").string() + "/");
  EXPECT_EQ(Form->FilterIndex(), 2);
  EXPECT_TRUE(Form->FileList().empty());
  Click("SpeedButtonSelectInputFiles");
  ASSERT_EQ(DialogsSeen.size(), 5u);
  EXPECT_EQ(DialogsSeen[4].Folder, Q((FFolder / "more").string()));
  EXPECT_EQ(DialogsSeen[4].Filter, QStringLiteral("NM patches (*.pch)"));
}

// "ketra FILE..." and the files a file manager drops on the "Work" page: the
// run list as if they had been selected in the dialog.
TEST_F(ProgramTest, FilesFromTheDesktopBecomeTheRunListAsASelectionWould)
{
  std::filesystem::create_directory(FFolder / "sub");
  const std::string A = MakeFile("sub/a.txt", "a\n");
  const std::string B = MakeFile("b", "b\n");
  const std::string C = MakeFile("c.txt", "c\n");
  WriteSettings("[Settings]\nFiltInd=2\nFstTm=0\n");

  // The program started with two files; B named relative to the current folder.
  const std::filesystem::path Before = std::filesystem::current_path();
  std::filesystem::current_path(FFolder);
  QStringList Listed;
  QTimer::singleShot(0, [&] {
    for (QWidget *Window : QApplication::topLevelWidgets())
      if (auto *Started = qobject_cast<TFormMain *>(Window); Started && Started->isVisible()) {
        Listed = Started->findChild<QPlainTextEdit *>(QStringLiteral("MemoFiles"))->toPlainText().split(u'\n');
        Started->close();
      }
  });
  EXPECT_EQ(App().Run(SettingsFile, {A, "b"}), 0);
  std::filesystem::current_path(Before);
  EXPECT_EQ(Listed, QStringList({Q(A), Q(B)}));

  // Dropped on the "Work" page (the list there hands the drop on).
  Start();
  ShowWork();
  QWidget *FileListView = Control<QPlainTextEdit>("MemoFiles")->viewport();
  EXPECT_TRUE(Drop(FileListView, {C, A}));
  EXPECT_EQ(MemoLines(), QStringList({Q(C), Q(A)}));
  EXPECT_EQ(Form->FileList(), std::vector<std::string>({C, A}));
  EXPECT_EQ(Form->InitDir(), FFolder.string() + "/");
  EXPECT_EQ(Form->FilterIndex(), 2);
  Click("SpeedButtonSelectInputFiles");
  ASSERT_EQ(DialogsSeen.size(), 1u);
  EXPECT_EQ(DialogsSeen[0].Folder, Q(FFolder.string()));
  EXPECT_EQ(DialogsSeen[0].StartNames, QStringList({Q(C)}));
  EXPECT_EQ(DialogsSeen[0].Filter, QStringLiteral("NM patches (*.pch)"));

  // A folder among the files stands for the files in it.
  EXPECT_TRUE(Drop(FileListView, {B, (FFolder / "sub").string()}));
  EXPECT_EQ(Form->FileList(), std::vector<std::string>({B, A}));
  // A web address among them: the drop is refused.
  QMimeData Web;
  Web.setUrls({QUrl::fromLocalFile(Q(C)), QUrl(QStringLiteral("https://example.org/d.txt"))});
  QDragEnterEvent Enter(QPoint(5, 5), Qt::CopyAction, &Web, Qt::LeftButton, {});
  QApplication::sendEvent(FileListView, &Enter);
  EXPECT_FALSE(Enter.isAccepted());
  EXPECT_EQ(Form->FileList(), std::vector<std::string>({B, A}));
  // Dropped on the "Explan" page: taken, and the "Work" page shows them.
  Control<QTabWidget>("PageControl")->setCurrentWidget(Control<QWidget>("TabSheetExplan"));
  EXPECT_TRUE(Drop(Control<QPlainTextEdit>("Memo1")->viewport(), {A, C}));
  EXPECT_EQ(Control<QTabWidget>("PageControl")->currentWidget(), Control<QWidget>("TabSheetWork"));
  EXPECT_EQ(Form->FileList(), std::vector<std::string>({A, C}));

  DoIt();
  EXPECT_EQ(Contents(C), "c\r\n");
  EXPECT_EQ(Contents(A), "a\r\n");
  EXPECT_EQ(Contents(B), "b\n");
  EXPECT_TRUE(Messages.isEmpty());
}

TEST_F(ProgramTest, FilterEntryFromTheSettings)
{
  const struct {
    const char *FiltInd;
    const char *Shown;
  } Cases[] = {
      {"0", "Text files (*.txt)"}, {"1", "Text files (*.txt)"}, {"2", "NM patches (*.pch)"},
      {"3", "All files (*.*)"},    {"4", "Text files (*.txt)"}, {"-1", "Text files (*.txt)"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.FiltInd);
    WriteSettings(std::string("[Settings]\nFiltInd=") + Case.FiltInd + "\nFstTm=0\n");
    DialogsSeen.clear();
    Start();
    Click("SpeedButtonSelectInputFiles");
    ASSERT_EQ(DialogsSeen.size(), 1u);
    EXPECT_EQ(DialogsSeen[0].Filter, QString::fromLatin1(Case.Shown));
  }
}

TEST_F(ProgramTest, DoItWithAnEmptyListConvertsNothing)
{
  const std::string File = MakeFile("untouched.txt", "a\nb");
  Start();
  ShowWork();
  DoIt();
  EXPECT_TRUE(Captions.isEmpty());
  EXPECT_EQ(Form->windowTitle(), QStringLiteral("KETRA"));
  EXPECT_FALSE(Control<QTimer>("Timer1")->isActive());
  EXPECT_TRUE(Messages.isEmpty());
  EXPECT_EQ(Contents(File), "a\nb");
}

TEST_F(ProgramTest, ARunStopsAtTheFirstFailureAndShowsItsMessageOnceWithTheCaptionBack)
{
  const std::string First = MakeFile("first.txt", "one\ntwo");
  const std::string Missing = Path("missing.txt");
  const std::string Third = MakeFile("third.txt", "three\n");
  Start();
  ShowWork();
  Select({First, Missing, Third});

  DoIt();
  EXPECT_EQ(Contents(First), "one\r\ntwo\r\n");
  EXPECT_EQ(Contents(Third), "three\n");
  EXPECT_FALSE(std::filesystem::exists(Missing));
  EXPECT_EQ(Captions.front(), Q(First));
  EXPECT_EQ(Captions.back(), QStringLiteral("KETRA"));
  EXPECT_EQ(Messages, QStringList({QStringLiteral("File not found.")}));
  EXPECT_EQ(MessageFiles, QStringList({Q(Missing)}));
  EXPECT_EQ(CaptionsAtMessage, QStringList({QStringLiteral("KETRA")}));
  EXPECT_FALSE(Control<QTimer>("Timer1")->isActive());
  // The run list stays as it was; the window goes on.
  EXPECT_EQ(Form->FileList(), std::vector<std::string>({First, Missing, Third}));
  // With the summary as its last line.
  EXPECT_EQ(MemoLines().size(), 4);
  EXPECT_EQ(MemoLines().back(), QStringLiteral("3 files: 1 converted, 0 already converted, 1 failed, 1 not reached "
                                               "\u2014 F8: the failure"));
  EXPECT_TRUE(Form->isVisible());
}

TEST_F(ProgramTest, DoItTwiceConvertsTheSameFilesAgain)
{
  const std::string First = MakeFile("web1.txt", "=3D41");
  const std::string Second = MakeFile("web2.txt", "x=3D42y\n");
  Start();
  ShowWork();
  QTest::mouseClick(Control<QCheckBox>("CheckBoxUnWeb"), Qt::LeftButton);
  Select({First, Second});

  DoIt();
  EXPECT_EQ(Contents(First), "=41\r\n");
  EXPECT_EQ(Contents(Second), "x=42y\r\n");
  DoIt();
  EXPECT_EQ(Contents(First), "A\r\n");
  EXPECT_EQ(Contents(Second), "xBy\r\n");
  // Each run names its first file, then (at Timer1's ticks, if the run
  // lasts that long) the file in work, and ends with "KETRA".
  ASSERT_GE(Captions.size(), 4);
  EXPECT_EQ(Captions.front(), Q(First));
  EXPECT_EQ(Captions.back(), QStringLiteral("KETRA"));
  EXPECT_EQ(Captions.count(QStringLiteral("KETRA")), 2);
  EXPECT_EQ(Captions.at(Captions.indexOf(QStringLiteral("KETRA")) + 1), Q(First));
  for (const QString &Caption : Captions)
    EXPECT_TRUE(Caption == Q(First) || Caption == Q(Second) || Caption == QStringLiteral("KETRA"))
        << Caption.toStdString();
  EXPECT_TRUE(Messages.isEmpty());
}

// A file already in its converted form is left as it is, time and inode,
// and the run goes on; one that is not text stops the run untouched.
TEST_F(ProgramTest, FilesAlreadyConvertedKeepTheirTimeAndFilesThatAreNotTextStopTheRun)
{
  const std::string Done = MakeFile("done.txt", "one\r\ntwo\r\n");
  const std::string Changes = MakeFile("changes.txt", "three\n");
  const std::string Utf32 = MakeFile("utf32.txt", std::string("\xFF\xFE\0\0h\0\0\0\n\0\0\0", 12));
  const std::string Last = MakeFile("last.txt", "four\n");
  for (const std::string &Name : {Done, Changes, Utf32})
    ASSERT_TRUE(MakeOld(Name));
  const ino_t DoneInode = Inode(Done);
  Start();
  ShowWork();
  Select({Done, Changes, Utf32, Last});
  DoIt();

  EXPECT_EQ(Contents(Done), "one\r\ntwo\r\n");
  EXPECT_EQ(ModificationTime(Done), PastTime);
  EXPECT_EQ(Inode(Done), DoneInode);
  EXPECT_EQ(Contents(Changes), "three\r\n");
  EXPECT_NE(ModificationTime(Changes), PastTime);
  EXPECT_EQ(Contents(Utf32), std::string("\xFF\xFE\0\0h\0\0\0\n\0\0\0", 12));
  EXPECT_EQ(ModificationTime(Utf32), PastTime);
  EXPECT_EQ(Contents(Last), "four\n");
  EXPECT_EQ(Messages, QStringList({QStringLiteral("Not a text file (UTF-32 byte-order mark)")}));
  EXPECT_EQ(MessageFiles, QStringList({Q(Utf32)}));
}

TEST_F(ProgramTest, ATabSizeBelowOneFromTheSettingsStopsTheRunBeforeTheFileIsWritten)
{
  WriteSettings("[Settings]\nTabSize=0\nUnTab=1\nFstTm=0\n");
  const std::string File = MakeFile("tabs.txt", "a\tb\n");
  Start();
  EXPECT_EQ(Control<QLineEdit>("EditTabsize")->text(), QStringLiteral("0"));
  Select({File});
  DoIt();
  EXPECT_EQ(Messages, QStringList({QStringLiteral("Invalid numeric input.")}));
  EXPECT_EQ(Contents(File), "a\tb\n");
  EXPECT_EQ(Form->windowTitle(), QStringLiteral("KETRA"));

  // The spin button brings the size back into range and the run goes through.
  Control<QWidget>("SpinButtonTabSize")->setFocus();
  QTest::keyClick(Control<QWidget>("SpinButtonTabSize"), Qt::Key_Up);
  EXPECT_EQ(Form->TabSize(), 1);
  DoIt();
  EXPECT_EQ(Contents(File), "a b\r\n");
  EXPECT_EQ(Messages.size(), 1);
}

TEST_F(ProgramTest, AReadOnlySettingsFileKeepsTheWindowOpenUntilAWriteSucceeds)
{
  WriteSettings("[Settings]\nTabSize=5\nFstTm=0\n");
  // No write bit at all: refused also for root.
  std::filesystem::permissions(SettingsFile, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::others_read);
  Start();
  EXPECT_EQ(Form->TabSize(), 5);
  const std::string File = MakeFile("list.txt", "x");
  Select({File});

  const QString Expected = QStringLiteral("Unable to write to ") + Q(SettingsFile) + u'.';
  Click("SpeedButtonExit");
  EXPECT_EQ(Messages, QStringList({Expected}));
  EXPECT_EQ(MessageFiles, QStringList({QString()})); // the message names the file itself
  EXPECT_TRUE(Form->isVisible());
  EXPECT_EQ(Contents(SettingsFile), "[Settings]\nTabSize=5\nFstTm=0\n");

  // Still usable, with the list kept; every later close tries again.
  EXPECT_EQ(Form->FileList(), std::vector<std::string>({File}));
  DoIt();
  EXPECT_EQ(Contents(File), "x\r\n");
  Form->close();
  EXPECT_EQ(Messages, QStringList({Expected, Expected}));
  EXPECT_TRUE(Form->isVisible());

  std::filesystem::permissions(SettingsFile, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  Click("SpeedButtonExit");
  EXPECT_FALSE(Form->isVisible());
  EXPECT_EQ(Messages.size(), 2);
  const TSettings Saved = ReadSettings(SettingsFile, TSettings{});
  EXPECT_EQ(Saved.TabSize, 5);
  EXPECT_EQ(Saved.InitDir, FFolder.string() + "/");
  EXPECT_EQ(Saved.FilterIndex, 1);
  EXPECT_FALSE(Saved.FirstTime);
}

TEST_F(ProgramTest, AFailureInTheCreationStepsIsShownAndTheWindowStillAppears)
{
  Form = std::make_unique<TFormMain>(SettingsFile, nullptr);
  HookCaptions();
  App().ShowMainWindow(*Form, [this] {
    Form->FormCreate();
    throw EInOutError(ioAccessDenied);
  });
  EXPECT_EQ(Messages, QStringList({QStringLiteral("File access denied.")}));
  EXPECT_TRUE(Form->isVisible());
  EXPECT_EQ(Form->TabSize(), 8);
  // Centred on the screen.
  const QRect Screen = Form->screen()->geometry();
  EXPECT_LE(std::abs(Form->geometry().center().x() - Screen.center().x()), 1);
  EXPECT_LE(std::abs(Form->geometry().center().y() - Screen.center().y()), 1);
}

// The program holds the signals that ask it to end and takes them in its
// event loop: one that comes during a run stops it, and the program ends by it
// once the file in work is whole.
TEST_F(ProgramTest, ASignalToEndTheProgramWaitsUntilTheFileInWorkIsWhole)
{
  std::vector<std::pair<int, bool>> Ended; // the signal, and whether a run was on
  App().SetTerminationAction([&](int Signal) { Ended.emplace_back(Signal, Form && Form->Running()); });
  // Held in this thread, which the signal is raised in (the program holds
  // them before any thread starts).
  ASSERT_TRUE(TApplication::HoldTerminationSignals());
  App().WatchTerminationSignals();

  std::vector<std::string> Files;
  for (const char *Name : {"one.txt", "two.txt", "three.txt"})
    Files.push_back(MakeFile(Name, "a\nb"));
  Start();
  ShowWork();
  Select(Files);
  bool Raised = false;
  QObject::connect(Form.get(), &QWidget::windowTitleChanged, Form.get(), [&](const QString &Title) {
    if (Title != QStringLiteral("KETRA") && !Raised) {
      Raised = true;
      std::raise(SIGTERM);
    }
  });
  // The worker waits before the second file until the signal has asked the
  // run to stop.
  TWindowCore &Core = Form->Core();
  Core.SetWorkerHook([&Core](std::size_t Index, bool Begun) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Index == 1 && !Begun && !Core.StopAsked() && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::yield();
  });
  DoIt();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !Ended.empty(); }));
  sigset_t Term;
  sigemptyset(&Term);
  sigaddset(&Term, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &Term, nullptr);
  App().SetTerminationAction({});

  EXPECT_EQ(Ended, (std::vector<std::pair<int, bool>>{{SIGTERM, false}}));
  for (const std::string &File : Files) {
    SCOPED_TRACE(File);
    const std::string Now = Contents(File);
    EXPECT_TRUE(Now == "a\nb" || Now == "a\r\nb\r\n") << Now;
  }
  EXPECT_EQ(Contents(Files.back()), "a\nb");
  for (const auto &Entry : std::filesystem::directory_iterator(FFolder))
    EXPECT_EQ(Entry.path().filename().string().find("journal"), std::string::npos);
}

TEST_F(ProgramTest, TheErrorBoxIsModalWithTheErrorIconOneOkButtonTheTitleAndTheFilesName)
{
  App().SetErrorDisplay({});
  Start();
  ShowWork();
  // A name with what markup would read as an entity, and a letter that is
  // not ASCII: shown as they are.
  const std::string Gone = Path("gone &amp; \xC3\xA4.txt");
  Select({Gone});

  QString Seen;
  QString SeenFile;
  bool Checked = false;
  // The box runs its own loop; look at it from there and close it.
  std::function<void()> Inspect = [&] {
    auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (Box == nullptr) {
      QTimer::singleShot(10, Inspect);
      return;
    }
    Checked = true;
    Seen = Box->text();
    SeenFile = Box->informativeText();
    EXPECT_EQ(Box->textFormat(), Qt::PlainText);
    const auto *FileLabel = Box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(FileLabel, nullptr);
    EXPECT_EQ(FileLabel->textFormat(), Qt::PlainText);
    EXPECT_TRUE(FileLabel->isVisible());
    EXPECT_EQ(Box->windowTitle(), App().Title());
    EXPECT_EQ(Box->icon(), QMessageBox::Critical);
    EXPECT_EQ(Box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_TRUE(Box->isModal());
    EXPECT_EQ(Box->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(Box->parentWidget(), Form.get());
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("KETRA"));
    QTest::mouseClick(Box->button(QMessageBox::Ok), Qt::LeftButton);
  };
  QTimer::singleShot(0, Inspect);
  DoIt();
  EXPECT_TRUE(Checked);
  EXPECT_EQ(Seen, QStringLiteral("File not found."));
  EXPECT_EQ(SeenFile, QString::fromUtf8(Gone));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_TRUE(Form->isVisible());
}

// An exception that escapes an event handler of any object is caught by the
// application, shown, and the program goes on.
class TThrowingObject : public QObject {
public:
  bool event(QEvent *Event) override
  {
    if (Event->type() == QEvent::User)
      throw EWriteError();
    return QObject::event(Event);
  }
};

TEST_F(ProgramTest, AnExceptionEscapingAnyHandlerIsShownByTheApplication)
{
  TThrowingObject Object;
  QEvent Event(QEvent::User);
  QCoreApplication::sendEvent(&Object, &Event);
  QCoreApplication::postEvent(&Object, new QEvent(QEvent::User));
  QCoreApplication::sendPostedEvents(&Object, QEvent::User);
  EXPECT_EQ(Messages, QStringList({QStringLiteral("Stream write error."), QStringLiteral("Stream write error.")}));
}

TEST_F(ProgramTest, TheEventLoopEndsWhenTheWindowIsClosed)
{
  Start();
  ShowWork();
  QTimer::singleShot(0, Form.get(), [this] { Click("SpeedButtonExit"); });
  QTimer Guard;
  QObject::connect(&Guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  Guard.start(10000);
  EXPECT_EQ(App().exec(), 0);
  EXPECT_FALSE(Form->isVisible());
  EXPECT_EQ(Contents(SettingsFile), FirstSave);
}

// The session manager's "die" reaches the program as a quit request while the
// window is open. The program ends without closing the window, so the
// settings are not written (Qt on its own would close every window first).
TEST_F(ProgramTest, TheSessionEndingEndsTheProgramWithoutWritingTheSettings)
{
  WriteSettings("[Settings]\nTabSize=5\nFstTm=0\n");
  Start();
  ShowWork();
  QTest::mouseClick(Control<QCheckBox>("CheckBoxUnBlank"), Qt::LeftButton);
  QTimer::singleShot(0, [] {
    QEvent Quit(QEvent::Quit);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &Quit);
  });
  QTimer Guard;
  QObject::connect(&Guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  Guard.start(10000);
  EXPECT_EQ(App().exec(), 0);
  EXPECT_TRUE(Form->isVisible());
  EXPECT_EQ(Contents(SettingsFile), "[Settings]\nTabSize=5\nFstTm=0\n");
  EXPECT_TRUE(Messages.isEmpty());
}

TEST(CommandLine, HelpAndVersionAnswerWithoutAWindow)
{
  for (const char *Option : {"-h", "--help"}) {
    SCOPED_TRACE(Option);
    const TProgramRun Run = RunProgram(KETRA_PROGRAM, {Option, "file.txt"});
    EXPECT_EQ(Run.Status, 0);
    EXPECT_EQ(Run.Out.rfind("Usage: ketra [--] [FILE]...\n", 0), 0u) << Run.Out;
    EXPECT_EQ(Run.Err, "");
  }
  for (const char *Option : {"-V", "--version"}) {
    SCOPED_TRACE(Option);
    const TProgramRun Run = RunProgram(KETRA_PROGRAM, {Option});
    EXPECT_EQ(Run.Status, 0);
    EXPECT_EQ(Run.Out, "ketra 1.1.1.0\n");
  }
}

TEST(ApplicationTitle, FromTheExecutablesFileName)
{
  const struct {
    const char *ExeName;
    const char *Title;
  } Cases[] = {
      {"ketra", "Ketra"},
      {"/usr/local/bin/ketra", "Ketra"},
      {"MYCONV.EXE", "Myconv"},
      {"ketra.new.exe", "Ketra"},
      {"/opt/My.Tools/KeTrA", "Ketra"},
      {"x", "X"},
      {"kETRA", "Ketra"},
      {"9LIVES", "9lives"},
      {".hidden", ""},
      {"", ""},
      {"\xC3\x84RGER.bin", "\xC3\x84rger"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.ExeName);
    EXPECT_EQ(ApplicationTitle(Case.ExeName), QString::fromUtf8(Case.Title));
  }
}

TEST(ApplicationTitle, NamesTheApplicationWithItsVersionAndIcon)
{
  EXPECT_EQ(QCoreApplication::applicationName(), App().Title());
  EXPECT_EQ(QCoreApplication::applicationVersion(), QStringLiteral("1.1.1.0"));
  EXPECT_FALSE(QApplication::windowIcon().isNull());
}

} // namespace

namespace {

// A file of Count copies of Block.
std::string MakeRepeated(const std::string &FileName, const std::string &Block, std::size_t Count)
{
  std::ofstream Stream(FileName, std::ios::binary | std::ios::trunc);
  for (std::size_t Index = 0; Index < Count; ++Index)
    Stream.write(Block.data(), static_cast<std::streamsize>(Block.size()));
  Stream.close();
  if (!Stream)
    ADD_FAILURE() << "cannot write " << FileName;
  return FileName;
}

// True when FileName holds exactly Count copies of Block.
bool HoldsRepeated(const std::string &FileName, const std::string &Block, std::size_t Count)
{
  std::ifstream Stream(FileName, std::ios::binary);
  std::string Piece(Block.size(), '\0');
  for (std::size_t Index = 0; Index < Count; ++Index)
    if (!Stream.read(Piece.data(), static_cast<std::streamsize>(Piece.size())) || Piece != Block)
      return false;
  return Stream.peek() == std::char_traits<char>::eof();
}

// True when both files hold the same bytes.
bool SameBytes(const std::string &First, const std::string &Second)
{
  std::ifstream One(First, std::ios::binary);
  std::ifstream Two(Second, std::ios::binary);
  std::string A(1 << 20, '\0');
  std::string B(1 << 20, '\0');
  for (;;) {
    One.read(A.data(), static_cast<std::streamsize>(A.size()));
    Two.read(B.data(), static_cast<std::streamsize>(B.size()));
    if (One.gcount() != Two.gcount() ||
        A.compare(0, static_cast<std::size_t>(One.gcount()), B, 0, static_cast<std::size_t>(Two.gcount())) != 0)
      return false;
    if (One.gcount() == 0)
      return true;
  }
}

// 1 MiB of text with something for every option: escapes, TABs, trailing
// blanks, every kind of line end.
std::string MixedBlock()
{
  const std::string Lines = "x=41\ty  \r\n\n\tindented\t \rlf only\n\r\nweb=3D=7\t\n";
  std::string Block;
  while (Block.size() + Lines.size() <= (1u << 20))
    Block += Lines;
  return Block;
}

bool NoJournalIn(const std::filesystem::path &Folder)
{
  for (const auto &Entry : std::filesystem::directory_iterator(Folder))
    if (Entry.path().filename().string().find("ketra-journal") != std::string::npos)
      return false;
  return true;
}

QString Line(const std::string &File, const char *State)
{
  return Q(File) + QStringLiteral(" \u2014 ") + QString::fromUtf8(State);
}

// A run over a large file: the window handles its events meanwhile, the
// controls that would change the run are disabled, and the file converts
// exactly as ketra-cli converts it (ConvertFile with the same options).
TEST_F(ProgramTest, ALargeFileConvertsWhileTheWindowAnswers)
{
  const std::string Block = MixedBlock();
  const std::string File = MakeRepeated(Path("large.txt"), Block, 256);
  const std::string Reference = MakeRepeated(Path("reference.txt"), Block, 256);
  Start();
  ShowWork();
  for (const char *Box : {"CheckBoxUnWeb", "CheckBoxUnTab", "CheckBoxUnBlank"})
    QTest::mouseClick(Control<QCheckBox>(Box), Qt::LeftButton);
  Select({File});

  int TicksDuringRun = 0;
  bool AllDisabled = true;
  bool ExitEnabled = true;
  QStringList Progress;
  std::atomic<bool> InWorkShown = false;
  QTimer Ticker;
  QObject::connect(&Ticker, &QTimer::timeout, [&] {
    if (!Form->Running())
      return;
    ++TicksDuringRun;
    for (const char *Name : {"SpeedButtonSelectInputFiles", "SpeedButtonDoIt", "CheckBoxUnWeb", "CheckBoxUnTab",
                             "CheckBoxUnBlank", "EditTabsize", "SpinButtonTabSize"})
      AllDisabled = AllDisabled && !Control<QWidget>(Name)->isEnabled();
    ExitEnabled = ExitEnabled && Control<QWidget>("SpeedButtonExit")->isEnabled();
    Progress << MemoLines().value(0);
    if (Progress.back().startsWith(Line(File, "in work")))
      InWorkShown = true;
  });
  // The file converts faster than the list shows a state: its conversion
  // begins once the list has shown it in work.
  Form->Core().SetWorkerHook([&](std::size_t, bool Begun) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Begun && !InWorkShown && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::yield();
  });
  Ticker.start(5);
  DoIt();
  Ticker.stop();
  Form->Core().SetWorkerHook(nullptr);

  EXPECT_GT(TicksDuringRun, 0);
  EXPECT_TRUE(AllDisabled);
  EXPECT_TRUE(ExitEnabled);
  EXPECT_FALSE(Progress.filter(Line(File, "in work")).isEmpty());
  EXPECT_TRUE(Control<QWidget>("SpeedButtonDoIt")->isEnabled());
  EXPECT_EQ(MemoLines(), QStringList({Line(File, "converted"),
                                      QStringLiteral("1 file: 1 converted, 0 already converted, 0 failed")}));
  EXPECT_EQ(Captions, QStringList({Q(File), QStringLiteral("KETRA")}));
  EXPECT_TRUE(Messages.isEmpty());

  ConvertFile(Reference, TConversionOptions{true, true, true, 8});
  EXPECT_TRUE(SameBytes(File, Reference));
  EXPECT_TRUE(NoJournalIn(FFolder));
}

TEST_F(ProgramTest, EveryFileOfARunShowsItsOutcomeInTheList)
{
  const std::string Converts = MakeFile("converts.txt", "a\nb");
  const std::string Unchanged = MakeFile("unchanged.txt", "a\r\n");
  const std::string NotText = MakeFile("utf32.txt", std::string("\xFF\xFE\0\0h\0\0\0\n\0\0\0", 12));
  const std::string Utf16Le = MakeFile("utf16le.txt", std::string("\xFF\xFEh\0\n\0", 6));
  const std::string Utf16Be = MakeFile("utf16be.txt", std::string("\xFE\xFF\0h\0\n", 6));
  const std::string ReadOnly = MakeFile("readonly.txt", "r\n");
  ASSERT_EQ(::chmod(ReadOnly.c_str(), 0444), 0);
  const std::string Missing = Path("missing.txt");
  const std::string Later = MakeFile("later.txt", "l\n");
  const struct {
    const char *Name;
    std::vector<std::string> Files;
    QStringList Shown;
    int Messages;
  } Cases[] = {
      {"all through",
       {Converts, Unchanged},
       {Line(Converts, "converted"), Line(Unchanged, "already converted, unchanged"),
        QStringLiteral("2 files: 1 converted, 1 already converted, 0 failed")},
       0},
      {"UTF-16",
       {Utf16Le, Utf16Be, Utf16Le},
       {Line(Utf16Le, "converted (UTF-16 LE)"), Line(Utf16Be, "converted (UTF-16 BE)"),
        Line(Utf16Le, "already converted, unchanged"),
        QStringLiteral("3 files: 2 converted, 1 already converted, 0 failed")},
       0},
      {"not text",
       {Unchanged, NotText, Later},
       {Line(Unchanged, "already converted, unchanged"), Line(NotText, "not text, untouched"),
        Line(Later, "not reached"),
        QStringLiteral("3 files: 0 converted, 1 already converted, 1 not text, untouched, 0 failed, 1 not reached "
                       "\u2014 F8: the failure")},
       1},
      {"read-only",
       {ReadOnly, Later},
       {Line(ReadOnly, "failed: File access denied"), Line(Later, "not reached"),
        QStringLiteral("2 files: 0 converted, 0 already converted, 1 failed, 1 not reached \u2014 F8: the failure")},
       1},
      {"missing",
       {Missing, Later},
       {Line(Missing, "failed: File not found"), Line(Later, "not reached"),
        QStringLiteral("2 files: 0 converted, 0 already converted, 1 failed, 1 not reached \u2014 F8: the failure")},
       1},
  };
  Start();
  ShowWork();
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Messages.clear();
    Select(Case.Files);
    EXPECT_EQ(MemoLines().size(), static_cast<qsizetype>(Case.Files.size()));
    DoIt();
    EXPECT_EQ(MemoLines(), Case.Shown);
    EXPECT_EQ(Messages.size(), Case.Messages);
  }
  EXPECT_EQ(Contents(ReadOnly), "r\n");
  EXPECT_EQ(Contents(Later), "l\n");
  EXPECT_EQ(Contents(Utf16Le), std::string("\xFF\xFEh\0\r\0\n\0", 8));
  EXPECT_EQ(Contents(Utf16Be), std::string("\xFE\xFF\0h\0\r\0\n", 8));
  // A new run list shows the plain names again.
  Select({Converts, Later});
  EXPECT_EQ(MemoLines(), QStringList({Q(Converts), Q(Later)}));
}

// Escape, or closing the window, in the middle of a run: the file in work is
// finished whole (its journal gone), the later files are not reached; closing
// then goes on as always.
TEST_F(ProgramTest, StoppingARunFinishesTheFileInWorkAndReachesNoMore)
{
  const std::string Block = MixedBlock();
  const std::string Converted = ConvertText(Block, TConversionOptions{});
  const struct {
    const char *Name;
    bool Close;
  } Cases[] = {{"Escape", false}, {"the close box", true}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::filesystem::remove(SettingsFile);
    const std::string Large = MakeRepeated(Path("large.txt"), Block, 256);
    const std::string Next = MakeFile("next.txt", "n\n");
    const std::string Last = MakeFile("last.txt", "l\n");
    Start();
    ShowWork();
    Select({Large, Next, Last});
    bool Asked = false;
    QObject::connect(Form.get(), &QWidget::windowTitleChanged, Form.get(), [&](const QString &Title) {
      if (Title == Q(Large) && !Asked) {
        Asked = true;
        QTimer::singleShot(0, Form.get(), [&] {
          if (Case.Close)
            Form->close();
          else
            QTest::keyClick(Form.get(), Qt::Key_Escape);
        });
      }
    });
    DoIt();
    EXPECT_TRUE(Asked);
    EXPECT_TRUE(HoldsRepeated(Large, Block, 256) || HoldsRepeated(Large, Converted, 256));
    EXPECT_TRUE(NoJournalIn(FFolder));
    EXPECT_EQ(Contents(Next), "n\n");
    EXPECT_EQ(Contents(Last), "l\n");
    const QStringList Shown = MemoLines();
    ASSERT_EQ(Shown.size(), 4);
    EXPECT_TRUE(Shown[0] == Line(Large, "converted") || Shown[0] == Line(Large, "stopped, untouched"))
        << Shown[0].toStdString();
    EXPECT_EQ(Shown.mid(1, 2), QStringList({Line(Next, "not reached"), Line(Last, "not reached")}));
    EXPECT_TRUE(Shown[3].endsWith(QStringLiteral(" 0 failed, 2 not reached"))) << Shown[3].toStdString();
    EXPECT_TRUE(Messages.isEmpty());
    if (Case.Close) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return !Form->isVisible(); }));
      EXPECT_EQ(Contents(SettingsFile), "[Settings]\nTabSize=8\nUnTab=0\nUnWeb=0\nUnBlank=0\nInitDir=" +
                                            FFolder.string() + "/\nFiltInd=1\nFstTm=0\n");
    } else {
      EXPECT_TRUE(Form->isVisible());
      EXPECT_FALSE(std::filesystem::exists(SettingsFile));
    }
  }
}

// In a run of several files the error box asks how to go on, with Qt's own
// Cancel (the default), Retry and Ignore, and is wide enough for the path on
// one line; Ignore goes on without the file, and F8 then leads to it.
TEST_F(ProgramTest, TheFailureBoxGoesOnWithoutTheFileAndF8LeadsToIt)
{
  App().SetFailureQuestion({});
  std::filesystem::create_directories(Path("deeper/folder/of/a/project"));
  const std::string Gone = Path("deeper/folder/of/a/project/gone.txt");
  const std::string After = MakeFile("deeper/folder/of/a/project/after.txt", "a\n");
  Start();
  ShowWork();
  Select({Gone, After});

  bool Checked = false;
  std::function<void()> Inspect = [&] {
    auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (Box == nullptr) {
      QTimer::singleShot(10, Inspect);
      return;
    }
    Checked = true;
    EXPECT_EQ(Box->text(), QStringLiteral("File not found."));
    EXPECT_EQ(Box->informativeText(), Q(Gone));
    EXPECT_EQ(Box->icon(), QMessageBox::Critical);
    EXPECT_EQ(Box->standardButtons(),
              QMessageBox::StandardButtons(QMessageBox::Cancel | QMessageBox::Retry | QMessageBox::Ignore));
    EXPECT_EQ(Box->defaultButton(), Box->button(QMessageBox::Cancel));
    EXPECT_EQ(Box->escapeButton(), Box->button(QMessageBox::Cancel));
    const auto *FileLabel = Box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    EXPECT_NE(FileLabel, nullptr);
    if (FileLabel != nullptr) {
      // As wide as the path: a label that wraps words breaks it nowhere.
      EXPECT_GE(FileLabel->width(), FileLabel->fontMetrics().horizontalAdvance(Q(Gone)));
    }
    QTest::mouseClick(Box->button(QMessageBox::Ignore), Qt::LeftButton);
  };
  QTimer::singleShot(0, Inspect);
  DoIt();
  App().SetFailureQuestion({});
  EXPECT_TRUE(Checked);
  EXPECT_EQ(Contents(After), "a\r\n");
  const QStringList Lines = MemoLines();
  ASSERT_EQ(Lines.size(), 3);
  EXPECT_EQ(Lines[0], Line(Gone, "failed, skipped: File not found"));
  EXPECT_EQ(Lines[2],
            QStringLiteral("2 files: 1 converted, 0 already converted, 1 failed, skipped \u2014 F8: the failure"));
  // The list ends marking the failure; F8 leads back to it from elsewhere.
  auto *Memo = Control<QPlainTextEdit>("MemoFiles");
  EXPECT_EQ(Memo->textCursor().selectedText(), Lines[0]);
  QApplication::setActiveWindow(Form.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
  Memo->setFocus();
  Memo->moveCursor(QTextCursor::End);
  QTest::keyClick(Memo, Qt::Key_F8);
  EXPECT_EQ(Memo->textCursor().selectedText(), Lines[0]);
  Memo->moveCursor(QTextCursor::End);
  QTest::keyClick(Memo, Qt::Key_F8, Qt::ShiftModifier);
  EXPECT_EQ(Memo->textCursor().selectedText(), Lines[0]);
}

// A journal found beside a file, or through the file's mark from a hard link
// in another folder: its box puts the journal's bytes back into the file
// (same inode), or leaves both as they are (the default).
TEST_F(ProgramTest, TheJournalBoxPutsTheOriginalBytesBackOrLeavesBoth)
{
  struct TCase {
    const char *Name;
    bool Restore;
    bool ThroughLink;
  };
  const TCase Cases[] = {{"put back", true, false},
                         {"leave", false, false},
                         {"put back through a hard link elsewhere", true, true},
                         {"leave through a hard link elsewhere", false, true}};
  std::filesystem::create_directory(Path("other"));
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const bool Restore = Case.Restore;
    // The journal a run killed at its first write leaves: the original bytes
    // and their record, then a torn file.
    std::filesystem::remove(Path("torn.txt"));
    const std::string Original = MakeFile("torn.txt", "original\n");
    const std::string Journal = JournalNameOf(Original);
    {
      const TConvertibleFile Opened(Original);
      TJournal Made;
      ASSERT_TRUE(Made.Prepare(Opened, Opened.Size()));
      ASSERT_NO_THROW(Made.Publish(Opened, Original, false));
    }
    std::string File = Original;
    if (Case.ThroughLink) {
      if (::getxattr(Original.c_str(), "user.ketra.journal", nullptr, 0) < 0) {
        std::filesystem::remove(Journal);
        std::cerr << "skipped: " << Case.Name << " (no extended attributes here)\n";
        continue;
      }
      File = Path("other/link.txt");
      std::filesystem::remove(File);
      ASSERT_EQ(::link(Original.c_str(), File.c_str()), 0);
    }
    std::ofstream(File, std::ios::binary | std::ios::in | std::ios::out) << "half\r\nconv";
    const ino_t FileInode = Inode(File);
    QStringList Asked;
    App().SetJournalQuestion([&](const QString &Message, const QString &FileName) {
      Asked << FileName;
      EXPECT_TRUE(Message.contains(Q(Journal))) << Message.toStdString();
      return Restore;
    });
    Start();
    ShowWork();
    Select({File});
    DoIt();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Form->Running(); }));
    App().SetJournalQuestion({});
    EXPECT_EQ(Asked, QStringList({Q(File)}));
    EXPECT_TRUE(Messages.isEmpty());
    EXPECT_EQ(Inode(File), FileInode);
    if (Restore) {
      EXPECT_EQ(Contents(File), "original\n");
      EXPECT_FALSE(std::filesystem::exists(Journal));
      EXPECT_EQ(MemoLines(), QStringList({Line(File, "its original bytes are back, journal removed"),
                                          QStringLiteral("1 file: 0 converted, 0 already converted, 1 put back "
                                                         "from their journals, 0 failed")}));
    } else {
      EXPECT_EQ(Contents(File), "half\r\nconv");
      EXPECT_TRUE(Contents(Journal).starts_with("original\n"));
      EXPECT_EQ(MemoLines(), QStringList({Line(File, "journal found, both files left as they are"),
                                          QStringLiteral("1 file: 0 converted, 0 already converted, 1 left with "
                                                         "their journals, 0 failed \u2014 F8: the failure")}));
      std::filesystem::remove(Journal);
      ::removexattr(Original.c_str(), "user.ketra.journal");
    }
    std::filesystem::remove(Path("other/link.txt"));
  }
}

// A folder dropped on the window or named on its command line becomes the
// files a walk with the default rules finds, by their full names in the
// walk's order: nothing of .git, of what git ignores, of the links.
TEST_F(ProgramTest, AFolderFromTheDesktopBecomesTheFilesItsWalkFinds)
{
  std::vector<std::string> Found;
  for (const std::string &Name : MakeProjectTree("tree"))
    Found.push_back(Path(Name));
  const std::string Loose = MakeFile("loose.txt", "l\n");
  std::filesystem::create_directory_symlink("tree", Path("treelink"));
  WriteSettings("[Settings]\nFstTm=0\n");
  const auto Shown = [](const std::vector<std::string> &Names) {
    QStringList Lines;
    for (const std::string &Name : Names)
      Lines << Q(Name);
    return Lines;
  };
  std::vector<std::string> ThroughLink;
  for (const std::string &Name : Found)
    ThroughLink.push_back(Path("treelink") + Name.substr(Path("tree").size()));
  std::vector<std::string> LooseFirst{Loose};
  LooseFirst.insert(LooseFirst.end(), Found.begin(), Found.end());

  const struct {
    const char *Name;
    const char *Way; // "work", "explan" (dropped there) or "command line"
    std::vector<std::string> Names;
    std::vector<std::string> Listed;
    std::string DialogFolder;
  } Cases[] = {
      {"dropped on the Work page", "work", {Path("tree")}, Found, Path("tree")},
      {"dropped after a file, with a slash, on the Explan page",
       "explan",
       {Loose, Path("tree") + "/"},
       LooseFirst,
       FolderName()},
      {"named relative to the current folder", "command line", {"tree"}, Found, {}},
      {"named as ./tree/.", "command line", {"./tree/."}, Found, {}},
      {"named through a link to it", "command line", {Path("treelink")}, ThroughLink, {}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    if (std::string(Case.Way) == "command line") {
      Form.reset();
      const auto [RunList, Listed] = StartedWith(Case.Names, FFolder);
      EXPECT_EQ(RunList, Case.Listed);
      EXPECT_EQ(Listed, Shown(Case.Listed));
      continue;
    }
    Start();
    const bool Work = std::string(Case.Way) == "work";
    if (Work)
      ShowWork();
    EXPECT_TRUE(
        Drop(Work ? Control<QPlainTextEdit>("MemoFiles")->viewport() : Control<QPlainTextEdit>("Memo1")->viewport(),
             Case.Names));
    EXPECT_EQ(Control<QTabWidget>("PageControl")->currentWidget(), Control<QWidget>("TabSheetWork"));
    EXPECT_EQ(Form->FileList(), Case.Listed);
    EXPECT_EQ(MemoLines(), Shown(Case.Listed));
    // The next dialog opens in the folder dropped first, or in the first
    // file's folder.
    DialogsSeen.clear();
    Click("SpeedButtonSelectInputFiles");
    ASSERT_EQ(DialogsSeen.size(), 1u);
    EXPECT_EQ(DialogsSeen[0].Folder, Q(Case.DialogFolder));
  }
  // Nothing in the tree was touched by listing it.
  EXPECT_EQ(Contents(Path("tree/b.txt")), "b\n");
}

// A run over a tree: a file the walk found that is not text is skipped and
// the run goes on; one named directly still stops the run, as always. The
// list says which file of how many is in work.
TEST_F(ProgramTest, ARunOverATreeSkipsFilesThatAreNotTextAndConvertsTheRest)
{
  std::filesystem::create_directories(Path("tree/deeper"));
  const std::string Binary("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  const std::string Utf32("\xFF\xFE\0\0h\0\0\0\n\0\0\0", 12);
  const std::string A = Path("tree/a.txt");
  const std::string Image = Path("tree/b.png");
  const std::string C = Path("tree/c.txt");
  const std::string Wide = Path("tree/deeper/wide.txt");
  const std::string D = Path("tree/deeper/z.txt");
  const std::string Named = Path("named.bin");
  const std::string Later = Path("later.txt");
  const auto MakeAll = [&] {
    MakeFile("tree/a.txt", "a\nb");
    MakeFile("tree/b.png", Binary);
    MakeFile("tree/c.txt", "c\r\n");
    MakeFile("tree/deeper/wide.txt", Utf32);
    MakeFile("tree/deeper/z.txt", "z\n\n\rz");
    MakeFile("named.bin", Binary);
    MakeFile("later.txt", "l\n");
    for (const std::string &Name : {Image, Wide, Named})
      ASSERT_TRUE(MakeOld(Name));
  };
  MakeAll();
  Start();
  ShowWork();
  // Every state the list passes through.
  QStringList Seen;
  QObject::connect(Control<QPlainTextEdit>("MemoFiles"), &QPlainTextEdit::textChanged, Form.get(),
                   [&] { Seen << MemoLines(); });
  EXPECT_TRUE(Drop(Control<QPlainTextEdit>("MemoFiles")->viewport(), {Path("tree")}));
  DoIt();
  EXPECT_EQ(MemoLines(),
            QStringList({Line(A, "converted"), Line(Image, "not text, skipped"),
                         Line(C, "already converted, unchanged"), Line(Wide, "not text, skipped"), Line(D, "converted"),
                         QStringLiteral("5 files: 2 converted, 1 already converted, 2 not text, "
                                        "skipped, 0 failed")}));
  EXPECT_TRUE(Messages.isEmpty()) << Messages.join(u'|').toStdString();
  EXPECT_EQ(Contents(A), "a\r\nb\r\n");
  EXPECT_EQ(Contents(D), "z\r\nz\r\n");
  for (const auto &[Name, Bytes] : {std::pair{Image, Binary}, std::pair{Wide, Utf32}}) {
    EXPECT_EQ(Contents(Name), Bytes);
    EXPECT_EQ(ModificationTime(Name), PastTime);
  }
  EXPECT_TRUE(NoJournalIn(Path("tree")));
  // Small files follow each other faster than the list shows them; a file
  // shown in work has its own place in the count of the walk's files.
  const std::string Files[] = {A, Image, C, Wide, D};
  for (const QString &Shown : Seen.filter(QStringLiteral("in work ("))) {
    bool Placed = false;
    for (std::size_t Index = 0; Index < 5; ++Index)
      Placed =
          Placed || Shown.startsWith(Line(Files[Index], ("in work (" + std::to_string(Index + 1) + " of 5)").c_str()));
    EXPECT_TRUE(Placed) << Shown.toStdString();
  }
  EXPECT_EQ(Seen.filter(QStringLiteral(" of 4)")), QStringList());

  // The same tree with a file that is not text named directly after it.
  MakeAll();
  Form->OpenFiles({Path("tree"), Named, Later});
  ASSERT_TRUE(QTest::qWaitFor([this] { return !Form->Walking(); }, 60000));
  DoIt();
  EXPECT_EQ(MemoLines(),
            QStringList({Line(A, "converted"), Line(Image, "not text, skipped"),
                         Line(C, "already converted, unchanged"), Line(Wide, "not text, skipped"), Line(D, "converted"),
                         Line(Named, "not text, untouched"), Line(Later, "not reached"),
                         QStringLiteral("7 files: 2 converted, 1 already converted, 2 not text, skipped, 1 not text, "
                                        "untouched, 0 failed, 1 not reached \u2014 F8: the failure")}));
  EXPECT_EQ(Messages, QStringList({QStringLiteral("Not a text file (a PNG image)")}));
  EXPECT_EQ(MessageFiles, QStringList({Q(Named)}));
  EXPECT_EQ(Contents(Named), Binary);
  EXPECT_EQ(Contents(Later), "l\n");
}

// A folder that a walk cannot read is listed where the walk met it, marked,
// and the run stops there as at a file that cannot be opened: the files
// before it converted, those after it not reached, the box names the folder.
TEST_F(ProgramTest, AFolderThatCannotBeReadIsListedAndStopsTheRunThere)
{
  std::filesystem::create_directories(Path("tree/locked"));
  const std::string A = MakeFile("tree/a.txt", "a\n");
  MakeFile("tree/locked/hidden.txt", "h\n");
  const std::string Z = MakeFile("tree/z.txt", "z\n");
  const std::string Locked = Path("tree/locked");
  // Root reads a folder whatever its permission bits say: the walk is then
  // made as nobody (the file-system user of this thread only).
  const bool Root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(FolderName().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Locked.c_str(), 0), 0);
  const auto AsAnotherUser = [Root](const std::function<void()> &Act) {
    if (Root)
      ::setfsuid(65534);
    Act();
    if (Root)
      ::setfsuid(0);
  };
  const struct {
    const char *Name;
    std::string Named;
    QStringList Listed;
    QStringList Shown;
    std::string AAfter;
  } Cases[] = {
      {"inside the tree",
       Path("tree"),
       {Q(A), Line(Locked, "folder, cannot be read: File access denied"), Q(Z)},
       {Line(A, "converted"), Line(Locked, "failed: File access denied"), Line(Z, "not reached"),
        QStringLiteral("3 files: 1 converted, 0 already converted, 1 failed, 1 not reached \u2014 F8: the failure")},
       "a\r\n"},
      {"the folder named",
       Locked,
       {Line(Locked, "folder, cannot be read: File access denied")},
       {Line(Locked, "failed: File access denied"),
        QStringLiteral("1 file: 0 converted, 0 already converted, 1 failed \u2014 F8: the failure")},
       "a\n"},
  };
  Start();
  ShowWork();
  // The walk runs on the window's worker thread: it walks as nobody there.
  Form->Core().SetWalkHook([&AsAnotherUser](const std::function<void()> &Walk) { AsAnotherUser(Walk); });
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Messages.clear();
    MessageFiles.clear();
    MakeFile("tree/a.txt", "a\n");
    EXPECT_TRUE(Drop(Control<QPlainTextEdit>("MemoFiles")->viewport(), {Case.Named}));
    EXPECT_EQ(MemoLines(), Case.Listed);
    DoIt();
    EXPECT_EQ(MemoLines(), Case.Shown);
    EXPECT_EQ(Messages, QStringList({QStringLiteral("File access denied.")}));
    EXPECT_EQ(MessageFiles, QStringList({Q(Locked)}));
    EXPECT_EQ(Contents(A), Case.AAfter);
    EXPECT_EQ(Contents(Z), "z\n");
    // A second run stops there again: the folder is not walked again.
    DoIt();
    EXPECT_EQ(Messages.size(), 2);
    EXPECT_EQ(MemoLines().filter(Line(Locked, "failed: File access denied")).size(), 1);
    EXPECT_EQ(Contents(Z), "z\n");
  }
  ASSERT_EQ(::chmod(Locked.c_str(), 0755), 0);
}

// "ketra FILE..." on a first start (no settings file) shows the "Work" page
// with the files; a name that is not valid UTF-8 is kept as its bytes,
// converts, and is shown with a replacement character.
TEST_F(ProgramTest, FilesFromTheCommandLineShowTheWorkPageAndKeepTheirBytes)
{
  const std::string Plain = MakeFile("plain.txt", "p\n");
  const std::string Latin1 = MakeFile("a\xE9.txt", "x\ny");
  ASSERT_FALSE(std::filesystem::exists(SettingsFile));
  QString Page;
  QStringList Listed;
  std::vector<std::string> RunList;
  QTimer::singleShot(0, [&] {
    for (QWidget *Window : QApplication::topLevelWidgets())
      if (auto *Started = qobject_cast<TFormMain *>(Window); Started && Started->isVisible()) {
        Page = Started->findChild<QTabWidget *>(QStringLiteral("PageControl"))->currentWidget()->objectName();
        Listed = Started->findChild<QPlainTextEdit *>(QStringLiteral("MemoFiles"))->toPlainText().split(u'\n');
        RunList = Started->FileList();
        Started->close();
      }
  });
  EXPECT_EQ(App().Run(SettingsFile, {Plain, Latin1}), 0);
  EXPECT_EQ(Page, QStringLiteral("TabSheetWork"));
  EXPECT_EQ(RunList, std::vector<std::string>({Plain, Latin1}));
  EXPECT_EQ(Listed, QStringList({Q(Plain), Q(FFolder.string()) + QStringLiteral("/a\uFFFD.txt")}));

  // Converted as ketra-cli converts it, from the command line and from a drop.
  Start();
  Form->OpenFiles({Latin1});
  DoIt();
  EXPECT_EQ(Contents(Latin1), "x\r\ny\r\n");
  EXPECT_TRUE(Messages.isEmpty());
  MakeFile("a\xE9.txt", "x\n\ny");
  QMimeData Data;
  Data.setUrls({QUrl::fromEncoded(QByteArray("file://") + QByteArray::fromStdString(Latin1).toPercentEncoding("/"))});
  QDropEvent Dropped(QPointF(5, 5), Qt::CopyAction, &Data, Qt::LeftButton, {});
  QApplication::sendEvent(Control<QPlainTextEdit>("MemoFiles")->viewport(), &Dropped);
  EXPECT_EQ(Form->FileList(), std::vector<std::string>({Latin1}));
  DoIt();
  EXPECT_EQ(Contents(Latin1), "x\r\ny\r\n");
  EXPECT_TRUE(Messages.isEmpty());
}

// A window larger than its screen, or placed partly off it, is brought
// wholly onto the screen's free area, frame included.
TEST_F(ProgramTest, TheWindowsFrameFitsTheScreen)
{
  Start();
  const QRect Area = Form->screen()->availableGeometry();
  const struct {
    const char *Name;
    QRect Geometry;
  } Cases[] = {
      {"taller than the screen, above its top", QRect(Area.left() + 10, Area.top() - 72, 424, Area.height() + 200)},
      {"off the right and bottom", QRect(Area.right() - 100, Area.bottom() - 100, 424, 300)},
      {"inside", QRect(Area.left() + 5, Area.top() + 5, 300, 200)},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Form->setGeometry(Case.Geometry);
    TApplication::FitOnScreen(*Form);
    EXPECT_TRUE(Area.contains(Form->frameGeometry())) << Form->frameGeometry().y();
    EXPECT_LE(Form->height(), Case.Geometry.height());
  }
}

} // namespace
