#pragma once

#include "Kaltor/Social/Protocol/BaseProtocol.h"

namespace KaltorTest {

// The smallest service: the protocol base alone, for testing what every service inherits.
class MinimalProtocol : public Kaltor::Social::BaseProtocol {
public:
    explicit MinimalProtocol(QObject* parent = nullptr) : BaseProtocol(parent) {}
    QString serviceName() const override { return QStringLiteral("Minimal"); }
    void setReplyContent(const QByteArray&) override {}
    void setProgramName(const QString&) override {}
};

}  // namespace KaltorTest
