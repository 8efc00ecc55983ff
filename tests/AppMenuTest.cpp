// The menu bar: its menus and items, the Edit items on the focused control,
// About through the menu, and Quit.

#include "AboutWindow.h"
#include "App.h"
#include "AppTestSupport.h"
#include "MainWindow.h"
#include "MenuBar1.h"

#include <QAction>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Upper bound, in milliseconds, on each wait for a closed window to be destroyed; used by TearDown
// and by the tests that close windows themselves.
constexpr int WaitMs = 20000;

// Each test starts from reset data and fresh prefs, then opens the main window. TearDown closes
// whichever of the main window and the About window still exists, and waits until both are gone,
// so no window leaks into the next test.
class MenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppTest::ResetData();
        // The prefs are written before OpenWindow so that the window starts with this loopback
        // stream address on the port DeadPort() gives.
        AppTest::WritePrefs(QStringLiteral("StreamURL=http://127.0.0.1:%1/listen\n")
                                .arg(AppTest::DeadPort())
                                .toUtf8());
        window = AppTest::OpenWindow();
        ASSERT_TRUE(window);
    }

    void TearDown() override {
        // Both pointers are cast to QWidget* because a braced list in a range-for needs one
        // element type; MainWindow* and AboutWindow* differ.
        for (QWidget* w :
             {static_cast<QWidget*>(window.data()), static_cast<QWidget*>(about.data())})
            if (w)
                w->close();
        // The QPointers turn null only once their widgets are deleted, so this checks destruction
        // rather than just hiding.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window && !about; }, WaitMs));
    }

    // Opens the Edit menu, as the operator does before choosing an item.
    void OpenEditMenu() { emit window->EditMenu()->aboutToShow(); }
    // The menu is opened before each item is triggered, because the tests only see the items'
    // enabled states change after aboutToShow, as when the operator opens the menu.
    void Choose(QAction* item) {
        OpenEditMenu();
        item->trigger();
    }

    // The six Edit items, in menu order, and which of them are enabled.
    std::vector<QAction*> EditItems() const {
        return {window->EditUndo(),  window->EditCut(),   window->EditCopy(),
                window->EditPaste(), window->EditClear(), window->EditSelectAll()};
    }
    // Reads the states as they are and does not open the menu, so callers call OpenEditMenu first.
    std::vector<bool> Enabled() const {
        std::vector<bool> enabled;
        for (QAction* item : EditItems())
            enabled.push_back(item->isEnabled());
        return enabled;
    }

    // The ASSERT here returns only from this helper, not from the calling test, so a test goes on
    // even if the window never became active.
    static void Activate(QWidget* w) {
        w->show();
        w->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    }

    // Both pointers go null when their widget is deleted; TearDown and the tests wait on that.
    QPointer<MainWindow> window;
    QPointer<AboutWindow> about;
};

