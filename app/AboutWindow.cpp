#include "AboutWindow.h"

#include "App.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QUrl>

#include <cmath>

namespace {

constexpr int WindowWidth = 285;
constexpr int WindowHeight = 252;

const QString IconResource = QStringLiteral(":/AppIcon.png");
const QString Site = QStringLiteral("https://www.example.org/");
const QString ProductName = QStringLiteral("Quilmet Rovoduzudired");
const QString Description =
    QStringLiteral("Rebroadcasts ZPT Quilmet OTR with your local station ID.");
const QString Copyright = QStringLiteral("Copyright © Quilmet Radio");

const QColor LinkColourLight(0x00, 0x68, 0xDA);
const QColor LinkColourDark(0x41, 0x9C, 0xFF);

// Pixels, as on the desktop the layout was drawn for: in points, a 96 dpi
// screen would cut the name off at both ends.
constexpr int NamePixels = 14;
constexpr int TextPixels = 11;
constexpr int CopyrightPixels = 10;

// The open window; cleared as soon as it closes, so that the next About
// command builds a new one even before the closed one is deleted.
QPointer<AboutWindow> gOpenWindow;

QFont SystemFont(int pixels, bool bold = false, bool underline = false) {
    QFont font = QApplication::font();
    font.setPixelSize(pixels);
    font.setBold(bold);
    font.setUnderline(underline);
    return font;
}

void SetTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

// Labels keep the palette's text colour unless set otherwise at opening, so
// a dark desktop keeps the name and the description readable.
QLabel* MakeLabel(QWidget* window, const QRect& frame, const QString& text, const QFont& font) {
    auto* label = new QLabel(window);
    label->setGeometry(frame);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(font);
    label->setText(text);
    return label;
}

// Dark mode as the palette shows it: light text on a darker window.
bool IsDarkMode() {
    const QPalette palette = QApplication::palette();
    return palette.color(QPalette::WindowText).lightness() >
           palette.color(QPalette::Window).lightness();
}

} // namespace

AboutWindow::AboutWindow() : QWidget(nullptr) {
    setAttribute(Qt::WA_DeleteOnClose);
    _Layout();
    CreateControls();
    Event_Opening();
}

AboutWindow* AboutWindow::Instance() {
    if (!gOpenWindow)
        gOpenWindow = new AboutWindow();
    return gOpenWindow;
}

QImage AboutWindow::AppIcon() {
    static QImage icon;
    if (icon.isNull())
        icon.load(IconResource); // a failed load leaves it empty; the next call tries again
    return icon;
}

QString AboutWindow::VersionLine(int64_t major, int64_t minor, int64_t bugFix, int64_t stage,
                                 int64_t nonRelease) {
    QString stageLetter;
    switch (stage) {
    case 0:
        stageLetter = QStringLiteral("d");
        break;
    case 1:
        stageLetter = QStringLiteral("a");
        break;
    case 2:
        stageLetter = QStringLiteral("b");
        break;
    default:
        break; // final release, or a code we do not know: no letter
    }
    QString number = QString::number(major) + u'.' + QString::number(minor);
    if (bugFix > 0)
        number += u'.' + QString::number(bugFix);
    if (stageLetter.isEmpty())
        return QStringLiteral("Version ") + number;
    return QStringLiteral("Version %1 (%1%2%3)")
        .arg(number, stageLetter, QString::number(nonRelease));
}

QString AboutWindow::SiteAddress() {
    return Site;
}

