// The real file dialog, driven as a user drives it: a key goes where the
// window system would deliver it, so that an open popup (the name completer's
// list) takes it first, as it does on a desktop.

#include "OpenDialog.h"
#include "Application.h"
#include "FrmMain.h"
#include "QtPrinters.h"

#include "Sandbox.h"

#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

class OpenDialogTest : public TSandbox {
protected:
  void SetUp() override
  {
    TSandbox::SetUp();
    for (const char *Name : {"README", "notes.txt", "alpha.txt", "alpine.txt", "patch.pch"})
      MakeFile(Name, "a\nb");
    MakeFile("ketra.INI", "[Settings]\nInitDir=" + FFolder.string() + "/\nFstTm=0\n");
    ASSERT_NO_FATAL_FAILURE(CreateForm(Qt::AscendingOrder));
  }

  // Makes a new window whose file dialog starts with the state that Qt's own
  // settings give it: its name column sorted in SortOrder, as a user may have
  // left it in an earlier session.
  void CreateForm(Qt::SortOrder SortOrder)
  {
    Form.reset();
    Dialog = nullptr;
    {
      // A dialog writes its view's state into Qt's settings when it goes.
      QFileDialog Earlier;
      Earlier.setOption(QFileDialog::DontUseNativeDialog);
      auto *Tree = Earlier.findChild<QTreeView *>(QStringLiteral("treeView"));
      ASSERT_NE(Tree, nullptr);
      Tree->header()->setSortIndicator(0, SortOrder);
    }
    Form = std::make_unique<TFormMain>(Path("ketra.INI"), RunFileDialogModal);
    Form->FormCreate();
    Form->show();
    QApplication::setActiveWindow(Form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    Dialog = Form->findChild<TOpenDialog *>(QStringLiteral("OpenDialog"));
    ASSERT_NE(Dialog, nullptr);
    const auto *Tree = Dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
    ASSERT_NE(Tree, nullptr);
    ASSERT_EQ(Tree->header()->sortIndicatorOrder(), SortOrder);
  }

  void TearDown() override
  {
    Form.reset();
    TSandbox::TearDown();
  }

  // A new window whose next file dialog opens in the sandbox's subfolder
  // Folder, with the files Names in it.
  void OpenIn(const std::string &Folder, std::initializer_list<const char *> Names)
  {
    std::filesystem::create_directories(PathOf(Path(Folder)));
    for (const char *Name : Names)
      MakeFile(Folder + '/' + Name, "a\nb");
    MakeFile("ketra.INI", "[Settings]\nInitDir=" + Path(Folder) + "/\nFstTm=0\n");
    ASSERT_NO_FATAL_FAILURE(CreateForm(Qt::AscendingOrder));
  }

  // Presses Alt+S on the main window and runs User inside the dialog once
  // its listing is loaded; returns when the dialog has closed and the main
  // window is active again.
  void SelectWith(std::function<void()> User)
  {
    bool Ran = false;
    QElapsedTimer Waited;
    Waited.start();
    QTimer Starter;
    QObject::connect(&Starter, &QTimer::timeout, [&] {
      if (QApplication::activeModalWidget() != Dialog)
        return;
      // A window manager would make the dialog the active window.
      if (!Dialog->isActiveWindow())
        QApplication::setActiveWindow(Dialog);
      else if (!Listed().isEmpty()) {
        Starter.stop();
        Ran = true;
        Waited.restart();
        User();
      }
    });
    // Ticks on inside whatever modal loop the user's steps open, so that a box
    // the dialog shows is closed too and the test never hangs.
    QTimer Watchdog;
    QObject::connect(&Watchdog, &QTimer::timeout, [&] {
      if (Waited.elapsed() > 15000)
        if (QWidget *Modal = QApplication::activeModalWidget()) {
          const auto *Open = Dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Open);
          ADD_FAILURE() << "stuck: user ran " << Ran << ", the dialog modal " << (Modal == Dialog) << ", active "
                        << Dialog->isActiveWindow() << ", folder " << Dialog->directory().path().toStdString()
                        << ", listed " << Listed().join(u' ').toStdString() << ", name box \""
                        << NameBox()->text().toStdString() << "\", Open enabled " << Open->isEnabled() << ", popup "
                        << (QApplication::activePopupWidget() != nullptr);
          Modal->close();
        }
    });
    Starter.start(10);
    Watchdog.start(100);
    Key(Qt::Key_S, Qt::AltModifier);
    // The button is pressed a moment after its key, as it shows itself down.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Ran && !Dialog->isVisible(); }, 40000));
    // The user's next key comes once the window shows itself active again.
    EXPECT_TRUE(QTest::qWaitForWindowActive(Form.get()));
  }

