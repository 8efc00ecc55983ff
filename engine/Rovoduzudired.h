#pragma once

#include "SampleBlock.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

class CueDetector;
class MP3Decoder;
class PortAudioHost;
class PortAudioStreamBuffered;
class QTimer;
class StreamClient;

// The rebroadcast engine: stream in, 60 s delay ring, cue detection, Station
// ID splice, 20 ms output pump, sound out, reconnects and watchdogs. Reports
// upward only through Log and IDFinished. Everything runs on the one event
// loop; the only thing shared with the audio callback is the output queue.
class Rovoduzudired : public QObject {
    Q_OBJECT
public:
    explicit Rovoduzudired(QObject* parent = nullptr);
    ~Rovoduzudired() override;

    bool IDPlaying() const;
    double LookaheadSeconds() const;
    bool OpenOutput(int64_t deviceIndex);
    double OutputDelaySeconds();
    void PlayIDNow();
    void Reconnect(const QString& reason);
    void Start(const QString& url, int64_t deviceIndex);
    QString StatusText();
    void Stop();
    float TakeMeterPeak();

    // Output-capable devices, in device-index order; needs no engine.
    static void OutputDevices(QStringList& deviceNames, QList<int64_t>& deviceIndexes);

    MaybeBlock IDSamples; // nullopt = no Station ID loaded
    QString StreamURL;

    // One pump tick; the pump timer calls it every 20 ms. Tests call it directly.
    void Pump();

    // Test seams, reachable from no option or setting of the program.
    using Clock = std::function<double()>; // monotonic, microseconds
    void SetClockForTesting(Clock clock);
    using StreamFactory = std::function<std::unique_ptr<PortAudioStreamBuffered>()>;
    void SetStreamFactoryForTesting(StreamFactory factory);
    using HostFactory = std::function<std::unique_ptr<PortAudioHost>()>;
    static void SetHostFactoryForTesting(HostFactory factory);

signals:
    void IDFinished();
    void Log(const QString& message);

    // The private part (fields of the Parts, BuildBlock, WriteRing, the
    // handlers, the splice) is completed with the engine.
};
