// The schedule page comes from a web server: whatever its bytes, decoding and
// scraping must end, and every cell must come from a cell of the page,
// trimmed, with at most one cell per opening tag.

#include "SchedulePage.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const QByteArray body =
        QByteArray::fromRawData(reinterpret_cast<const char*>(bytes), qsizetype(size));
    const QString page = DecodeSchedulePage(body);
    if (page.isEmpty() != body.isEmpty())
        std::abort();
    const QStringList cells = ScrapeScheduleCells(page);
    if (cells.size() > page.count(QStringLiteral("<font size=\"2\">")))
        std::abort();
    for (const QString& cell : cells) {
        if (cell != cell.trimmed())
            std::abort();
    }
    return 0;
}
