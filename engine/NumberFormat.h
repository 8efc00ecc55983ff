#pragma once

#include <QLocale>
#include <QString>

// Formats a number with a fixed count of decimals, as the patterns "0",
// "0.0", "0.00" and "0.000" do in log and status lines: the system's decimal
// separator, no group separators (a look-ahead of 1234.5 s reads "1234.5").
inline QString FormatFixed(double value, int decimals) {
    QLocale locale = QLocale::system();
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(value, 'f', decimals);
}
