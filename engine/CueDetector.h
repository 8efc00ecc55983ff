#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

// Finds the cue (silence, a 50 Hz burst, silence) in the decoded stream and
// counts consecutive silence. Event loop thread only.
class CueDetector {
public:
    explicit CueDetector(int64_t rate);

    // samples: a SampleBlock (may be null); startPos: absolute position of its
    // first sample. Returns the start of the last cue completed in this
    // buffer, or -1.
    int64_t Process(const QByteArray& samples, int64_t startPos);
    void ResetState();
    double SilentSeconds() const;

    enum Kind : int64_t { KindSilent = 0, KindTone = 1, KindOther = 2 };
    enum State : int64_t { StateIdle = 0, StatePre = 1, StateTone = 2, StatePost = 3, StateTail = 4 };

private:
    int64_t EndBlock(int64_t blockStart);
    int64_t StepState(int64_t kind, int64_t pos);
    void ResetMatch(int64_t kind);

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
    int64_t mState = StateIdle;
    int64_t mTail = 0;
    int64_t mTone = 0;
    int64_t mToneStart = 0;
};
