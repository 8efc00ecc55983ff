#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The schedule page's text and its cells, apart from the window so that they
// need nothing beyond Qt Core.

// The page declares no encoding we rely on: valid UTF-8 is read as such,
// anything else as Windows-1252, the encoding of older web editors.
QString DecodeSchedulePage(const QByteArray& body);

// The text of every schedule cell, in page order, "&amp;" decoded and trimmed.
QStringList ScrapeScheduleCells(const QString& page);