  // The names the dialog's list shows.
  QStringList Listed() const
  {
    const auto *List = Dialog->findChild<QListView *>(QStringLiteral("listView"));
    QStringList Names;
    for (int Row = 0; Row < List->model()->rowCount(List->rootIndex()); ++Row)
      Names << List->model()->index(Row, 0, List->rootIndex()).data().toString();
    Names.sort();
    return Names;
  }

  // The widget a key pressed now reaches: the open popup, else the focus,
  // else the active window.
  QWidget *KeyTarget() const
  {
    if (QWidget *Popup = QApplication::activePopupWidget())
      return Popup->focusWidget() ? Popup->focusWidget() : Popup;
    if (QWidget *Focus = QApplication::focusWidget())
      return Focus;
    return QApplication::activeWindow() ? QApplication::activeWindow() : Form.get();
  }

  void Key(Qt::Key Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier) const
  {
    QTest::keyClick(KeyTarget(), Key, Modifiers);
  }

  // Types Text over whatever the name box holds, as after Ctrl+A.
  void Type(const QString &Text) const
  {
    NameBox()->selectAll();
    for (const QChar Char : Text)
      QTest::keyClick(KeyTarget(), Char.toLatin1());
  }

  QLineEdit *NameBox() const { return Dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")); }

  void ChooseFilter(int Index)
  {
    auto *Combo = Dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
    Combo->setFocus(Qt::TabFocusReason);
    while (Combo->currentIndex() < Index)
      Key(Qt::Key_Down);
    while (Combo->currentIndex() > Index)
      Key(Qt::Key_Up);
    NameBox()->setFocus(Qt::TabFocusReason);
  }

  // Opens the dialog, shows the filter entry Filter, types Typed and
  // presses Enter: the run list it leaves, sorted.
  std::vector<std::string> TypeAndOpen(int Filter, const char *Typed)
  {
    SelectWith([&] {
      ChooseFilter(Filter);
      Type(QString::fromLatin1(Typed));
      Key(Qt::Key_Return);
    });
    std::vector<std::string> Chosen = Form->FileList();
    std::sort(Chosen.begin(), Chosen.end());
    return Chosen;
  }

  std::vector<std::string> RunList(std::initializer_list<const char *> Names) const
  {
    std::vector<std::string> List;
    for (const char *Name : Names)
      List.push_back(Path(Name));
    return List;
  }

  std::unique_ptr<TFormMain> Form;
  TOpenDialog *Dialog = nullptr;
};

TEST_F(OpenDialogTest, AllFilesListsNamesWithoutADotAndLetsOneBeTyped)
{
  QStringList Shown;
  SelectWith([&] {
    const QStringList TextFiles{QStringLiteral("alpha.txt"), QStringLiteral("alpine.txt"), QStringLiteral("notes.txt")};
    EXPECT_TRUE(QTest::qWaitFor([&] { return Listed() == TextFiles; }));
    ChooseFilter(2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Listed().size() == 6; }));
    Shown = Listed();
    Type(QStringLiteral("README"));
    Key(Qt::Key_Return);
  });
  EXPECT_EQ(Shown,
            QStringList({QStringLiteral("README"), QStringLiteral("alpha.txt"), QStringLiteral("alpine.txt"),
                         QStringLiteral("ketra.INI"), QStringLiteral("notes.txt"), QStringLiteral("patch.pch")}));
  EXPECT_EQ(Dialog->selectedNameFilter(), QStringLiteral("All files (*.*)"));
  EXPECT_EQ(Form->FileList(), RunList({"README"}));
  EXPECT_EQ(Form->FilterIndex(), 3);
}

TEST_F(OpenDialogTest, TheDefaultSuffixGoesOnlyToATypedNameThatDoesNotExistAsTyped)
{
  const struct {
    const char *Typed;
    int Filter;
    std::vector<std::string> Chosen;
  } Cases[] = {
      {"notes", 0, RunList({"notes.txt"})},
      {"notes", 2, RunList({"notes.txt"})},
      {"README", 2, RunList({"README"})},
      {"\"alpha\" \"notes\"", 2, RunList({"alpha.txt", "notes.txt"})},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Typed);
    EXPECT_EQ(TypeAndOpen(Case.Filter, Case.Typed), Case.Chosen);
  }
}

