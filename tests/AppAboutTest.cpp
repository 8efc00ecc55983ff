// The About window: version line, keys, link, colours and icon.

#include "AboutWindow.h"
#include "App.h"
#include "AppTestSupport.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// How long a test waits for the About window to be destroyed after a close; the QPointer below
// turns null only then, so a window that only hides would fail the wait.
constexpr int WaitMs = 20000;

// Stands in for the web browser.
class Browser : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Invoked by name through QDesktopServices::setUrlHandler, so it must stay a slot named
    // "Open"; it records the URL instead of starting a browser.
    void Open(const QUrl& url) { opened.append(url); }
};

// Each test starts with no About window open: TearDown closes any that is left and waits until it
// is gone, so the next Show makes a new window.
class AboutTest : public ::testing::Test {
protected:
    // Saved because a test changes the application palette; TearDown puts it back before closing
    // the window.
    void SetUp() override { mPalette = QApplication::palette(); }

    void TearDown() override {
        QApplication::setPalette(mPalette);
        if (about)
            about->close();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !about; }, WaitMs));
    }

    // ShowAbout makes or raises the window; the instance is then tracked through the QPointer,
    // which clears itself when the window is deleted.
    AboutWindow* Show() {
        App::Instance()->ShowAbout();
        about = AboutWindow::Instance();
        return about;
    }

    QPointer<AboutWindow> about;

private:
    QPalette mPalette;
};

// The WindowText colour of the label's own palette as ARGB, compared by value against the colours
// the window sets.
QRgb TextColour(const QWidget* w) {
    return w->palette().color(QPalette::WindowText).rgba();
}

// Stages 0, 1 and 2 add a bracketed build with the letter d, a or b and the non-release number,
// e.g. {2, 1, 4, 0, 12} gives "2.1.4d12"; stage 3 and out-of-range stages (7, -1) add nothing, and
// a bug-fix of 0 or -1 leaves out the third field.
TEST(AboutVersionLine, FollowsTheVersionData) {
    struct Case {
        int64_t major, minor, bugFix, stage, nonRelease;
        const char* line;
    };
    const Case cases[] = {
        {2, 0, 0, 3, 3, "Version 2.0"},
        {2, 0, 0, 2, 3, "Version 2.0 (2.0b3)"},
        {2, 1, 4, 0, 12, "Version 2.1.4 (2.1.4d12)"},
        {2, 1, 4, 1, 5, "Version 2.1.4 (2.1.4a5)"},
        {2, 0, 1, 3, 3, "Version 2.0.1"},
        {10, 20, 0, 2, 1000, "Version 10.20 (10.20b1000)"},
        {2, 0, -1, 3, 3, "Version 2.0"},
        {2, 1, 0, 7, 3, "Version 2.1"},
        {2, 1, 0, -1, 3, "Version 2.1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AboutWindow::VersionLine(c.major, c.minor, c.bugFix, c.stage, c.nonRelease),
                  QString::fromUtf8(c.line));
}

TEST_F(AboutTest, IsOneFixedWindowWithTheProgramsVersion) {
    Show();
    EXPECT_EQ(about->size(), QSize(285, 252));
    // Equal minimum and maximum sizes make the window impossible to resize.
    EXPECT_EQ(about->minimumSize(), about->maximumSize());
    // A close button only.
    const Qt::WindowFlags flags = about->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint) &&
                flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowFullscreenButtonHint));
    EXPECT_TRUE(about->windowTitle().isEmpty());
    EXPECT_EQ(about->VersionLabel()->text(), QStringLiteral("Version 2.0"));
    EXPECT_EQ(about->NameLabel()->text(), QStringLiteral("Quilmet Rovoduzudired"));
    EXPECT_EQ(about->LinkLabel()->toolTip(), AboutWindow::SiteAddress());
    // Labels show plain text and take no part in selection or focus.
    for (const QLabel* label :
         {about->NameLabel(), about->VersionLabel(), about->DescriptionLabel(), about->LinkLabel(),
          about->CopyrightLabel()}) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->textInteractionFlags(), Qt::NoTextInteraction);
    }
}

TEST_F(AboutTest, ReturnEnterAndEscapeCloseIt) {
    // The window is shown again for each key, since the previous key's close destroyed it.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        Show();
        about->activateWindow();
        // Key clicks go to the focused window, so it must be active before the key is sent.
        ASSERT_TRUE(QTest::qWaitForWindowActive(about));
        // The OK button is hidden yet default, which is how Return and Enter close the window.
        EXPECT_FALSE(about->OKButton()->isVisible());
        EXPECT_TRUE(about->OKButton()->isDefault());
        QTest::keyClick(about, key);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !about; }, WaitMs));
    }
}