TEST_F(MenuTest, BarHoldsTheMenusAndItemsInOrder) {
    struct Item {
        const char* name;
        QString caption;
        QString shortcut;
    };
    struct Menu {
        const char* name;
        QString caption;
        std::vector<Item> items;
    };
    // A caption of "-" marks a separator. Shortcuts are written in portable text, for example
    // "Ctrl+Q".
    const Menu menus[] = {
        {"FileMenu", "&File", {{"FileQuit", "&Quit", "Ctrl+Q"}}},
        {"EditMenu",
         "&Edit",
         {{"EditUndo", "&Undo", "Ctrl+Z"},
          {"EditSeparator1", "-", ""},
          {"EditCut", "Cu&t", "Ctrl+X"},
          {"EditCopy", "&Copy", "Ctrl+C"},
          {"EditPaste", "&Paste", "Ctrl+V"},
          {"EditClear", "&Delete", ""},
          {"EditSeparator2", "-", ""},
          {"EditSelectAll", "Select &All", "Ctrl+A"}}},
        {"HelpMenu",
         "&Help",
         {{"HelpAbout", QStringLiteral("About Quilmet Rovoduzudired\u2026"), ""}}},
    };

    // The application's bar and the window's are one instance.
    QMenuBar* bar = window->menuBar();
    EXPECT_EQ(bar, MenuBar1::Instance());

    const QList<QAction*> barItems = bar->actions();
    // Asserting the count first keeps the indexing into menus below in range.
    ASSERT_EQ(static_cast<size_t>(barItems.size()), std::size(menus));
    for (size_t m = 0; m < std::size(menus); ++m) {
        SCOPED_TRACE(menus[m].name);
        const QMenu* menu = barItems[static_cast<qsizetype>(m)]->menu();
        ASSERT_TRUE(menu);
        EXPECT_EQ(menu->objectName(), menus[m].name);
        EXPECT_EQ(menu->title(), menus[m].caption);
        // The menus' own actions carry no shortcut; only the "&" mnemonic in the title opens them.
        EXPECT_TRUE(menu->menuAction()->shortcut().isEmpty());
        const QList<QAction*> items = menu->actions();
        ASSERT_EQ(static_cast<size_t>(items.size()), menus[m].items.size());
        for (qsizetype i = 0; i < items.size(); ++i) {
            const Item& want = menus[m].items[static_cast<size_t>(i)];
            SCOPED_TRACE(want.name);
            EXPECT_EQ(items[i]->objectName(), want.name);
            EXPECT_EQ(items[i]->isSeparator(), want.caption == "-");
            // A separator carries no text: with one, it draws as a titled section.
            EXPECT_EQ(items[i]->text(), want.caption == "-" ? QString() : want.caption);
            // PortableText gives the same spelling on every platform, so one table fits them all.
            EXPECT_EQ(items[i]->shortcut().toString(QKeySequence::PortableText), want.shortcut);
            EXPECT_TRUE(items[i]->isVisible());
        }
    }

    // The window's accessors find the same items by name.
    const std::pair<QObject*, const char*> accessors[] = {
        {window->HelpMenu(), "HelpMenu"},
        {window->HelpAbout(), "HelpAbout"},
        {window->EditMenu(), "EditMenu"},
        {window->EditSelectAll(), "EditSelectAll"},
        {window->EditSeparator2(), "EditSeparator2"},
        {window->EditClear(), "EditClear"},
        {window->EditPaste(), "EditPaste"},
        {window->EditCopy(), "EditCopy"},
        {window->EditCut(), "EditCut"},
        {window->EditSeparator1(), "EditSeparator1"},
        {window->EditUndo(), "EditUndo"},
        {window->FileMenu(), "FileMenu"},
        {window->FileQuit(), "FileQuit"},
    };
    for (const auto& [item, name] : accessors) {
        // Stops at the first missing accessor, since objectName() on a null pointer would crash.
        ASSERT_TRUE(item) << name;
        EXPECT_EQ(item->objectName(), name);
    }
    // These roles let Qt move Quit and About into the application menu on macOS.
    EXPECT_EQ(window->FileQuit()->menuRole(), QAction::QuitRole);
    EXPECT_EQ(window->HelpAbout()->menuRole(), QAction::AboutRole);
}

TEST_F(MenuTest, EditItemsActOnTheFocusedLog) {
    window->AddLog(QStringLiteral("first line"));
    window->AddLog(QStringLiteral("second line"));
    Activate(window);

    // A control that cannot edit: nothing is enabled.
    window->IDNowButton()->setFocus();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return QApplication::focusWidget() == window->IDNowButton(); }));
    EXPECT_EQ(Enabled(), std::vector<bool>(6, false));

    // The read-only log: only Select All, then Copy once something is selected.
    QPlainTextEdit* log = window->LogArea();
    log->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == log; }));
    OpenEditMenu();
    EXPECT_EQ(Enabled(), (std::vector<bool>{false, false, false, false, false, true}));

    Choose(window->EditSelectAll());
    // selectedText() separates paragraphs with U+2029, while toPlainText() uses '\n', so the
    // separators are swapped before comparing.
    EXPECT_EQ(log->textCursor().selectedText().replace(QChar::ParagraphSeparator, u'\n'),
              log->toPlainText());
    OpenEditMenu();
    EXPECT_EQ(Enabled(), (std::vector<bool>{false, false, true, false, false, true}));

    // The clipboard is emptied first, so the comparison below proves that Copy filled it.
    QGuiApplication::clipboard()->clear();
    Choose(window->EditCopy());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), log->toPlainText());
    // Copying leaves the log's text unchanged.
    EXPECT_TRUE(log->toPlainText().contains(QStringLiteral("second line")));
}