// Every name typed is taken, whatever the list selected meanwhile. Qt's
// selection, which it prefers, lost names: it read an empty pair of quotes
// (the start of the next name) as the dialog's folder itself and selected
// that, and deselecting it also dropped the typed file of the same row in
// its own folder (here "work", the first row of its parent, and a.txt the
// first of "work"); a typed name in another folder did the same.
TEST_F(OpenDialogTest, EveryTypedNameIsTaken)
{
  ASSERT_NO_FATAL_FAILURE(OpenIn("work", {"a.txt", "b.txt", "notes.txt", "README", "patch.pch"}));
  const auto Work = [this](std::initializer_list<const char *> Names) {
    std::vector<std::string> List;
    for (const char *Name : Names)
      List.push_back(Path(std::string("work/") + Name));
    std::sort(List.begin(), List.end());
    return List;
  };
  const struct {
    const char *Typed;
    int Filter;
    std::vector<std::string> Chosen;
    const char *MadeBefore = nullptr;
  } Cases[] = {
      {"b.txt", 0, Work({"b.txt"})},
      {"a", 0, Work({"a.txt"})},
      {"\"a.txt\" \"b.txt\"", 0, Work({"a.txt", "b.txt"})},
      {"\"b.txt\" \"a.txt\"", 0, Work({"a.txt", "b.txt"})},
      {"\"b\" \"a\" \"notes\"", 0, Work({"a.txt", "b.txt", "notes.txt"})},
      // Names that the filter does not list; one that exists as typed keeps
      // its name, one that does not gets the suffix.
      {"patch.pch", 0, Work({"patch.pch"})},
      {"\"README\" \"notes\"", 1, Work({"README", "notes.txt"})},
      {"\"notes\" \"patch.pch\"", 1, Work({"notes.txt", "patch.pch"})},
      {"\"a\" \"a.txt\" \"./a\"", 0, Work({"a.txt"})},
      {"\"a.txt\" \"sub/c\"", 2, Work({"a.txt", "sub/c.txt"}), "work/sub/c.txt"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Typed);
    if (Case.MadeBefore) {
      std::filesystem::create_directories(PathOf(Path(Case.MadeBefore)).parent_path());
      MakeFile(Case.MadeBefore, "a\nb");
    }
    EXPECT_EQ(TypeAndOpen(Case.Filter, Case.Typed), Case.Chosen);
    EXPECT_EQ(Form->FilterIndex(), Case.Filter + 1);
  }
}

// A typed name that leads to no file keeps the dialog open, with Qt's
// warning naming the file looked for, and the name box as typed.
TEST_F(OpenDialogTest, ATypedNameThatLeadsToNoFileIsRefused)
{
  const struct {
    const char *Typed;
    const char *Named;
  } Cases[] = {
      {"missing", "missing.txt"},                     // with the suffix
      {"\"notes\" \"missing\"", "missing.txt"},       // one of two
      {"notes.pch", "notes.pch"},                     // a name with a dot gets none
      {"\"alpha.txt\" \"README.txt\"", "README.txt"}, // README exists, not with .txt
      {"nofolder/notes", "notes.txt"},                // in a folder that does not exist
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Typed);
    QString Warning;
    bool OpenAfter = false;
    QString BoxAfter;
    SelectWith([&] {
      Type(QString::fromLatin1(Case.Typed));
      QTimer Reader;
      QObject::connect(&Reader, &QTimer::timeout, [&] {
        if (auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
          Reader.stop();
          Warning = Box->text();
          QTest::keyClick(Box, Qt::Key_Return);
        }
      });
      Reader.start(10);
      Key(Qt::Key_Return);
      OpenAfter = Dialog->isVisible();
      BoxAfter = NameBox()->text();
      // A window manager would make the dialog the active window again.
      QApplication::setActiveWindow(Dialog);
      EXPECT_TRUE(QTest::qWaitForWindowActive(Dialog));
      Key(Qt::Key_Escape);
    });
    EXPECT_TRUE(Warning.startsWith(QString::fromLatin1(Case.Named) + u"\nFile not found."_s)) << Warning.toStdString();
    EXPECT_TRUE(OpenAfter);
    EXPECT_EQ(BoxAfter, QString::fromLatin1(Case.Typed));
    EXPECT_TRUE(Form->FileList().empty());
  }
}

