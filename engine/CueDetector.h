#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

// Finds the cue (silence, a 50 Hz burst, silence) in the decoded stream and
// counts consecutive silence. Event loop thread only.
//
// Every block of 50 ms closes a 100 ms analysis window (that block and the one
// before), which is judged silent, tone or other from its power and its 50 Hz
// component; a small state machine over the window kinds recognises the cue.
// No sample history is kept: only the running sums of two blocks.
class CueDetector {
public:
    // rate must be at least 50 samples per second; the engine passes StreamRate.
    explicit CueDetector(int64_t rate);

    // samples: a SampleBlock (may be null); startPos: absolute position of its
    // first sample. Returns the start of the last cue completed in this
    // buffer, or -1. Successive calls must carry consecutive positions: blocks
    // and windows run on across buffer boundaries, and the 50 Hz reference
    // phase follows the absolute position.
    int64_t Process(const QByteArray& samples, int64_t startPos);
    // Forgets all measurements and any partial cue; the next sample fed starts
    // a new block.
    void ResetState();
    // Length of the current run of consecutive silent windows, in seconds.
    double SilentSeconds() const;

    enum class Kind : int64_t { KindSilent = 0, KindTone = 1, KindOther = 2 };
    enum class State : int64_t {
        StateIdle = 0,
        StatePre = 1,
        StateTone = 2,
        StatePost = 3,
        StateTail = 4
    };

private:
    int64_t EndBlock(int64_t blockStart);
    int64_t StepState(Kind kind, int64_t pos);
    void ResetMatch(Kind kind);

    int64_t mBlock = 0;
    std::vector<double> mCos;
    double mEnergy = 0;
    int64_t mFill = 0;
    bool mHavePrev = false;
    double mIm = 0;
    int64_t mPeriod = 0;
    int64_t mPost = 0;
    int64_t mPre = 0;
    double mPrevEnergy = 0;
    double mPrevIm = 0;
    double mPrevRe = 0;
    double mRe = 0;
    int64_t mRun = 0;
    int64_t mSilentWindows = 0;
    std::vector<double> mSin;
    State mState = State::StateIdle;
    int64_t mTail = 0;
    int64_t mTone = 0;
    int64_t mToneStart = 0;
};
