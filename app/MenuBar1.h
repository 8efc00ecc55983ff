#pragma once

#include <QMenuBar>

class QMenu;

// The program's one menu bar: File (Quit), Edit (the standard editing items,
// acting on the focused text control) and Help (About). Menus and items carry
// their names as object names, so that a window finds them by name; the bar
// builds them once and never changes them.
//
// Ownership: the main window installs the instance with setMenuBar(), which
// takes ownership; the bar then lives exactly as long as that window, and
// Instance() keeps only a guarded pointer to it. On Linux a menu bar belongs
// to a window, so nothing can choose a menu item once the main window has
// gone; the About command of the application does not go through the bar and
// keeps working. Should anything ask for the bar after that, Instance() builds
// a new one.
class MenuBar1 : public QMenuBar {
    Q_OBJECT
public:
    // The single instance: the living one, or a new one with all menus built.
    static MenuBar1* Instance();

private:
    MenuBar1();
    QMenu* FileMenu();
    QMenu* EditMenu();
    QMenu* HelpMenu();
};
