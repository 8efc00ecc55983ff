// How the windows look: every text fits its frame at the screen's DPI (this
// file is built twice, once for a 144 dpi screen), and text stays readable
// in a light and a dark palette.

#include "AppTestSupport.h"

#include "AboutWindow.h"
#include "App.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#ifdef RZ_LOOK_DPI
#define LookTest LookTestAtHighDpi
// Unscaled, as an X11 desktop with a high font DPI setting is: Qt's own
// scaling would enlarge everything alike and hide a clipped text.
[[maybe_unused]] static const bool sUnscaled = qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
#endif

using namespace AppTest;

namespace {

// A status line as long as the engine makes them in daily use.
const QString LongStatus = QStringLiteral(
    "Buffering\u2026 \u00B7 Connected (ICY 200 OK) \u00B7 look-ahead 12.3 s \u00B7 output delay "
    "0.35 s");
// The longest it makes: the Station ID playing, buffering, a server's status
// line as long as it is shown (cut at 200 characters, of wide letters, with
// markup that must stay text), the look-ahead at its top.
const QString LongestStatus =
    QStringLiteral("Playing Station ID \u00B7 Buffering\u2026 \u00B7 Connected (") +
    (QStringLiteral("ICY 200 <b>") + QString(300, u'W')).left(200) +
    QStringLiteral("\u2026) \u00B7 look-ahead 60.0 s \u00B7 output delay 0.35 s");

// The frame a widget's text has to fit, and the text.
struct TextFrame {
    QString name;
    QWidget* widget;
    QString text;
    QRect frame; // in the widget's own coordinates
    bool wraps = false;
};

std::vector<TextFrame> Frames(MainWindow* w, AboutWindow* about) {
    std::vector<TextFrame> frames;
    for (QLabel* label : {w->IDLogLabel(), w->StatusLabel(), w->OutputLabel(), about->NameLabel(),
                          about->VersionLabel(), about->DescriptionLabel(), about->LinkLabel(),
                          about->CopyrightLabel()})
        frames.push_back({label->objectName().isEmpty() ? label->text() : label->objectName(),
                          label, label->text(), label->contentsRect(), label->wordWrap()});
    // Buttons and the check box: the room the style leaves for their text.
    const std::vector<std::pair<QAbstractButton*, QStyle::SubElement>> buttons{
        {w->IDNowButton(), QStyle::SE_PushButtonContents},
        {w->IDFileButton(), QStyle::SE_PushButtonContents},
        {w->MeterCheck(), QStyle::SE_CheckBoxContents}};
    for (const auto& [button, contents] : buttons) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect room = button->style()->subElementRect(contents, &option, button);
        frames.push_back({button->objectName(), button, button->text(), room, false});
    }
    QHeaderView* header = w->ScheduleList()->header();
    const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    for (int column = 0; column < 2; ++column)
        frames.push_back({QStringLiteral("ScheduleList column %1").arg(column), header,
                          w->ScheduleList()->headerItem()->text(column),
                          QRect(0, 0, header->sectionSize(column) - 2 * margin, header->height()),
                          false});
    frames.push_back({QStringLiteral("OutputMenu"), w->OutputMenu(), w->OutputMenu()->currentText(),
                      w->OutputMenu()->rect(), false});
    return frames;
}

// WCAG contrast ratio of two colours.
double Contrast(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a) + 0.05;
    const double lb = luminance(b) + 0.05;
    return la > lb ? la / lb : lb / la;
}

QPalette DarkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x32, 0x32, 0x32));
    p.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xEE));
    p.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x1E));
    p.setColor(QPalette::AlternateBase, QColor(0x2A, 0x2A, 0x2A));
    p.setColor(QPalette::Text, QColor(0xEE, 0xEE, 0xEE));
    p.setColor(QPalette::Button, QColor(0x3C, 0x3C, 0x3C));
    p.setColor(QPalette::ButtonText, QColor(0xEE, 0xEE, 0xEE));
    p.setColor(QPalette::Highlight, QColor(0x2A, 0x6D, 0xC9));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x9A, 0x9A, 0x9A));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x9A, 0x9A, 0x9A));
    return p;
}

} // namespace

class LookTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetData();
        WritePrefs("StreamURL=http://127.0.0.1:" + QByteArray::number(DeadPort()) + "/listen\n");
    }
    void TearDown() override {
        delete mAbout.data();
        CloseWindow();
        QApplication::setPalette(QApplication::style()->standardPalette());
    }
    AboutWindow* OpenAbout() {
        mAbout = AboutWindow::Instance();
        return mAbout;
    }
    QPointer<AboutWindow> mAbout;
};

