#pragma once

#include <QString>

#include <exception>
#include <string>

// A failure the caller must handle: raised with a message and caught by kind
// (the MP3 decoder's constructor raises it; the engine logs the message, the
// Station ID loader returns it as its error text). Its error number is 0.
class UnsupportedOperation : public std::exception {
public:
    explicit UnsupportedOperation(QString message)
        : mMessage(std::move(message)), mUtf8(mMessage.toStdString()) {}

    const QString& Message() const { return mMessage; }
    int ErrorNumber() const { return 0; }
    const char* what() const noexcept override { return mUtf8.c_str(); }

private:
    QString mMessage;
    std::string mUtf8;
};
