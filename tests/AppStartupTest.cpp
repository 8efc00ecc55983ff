// The program's start-up, run by a probe of its own (AppStartupProbe.cpp)
// in a process of its own for each environment.

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <optional>

namespace {

constexpr int ProbeTimeoutMs = 30000;
const QString Variable = QStringLiteral("QT_XCB_NO_MITSHM");

// The program turns X's shared memory off for its own windows, but the
// programs it starts (the About link's browser) must not inherit that; a
// setting of the user's own stands for both.
TEST(AppStartup, TheSharedMemorySettingIsForTheProgramsOwnWindows) {
    struct Case {
        const char* name;
        std::optional<QString> user; // the user's own setting; nullopt: none
        QString atPlatformStart;
        QString afterwards;
    };
    const Case cases[] = {
        {"none of the user's own", std::nullopt, "1", "<unset>"},
        {"the user's 0", QStringLiteral("0"), "0", "0"},
        {"the user's empty one", QString(), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.remove(Variable);
        if (c.user)
            environment.insert(Variable, *c.user);
        QProcess probe;
        probe.setProcessEnvironment(environment);
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        probe.start(QStringLiteral(RZ_STARTUP_PROBE), {});
        ASSERT_TRUE(probe.waitForFinished(ProbeTimeoutMs));
        EXPECT_EQ(probe.exitCode(), 0);
        const QStringList lines =
            QString::fromLocal8Bit(probe.readAllStandardOutput()).split(u'\n');
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines[0], c.atPlatformStart);
        EXPECT_EQ(lines[1], c.afterwards);
    }
}

} // namespace
