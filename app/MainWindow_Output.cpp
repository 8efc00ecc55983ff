#include "MainWindow.h"

#include "Prefs.h"

#include "Rovoduzudired.h"

#include <QComboBox>
#include <QList>
#include <QStringList>
#include <QVariant>

namespace {

const QString SystemDefaultRow = QStringLiteral("System Default");
// The output device index that stands for the system's default output.
constexpr int64_t DefaultDeviceIndex = -1;

} // namespace

void MainWindow::LoadDevices() {
    mLoadingDevices = true;

    QStringList deviceNames;
    QList<int64_t> deviceIndexes;
    Rovoduzudired::OutputDevices(deviceNames, deviceIndexes);

    mOutputMenu->clear();
    mOutputMenu->addItem(SystemDefaultRow, QVariant::fromValue<qint64>(DefaultDeviceIndex));

    const QString saved = Prefs::Value(Prefs::OutputDeviceKey, QString());
    int rowToSelect = 0;
    const qsizetype count = std::min(deviceNames.size(), deviceIndexes.size());
    for (qsizetype i = 0; i < count; ++i) {
        mOutputMenu->addItem(deviceNames[i], QVariant::fromValue<qint64>(deviceIndexes[i]));
        // No early exit: of several devices with the saved name, the last wins.
        if (!saved.isEmpty() && deviceNames[i].compare(saved, Qt::CaseInsensitive) == 0)
            rowToSelect = mOutputMenu->count() - 1;
    }
    mOutputMenu->setCurrentIndex(rowToSelect);

    mLoadingDevices = false;
}

int64_t MainWindow::SelectedDeviceIndex() {
    const int row = mOutputMenu->currentIndex();
    if (row < 0)
        return DefaultDeviceIndex;
    return mOutputMenu->itemData(row).toLongLong();
}

void MainWindow::OutputMenu_SelectionChanged() {
    if (mLoadingDevices || !Engine)
        return;
    const QString rowText = mOutputMenu->currentText();
    Prefs::SetValue(Prefs::OutputDeviceKey, SelectedDeviceIndex() >= 0 ? rowText : QString());
    if (Engine->OpenOutput(SelectedDeviceIndex()))
        AddLog(QStringLiteral("Output: ") + rowText);
}
