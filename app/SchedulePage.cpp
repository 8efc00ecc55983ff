/*
 * Turns the schedule page's raw bytes into text and pulls out the contents of its small-font
 * cells.
 */
#include "SchedulePage.h"

#include <QRegularExpression>
#include <QStringDecoder>

QString DecodeSchedulePage(const QByteArray& body) {
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                    QStringConverter::Flag::ConvertInitialBom);
    QString text = utf8.decode(body);
    // A single invalid sequence anywhere sends the whole page to the Windows-1252 fallback, not
    // just the bad part.
    if (!utf8.hasError())
        return text;
    QStringDecoder windows1252("windows-1252", QStringConverter::Flag::Stateless);
    return windows1252.decode(body);
}

QStringList ScrapeScheduleCells(const QString& page) {
    // The lazy match ends each cell at the nearest closing font tag. Without DotMatchesEverything,
    // "." skips line breaks, so a cell spanning lines is not matched.
    static const QRegularExpression cellPattern(QStringLiteral("<font size=\"2\">(.*?)</font"));
    QStringList cells;
    for (auto it = cellPattern.globalMatch(page); it.hasNext();) {
        QString cell = it.next().captured(1);
        // One left-to-right pass: "&amp;amp;" stays "&amp;", as the page meant.
        cell.replace(QStringLiteral("&amp;"), QStringLiteral("&"), Qt::CaseInsensitive);
        cells.append(cell.trimmed());
    }
    return cells;
}
