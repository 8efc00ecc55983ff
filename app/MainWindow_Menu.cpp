// The window's side of the menu bar: its items found by name, and the one
// command the window handles itself.

#include "MainWindow.h"

#include "App.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

namespace {

template <typename Item> Item* FindItem(const QMainWindow* window, const char* name) {
    QMenuBar* bar = window->menuBar();
    return bar ? bar->findChild<Item*>(QLatin1String(name)) : nullptr;
}

} // namespace

QMenu* MainWindow::HelpMenu() const {
    return FindItem<QMenu>(this, "HelpMenu");
}
QAction* MainWindow::HelpAbout() const {
    return FindItem<QAction>(this, "HelpAbout");
}
QMenu* MainWindow::EditMenu() const {
    return FindItem<QMenu>(this, "EditMenu");
}
QAction* MainWindow::EditSelectAll() const {
    return FindItem<QAction>(this, "EditSelectAll");
}
QAction* MainWindow::EditSeparator2() const {
    return FindItem<QAction>(this, "EditSeparator2");
}
QAction* MainWindow::EditClear() const {
    return FindItem<QAction>(this, "EditClear");
}
QAction* MainWindow::EditPaste() const {
    return FindItem<QAction>(this, "EditPaste");
}
QAction* MainWindow::EditCopy() const {
    return FindItem<QAction>(this, "EditCopy");
}
QAction* MainWindow::EditCut() const {
    return FindItem<QAction>(this, "EditCut");
}
QAction* MainWindow::EditSeparator1() const {
    return FindItem<QAction>(this, "EditSeparator1");
}
QAction* MainWindow::EditUndo() const {
    return FindItem<QAction>(this, "EditUndo");
}
QMenu* MainWindow::FileMenu() const {
    return FindItem<QMenu>(this, "FileMenu");
}
QAction* MainWindow::FileQuit() const {
    return FindItem<QAction>(this, "FileQuit");
}

// The window handles About itself while it shows the bar; the application's
// handler serves a bar outside any window (MenuBar1).
void MainWindow::AddMenuHandlers() {
    if (QAction* about = HelpAbout())
        connect(about, &QAction::triggered, this, [this] { _HelpAbout_Action(); });
}

bool MainWindow::_HelpAbout_Action() {
    App::Instance()->ShowAbout();
    return true;
}