TEST_F(LookTest, EveryTextFitsItsFrame) {
#ifdef RZ_LOOK_DPI
    // The screen really is the one this build is for.
    ASSERT_EQ(qRound(QGuiApplication::primaryScreen()->logicalDotsPerInch()), RZ_LOOK_DPI);
#endif
    MainWindow* w = OpenWindow(false);
    QLabel* status = w->StatusLabel();
    AboutWindow* about = OpenAbout();
    for (const QString& line : {LongStatus, LongestStatus}) {
        SCOPED_TRACE(line.size());
        MainWindowTestAccess{*w}.ShowStatus(line);
        for (const TextFrame& f : Frames(w, about)) {
            SCOPED_TRACE(f.name.toStdString());
            const QFontMetrics metrics(f.widget->font());
            const QRect needed =
                f.wraps ? metrics.boundingRect(f.frame, Qt::TextWordWrap, f.text)
                        : QRect(0, 0, metrics.horizontalAdvance(f.text), metrics.height());
            EXPECT_LE(needed.width(), f.frame.width()) << f.text.toStdString();
            EXPECT_LE(needed.height(), f.frame.height()) << f.text.toStdString();
        }
    }
    // The longest loses its middle, the server's text, and shows it whole as
    // the tooltip, in plain words; a line that fits is shown whole again,
    // without a tooltip.
    const QString shown = status->text();
    EXPECT_NE(shown, LongestStatus);
    EXPECT_TRUE(
        shown.startsWith(QStringLiteral("Playing Station ID \u00B7 Buffering\u2026 \u00B7 ")))
        << shown.toStdString();
    EXPECT_TRUE(
        shown.endsWith(QStringLiteral(" \u00B7 look-ahead 60.0 s \u00B7 output delay 0.35 s")))
        << shown.toStdString();
    EXPECT_EQ(StatusLine(w), LongestStatus);
    MainWindowTestAccess{*w}.ShowStatus(LongStatus);
    EXPECT_EQ(status->text(), LongStatus);
    EXPECT_EQ(status->toolTip(), QString());
}

TEST_F(LookTest, TextContrastsWithItsBackgroundInALightAndADarkPalette) {
    struct Case {
        const char* name;
        QPalette palette;
    };
    const Case cases[] = {
        {"light", QApplication::style()->standardPalette()},
        {"dark", DarkPalette()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QApplication::setPalette(c.palette);
        MainWindow* w = OpenWindow(false);
        AboutWindow* about = OpenAbout();
        const QColor window = c.palette.color(QPalette::Window);

        struct Text {
            const char* name;
            QWidget* widget;
            double least; // the link's fixed blues are held to the large-text ratio
        };
        const Text texts[] = {
            {"IDLogLabel", w->IDLogLabel(), 4.5},
            {"StatusLabel", w->StatusLabel(), 4.5},
            {"OutputLabel", w->OutputLabel(), 4.5},
            {"MeterCheck", w->MeterCheck(), 4.5},
            {"NameLabel", about->NameLabel(), 4.5},
            {"DescriptionLabel", about->DescriptionLabel(), 4.5},
            {"LinkLabel", about->LinkLabel(), 3.0},
        };
        for (const Text& t : texts) {
            SCOPED_TRACE(t.name);
            const QColor text = t.widget->palette().color(t.widget->foregroundRole());
            EXPECT_GE(Contrast(text, window), t.least)
                << text.name().toStdString() << " on " << window.name().toStdString();
        }
        // The version and copyright lines wear the palette's disabled-text colour.
        for (QLabel* secondary : {about->VersionLabel(), about->CopyrightLabel()})
            EXPECT_EQ(secondary->palette().color(QPalette::WindowText),
                      c.palette.color(QPalette::Disabled, QPalette::WindowText));
        const QPalette log = w->LogArea()->palette();
        EXPECT_GE(Contrast(log.color(QPalette::Text), log.color(QPalette::Base)), 4.5);
        EXPECT_EQ(log.color(QPalette::Base), c.palette.color(QPalette::Base));
        // The selection is hidden while the log has no focus: drawn in the
        // log's own colours.
        EXPECT_EQ(log.color(QPalette::Inactive, QPalette::Highlight), log.color(QPalette::Base));
        EXPECT_EQ(log.color(QPalette::Inactive, QPalette::HighlightedText),
                  log.color(QPalette::Text));

        delete mAbout.data();
        CloseWindow();
    }
}

TEST_F(LookTest, APaletteChangeReachesAnOpenWindow) {
    MainWindow* w = OpenWindow(false);
    const QPalette dark = DarkPalette();
    QApplication::setPalette(dark);
    QCoreApplication::processEvents();
    const QPalette log = w->LogArea()->palette();
    EXPECT_EQ(log.color(QPalette::Base), dark.color(QPalette::Base));
    EXPECT_EQ(log.color(QPalette::Inactive, QPalette::Highlight), dark.color(QPalette::Base));
    EXPECT_EQ(log.color(QPalette::Inactive, QPalette::HighlightedText), dark.color(QPalette::Text));
    EXPECT_EQ(w->IDLogLabel()->palette().color(QPalette::WindowText),
              dark.color(QPalette::WindowText));
}