// After the dialog is accepted, in whichever way, the very next key on the
// main window acts: Alt+D converts the chosen file at once. The dialog's list
// and the completer's are filled in the background, in the order the dialog
// was left sorted in: the user picks the entry meant by its name, once it is
// listed, never by where it happens to be.
TEST_F(OpenDialogTest, NoInputIsLostAfterTheDialogIsAccepted)
{
  const auto List = [this] { return Dialog->findChild<QListView *>(QStringLiteral("listView")); };
  // Where Name is shown, once it is listed and laid out (the list is filled,
  // sorted and laid out in the background): a point that the list itself
  // maps to Name.
  const auto Cell = [&](const QString &Name) {
    QPoint Where;
    const bool Shown = QTest::qWaitFor(
        [&] {
          const QModelIndex Root = List()->rootIndex();
          for (int Row = 0; Row < List()->model()->rowCount(Root); ++Row) {
            const QModelIndex Index = List()->model()->index(Row, 0, Root);
            if (Index.data().toString() != Name)
              continue;
            Where = List()->visualRect(Index).center();
            return List()->visualRect(Index).isValid() && List()->indexAt(Where) == Index;
          }
          return false;
        },
        20000);
    if (!Shown)
      ADD_FAILURE() << Name.toStdString() << " is not shown";
    return Where;
  };
  const auto Completions = [&] {
    QCompleter *Completer = NameBox()->completer();
    QStringList Names;
    for (int Row = 0; Row < Completer->completionModel()->rowCount(); ++Row)
      Names << Completer->completionModel()->index(Row, 0).data().toString();
    Names.sort();
    return Names;
  };
  const auto Current = [&] { return NameBox()->completer()->popup()->currentIndex().data().toString(); };
  const struct {
    const char *Name;
    const char *File;
    std::function<void()> Accept;
  } Cases[] = {
      {"Enter on an entry of the completer's list", "alpha.txt",
       [&] {
         Type(QStringLiteral("alp"));
         const QStringList Both{QStringLiteral("alpha.txt"), QStringLiteral("alpine.txt")};
         ASSERT_TRUE(
             QTest::qWaitFor([&] { return NameBox()->completer()->popup()->isVisible() && Completions() == Both; }));
         // Down walks the list from the top (wrapping round), whatever its order.
         for (int Step = 0; Step < 6 && Current() != QStringLiteral("alpha.txt"); ++Step)
           Key(Qt::Key_Down);
         ASSERT_EQ(Current(), QStringLiteral("alpha.txt"));
         Key(Qt::Key_Return);
       }},
      {"a double click on the file", "alpine.txt",
       [&] {
         QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, Cell(QStringLiteral("alpine.txt")));
         ASSERT_TRUE(
             QTest::qWaitFor([&] { return List()->currentIndex().data().toString() == QStringLiteral("alpine.txt"); }));
         QTest::mouseDClick(List()->viewport(), Qt::LeftButton, {}, Cell(QStringLiteral("alpine.txt")));
       }},
      {"the Open button", "notes.txt",
       [&] {
         Type(QStringLiteral("notes"));
         // The completer's list would take the first click; Escape closes it
         // and leaves the dialog open.
         EXPECT_TRUE(QTest::qWaitFor([&] { return NameBox()->completer()->popup()->isVisible(); }));
         Key(Qt::Key_Escape);
         ASSERT_TRUE(Dialog->isVisible());
         QTest::mouseClick(Dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Open), Qt::LeftButton);
       }},
  };
  for (const Qt::SortOrder Order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
    SCOPED_TRACE(Order == Qt::AscendingOrder ? "sorted ascending" : "sorted descending");
    ASSERT_NO_FATAL_FAILURE(CreateForm(Order));
    for (const auto &Case : Cases) {
      SCOPED_TRACE(Case.Name);
      MakeFile(Case.File, "a\nb");
      SelectWith(Case.Accept);
      ASSERT_EQ(Form->FileList(), RunList({Case.File}));
      EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
      EXPECT_FALSE(NameBox()->completer()->popup()->isVisible());
      Key(Qt::Key_D, Qt::AltModifier);
      // The run goes on in the background; the next selection waits for its end.
      EXPECT_TRUE(
          QTest::qWaitFor([&] { return Contents(Path(Case.File)) == "a\r\nb\r\n" && !Form->Running(); }, 20000));
    }
  }
}

TEST_F(OpenDialogTest, TheStartingNameIsTheFirstFileOfTheLastAcceptedSelection)
{
  QString Start;
  const auto CancelAfterTyping = [&](const char *Text) {
    SelectWith([&] {
      Start = NameBox()->text();
      Type(QString::fromLatin1(Text));
      Key(Qt::Key_Escape);
    });
  };
  CancelAfterTyping("typed then cancelled");
  EXPECT_EQ(Start, QString());
  CancelAfterTyping("again");
  EXPECT_EQ(Start, QString());
  EXPECT_TRUE(Form->FileList().empty());

  SelectWith([&] {
    Type(QStringLiteral("\"notes.txt\" \"alpha.txt\""));
    Key(Qt::Key_Return);
  });
  ASSERT_EQ(Form->FileList().size(), 2u);
  const QString First = QFileInfo(QString::fromStdString(Form->FileList().front())).fileName();
  CancelAfterTyping("other");
  EXPECT_EQ(Start, First);
  CancelAfterTyping("");
  EXPECT_EQ(Start, First);
}