TEST_F(AboutTest, LinkOpensOnReleaseInsideTheLabel) {
    Browser browser;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "Open");
    Show();
    QLabel* link = about->LinkLabel();
    const qreal w = link->width();
    const qreal h = link->height();

    struct Case {
        QPointF release;
        bool opens;
    };
    // A release opens the link only within [0, w) by [0, h): with w = 100, x = 99.5 opens and x =
    // 100 does not; the same holds for negative offsets.
    const Case cases[] = {
        {{0, 0}, true},       {{w - 1, h - 1}, true}, {{w - 0.5, 0}, true}, {{w, 0}, false},
        {{0, h}, false},      {{-1, 0}, false},       {{0, -1}, false},     {{-0.5, 0}, false},
        {{w + 40, 3}, false}, // pressed inside, dragged out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.release.x() << ", " << c.release.y());
        browser.opened.clear();
        // The label claims the press, so the release comes to it wherever it is.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), link->mapToGlobal(QPointF(2, 2)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(link, &press);
        // Accepting the press makes the label the mouse grabber, so the release is delivered to it
        // even when it falls outside.
        EXPECT_TRUE(press.isAccepted());
        QMouseEvent release(QEvent::MouseButtonRelease, c.release, link->mapToGlobal(c.release),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(link, &release);
        EXPECT_EQ(browser.opened,
                  c.opens ? QList<QUrl>{QUrl(AboutWindow::SiteAddress())} : QList<QUrl>{});
    }
    // Removed so that no later test's https link reaches this test's local Browser.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));

    // Entering the label gives it the pointing hand; the window keeps its arrow.
    EXPECT_EQ(link->cursor().shape(), Qt::ArrowCursor);
    QEnterEvent enter(QPointF(5, 5), link->mapTo(about, QPointF(5, 5)),
                      link->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(link, &enter);
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(about->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(AboutTest, ColoursAreReadOnceAtOpening) {
    // Sets window, text and disabled text colours in one application palette, as a system
    // appearance change would.
    const auto appearance = [](QColor window, QColor text, QColor disabled) {
        QPalette palette = QApplication::palette();
        palette.setColor(QPalette::Window, window);
        palette.setColor(QPalette::WindowText, text);
        palette.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
        QApplication::setPalette(palette);
    };
    // Two different disabled greys, so the test can tell which appearance a label took its colour
    // from.
    const QColor darkDisabled(0x70, 0x70, 0x70);
    const QColor lightDisabled(0xA0, 0xA0, 0xA0);

    appearance(QColor(0x20, 0x20, 0x20), Qt::white, darkDisabled);
    Show();
    // The link colour depends on the appearance: 0x419CFF over a dark window, 0x0068DA over a
    // light one.
    EXPECT_EQ(TextColour(about->LinkLabel()), qRgb(0x41, 0x9C, 0xFF));
    EXPECT_EQ(TextColour(about->VersionLabel()), darkDisabled.rgba());
    EXPECT_EQ(TextColour(about->CopyrightLabel()), darkDisabled.rgba());
    // Name and description wear the palette's text colour: readable when dark.
    EXPECT_EQ(TextColour(about->NameLabel()), qRgb(0xFF, 0xFF, 0xFF));
    EXPECT_EQ(TextColour(about->DescriptionLabel()), qRgb(0xFF, 0xFF, 0xFF));

    // A change of appearance leaves the open window as it was...
    appearance(QColor(0xF0, 0xF0, 0xF0), Qt::black, lightDisabled);
    EXPECT_EQ(TextColour(about->LinkLabel()), qRgb(0x41, 0x9C, 0xFF));
    EXPECT_EQ(TextColour(about->VersionLabel()), darkDisabled.rgba());

    // ...and a new window reads it afresh.
    about->close();
    // Must finish before Show, or ShowAbout could return the old window with the colours it read
    // when it opened.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !about; }, WaitMs));
    Show();
    EXPECT_EQ(TextColour(about->LinkLabel()), qRgb(0x00, 0x68, 0xDA));
    EXPECT_EQ(TextColour(about->VersionLabel()), lightDisabled.rgba());
    EXPECT_EQ(TextColour(about->CopyrightLabel()), lightDisabled.rgba());
    EXPECT_EQ(TextColour(about->NameLabel()), qRgb(0, 0, 0));
}

TEST_F(AboutTest, IconFillsItsCanvas) {
    const QImage icon = AboutWindow::AppIcon();
    ASSERT_FALSE(icon.isNull()) << "AppIcon.png is missing from the resources";
    Show();
    // Both images are converted to RGB32, so alpha plays no part in the comparison.
    const QImage shot = about->IconCanvas()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), QSize(64, 64));
    const QImage want = icon.scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_RGB32);

    // Scaling filters differ in detail; the picture as a whole must match,
    // corner to corner.
    int64_t difference = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const QRgb a = shot.pixel(x, y);
            const QRgb b = want.pixel(x, y);
            difference += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                          std::abs(qBlue(a) - qBlue(b));
        }
    // Mean difference per channel over 64 × 64 × 3 = 12288 samples; a total of 98304 averages
    // exactly 8 and fails.
    EXPECT_LT(difference / (64 * 64 * 3), 8);
    // The corners must match as well, so an icon drawn inset or with a border would fail even when
    // the average is close.
    for (const QPoint corner : {QPoint(0, 0), QPoint(63, 0), QPoint(0, 63), QPoint(63, 63)}) {
        const QRgb a = shot.pixel(corner);
        const QRgb b = want.pixel(corner);
        EXPECT_LE(std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                      std::abs(qBlue(a) - qBlue(b)),
                  12)
            << corner.x() << ", " << corner.y();
    }
}

} // namespace

#include "AppAboutTest.moc"
