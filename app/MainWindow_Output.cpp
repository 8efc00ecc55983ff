#include "MainWindow.h"

#include "Prefs.h"

#include "Rovoduzudired.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <QWheelEvent>

#include <functional>

namespace {

const QString SystemDefaultRow = QStringLiteral("System Default");
// The output device index that stands for the system's default output.
constexpr int64_t DefaultDeviceIndex = -1;

// The menu switches the transmitter's feed, so only a row picked from the
// opened list may change it. A wheel step over the closed menu (made while
// scrolling past it) or an arrow key (made while tabbing through the window)
// would reopen the output on air; here the wheel does nothing and the keys
// that would step through the rows open the list instead.
//
// The device list is read again each time the list opens: PortAudio numbers
// the devices anew whenever the output is reopened after a sound server
// restart, and a row must open the device it names.
class OutputMenuWidget : public QComboBox {
public:
    OutputMenuWidget(std::function<void()> picked, std::function<void()> opening, QWidget* parent)
        : QComboBox(parent), mPicked(std::move(picked)), mOpening(std::move(opening)) {
        connect(this, &QComboBox::activated, this, [this](int row) {
            if (row != mRowWhenOpened)
                mPicked();
        });
    }

    void showPopup() override {
        mOpening();
        mRowWhenOpened = currentIndex();
        QComboBox::showPopup();
    }

protected:
    void wheelEvent(QWheelEvent* event) override { event->ignore(); }

    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_Space:
        case Qt::Key_F4:
        case Qt::Key_Select:
            showPopup();
            event->accept();
            break;
        default:
            // No typing a row's first letters to select it either.
            event->ignore();
            break;
        }
    }

private:
    std::function<void()> mPicked;
    std::function<void()> mOpening;
    int mRowWhenOpened = -1;
};

} // namespace

QComboBox* MainWindow::CreateOutputMenu(QWidget* parent) {
    // The saved output, not the row shown: a saved output that was missing
    // when the window opened shows as "System Default" until it is listed,
    // and the engine moves to it as soon as it is.
    return new OutputMenuWidget([this] { OutputMenu_SelectionChanged(); },
                                [this] { LoadDevices(); }, parent);
}

void MainWindow::LoadDevices() {
    LoadDevices(Prefs::Value(Prefs::OutputDeviceKey, QString()));
}

void MainWindow::LoadDevices(const QString& saved) {
    QStringList deviceNames;
    QList<int64_t> deviceIndexes;
    // While the output is being reopened the list is being rebuilt: the rows
    // shown stay until the next time the list opens.
    if (!Rovoduzudired::OutputDevices(deviceNames, deviceIndexes) && mOutputMenu->count() > 0)
        return;

    mLoadingDevices = true;
    mOutputMenu->clear();
    mOutputMenu->addItem(SystemDefaultRow, QVariant::fromValue<qint64>(DefaultDeviceIndex));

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
    const int64_t listed = SelectedDeviceIndex();
    Prefs::SetValue(Prefs::OutputDeviceKey, listed >= 0 ? rowText : QString());
    // Closing the old output and opening the new one may wait on a sound
    // server: the engine does both on a worker and says when it is done.
    // The rows may have been listed before the engine last reopened the
    // output, which numbers the devices anew: the engine opens the device
    // of the picked name.
    QPointer<MainWindow> self(this);
    Engine->OpenOutput(listed, listed >= 0 ? rowText : QString(), [self, rowText](bool opened) {
        if (self && opened)
            self->AddLog(QStringLiteral("Output: ") + rowText);
    });
}