// The dialog on small screens and at large scales. The offscreen platform
// takes its screen's size from a configuration file named with it, and Qt its
// scale from QT_SCALE_FACTOR, both once when the application starts: each case
// runs this program again with both and with ScreenVariable set, in which only
// TOpenDialogOnScreen is registered and run.
constexpr const char *ScreenVariable = "KETRA_TEST_DIALOG_SCREEN";

TEST_F(OpenDialogTest, OpensWhollyOnSmallScreensAtAnyScale)
{
  const struct {
    int Width;
    int Height;
    const char *Scale;
  } Screens[] = {
      {1280, 800, "1"}, {1280, 800, "2"}, {1280, 800, "3"}, {1280, 800, "4"}, {1024, 600, "1.5"},
  };
  for (const auto &Screen : Screens) {
    SCOPED_TRACE(std::to_string(Screen.Width) + "x" + std::to_string(Screen.Height) + " at scale " + Screen.Scale);
    const std::string Configuration = MakeFile(
        "screen.json", R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": )" + std::to_string(Screen.Width) +
                           R"(, "height": )" + std::to_string(Screen.Height) + "}]}");
    QProcessEnvironment Environment = QProcessEnvironment::systemEnvironment();
    Environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen:configfile="_s + QString::fromStdString(Configuration));
    Environment.insert(u"QT_SCALE_FACTOR"_s, QString::fromLatin1(Screen.Scale));
    Environment.insert(QString::fromLatin1(ScreenVariable), u"1"_s);
    QProcess Child;
    Child.setProcessEnvironment(Environment);
    Child.setProcessChannelMode(QProcess::MergedChannels);
    Child.start(QCoreApplication::applicationFilePath(), {u"--gtest_filter=OpenDialogOnScreen.*"_s});
    ASSERT_TRUE(Child.waitForFinished(120000));
    const std::string Output = Child.readAll().toStdString();
    EXPECT_EQ(Child.exitStatus(), QProcess::NormalExit) << Output;
    EXPECT_EQ(Child.exitCode(), 0) << Output;
    EXPECT_NE(Output.find("[  PASSED  ] 1 test."), std::string::npos) << Output;
  }
}

// In the process of one screen: the dialog opens with its frame wholly on the
// screen's free area and every control of its lower rows inside it, at the
// size Qt gives it and when it was left larger than the screen, and stays
// resizable.
class TOpenDialogOnScreen : public OpenDialogTest {
  void TestBody() override
  {
    for (const bool LeftLarge : {false, true}) {
      SCOPED_TRACE(LeftLarge ? "left larger than the screen" : "as Qt sizes it");
      if (LeftLarge)
        Dialog->resize(Dialog->screen()->geometry().size() * 2);
      SelectWith([&] {
        const QRect Area = Dialog->screen()->availableGeometry();
        EXPECT_TRUE(Area.contains(Dialog->frameGeometry()))
            << "screen " << Area.width() << "x" << Area.height() << ", dialog " << Dialog->frameGeometry().width()
            << "x" << Dialog->frameGeometry().height() << " at " << Dialog->frameGeometry().x() << ","
            << Dialog->frameGeometry().y();
        for (const char *Name : {"fileNameEdit", "fileTypeCombo", "buttonBox"}) {
          const auto *Control = Dialog->findChild<QWidget *>(QString::fromLatin1(Name));
          ASSERT_NE(Control, nullptr) << Name;
          const QRect Where(Control->mapToGlobal(QPoint(0, 0)), Control->size());
          EXPECT_TRUE(Dialog->geometry().contains(Where)) << Name;
        }
        EXPECT_LT(Dialog->minimumWidth(), Dialog->maximumWidth());
        EXPECT_LT(Dialog->minimumHeight(), Dialog->maximumHeight());
        EXPECT_TRUE(Dialog->isSizeGripEnabled());
        Key(Qt::Key_Escape);
      });
    }
  }
};

[[maybe_unused]] const bool OnScreenRegistered =
    qEnvironmentVariableIsSet(ScreenVariable) &&
    testing::RegisterTest("OpenDialogOnScreen", "OpensWhollyOnTheScreen", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> OpenDialogTest * { return new TOpenDialogOnScreen; }) != nullptr;

} // namespace
