/*
 * Builds the program's menu bar and routes its Edit items to whichever text control has focus. The
 * EditItems table drives both building and enabling. EditMenu makes one action or separator per
 * entry, named after it. UpdateEditItems later finds those actions by name and enables each one
 * that CanEdit allows for the focused QPlainTextEdit, QTextEdit or QLineEdit. Choosing an item
 * calls Edit, which checks CanEdit again before passing the command to the text-area or line-edit
 * helper.
 */
#include "MenuBar1.h"

#include "App.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>

namespace {

// Separator entries in EditItems also carry Undo, but every loop skips separators before reading
// their command.
enum class EditCommand { Undo, Cut, Copy, Paste, Clear, SelectAll };

// QPlainTextEdit and QTextEdit share this interface without sharing a base.
template <typename TextArea> bool CanEditTextArea(const TextArea* area, EditCommand command) {
    // Copy needs only a selection, while every command that changes text also needs the area to be
    // editable.
    const bool editable = !area->isReadOnly();
    const bool selection = area->textCursor().hasSelection();
    switch (command) {
    case EditCommand::Undo:
        return editable && area->document()->isUndoAvailable();
    case EditCommand::Cut:
    case EditCommand::Clear:
        return editable && selection;
    case EditCommand::Copy:
        return selection;
    case EditCommand::Paste:
        return editable && area->canPaste();
    case EditCommand::SelectAll:
        // SelectAll depends only on the document having content, so it stays enabled in a
        // read-only area such as a log.
        return !area->document()->isEmpty();
    }
    // Reached only for a value outside the enum; false keeps the item disabled.
    return false;
}

template <typename TextArea> void EditTextArea(TextArea* area, EditCommand command) {
    switch (command) {
    case EditCommand::Undo:
        area->undo();
        break;
    case EditCommand::Cut:
        area->cut();
        break;
    case EditCommand::Copy:
        area->copy();
        break;
    case EditCommand::Paste:
        area->paste();
        break;
    case EditCommand::Clear: {
        // textCursor() hands back a value, so the edited cursor is set back to leave the area's
        // own cursor where the selection was.
        QTextCursor cursor = area->textCursor();
        cursor.removeSelectedText();
        area->setTextCursor(cursor);
        break;
    }
    case EditCommand::SelectAll:
        area->selectAll();
        break;
    }
}

bool CanEditLine(const QLineEdit* line, EditCommand command) {
    const bool editable = !line->isReadOnly();
    const bool selection = line->hasSelectedText();
    // A hidden entry never gives its text away.
    const bool revealing = line->echoMode() == QLineEdit::Normal;
    switch (command) {
    case EditCommand::Undo:
        return editable && line->isUndoAvailable();
    case EditCommand::Cut:
        return editable && selection && revealing;
    case EditCommand::Copy:
        return selection && revealing;
    case EditCommand::Paste: {
        // QLineEdit is asked nothing here: the item is enabled only while the system clipboard
        // holds text.
        const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
        return editable && clip && clip->hasText();
    }
    case EditCommand::Clear:
        return editable && selection;
    case EditCommand::SelectAll:
        return !line->text().isEmpty();
    }
    return false;
}

void EditLine(QLineEdit* line, EditCommand command) {
    switch (command) {
    case EditCommand::Undo:
        line->undo();
        break;
    case EditCommand::Cut:
        line->cut();
        break;
    case EditCommand::Copy:
        line->copy();
        break;
    case EditCommand::Paste:
        line->paste();
        break;
    case EditCommand::Clear:
        line->del(); // with a selection, removes just the selection
        break;
    case EditCommand::SelectAll:
        line->selectAll();
        break;
    }
}

// With no focused widget, or a focused control of another kind, every cast yields null and the
// command is refused.
bool CanEdit(QWidget* focus, EditCommand command) {
    if (auto* area = qobject_cast<QPlainTextEdit*>(focus))
        return CanEditTextArea(area, command);
    if (auto* area = qobject_cast<QTextEdit*>(focus))
        return CanEditTextArea(area, command);
    if (auto* line = qobject_cast<QLineEdit*>(focus))
        return CanEditLine(line, command);
    return false;
}

// The enabled state dates from the last focus move or menu opening, and the selection or clipboard
// may have changed since, so the check is repeated.
void Edit(QWidget* focus, EditCommand command) {
    if (!CanEdit(focus, command))
        return;
    if (auto* area = qobject_cast<QPlainTextEdit*>(focus))
        EditTextArea(area, command);
    else if (auto* area = qobject_cast<QTextEdit*>(focus))
        EditTextArea(area, command);
    else if (auto* line = qobject_cast<QLineEdit*>(focus))
        EditLine(line, command);
}

// One Edit menu entry; name becomes the object name that UpdateEditItems looks up.
struct EditItem {
    const char* name;
    const char* caption;
    const char* shortcut; // nullptr: none; "-": a separator line
    EditCommand command;
};

// In menu order. Qt's "Ctrl" is the platform's command key.
constexpr EditItem EditItems[] = {
    {"EditUndo", "&Undo", "Ctrl+Z", EditCommand::Undo},
    {"EditSeparator1", "-", nullptr, EditCommand::Undo},
    {"EditCut", "Cu&t", "Ctrl+X", EditCommand::Cut},
    {"EditCopy", "&Copy", "Ctrl+C", EditCommand::Copy},
    {"EditPaste", "&Paste", "Ctrl+V", EditCommand::Paste},
    {"EditClear", "&Delete", nullptr, EditCommand::Clear},
    {"EditSeparator2", "-", nullptr, EditCommand::Undo},
    {"EditSelectAll", "Select &All", "Ctrl+A", EditCommand::SelectAll},
};

// A separator is known by its caption alone; its shortcut and command are ignored.
bool IsSeparator(const EditItem& item) {
    return QLatin1String(item.caption) == "-";
}

QMenu* AddMenu(QMenuBar* bar, const char* name, const QString& caption) {
    QMenu* menu = bar->addMenu(caption);
    menu->setObjectName(QLatin1String(name));
    return menu;
}

QAction* AddItem(QMenu* menu, const char* name, const QString& caption) {
    QAction* item = menu->addAction(caption);
    item->setObjectName(QLatin1String(name));
    return item;
}

// The platform's automatic enabling: an Edit item is enabled only where the
// focused control can carry it out. The state is refreshed when the focus
// moves and whenever the menu opens; a key shortcut is taken by the text
// control itself before it reaches the menu.
void UpdateEditItems(QMenu* editMenu) {
    // Focus is read at call time rather than taken from focusChanged's arguments, so one function
    // serves the signal, aboutToShow and the first call.
    QWidget* focus = QApplication::focusWidget();
    for (const EditItem& item : EditItems) {
        if (IsSeparator(item))
            continue;
        // The lookup searches the menu's children on each refresh; a name not found leaves nothing
        // to update.
        if (auto* action = editMenu->findChild<QAction*>(QLatin1String(item.name)))
            action->setEnabled(CanEdit(focus, item.command));
    }
}

} // namespace

