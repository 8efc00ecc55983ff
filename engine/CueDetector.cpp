#include "CueDetector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

// Samples are little-endian floats and are read with a plain copy.
static_assert(std::endian::native == std::endian::little,
              "CueDetector reads samples in host order");

namespace {

constexpr int64_t NoCue = -1;
constexpr int64_t BytesPerSample = 4;
constexpr int64_t BlocksPerSecond = 20; // 50 ms blocks
constexpr int64_t ReferenceHz = 50;
constexpr double BlockSeconds = 0.05;
// The tables are built from this literal, not from the double nearest to
// 2 pi, so that the reference values are the same wherever they are built.
constexpr double TwoPi = 6.28318530717958;

// Window test: RMS below 0.0018 of full scale is silence; a tone needs a
// 50 Hz amplitude above 0.02 carrying more than 80% of the window's power.
constexpr double SilentMeanSquare = 3.24e-6;
constexpr double ToneMinAmplitude = 0.02;
constexpr double ToneMinShare = 0.8;

// The cue, in windows: leading silence, a few windows of other sound on
// either side of the tone, the tone, trailing silence.
constexpr int64_t MinLeadSilence = 4;
constexpr int64_t MaxPreWindows = 2;
constexpr int64_t MinToneWindows = 6;
constexpr int64_t MaxToneWindows = 20;
constexpr int64_t MaxPostWindows = 2;
constexpr int64_t TailWindows = 2;

} // namespace

CueDetector::CueDetector(int64_t rate) {
    mBlock = rate / BlocksPerSecond;
    mPeriod = rate / ReferenceHz;
    const int64_t entries = std::max<int64_t>(mPeriod, 0);
    mCos.resize(static_cast<size_t>(entries));
    mSin.resize(static_cast<size_t>(entries));
    for (int64_t k = 0; k < entries; ++k) {
        const double angle = (TwoPi * static_cast<double>(k)) / static_cast<double>(mPeriod);
        mCos[static_cast<size_t>(k)] = std::cos(angle);
        mSin[static_cast<size_t>(k)] = std::sin(angle);
    }
    ResetState();
}

int64_t CueDetector::Process(const QByteArray& samples, int64_t startPos) {
    // A rate below 50 leaves no block or period to measure with.
    if (samples.isNull() || mPeriod <= 0 || mBlock <= 0) {
        return NoCue;
    }
    const int64_t n = samples.size() / BytesPerSample;
    const char* bytes = samples.constData();
    int64_t result = NoCue;

    // The phase of every sample follows its absolute position, so that a
    // window is measured against one continuous reference however the stream
    // was cut into buffers and blocks.
    int64_t ph = startPos % mPeriod;
    if (ph < 0) {
        ph += mPeriod;
    }

    // The sums live in locals so that the inner loop keeps them in registers.
    // Each run stops at the end of the buffer, of the block or of the table,
    // which keeps every test out of the per-sample loop. The order of the
    // arithmetic is fixed: results must not depend on how the loop is cut.
    double energy = mEnergy;
    double re = mRe;
    double im = mIm;
    int64_t i = 0;
    while (i < n) {
        const int64_t run = std::min({n - i, mBlock - mFill, mPeriod - ph});
        const char* in = bytes + i * BytesPerSample;
        const double* c = mCos.data() + ph;
        const double* s = mSin.data() + ph;
        for (int64_t j = 0; j < run; ++j) {
            float f;
            std::memcpy(&f, in + j * BytesPerSample, sizeof f);
            const double x = f;
            energy = x * x + energy;
            re = x * c[j] + re;
            im = im - x * s[j];
        }
        i += run;
        mFill += run;
        ph += run;
        if (ph == mPeriod) {
            ph = 0;
        }
        if (mFill == mBlock) {
            mEnergy = energy;
            mRe = re;
            mIm = im;
            const int64_t cue = EndBlock(startPos + i - mBlock);
            if (cue >= 0) {
                result = cue;
            }
            energy = mEnergy;
            re = mRe;
            im = mIm;
        }
    }
    mEnergy = energy;
    mRe = re;
    mIm = im;
    return result;
}