void AboutWindow::_Layout() {
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QString());
    setFixedSize(WindowWidth, WindowHeight);
    setFont(SystemFont(App::SystemTextPixels));
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void AboutWindow::CreateControls() {
    mIconCanvas = new QWidget(this);
    mIconCanvas->setGeometry(110, 20, 64, 64);
    mIconCanvas->setFocusPolicy(Qt::NoFocus);
    mIconCanvas->installEventFilter(this);

    mNameLabel = MakeLabel(this, {20, 96, 245, 20}, ProductName, SystemFont(NamePixels, true));
    mVersionLabel = MakeLabel(this, {20, 118, 245, 16}, QString(), SystemFont(TextPixels));
    mDescriptionLabel = MakeLabel(this, {20, 146, 245, 32}, Description, SystemFont(TextPixels));
    mDescriptionLabel->setWordWrap(true);
    mLinkLabel =
        MakeLabel(this, {20, 186, 245, 18}, QUrl(Site).host(), SystemFont(TextPixels, false, true));
    mLinkLabel->setToolTip(Site);
    mLinkLabel->installEventFilter(this);
    mCopyrightLabel = MakeLabel(this, {20, 216, 245, 16}, Copyright, SystemFont(CopyrightPixels));

    // Never shown: it exists to be the window's default and cancel button,
    // which Qt honours only for visible buttons, hence the shortcuts.
    mOKButton = new QPushButton(QStringLiteral("OK"), this);
    mOKButton->setGeometry(185, 220, 80, 22);
    mOKButton->setDefault(true);
    mOKButton->hide();
    connect(mOKButton, &QPushButton::clicked, this, &AboutWindow::OKButton_Pressed);
    for (const int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, mOKButton, &QPushButton::click);
    }
}

void AboutWindow::Event_Opening() {
    const App* app = App::Instance();
    mVersionLabel->setText(VersionLine(app->MajorVersion, app->MinorVersion, app->BugVersion,
                                       app->StageCode, app->NonReleaseVersion));

    // Read once: a later change of appearance leaves this window as it is.
    const QPalette system = QApplication::palette();
    SetTextColour(mVersionLabel, system.color(QPalette::Disabled, QPalette::WindowText));
    SetTextColour(mCopyrightLabel,
                  QApplication::palette().color(QPalette::Disabled, QPalette::WindowText));
    SetTextColour(mLinkLabel, IsDarkMode() ? LinkColourDark : LinkColourLight);
}

void AboutWindow::IconCanvas_Paint(QPainter& g) {
    const QImage icon = AppIcon();
    if (icon.isNull())
        return;
    g.setRenderHint(QPainter::SmoothPixmapTransform);
    g.drawImage(QRect(0, 0, mIconCanvas->width(), mIconCanvas->height()), icon, icon.rect());
}

bool AboutWindow::LinkLabel_MouseDown(int x, int y) {
    Q_UNUSED(x);
    Q_UNUSED(y);
    return true; // claim the press, so that the release comes here too
}

void AboutWindow::LinkLabel_MouseUp(int x, int y) {
    if (x >= 0 && x < mLinkLabel->width() && y >= 0 && y < mLinkLabel->height())
        QDesktopServices::openUrl(QUrl(Site));
}

void AboutWindow::LinkLabel_MouseEnter() {
    mLinkLabel->setCursor(Qt::PointingHandCursor);
}

void AboutWindow::OKButton_Pressed() {
    close();
}

bool AboutWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mIconCanvas && event->type() == QEvent::Paint) {
        QPainter g(mIconCanvas);
        IconCanvas_Paint(g);
        return true;
    }
    if (watched == mLinkLabel) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton)
                break;
            // Whole points, as the handlers take them: a release at 244.6
            // of a 245-point label is inside it.
            const int x = static_cast<int>(std::floor(mouse->position().x()));
            const int y = static_cast<int>(std::floor(mouse->position().y()));
            if (event->type() == QEvent::MouseButtonPress)
                return LinkLabel_MouseDown(x, y);
            LinkLabel_MouseUp(x, y);
            return true;
        }
        case QEvent::Enter:
            LinkLabel_MouseEnter();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void AboutWindow::closeEvent(QCloseEvent* event) {
    if (gOpenWindow == this)
        gOpenWindow = nullptr;
    QWidget::closeEvent(event);
}