TEST_F(MenuTest, EditItemsActOnAnEditableControl) {
    // The program's own controls are read-only; an editable one shows the
    // rest of the items at work. Both kinds of text control, each on its own.
    struct Editor {
        const char* kind;
        std::function<QWidget*(QWidget*)> make;
        std::function<QString(QWidget*)> text;
    };
    const Editor editors[] = {
        {"line", [](QWidget* parent) { return new QLineEdit(parent); },
         [](QWidget* w) { return static_cast<QLineEdit*>(w)->text(); }},
        {"text area", [](QWidget* parent) { return new QPlainTextEdit(parent); },
         [](QWidget* w) { return static_cast<QPlainTextEdit*>(w)->toPlainText(); }},
    };
    for (const Editor& editor : editors) {
        SCOPED_TRACE(editor.kind);
        QWidget host;
        // The editor is parented to the stack-allocated host, so it is destroyed at the end of
        // each pass.
        QWidget* edit = editor.make(&host);
        Activate(&host);
        edit->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == edit; }));
        QTest::keyClicks(edit, QStringLiteral("hello"));
        QGuiApplication::clipboard()->clear();

        OpenEditMenu();
        // After typing there is something to undo but no selection, and Paste is off because the
        // clipboard was emptied.
        EXPECT_EQ(Enabled(), (std::vector<bool>{true, false, false, false, false, true}));
        Choose(window->EditSelectAll());
        OpenEditMenu();
        // With everything selected, Cut, Copy and Delete turn on. Paste stays off because the
        // clipboard is still empty.
        EXPECT_EQ(Enabled(), (std::vector<bool>{true, true, true, false, true, true}));

        Choose(window->EditCut());
        EXPECT_EQ(editor.text(edit), QString());
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("hello"));
        OpenEditMenu();
        EXPECT_TRUE(window->EditPaste()->isEnabled());
        Choose(window->EditPaste());
        // Each paste inserts at the cursor after the last one: "hello" + "hello" gives
        // "hellohello".
        Choose(window->EditPaste());
        EXPECT_EQ(editor.text(edit), QStringLiteral("hellohello"));

        Choose(window->EditSelectAll());
        // Delete removes the selection without touching the clipboard.
        Choose(window->EditClear());
        EXPECT_EQ(editor.text(edit), QString());
        // A single Undo brings back the whole deleted selection.
        Choose(window->EditUndo());
        EXPECT_EQ(editor.text(edit), QStringLiteral("hellohello"));
    }
}

TEST_F(MenuTest, AboutShowsTheOneAboutWindow) {
    Activate(window);
    window->HelpAbout()->trigger();
    about = AboutWindow::Instance();
    ASSERT_TRUE(QTest::qWaitFor([&] { return about->isVisible(); }));
    EXPECT_FALSE(about->isModal());
    // With no parent, the About window can outlive the main window, which the test below relies
    // on.
    EXPECT_EQ(about->parentWidget(), nullptr);

    // Again, with the About window in front and with the main window in front.
    Activate(about);
    window->HelpAbout()->trigger();
    Activate(window);
    window->HelpAbout()->trigger();
    const auto aboutWindows = [] {
        int count = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            count += qobject_cast<AboutWindow*>(w) && w->isVisible();
        return count;
    };
    EXPECT_EQ(aboutWindows(), 1);
    EXPECT_EQ(AboutWindow::Instance(), about);

    // With the main window gone, the application's handler shows it still.
    window->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window; }, WaitMs));
    // The command is found by the item's object name, and the lookup still succeeds with no main
    // window left.
    EXPECT_TRUE(App::Instance()->HandleMenuCommand(QStringLiteral("HelpAbout")));
    EXPECT_EQ(AboutWindow::Instance(), about);
    EXPECT_EQ(aboutWindows(), 1);

    // Closed, it is discarded, and the next About builds a new one.
    about->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !about; }, WaitMs));
    EXPECT_EQ(aboutWindows(), 0);
    EXPECT_TRUE(App::Instance()->HandleMenuCommand(QStringLiteral("HelpAbout")));
    about = AboutWindow::Instance();
    EXPECT_TRUE(about->isVisible());
    EXPECT_EQ(aboutWindows(), 1);
}

TEST_F(MenuTest, QuitClosesEveryWindow) {
    // Opens About without the menu, so that Quit has two windows to close.
    App::Instance()->ShowAbout();
    about = AboutWindow::Instance();
    ASSERT_TRUE(about->isVisible());

    window->FileQuit()->trigger();

    // Both windows went through their closing (the main window's stops the
    // engine) and are gone.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window && !about; }, WaitMs));
}

} // namespace