int64_t CueDetector::EndBlock(int64_t blockStart) {
    const double windowLength = static_cast<double>(2 * mBlock);
    const double e = mEnergy + mPrevEnergy;
    const double re = mRe + mPrevRe;
    const double im = mIm + mPrevIm;

    mPrevEnergy = mEnergy;
    mPrevRe = mRe;
    mPrevIm = mIm;
    mEnergy = 0;
    mRe = 0;
    mIm = 0;
    mFill = 0;

    // The first block only primes the window.
    if (!mHavePrev) {
        mHavePrev = true;
        return NoCue;
    }

    const double meanSq = e / windowLength;
    const double amp = (2 * std::sqrt(re * re + im * im)) / windowLength;

    // NaN samples fail both comparisons and make the window other.
    Kind kind = Kind::KindOther;
    if (meanSq < SilentMeanSquare) {
        kind = Kind::KindSilent;
    } else if (amp > ToneMinAmplitude && ((amp * amp) / 2) / meanSq > ToneMinShare) {
        kind = Kind::KindTone;
    }

    mSilentWindows = kind == Kind::KindSilent ? mSilentWindows + 1 : 0;
    return StepState(kind, blockStart);
}

int64_t CueDetector::StepState(Kind kind, int64_t pos) {
    switch (mState) {
    case State::StateIdle:
        if (kind == Kind::KindSilent) {
            ++mRun;
        } else if (mRun >= MinLeadSilence) {
            // The window that ends the silence is also the first of the match.
            mToneStart = pos;
            mPre = 0;
            mTone = 0;
            mState = State::StatePre;
            return StepState(kind, pos);
        } else {
            mRun = 0;
        }
        break;
    case State::StatePre:
        if (kind == Kind::KindSilent) {
            ResetMatch(kind);
        } else if (kind == Kind::KindTone) {
            mTone = 1;
            mState = State::StateTone;
        } else if (++mPre > MaxPreWindows) {
            ResetMatch(kind);
        }
        break;
    case State::StateTone:
        if (kind == Kind::KindTone) {
            if (++mTone > MaxToneWindows) {
                ResetMatch(kind);
            }
        } else if (mTone < MinToneWindows) {
            ResetMatch(kind);
        } else if (kind == Kind::KindSilent) {
            mTail = 1;
            mState = State::StateTail;
        } else {
            mPost = 1;
            mState = State::StatePost;
        }
        break;
    case State::StatePost:
        if (kind == Kind::KindSilent) {
            mTail = 1;
            mState = State::StateTail;
        } else if (kind == Kind::KindTone) {
            ResetMatch(kind);
        } else if (++mPost > MaxPostWindows) {
            ResetMatch(kind);
        }
        break;
    case State::StateTail:
        if (kind != Kind::KindSilent) {
            ResetMatch(kind);
        } else if (++mTail >= TailWindows) {
            // The trailing silence does not count towards the next cue's lead.
            mState = State::StateIdle;
            mRun = 0;
            return mToneStart;
        }
        break;
    }
    return NoCue;
}

void CueDetector::ResetMatch(Kind kind) {
    mState = State::StateIdle;
    mRun = kind == Kind::KindSilent ? 1 : 0;
}

void CueDetector::ResetState() {
    mEnergy = 0;
    mRe = 0;
    mIm = 0;
    mPrevEnergy = 0;
    mPrevRe = 0;
    mPrevIm = 0;
    mFill = 0;
    mHavePrev = false;
    mState = State::StateIdle;
    mRun = 0;
    mSilentWindows = 0;
}

double CueDetector::SilentSeconds() const {
    return static_cast<double>(mSilentWindows) * BlockSeconds;
}