// The order of these calls is the order of the menus on the bar.
MenuBar1::MenuBar1() {
    FileMenu();
    EditMenu();
    HelpMenu();
}

// QPointer becomes null when the window destroys the bar, so the next call builds a fresh bar
// instead of returning a dangling pointer.
MenuBar1* MenuBar1::Instance() {
    static QPointer<MenuBar1> instance;
    if (!instance)
        instance = new MenuBar1();
    return instance;
}

QMenu* MenuBar1::FileMenu() {
    QMenu* menu = AddMenu(this, "FileMenu", tr("&File"));
    QAction* quit = AddItem(menu, "FileQuit", tr("&Quit"));
    // QuitRole lets Qt place the item where the platform expects its quit command.
    quit->setMenuRole(QAction::QuitRole);
    // The platform's quit shortcut; Ctrl+Q where the platform names none.
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Quit);
    if (keys.isEmpty())
        keys = {QKeySequence(Qt::CTRL | Qt::Key_Q)};
    quit->setShortcuts(keys);
    connect(quit, &QAction::triggered, qApp, [] { App::Quit(); });
    return menu;
}

QMenu* MenuBar1::EditMenu() {
    QMenu* menu = AddMenu(this, "EditMenu", tr("&Edit"));
    for (const EditItem& item : EditItems) {
        if (IsSeparator(item)) {
            // No text: a separator with one is drawn as a titled section.
            QAction* line = menu->addSeparator();
            line->setObjectName(QLatin1String(item.name));
            continue;
        }
        QAction* action = AddItem(menu, item.name, tr(item.caption));
        if (item.shortcut)
            action->setShortcut(QKeySequence(QLatin1String(item.shortcut)));
        // Captured by value, so each action keeps the command of its own entry.
        const EditCommand command = item.command;
        connect(action, &QAction::triggered, menu,
                [command] { Edit(QApplication::focusWidget(), command); });
    }
    // Together with the call below, this keeps enabling current at construction, on every focus
    // move and whenever the menu opens.
    connect(menu, &QMenu::aboutToShow, menu, [menu] { UpdateEditItems(menu); });
    // The menu is the context, so this connection ends when the menu is destroyed.
    connect(qApp, &QApplication::focusChanged, menu, [menu] { UpdateEditItems(menu); });
    UpdateEditItems(menu);
    return menu;
}

QMenu* MenuBar1::HelpMenu() {
    QMenu* menu = AddMenu(this, "HelpMenu", tr("&Help"));
    QAction* about = AddItem(menu, "HelpAbout", tr("About Quilmet Rovoduzudired…"));
    // AboutRole lets Qt place the item where the platform expects its about command.
    about->setMenuRole(QAction::AboutRole);
    // One handler runs per choice: the window that shows the bar registers
    // its own (MainWindow::AddMenuHandlers); a bar outside any window, as a
    // global menu bar is, reaches the application's.
    connect(about, &QAction::triggered, this, [this] {
        // A bar inside a window leaves the work to that window's handler. Only a parentless bar
        // calls the application, and only while App::Instance() is not null.
        if (!parentWidget())
            if (App* app = App::Instance())
                app->HandleMenuCommand(QStringLiteral("HelpAbout"));
    });
    return menu;
}
