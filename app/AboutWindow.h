#pragma once

#include <QWidget>

#include <cstdint>

class QEvent;
class QImage;
class QLabel;
class QPainter;
class QPushButton;

// The About window: icon, name, version line, description, a link to the
// radio's web site and the copyright line. There is at most one; closing it
// discards it, and the next Instance() builds a new one, which reads the
// version data and the system colours afresh. Main thread only.
class AboutWindow : public QWidget {
    Q_OBJECT
public:
    // The open About window, or a new one, still hidden: the caller shows it.
    static AboutWindow* Instance();

    // The application icon from the resources, loaded on first success and
    // kept for the program's life.
    static QImage AppIcon();

    // "Version 2.0", or with a pre-release stage code (0 development,
    // 1 alpha, 2 beta) "Version 2.1.4 (2.1.4b12)".
    static QString VersionLine(int64_t major, int64_t minor, int64_t bugFix, int64_t stage,
                               int64_t nonRelease);

    // The site the link label opens.
    static QString SiteAddress();

    QWidget* IconCanvas() const { return mIconCanvas; }
    QLabel* NameLabel() const { return mNameLabel; }
    QLabel* VersionLabel() const { return mVersionLabel; }
    QLabel* DescriptionLabel() const { return mDescriptionLabel; }
    QLabel* LinkLabel() const { return mLinkLabel; }
    QLabel* CopyrightLabel() const { return mCopyrightLabel; }
    QPushButton* OKButton() const { return mOKButton; }

    void IconCanvas_Paint(QPainter& g);
    bool LinkLabel_MouseDown(int x, int y);
    void LinkLabel_MouseUp(int x, int y);
    void LinkLabel_MouseEnter();
    void OKButton_Pressed();
    void Event_Opening();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    AboutWindow();
    void _Layout();
    void CreateControls();

    QWidget* mIconCanvas = nullptr;
    QLabel* mNameLabel = nullptr;
    QLabel* mVersionLabel = nullptr;
    QLabel* mDescriptionLabel = nullptr;
    QLabel* mLinkLabel = nullptr;
    QLabel* mCopyrightLabel = nullptr;
    QPushButton* mOKButton = nullptr;
};
