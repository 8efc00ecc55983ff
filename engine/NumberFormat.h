#pragma once

#include <QLocale>
#include <QString>

// Formats a number with a fixed count of decimals, as the patterns "0",
// "0.0", "0.00" and "0.000" do in log and status lines: the system's decimal
// separator, but always the digits 0-9 (never a locale's own, such as
// Arabic-Indic ones) and no group separators: a look-ahead of 1234.5 s reads
// "1234.5" or "1234,5".
inline QString FormatFixed(double value, int decimals, const QLocale& locale = QLocale::system()) {
    QString text = QString::number(value, 'f', decimals);
    const qsizetype point = text.indexOf(u'.');
    if (point >= 0) {
        text.replace(point, 1, locale.decimalPoint());
    }
    return text;
}
